#include "about_form.h"
#include "help_viewer.h"
#include "locate_dialog.h"
#include "platform.h"
#include "screen_fit.h"
#include "twips.h"
#include "view_checks.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

// Runs on a 640 x 400 screen, what 1280 x 800 at 200 % leaves, with a frame
// of 2 pixels around every window.
class ScreenFitTest : public QObject {
    Q_OBJECT

    static QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    static void checkWhole(const QWidget* window)
    {
        QVERIFY2(available().contains(window->frameGeometry()),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5, frame included")
                                .arg(window->objectName())
                                .arg(window->frameGeometry().x())
                                .arg(window->frameGeometry().y())
                                .arg(window->frameGeometry().width())
                                .arg(window->frameGeometry().height())));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(available(), QRect(0, 0, 640, 400));
        QWidget probe;
        probe.show();
        QVERIFY(QTest::qWaitForWindowExposed(&probe));
        QVERIFY(probe.frameGeometry() != probe.geometry()); // the frames are on
    }

    void nearestWholePosition_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QPoint>("expected");

        // The area is 640 x 400 at 0,0.
        QTest::newRow("inside: stays") << QRect(100, 50, 300, 200) << QPoint(100, 50);
        QTest::newRow("touching the far corner: stays")
            << QRect(340, 200, 300, 200) << QPoint(340, 200);
        QTest::newRow("past the bottom: up") << QRect(100, 300, 300, 200) << QPoint(100, 200);
        QTest::newRow("past the right: left") << QRect(400, 50, 300, 200) << QPoint(340, 50);
        QTest::newRow("past both: into the corner")
            << QRect(600, 380, 300, 200) << QPoint(340, 200);
        QTest::newRow("above and left: down and right")
            << QRect(-40, -10, 300, 200) << QPoint(0, 0);
        QTest::newRow("wider than the area: left edge in")
            << QRect(100, 50, 700, 200) << QPoint(0, 50);
        QTest::newRow("taller than the area: title bar in")
            << QRect(100, 50, 300, 500) << QPoint(100, 0);
    }

    void nearestWholePosition()
    {
        QFETCH(QRect, frame);
        QFETCH(QPoint, expected);
        QCOMPARE(platform::nearestWholePosition(frame, QRect(0, 0, 640, 400)), expected);
    }

    // The main window's stored position: kept to the pixel while the window
    // is within reach, else the nearest whole position. Screens: 1280 x 800
    // with a 30 pixel panel at the bottom, and a taller one to its right.
    void reachablePosition_data()
    {
        QTest::addColumn<QPoint>("stored");
        QTest::addColumn<QList<QRect>>("areas");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QPoint>("expected");

        const QRect primary(0, 0, 1280, 770);
        const QRect right(1280, 0, 1920, 1080);
        const QList<QRect> one{primary};
        const QList<QRect> two{primary, right};
        const QMargins frame(1, 20, 1, 1); // the window is 413 x 183, frame included
        const QMargins none;
        const auto row = [](const char* name, QPoint stored, const QList<QRect>& areas,
                            const QMargins& margins, QPoint expected) {
            QTest::newRow(name) << stored << areas << margins << expected;
        };
        row("first run at 0,0: kept", {0, 0}, one, frame, {0, 0});
        row("on the screen: kept", {100, 50}, one, frame, {100, 50});
        row("-60 twips, 4 pixels off the left: kept", {-4, 0}, one, frame, {-4, 0});
        row("touching the far corner: kept", {867, 587}, one, frame, {867, 587});
        row("just over half shown: kept", {1280 - 207, 50}, one, frame, {1280 - 207, 50});
        row("title bar half above the top: kept", {100, -10}, one, frame, {100, -10});
        // Out of reach.
        row("from a larger screen, a corner showing", {1700, 1000}, one, frame, {867, 587});
        row("from a larger screen, a corner of it showing", {1240, 750}, one, frame, {867, 587});
        row("less than half shown at the right", {1280 - 206, 50}, one, frame, {867, 50});
        row("title bar above the top", {100, -30}, one, frame, {100, 0});
        row("title bar above the top, the rest shown", {100, -20}, one, frame, {100, 0});
        row("less than half above the panel", {100, 680}, one, frame, {100, 587});
        row("off to the left of every screen", {-2000, 100}, one, frame, {0, 100});
        row("far below every screen", {100, 5000}, two, frame, {100, 587});
        // Two screens.
        row("on the second screen: kept", {1500, 100}, two, frame, {1500, 100});
        row("across both screens: kept", {1100, 100}, two, frame, {1100, 100});
        row("below the first, on the second's height: kept", {1200, 700}, two, frame, {1200, 700});
        row("off the second's bottom: onto the second", {1500, 1050}, two, frame, {1500, 897});
        row("mostly below the first, on the second's height: kept", {1200, 850}, two, frame,
            {1200, 850});
        row("mostly below the first, a third on the second: onto the second", {1000, 850}, two,
            frame, {1280, 850});
        // No frame known: the window's top row stands for its title bar.
        row("no frame, top row on: kept", {100, 0}, one, none, {100, 0});
        row("no frame, top row off: moved", {100, -1}, one, none, {100, 0});
    }

    void reachablePosition()
    {
        QFETCH(QPoint, stored);
        QFETCH(QList<QRect>, areas);
        QFETCH(QMargins, frame);
        QFETCH(QPoint, expected);
        QCOMPARE(platform::reachablePosition(stored, areas, frame, QSize(411, 162)), expected);
    }

    // On this screen with its frames: a window placed out of reach opens
    // whole on the screen, one within reach where it was placed.
    void keepReachable_data()
    {
        QTest::addColumn<QPoint>("placed");
        QTest::addColumn<bool>("kept");
        QTest::newRow("partly off the left") << QPoint(-20, 10) << true;
        QTest::newRow("partly off the bottom") << QPoint(100, 250) << true;
        QTest::newRow("beyond the screen") << QPoint(1700, 1000) << false;
        QTest::newRow("title bar above the top") << QPoint(50, -40) << false;
    }

    void keepReachable()
    {
        QFETCH(QPoint, placed);
        QFETCH(bool, kept);
        QWidget window;
        window.setObjectName(QStringLiteral("placed"));
        window.setFixedSize(300, 200);
        window.move(placed);
        window.show();
        platform::keepReachable(&window);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (kept) {
            QTest::qWait(100);
            QCOMPARE(window.frameGeometry().topLeft(), placed);
        } else {
            QTRY_VERIFY(available().contains(window.frameGeometry()));
            checkWhole(&window);
        }
    }

    // Started minimised, out of reach: it stays minimised where it was put
    // (a move would restore it under X11), and is placed when restored.
    void keepReachableMinimised()
    {
        QWidget window;
        window.setObjectName(QStringLiteral("minimised"));
        window.setFixedSize(300, 200);
        window.move(1700, 1000);
        window.setWindowState(Qt::WindowMinimized);
        window.show();
        platform::keepReachable(&window);
        QTest::qWait(200);
        QVERIFY(window.isMinimized());
        QCOMPARE(window.pos(), QPoint(1700, 1000));
        window.setWindowState(Qt::WindowNoState);
        QTRY_VERIFY(available().contains(window.frameGeometry()));
    }

    // Its design position puts its right and bottom off this screen: it opens
    // as near to it as it can while whole, in the bottom-right corner.
    void aboutWindow()
    {
        AboutForm about;
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        checkWhole(&about);
        const QRect frame = about.frameGeometry();
        QCOMPARE(frame.topLeft(), QPoint(640 - frame.width(), 400 - frame.height()));
        QCOMPARE(about.size(), QSize(platform::twipsToPixels(4590, platform::logicalDpi()),
                                     platform::twipsToPixels(3180, platform::logicalDpi())));
    }

    void helpViewer()
    {
        HelpViewer viewer;
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        checkWhole(&viewer);
        QCOMPARE(viewer.frameGeometry().height(), 400); // as tall as there is room
    }

    // Whole, and its columns too, though the name gets less room.
    void locateDialog()
    {
        QTemporaryDir folder;
        const auto dialog = platform::LocateDialog::create(nullptr);
        view::verifyListingWhole(dialog.get(), folder);
        checkWhole(dialog.get());
    }

    // A message box sizes itself to its text, up to the screen's width: a
    // path that cannot wrap at a blank would put its frame off the screen.
    void messageBox_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("short") << QStringLiteral("Netscape's Bookmarks File Has Not Been Found!");
        QTest::newRow("long path") << QStringLiteral("The settings could not be saved to /home/") +
                                          QString(200, QLatin1Char('x')) +
                                          QStringLiteral("/Tapstash/Tapstash.ini");
    }

    void messageBox()
    {
        QFETCH(QString, text);
        bool looked = false;
        QTimer::singleShot(0, this, [&] {
            QWidget* box = QApplication::activeModalWidget();
            QTRY_VERIFY(box != nullptr && box->isVisible());
            looked = true;
            checkWhole(box);
            // The whole text still shows.
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(label != nullptr);
            QCOMPARE(label->text(), text);
            QVERIFY(label->heightForWidth(label->width()) <= label->height());
            box->close();
        });
        platform::QtMessageBox messages;
        messages.show(nullptr, text);
        QVERIFY(looked);
    }
};

QTEST_MAIN(ScreenFitTest)
#include "tst_screen_fit.moc"
