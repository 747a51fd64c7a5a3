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
