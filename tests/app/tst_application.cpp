#include "application.h"
#include "fakes.h"

#include <QTest>
#include <QWidget>

#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

// Throws from inside an event handler, as a failing handler would.
class Thrower : public QObject {
public:
    std::exception_ptr next;
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::User) {
            std::rethrow_exception(next);
        }
        return QObject::event(event);
    }
};

} // namespace

// Failures outside the add and the startup reach one handler, which reports
// them and lets the program go on (each row runs on in the same process).
class TestApplication : public QObject {
    Q_OBJECT

public:
    explicit TestApplication(FakeMessageBox& messages) : m_messages(messages) {}

private:
    FakeMessageBox& m_messages;

    void throwInHandler(std::exception_ptr error)
    {
        Thrower thrower;
        thrower.next = std::move(error);
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void init() { m_messages = FakeMessageBox(); }

    void failureIsReported_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("message");

        QTest::newRow("system error")
            << std::make_exception_ptr(std::system_error(EACCES, std::generic_category()))
            << "Error #13Permission denied";
        QTest::newRow("out of memory")
            << std::make_exception_ptr(std::bad_alloc()) << "Error #12Cannot allocate memory";
        QTest::newRow("other exception: its own text")
            << std::make_exception_ptr(std::runtime_error("disk on fire"))
            << "Error #5disk on fire";
        QTest::newRow("no exception at all")
            << std::make_exception_ptr(42) << "Error #5Input/output error";
    }

    void failureIsReported()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, message);
        throwInHandler(error);
        QCOMPARE(m_messages.shown, QStringList{message});
        QCOMPARE(m_messages.parents, QList<QWidget*>{nullptr}); // no window of ours is active
    }

    // The report goes on the window the user was working in.
    void reportIsShownOnTheActiveWindow()
    {
        QWidget window;
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        throwInHandler(std::make_exception_ptr(std::bad_alloc()));
        QCOMPARE(m_messages.shown, QStringList{QStringLiteral("Error #12Cannot allocate memory")});
        QCOMPARE(m_messages.parents, QList<QWidget*>{&window});
    }
};

int main(int argc, char* argv[])
{
    FakeMessageBox messages;
    app::Application application(argc, argv, messages);
    TestApplication test(messages);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
