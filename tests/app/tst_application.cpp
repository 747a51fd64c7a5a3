#include "application.h"
#include "fakes.h"

#include <QTest>
#include <system_error>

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
// them and lets the program go on.
int main(int argc, char* argv[])
{
    FakeMessageBox messages;
    app::Application application(argc, argv, messages);
    Thrower thrower;
    const QList<std::pair<std::exception_ptr, QString>> cases = {
        {std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
         QStringLiteral("Error #13Permission denied")},
        {std::make_exception_ptr(std::bad_alloc()),
         QStringLiteral("Error #12Cannot allocate memory")},
    };
    int failures = 0;
    for (const auto& [error, expected] : cases) {
        messages.shown.clear();
        thrower.next = error;
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        QCoreApplication::processEvents();
        if (messages.shown != QStringList{expected}) {
            qWarning("expected %s, got %s", qPrintable(expected),
                     qPrintable(messages.shown.join('|')));
            ++failures;
        }
    }
    std::printf("%lld passed, %d failed\n", static_cast<long long>(cases.size()) - failures,
                failures);
    return failures == 0 ? 0 : 1;
}
