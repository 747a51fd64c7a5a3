#include "read_at_focus.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

// Where the clipboard waits for the keyboard focus (Wayland), a read made
// before the window has it is made once more when it first comes, and at no
// other time.
class ReadAtFocusTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readAgain_data()
    {
        QTest::addColumn<QString>("between");
        QTest::addColumn<bool>("needsFocus");
        QTest::addColumn<int>("readsAtFocus");
        QTest::newRow("nothing between: read again") << QString() << true << 1;
        QTest::newRow("the clipboard needs no focus (X11)") << QString() << false << 0;
        QTest::newRow("minimised meanwhile: dropped") << QStringLiteral("minimise") << true << 0;
        QTest::newRow("deactivated meanwhile: dropped")
            << QStringLiteral("deactivate") << true << 0;
        QTest::newRow("a key meanwhile: dropped") << QStringLiteral("key") << true << 0;
        QTest::newRow("a click meanwhile: dropped") << QStringLiteral("click") << true << 0;
    }

    void readAgain()
    {
        QFETCH(QString, between);
        QFETCH(bool, needsFocus);
        QFETCH(int, readsAtFocus);

        QWidget window;
        auto* field = new QLineEdit(&window);
        int reads = 0;
        auto* watch = new platform::ReadAtFocus(
            &window, [&reads] { ++reads; }, needsFocus);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Another window has the focus when the read is made (offscreen
        // gives a window the focus as it shows).
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(QGuiApplication::focusWindow() != window.windowHandle());
        watch->readDone();
        QCOMPARE(watch->pending(), needsFocus);

        if (between == QLatin1String("minimise")) {
            window.setWindowState(Qt::WindowMinimized);
            window.setWindowState(Qt::WindowNoState);
        } else if (between == QLatin1String("deactivate")) {
            QEvent deactivate(QEvent::WindowDeactivate);
            QApplication::sendEvent(&window, &deactivate);
        } else if (between == QLatin1String("key")) {
            QTest::keyClick(field, Qt::Key_A);
        } else if (between == QLatin1String("click")) {
            QTest::mouseClick(field, Qt::LeftButton);
        }
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(reads, readsAtFocus);
        QVERIFY(!watch->pending());

        // At no other time: the focus leaving and coming back reads nothing.
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(reads, readsAtFocus);

        // A read made with the focus there waits for nothing.
        watch->readDone();
        QVERIFY(!watch->pending());
    }
};

QTEST_MAIN(ReadAtFocusTest)
#include "tst_read_at_focus.moc"
