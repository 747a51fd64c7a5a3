/*
 * Checks `withoutResizing`, which works on hint values alone, against a table, and `holdFixedSize`
 * on live windows. The window tests share one order: fix the size, call holdFixedSize before
 * show(), wait until the window is exposed, then disturb it and see what it settles to.
 */
#include "fixed_size.h"

#include <QEvent>
#include <QTest>
#include <QWidget>
#include <QWindow>

using platform::MotifHints;

// Test columns and QFETCH carry values by meta type, so this type needs one before it can stand in
// a table.
Q_DECLARE_METATYPE(MotifHints)

namespace {

// The sizes a window went through.
class ResizeLog final : public QObject {
public:
    QList<QSize> sizes;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            // A widget already has its new size when the event is delivered, so size() is the size
            // just reached. The cast is unchecked: install this filter on widgets only, not on a
            // QWindow.
            sizes.append(static_cast<QWidget*>(watched)->size());
        }
        // False passes the event on, so logging does not change what the window does.
        return false;
    }
};

} // namespace

// A window of a fixed size stays that size, whatever the window manager
// offers or another program asks.
class FixedSizeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void withoutResizing_data()
    {
        QTest::addColumn<MotifHints>("hints");
        QTest::addColumn<MotifHints>("fixed");

        // flags, functions, decorations, input mode, status.
        QTest::newRow("Qt's main window: resize goes")
            << MotifHints{0x3, 0x2e, 0x3e, 0, 0} << MotifHints{0x3, 0x2c, 0x3a, 0, 0};
        QTest::newRow("Qt's message box: resize goes")
            << MotifHints{0x3, 0x26, 0x1e, 0, 0} << MotifHints{0x3, 0x24, 0x1a, 0, 0};
        // Maximise is 0x10 in the functions and 0x40 in the decorations: 0x3e without 0x12 is
        // 0x2c, and 0x7e without 0x44 is 0x3a.
        QTest::newRow("maximise offered: goes too")
            << MotifHints{0x3, 0x3e, 0x7e, 0, 0} << MotifHints{0x3, 0x2c, 0x3a, 0, 0};
        QTest::newRow("already fixed: unchanged")
            << MotifHints{0x3, 0x2c, 0x3a, 0, 0} << MotifHints{0x3, 0x2c, 0x3a, 0, 0};
        QTest::newRow("input mode and status kept")
            << MotifHints{0x7, 0x2e, 0x3e, 2, 1} << MotifHints{0x7, 0x2c, 0x3a, 2, 1};
        // "All" lists what is taken away.
        QTest::newRow("all functions: all but resize and maximise")
            << MotifHints{0x3, 0x1, 0x3e, 0, 0} << MotifHints{0x3, 0x13, 0x3a, 0, 0};
        QTest::newRow("all decorations: all but handles and maximise")
            << MotifHints{0x3, 0x2e, 0x1, 0, 0} << MotifHints{0x3, 0x2c, 0x45, 0, 0};
        // No flag: the window manager's defaults, which offer everything.
        QTest::newRow("no hints at all") << MotifHints{} << MotifHints{0x3, 0x13, 0x45, 0, 0};
        // Flag 0x1 is missing, so the 0 for functions counts as not given, not as none: it becomes
        // 0x13 and the flag is added.
        QTest::newRow("decorations only")
            << MotifHints{0x2, 0, 0x3e, 0, 0} << MotifHints{0x3, 0x13, 0x3a, 0, 0};
        // Flag 0x2 is set, so this 0 really means no decorations and must not turn into 0x45.
        QTest::newRow("no decorations stay none")
            << MotifHints{0x3, 0x2e, 0x0, 0, 0} << MotifHints{0x3, 0x2c, 0x0, 0, 0};
    }

    void withoutResizing()
    {
        QFETCH(MotifHints, hints);
        QFETCH(MotifHints, fixed);
        const MotifHints got = platform::withoutResizing(hints);
        QVERIFY2(got == fixed, qPrintable(QStringLiteral("got %1, %2, %3")
                                              .arg(got.flags, 0, 16)
                                              .arg(got.functions, 0, 16)
                                              .arg(got.decorations, 0, 16)));
    }

    void largerStatesUndone_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("maximised") << int(Qt::WindowMaximized);
        QTest::newRow("full screen") << int(Qt::WindowFullScreen);
        QTest::newRow("both") << int(Qt::WindowMaximized | Qt::WindowFullScreen);
    }

    void largerStatesUndone()
    {
        QFETCH(int, state);
        QWidget window;
        window.setFixedSize(300, 120);
        window.move(40, 50);
        platform::holdFixedSize(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Read after exposure, so that the window manager's placement is the one to return to.
        const QRect before = window.geometry();

        window.setWindowState(Qt::WindowStates(state));
        QTRY_COMPARE(window.windowState(), Qt::WindowNoState);
        QTRY_COMPARE(window.geometry(), before);
        // Minimising is still the user's to do.
        window.setWindowState(Qt::WindowMinimized);
        // A fixed wait, because a retrying comparison would pass at once and miss a late undo.
        QTest::qWait(50);
        QCOMPARE(window.windowState(), Qt::WindowMinimized);
    }

    void resizeUndone()
    {
        QWidget window;
        window.setFixedSize(300, 120);
        platform::holdFixedSize(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // As a window manager that takes another program's request does.
        ResizeLog log;
        window.installEventFilter(&log);
        // QWidget::resize() would be clamped to the fixed size, so the request goes to the native
        // window, which exists only once the widget is shown.
        window.windowHandle()->resize(700, 500);
        // Proves that the larger size arrived; without it the next check could pass before
        // anything had happened.
        QTRY_VERIFY(log.sizes.contains(QSize(700, 500)));
        QTRY_COMPARE(window.size(), QSize(300, 120));
    }

    // Its own new fixed size (a message box sizing itself to its text) is kept.
    void newFixedSizeKept()
    {
        QWidget window;
        window.setFixedSize(300, 120);
        platform::holdFixedSize(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.setFixedSize(360, 150);
        QTest::qWait(50);
        QCOMPARE(window.size(), QSize(360, 150));
    }
};

QTEST_MAIN(FixedSizeTest)
#include "tst_fixed_size.moc"
