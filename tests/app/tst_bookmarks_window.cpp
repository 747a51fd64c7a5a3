/*
 * Drives a real BookMarks window through clicks, keys, clipboard changes and window states, then
 * checks its fields, the bookmark file and the settings file. A test puts the INI file in place,
 * makes the window with startStored() or with create() and a load, acts on it, and reads the
 * outcome from the widgets, from the files' bytes and from what m_messages, m_dialog and
 * m_launcher recorded. That order matters, as the window takes its path, marks and position from
 * the INI file while it loads. Tests with rows get them from the function of the same name ending
 * in _data; some rows carry a closure that the test body runs.
 */
#include "bookmarks_window.h"
#include "layout_checks.h"
#include "option_texts.h"
#include "window_fixture.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace Qt::StringLiterals;

// What a row of storedPathExamined builds in its scratch folder before the
// start: the path to store and, for a folder without its search right, that
// folder (the start then runs as "nobody", whom the right binds).
struct Examined {
    // Folder the row may fill. The test makes it before the row's closure runs and deletes it with
    // its content after load().
    QString scratch;
    QString bookmarks; // the fixture's bookmark file
    // Goes into the INI file as BookMarksFile. In the "window" rows it is also the path the window
    // must report afterwards.
    QString stored;
    // Left empty, it means that load() runs under the test's own user.
    QString locked;

    // Joins the name to scratch with one slash and does no more: at("locked/bookmark.htm") is a
    // path two levels down, and nothing is made or looked up. The name is read as Latin-1.
    QString at(const char* name) const { return scratch + QLatin1Char('/') + QLatin1String(name); }
};
using BuildStored = std::function<void(Examined&)>;
// Makes the function type known to Qt's meta-type system, by which addColumn() and QFETCH check
// that a column has the type asked for.
Q_DECLARE_METATYPE(BuildStored)

// A row's own set-up, or its own way of doing what the test is about.
using Step = std::function<void()>;
Q_DECLARE_METATYPE(Step)

class TestBookMarks : public WindowFixture {
    Q_OBJECT

private:
    // Where startup's rows keep the file (or what else) the stored path names.
    QString storedAtStart() const { return m_work.filePath(QStringLiteral("stored.htm")); }

    // Sets one entry only, so the other options come from their fallbacks. The path goes in
    // without quotes or escapes and must hold no character with a meaning in an INI file: a
    // semicolon, say, would cut it short.
    void storedPathIs(const QString& path)
    {
        writeIni("[General]\nBookMarksFile=" + path.toUtf8() + "\n");
    }

    // The extra options follow the path's line and so still belong to [General]. Each needs its
    // own line end, as in "ReadClipBoard=No\nClearAfterAdd=No\n", or two options would run
    // together on one line.
    void storeBookmarkPath(const QByteArray& extra = {})
    {
        writeIni("[General]\nBookMarksFile=" + m_bookmarks.toUtf8() + "\n" + extra);
    }

    // Startup as main() runs it, with the stored bookmark file present.
    BookMarks* startStored(const QByteArray& extraSettings = {})
    {
        // The file has to stand before start() runs, because the options in it decide how the
        // window comes up: its marks, its place, the focus and whether the clipboard is read.
        // Callers check the returned pointer before they use it.
        storeBookmarkPath(extraSettings);
        return start();
    }

    // Gives an empty text both when nothing has the focus and when the focused widget has no name.
    // The tests therefore compare with a definite name, which neither case can match.
    QString focusName() const
    {
        QWidget* focus = QApplication::focusWidget();
        return focus != nullptr ? focus->objectName() : QString();
    }

    // Opens the INI file anew at each call, so the answer is what was saved and not what the
    // window holds. An absent key, an empty value and a value kept as a list of several items all
    // give an empty text; addSequence() relies on the first of these to see whether a save took
    // place.
    QString stored(const QString& key) const
    {
        QSettings ini(iniPath(), QSettings::IniFormat);
        return ini.value(key).toString();
    }
    QString stored(const char* key) const { return stored(QLatin1String(key)); }

    // Both fields are looked up by object name at each call, so no pointer is kept that could
    // outlive its window. Renaming a field in the window breaks the tests that type into it.
    QLineEdit* url() const { return child<QLineEdit>("NewURL"); }
    QLineEdit* desc() const { return child<QLineEdit>("NewDesc"); }

private Q_SLOTS:
    // ------------------------------------------------------------ startup

    // Each row puts in place what the start finds: the settings file and
    // what stands at the path it stores.
    void startup_data()
    {
        // The set-up travels as a closure because this function runs once, ahead of all rows,
        // while the files are needed afresh in each. startup() calls the closure at the beginning
        // of its row and clears away what it made at the end.
        QTest::addColumn<Step>("setUp");
        QTest::addColumn<bool>("cancel"); // the dialog's answer
        QTest::addColumn<int>("dialogCalls");
        QTest::addColumn<bool>("located");

        // Stores no path at all, whereas storedEmpty below writes the key with an empty value.
        // Both rows expect one dialog call, so an absent and an empty path have to be treated
        // alike.
        const Step firstRun = [] {};
        // The one set-up whose path leads to a plain file, and so the one whose row expects no
        // dialog.
        const Step storedFile = [this] {
            QVERIFY(faults::writeBytes(storedAtStart(), kBookmarkFile));
            storedPathIs(storedAtStart());
        };
        // Nothing stands at the path: startup() removes whatever an earlier row had put there.
        const Step storedMissing = [this] { storedPathIs(storedAtStart()); };
        // The path exists but is a folder. A mere check for existence would accept it; the row
        // expects the dialog instead.
        const Step storedFolder = [this] {
            QVERIFY(QDir().mkpath(storedAtStart()));
            storedPathIs(storedAtStart());
        };
        const Step storedEmpty = [this] { writeIni("[General]\nBookMarksFile=\n"); };

        // Read a row as set-up, cancelled or not, number of dialog calls, result of load(). In
        // "stored file missing, cancelled" the dialog comes once, gets no answer, and load() must
        // return false.
        QTest::newRow("first run") << firstRun << false << 1 << true;
        QTest::newRow("stored file exists") << storedFile << false << 0 << true;
        QTest::newRow("stored file missing") << storedMissing << false << 1 << true;
        QTest::newRow("stored path is a folder") << storedFolder << false << 1 << true;
        QTest::newRow("stored path empty") << storedEmpty << false << 1 << true;
        QTest::newRow("first run, cancelled") << firstRun << true << 1 << false;
        QTest::newRow("stored file missing, cancelled") << storedMissing << true << 1 << false;
    }

    void startup()
    {
        QFETCH(Step, setUp);
        QFETCH(bool, cancel);
        QFETCH(int, dialogCalls);
        QFETCH(bool, located);

        // Runs on every return from the test, also on the early one of a failed QCOMPARE, so the
        // next row starts with nothing at this path. Both calls are needed: a row may leave a
        // folder or a file there, and each call removes only one of the two kinds.
        const auto clearAway = qScopeGuard([this] {
            QDir(storedAtStart()).removeRecursively();
            QFile::remove(storedAtStart());
        });
        setUp();
        // A failing QVERIFY inside the closure returns from the closure alone. Without this
        // question the test would go on with half of its set-up and fail later for a misleading
        // reason.
        if (QTest::currentTestFailed()) {
            return;
        }
        // Existence is noted apart from the bytes, so that a settings file newly made but still
        // empty would be noticed as well.
        const bool hadIni = QFile::exists(iniPath());
        const QByteArray iniBefore = faults::readBytes(iniPath());
        // A typed name of a missing file is taken as it is.
        const QString typed = m_work.filePath(QStringLiteral("typed/missing.htm"));
        // With no answer given, the dialog counts as cancelled.
        if (!cancel) {
            m_dialog.answer = typed;
        }

        // create() leaves the loading to the test, which needs the result of load() itself.
        BookMarks* window = create();
        QCOMPARE(window->load(), located);
        QCOMPARE(m_dialog.calls, dialogCalls);
        if (located) {
            QVERIFY(m_messages.shown.isEmpty());
            // No dialog call means that the stored path was good and is kept. One call means that
            // the dialog's answer has replaced it: for "stored path is a folder" the window must
            // report typed/missing.htm and no longer stored.htm.
            QCOMPARE(window->bookMarksFile(), dialogCalls == 0 ? storedAtStart() : typed);
        } else {
            QCOMPARE(m_messages.shown,
                     QStringList{QStringLiteral("Netscape's Bookmarks File Has Not Been Found!")});
            // On no window: the main window has never been shown.
            QCOMPARE(m_messages.parents, QList<QWidget*>{nullptr});
            QVERIFY(!window->isVisible());
            // Nothing of the run is stored.
            QCOMPARE(faults::readBytes(iniPath()), iniBefore);
            QCOMPARE(QFile::exists(iniPath()), hadIni);
        }
    }

    // The stored path is examined with stat: nothing there goes to the dialog,
    // a path that cannot be examined to the failure handler.
    void storedPathExamined_data()
    {
        QTest::addColumn<BuildStored>("build");
        // "window": the stored path is taken as it is. "dialog": the user is asked once and
        // m_bookmarks is taken. "failure": nobody is asked, one message is shown and load()
        // returns false.
        QTest::addColumn<QString>("shows"); // "window", "dialog" or "failure"

        // stat follows the link and finds a plain file. The window must go on naming the link
        // itself, not the file behind it.
        QTest::newRow("link to the file") << BuildStored([](Examined& e) {
            QVERIFY(QFile::link(e.bookmarks, e.at("link.htm")));
            e.stored = e.at("link.htm");
        }) << "window";
        // stat fails with ENOENT when a link's target is gone, just as it does for a file that is
        // missing, so the row expects the same dialog.
        QTest::newRow("dangling link") << BuildStored([](Examined& e) {
            QVERIFY(QFile::link(e.at("gone.htm"), e.at("dangling.htm")));
            e.stored = e.at("dangling.htm");
        }) << "dialog";
        // Going below a plain file fails with ENOTDIR rather than ENOENT. That too has to count as
        // nothing there.
        QTest::newRow("a file where a folder should be") << BuildStored([](Examined& e) {
            e.stored = e.bookmarks + QStringLiteral("/bookmark.htm");
        }) << "dialog";
        // Common Linux file systems allow 255 bytes for one name, so stat fails with ENAMETOOLONG.
        // This says that the path could not be examined, not that the file is missing, hence no
        // dialog.
        QTest::newRow("a name of 300 bytes") << BuildStored([](Examined& e) {
            e.stored = e.scratch + QLatin1Char('/') + QString(300, QLatin1Char('n'));
        }) << "failure";
        // A slash and 1,048,576 letters exceed Linux's limit of 4096 bytes for a whole path, so
        // the call is refused before any name in it is looked up. The row also needs the settings
        // to carry a value of that length unharmed to the examination.
        QTest::newRow("a path of 1 MiB") << BuildStored([](Examined& e) {
            e.stored = QLatin1Char('/') + QString(1 << 20, QLatin1Char('p'));
        }) << "failure";
        // The first argument of QFile::link() is the target and the second the link's own name, so
        // each link points at the other. The first one dangles until the second is made, which is
        // allowed. Following them ends in ELOOP.
        QTest::newRow("a loop of links") << BuildStored([](Examined& e) {
            QVERIFY(QFile::link(e.at("loop-b"), e.at("loop-a")));
            QVERIFY(QFile::link(e.at("loop-a"), e.at("loop-b")));
            e.stored = e.at("loop-a");
        }) << "failure";
        QTest::newRow("a folder that may not be searched") << BuildStored([](Examined& e) {
            // The file is there; only the folder's missing search right hides
            // it, and root ignores that right.
            e.locked = e.at("locked");
            QVERIFY(QDir().mkpath(e.locked));
            QVERIFY(faults::writeBytes(e.at("locked/bookmark.htm"), kBookmarkFile));
            // Mode 0644 leaves the folder its read right but no search right, so stat on a file
            // inside fails with EACCES for an ordinary user. The file is written before this,
            // while the folder can still be entered.
            QVERIFY(faults::setMode(e.locked, 0644));
            e.stored = e.at("locked/bookmark.htm");
        }) << "failure";
    }

    void storedPathExamined()
    {
        QFETCH(BuildStored, build);
        QFETCH(QString, shows);

        Examined e;
        e.scratch = m_work.filePath(QStringLiteral("examined"));
        e.bookmarks = m_bookmarks;
        // The rows make their links and folders in here, and that would fail if the folder did not
        // exist yet.
        QVERIFY(QDir().mkpath(e.scratch));
        build(e);
        if (QTest::currentTestFailed()) {
            return;
        }
        // Only the row that locks a folder sets this path, so it alone decides whether load() runs
        // as another user.
        const bool asNobody = !e.locked.isEmpty();
        storedPathIs(e.stored);
        if (asNobody) {
            // The settings file and the folders up to the locked one are open
            // to the unprivileged user; only the locked folder is not.
            for (const QString& path :
                 {m_config.path(), configFolder(), m_work.path(), e.scratch}) {
                QVERIFY(faults::setMode(path, 0755));
            }
            // If nobody could not read the settings file, the stored path would stay unseen and
            // the row would test a first run in place of a locked folder.
            QVERIFY(faults::setMode(iniPath(), 0644));
        }
        const QByteArray iniBefore = faults::readBytes(iniPath());
        // The dialog has a good answer ready in every row, also where it must not come. A dialog
        // shown by mistake in a "failure" row would then make load() succeed, and both the call
        // count and the result would give it away.
        m_dialog.answer = m_bookmarks;

        // Made under the test's own user; only the load further down runs as nobody.
        BookMarks* window = create();
        bool located = false;
        {
            // Keeps the change of user to this block, so that the rights are put back and the
            // folder is removed as the test's own user again.
            std::optional<faults::AsNobody> nobody;
            if (asNobody) {
                nobody.emplace();
                // Changing the user takes root. The guard is dropped first, the folder is cleared
                // next, and QSKIP comes last because it returns from the test at once.
                if (!nobody->active()) {
                    nobody.reset();
                    QDir(e.scratch).removeRecursively();
                    QSKIP("needs root to run as nobody");
                }
            }
            located = window->load();
        }
        if (asNobody) {
            faults::setMode(e.locked, 0755);
        }
        // Done before the checks: a failed QCOMPARE returns at once and would leave this row's
        // links and folders to the next row, which uses the same scratch path.
        QDir(e.scratch).removeRecursively();

        QCOMPARE(m_dialog.calls, shows == QLatin1String("dialog") ? 1 : 0);
        // A "dialog" row counts as located too, by the path that the dialog gave. Only a path that
        // could not be examined makes load() return false.
        QCOMPARE(located, shows != QLatin1String("failure"));
        if (shows == QLatin1String("failure")) {
            QCOMPARE(m_messages.shown,
                     QStringList{QStringLiteral("Netscape's Bookmarks File Has Not Been Found!")});
            QVERIFY(!window->isVisible());
        } else {
            QVERIFY(m_messages.shown.isEmpty());
            QCOMPARE(window->bookMarksFile(),
                     shows == QLatin1String("window") ? e.stored : m_bookmarks);
        }
        // Whatever the outcome, load() must not write the settings. A path chosen in the dialog is
        // not saved at this point either.
        QCOMPARE(faults::readBytes(iniPath()), iniBefore);
    }

    // The state of a start without stored settings. The marks are compared before showAtStart(),
    // so they are known to come from load() and not from the first show. Equal minimum and maximum
    // sizes mean that the window cannot be resized, which goes with the missing maximise button.
    void firstRunState()
    {
        m_dialog.answer = m_bookmarks;
        BookMarks* window = create();
        QVERIFY(window->load());
        QCOMPARE(marks(), kFirstRun);
        window->showAtStart();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->pos(), QPoint(0, 0));
        QCOMPARE(window->windowTitle(), QStringLiteral("Tapstash"));
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QCOMPARE(window->helpFile(),
                 QCoreApplication::applicationDirPath() + QStringLiteral("/tapstash.hlp"));
    }

    void startMinimised()
    {
        // The stored file is missing: the window is minimised first, the
        // dialog still comes, and the window is first shown minimised.
        writeIni("[General]\nStartMinimised=Yes\nBookMarksFile=/nonexistent/bookmark.htm\n");
        m_dialog.answer = m_bookmarks;
        BookMarks* window = create();
        QVERIFY(window->load());
        QCOMPARE(m_dialog.calls, 1);
        // The state is checked once before the show and once after it. This proves that load() has
        // set it and that showAtStart() does not put the window back to normal.
        QVERIFY(window->windowState() & Qt::WindowMinimized);
        window->showAtStart();
        QVERIFY(window->isVisible());
        QVERIFY(window->isMinimized());
    }

    // A maximise (a window manager's menu, Qt's own Wayland title bar) is
    // undone, and the window keeps its size, its place and its fields.
    void neverMaximised()
    {
        // Reading the clipboard is off because a change of window state can refill the URL field,
        // as readClipOnMinimiseAndRestore() shows. A refill would hide whether the typed text had
        // survived.
        BookMarks* window = startStored("ReadClipBoard=No\n");
        QVERIFY(window);
        url()->setText(QStringLiteral("typed"));
        const QRect before = window->geometry();
        window->setWindowState(Qt::WindowMaximized);
        // The undoing may come in a later event, so the check runs the event loop and looks again
        // until it holds or the time is up. The geometry gets its own wait, since it may settle
        // after the state does.
        QTRY_COMPARE(window->windowState(), Qt::WindowNoState);
        QTRY_COMPARE(window->geometry(), before);
        QCOMPARE(url()->text(), QStringLiteral("typed"));
    }

    // The design in twips, as pixels at 96 DPI (15 twips a pixel).
    void layoutInTwips()
    {
        // The pixel numbers below are right at this density only. An inch has 1440 twips, which at
        // 96 DPI makes 15 a pixel: a text box of 4695 twips is 313 pixels wide. On another screen
        // the test stops here instead of failing at each control.
        QCOMPARE(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96.0);
        BookMarks* window = startStored();
        QVERIFY(window);
        QCOMPARE(window->centralWidget()->size(), QSize(411, 143));
        // geometry() counts from the corner of the parent widget. Giving a control another parent
        // changes its numbers here even if it stays at the same spot on the screen.
        QCOMPARE(child<QWidget>("NewBMGroup")->geometry(), QRect(8, 8, 393, 73));
        QCOMPARE(url()->geometry(), QRect(72, 16, 313, 19));
        QCOMPARE(desc()->geometry(), QRect(72, 40, 313, 19));
        QCOMPARE(child<QWidget>("AddButton")->geometry(), QRect(24, 96, 65, 41));
        QCOMPARE(child<QWidget>("ClearButton")->geometry(), QRect(168, 96, 65, 41));
        QCOMPARE(child<QWidget>("ExitButton")->geometry(), QRect(320, 96, 65, 41));
        QCOMPARE(window->windowIcon().availableSizes(), (QList<QSize>{{16, 16}, {32, 32}}));
        // Every caption shows whole in the font the window chose, and no
        // control hides another or leaves its parent.
        layout::verifyControlsFit(window);
    }

    // ------------------------------------------------------------ ReadClip

    void readClipAtFirstShow_data()
    {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QByteArray>("readClip");
        QTest::addColumn<QString>("expectUrl");
        QTest::addColumn<QString>("expectFocus");

        // The text has a blank in it and must arrive whole. With the URL filled in, the focus goes
        // on to the description; without a text, as in the next row, it stays in the URL field for
        // the user to type.
        QTest::newRow("text") << "https://example.org/a b" << QByteArray("Yes")
                              << "https://example.org/a b"
                              << "NewDesc";
        QTest::newRow("no text") << "" << QByteArray("Yes") << ""
                                 << "NewURL";
        // The clipboard does hold a text here, so the empty URL field shows that the option was
        // obeyed and not that there was nothing to read. The focus then rests on the Exit button,
        // which tabOrder() and waysOut() build on.
        QTest::newRow("off") << "https://example.org/" << QByteArray("No") << ""
                             << "ExitButton";
    }

    void readClipAtFirstShow()
    {
        QFETCH(QString, clipboard);
        QFETCH(QByteArray, readClip);
        QFETCH(QString, expectUrl);
        QFETCH(QString, expectFocus);

        // Has to come before the start, as the clipboard is read when the window first shows.
        QGuiApplication::clipboard()->setText(clipboard);
        BookMarks* window = startStored("ReadClipBoard=" + readClip + "\n");
        QVERIFY(window);
        // QApplication::focusWidget() gives nothing until a window of the program is active, so
        // asking for the focus any earlier would find no name.
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(url()->text(), expectUrl);
        QCOMPARE(desc()->text(), QString());
        QCOMPARE(focusName(), expectFocus);
    }

    // The clipboard is read both on the way down and on the way back up, which is why its text
    // changes between the two steps: "one" has to arrive on minimising and "two" on restoring. An
    // empty clipboard clears the URL field, even of a typed text. The description is left alone
    // throughout.
    void readClipOnMinimiseAndRestore()
    {
        BookMarks* window = startStored();
        QVERIFY(window);
        desc()->setText(QStringLiteral("kept"));
        QGuiApplication::clipboard()->setText(QStringLiteral("one"));
        window->setWindowState(Qt::WindowMinimized);
        // Compared with no wait, so the refill has to be done by the time setWindowState()
        // returns.
        QCOMPARE(url()->text(), QStringLiteral("one"));
        QGuiApplication::clipboard()->setText(QStringLiteral("two"));
        window->setWindowState(Qt::WindowNoState);
        QCOMPARE(url()->text(), QStringLiteral("two"));
        QGuiApplication::clipboard()->clear();
        url()->setText(QStringLiteral("typed"));
        window->setWindowState(Qt::WindowMinimized);
        QCOMPARE(url()->text(), QString());
        QCOMPARE(desc()->text(), QStringLiteral("kept"));

        // With the option clear, nothing changes.
        child<QAction>("ReadClipBoardMenuItem")->setChecked(false);
        // The option was turned off with setChecked(), which does not emit triggered() as a click
        // would. The clipboard then gets a text that is found nowhere else, so a refill in either
        // direction would show.
        url()->setText(QStringLiteral("typed"));
        QGuiApplication::clipboard()->setText(QStringLiteral("three"));
        window->setWindowState(Qt::WindowNoState);
        window->setWindowState(Qt::WindowMinimized);
        QCOMPARE(url()->text(), QStringLiteral("typed"));
    }

    // Three ways back to the main window are tried: from a plain window of the program, from an
    // About window hidden by its button, and from one closed by its close box. Becoming active is
    // not reason enough to read the clipboard; only the two returns from About may replace the
    // typed URL.
    void readClipOnlyOnReturnFromAbout()
    {
        BookMarks* window = startStored();
        QVERIFY(window);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // The field and the clipboard are filled after the window has become active, when the
        // reading at the first show is over. From here on "from clipboard" can get into the field
        // only by a new reading.
        url()->setText(QStringLiteral("typed"));
        QGuiApplication::clipboard()->setText(QStringLiteral("from clipboard"));

        // Another window of the program (a message box, say) taking the focus
        // and giving it back does not count.
        QWidget other;
        other.setObjectName(QStringLiteral("other"));
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        other.hide();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(url()->text(), QStringLiteral("typed"));

        // Back from the About window, hidden with its button...
        child<QAction>("AboutMenuItem")->trigger();
        // A QPointer turns null when its object is destroyed. The last part of the test waits for
        // just that; a plain pointer would be left dangling there.
        QPointer<AboutForm> about = window->aboutForm();
        QVERIFY(about);
        QVERIFY(QTest::qWaitForWindowActive(about));
        auto* closeButton = about->findChild<QPushButton*>(QStringLiteral("CloseButton"));
        QVERIFY(closeButton);
        // The button has to hide the window and leave the object alive: the part below opens it
        // from the menu again and expects the very same object.
        closeButton->click();
        QVERIFY(!about->isVisible());
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(url()->text(), QStringLiteral("from clipboard"));

        // ...and closed with its close box, which destroys it.
        url()->setText(QStringLiteral("typed again"));
        child<QAction>("AboutMenuItem")->trigger();
        QCOMPARE(window->aboutForm(), about.data()); // the same window again
        QVERIFY(QTest::qWaitForWindowActive(about));
        about->close();
        // The object may be destroyed only in a later event, so the event loop has to run before
        // the pointer turns null.
        QTRY_VERIFY(about.isNull());
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(url()->text(), QStringLiteral("from clipboard"));
    }

    // ------------------------------------------------------------ About and help

    void aboutIsOneWindow()
    {
        BookMarks* window = startStored("ReadClipBoard=No\n");
        QVERIFY(window);
        child<QAction>("AboutMenuItem")->trigger();
        child<QAction>("AboutMenuItem")->trigger();
        int abouts = 0;
        // Counted among all top-level windows of the program. aboutForm() can give one window only
        // and would not betray a second one opened by the second click.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            abouts += qobject_cast<AboutForm*>(widget) != nullptr ? 1 : 0;
        }
        QCOMPARE(abouts, 1);
        QVERIFY(window->aboutForm()->isVisible());

        // The main window still takes input and adds while it is open.
        url()->setText(QStringLiteral("http://while-about/"));
        desc()->setText(QStringLiteral("about open"));
        child<QPushButton>("AddButton")->click();
        QVERIFY(m_messages.shown.isEmpty());
        QVERIFY(faults::readBytes(m_bookmarks).contains("about open"));

        // Ending the program takes the About window with it.
        QSignalSpy ended(window, &BookMarks::endRequested);
        window->close();
        QCOMPARE(ended.count(), 1);
        // Either outcome will do: the About window may be gone altogether or just hidden.
        QVERIFY(!window->aboutForm() || !window->aboutForm()->isVisible());
    }

    void contentsStartsTheViewer()
    {
        BookMarks* window = startStored();
        QVERIFY(window);
        const QString folder = QCoreApplication::applicationDirPath();
        child<QAction>("ContentsMenuItem")->trigger();
        child<QAction>("ContentsMenuItem")->trigger();
        // Two clicks have to give two launches: the first one must not block or swallow the
        // second.
        QCOMPARE(m_launcher.calls.size(), 2);
        for (const FakeLauncher::Call& call : m_launcher.calls) {
            QCOMPARE(call.program, QStringLiteral("winhelp"));
            QCOMPARE(call.arguments, QStringList{folder + QStringLiteral("/tapstash.hlp")});
            QCOMPARE(call.searchFirst, folder);
        }
        // F1 opens the help file recorded at startup, the same way.
        QTest::keyClick(window, Qt::Key_F1);
        QCOMPARE(m_launcher.calls.size(), 3);
        QCOMPARE(m_launcher.calls.last().arguments, QStringList{window->helpFile()});

        // From now on a launch reports ENOENT, which is number 2 on Linux, so the message has to
        // begin with "Error #2" and name the program that could not be started. The failure must
        // leave the window open.
        m_launcher.result = ENOENT;
        child<QAction>("ContentsMenuItem")->trigger();
        QCOMPARE(m_messages.shown.size(), 1);
        QCOMPARE(m_messages.parents.first(), window);
        QVERIFY(m_messages.shown.first().startsWith(QStringLiteral("Error #2")));
        QVERIFY(m_messages.shown.first().contains(QStringLiteral("winhelp")));
        QVERIFY(window->isVisible());
    }

    // ------------------------------------------------------------ clear and add

    void clearButton()
    {
        BookMarks* window = startStored("ReadClipBoard=No\nClearAfterAdd=No\n");
        QVERIFY(window);
        url()->setText(QStringLiteral("u"));
        desc()->setText(QStringLiteral("d"));
        child<QPushButton>("ClearButton")->click();
        QCOMPARE(url()->text(), QString());
        QCOMPARE(desc()->text(), QString());
        QCOMPARE(focusName(), QStringLiteral("NewURL"));
        // Clear is about the two fields only. Neither the bookmark file's content nor the path the
        // window holds for it may change.
        QCOMPARE(faults::readBytes(m_bookmarks), kBookmarkFile);
        QCOMPARE(window->bookMarksFile(), m_bookmarks);
    }

    void addSequence_data()
    {
        // The options go into the INI file. The columns from expectUrl on tell the state after a
        // single click on Add: both fields, whether the program was asked to end, and whether the
        // window is minimised.
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<QString>("typedUrl");
        QTest::addColumn<QString>("expectUrl");
        QTest::addColumn<QString>("expectDesc");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<bool>("minimised");

        // Reading the clipboard is on by default. Rows with this text turn it off to see the add
        // by itself; the two refill rows leave it on.
        const QByteArray noClip = "ReadClipBoard=No\n";
        QTest::newRow("plain") << noClip << "http://a/"
                               << "http://a/"
                               << "Desc" << false << false;
        QTest::newRow("clear") << noClip + "ClearAfterAdd=Yes\n"
                               << "http://a/"
                               << ""
                               << "" << false << false;
        QTest::newRow("clear and close") << noClip + "ClearAfterAdd=Yes\nActionAfterAdd=Close\n"
                                         << "http://a/"
                                         << ""
                                         << "" << true << false;
        QTest::newRow("minimise keeps texts") << noClip + "ActionAfterAdd=Min\n"
                                              << "http://a/"
                                              << "http://a/"
                                              << "Desc" << false << true;
        // Minimising reads the clipboard, so the URL field ends as "clip" though the add did not
        // clear it. The description has no such source and keeps its text.
        QTest::newRow("minimise refills url") << QByteArray("ActionAfterAdd=Min\n") << "http://a/"
                                              << "clip"
                                              << "Desc" << false << true;
        QTest::newRow("clear, minimise, refill")
            << QByteArray("ClearAfterAdd=Yes\nActionAfterAdd=Min\n") << "http://a/"
            << "clip"
            << "" << false << true;
        // With no URL the add is refused, and the steps set to follow it must not run: the
        // description stays and the program does not end, although both clearing and closing are
        // on.
        QTest::newRow("failed add does nothing more")
            << noClip + "ClearAfterAdd=Yes\nActionAfterAdd=Close\n"
            << ""
            << ""
            << "Desc" << false << false;
    }

    void addSequence()
    {
        QFETCH(QByteArray, options);
        QFETCH(QString, typedUrl);
        QFETCH(QString, expectUrl);
        QFETCH(QString, expectDesc);
        QFETCH(bool, ended);
        QFETCH(bool, minimised);

        BookMarks* window = startStored(options + "BackupAction=Never\n");
        QVERIFY(window);
        QSignalSpy endSpy(window, &BookMarks::endRequested);
        // The clipboard is set after the start and the fields are typed over next, so a "clip"
        // found in the URL field later comes from the minimising after the add.
        QGuiApplication::clipboard()->setText(QStringLiteral("clip"));
        url()->setText(typedUrl);
        desc()->setText(QStringLiteral("Desc"));
        child<QPushButton>("AddButton")->click();

        QCOMPARE(url()->text(), expectUrl);
        QCOMPARE(desc()->text(), expectDesc);
        QCOMPARE(endSpy.count(), ended ? 1 : 0);
        QCOMPARE(window->isMinimized(), minimised);
        // The INI file written for the start has no WinX, so finding one proves that the settings
        // were saved in between. Only the row that closes the program may do so; clearing and
        // minimising save nothing.
        QCOMPARE(QFile::exists(iniPath()) && stored("WinX") != QString(), ended);
        if (typedUrl.isEmpty()) {
            QCOMPARE(m_messages.shown, QStringList{QStringLiteral("Need a URL to add!")});
            QCOMPARE(m_messages.parents, QList<QWidget*>{window});
            QCOMPARE(faults::readBytes(m_bookmarks), kBookmarkFile);
        } else {
            QVERIFY(m_messages.shown.isEmpty());
            // The file is compared as a whole, so a change anywhere outside the new entry fails
            // the test as well.
            QCOMPARE(faults::readBytes(m_bookmarks),
                     afterAdds(kBookmarkFile, entry(typedUrl.toUtf8(), "Desc")));
        }
    }

    void addWritesTypedTextAsUtf8()
    {
        BookMarks* window = startStored("ReadClipBoard=No\nBackupAction=Never\n");
        QVERIFY(window);
        url()->setText(QStringLiteral("http://ex.org/?a=1&b=\"2\""));
        desc()->setText(QStringLiteral("Caf\u00e9 <b> \u65e5\u672c"));
        QVERIFY(window->AddItem());
        // The expected bytes are the UTF-8 form of the typed texts: the accented letter takes two
        // bytes, c3 a9, and the last two characters take three bytes each.
        QCOMPARE(faults::readBytes(m_bookmarks),
                 afterAdds(kBookmarkFile, entry("http://ex.org/?a=1&b=\"2\"",
                                                "Caf\xc3\xa9 <b> \xe6\x97\xa5\xe6\x9c\xac")));
        // An empty description goes to the file only; the field stays empty.
        desc()->clear();
        QVERIFY(window->AddItem());
        // The file holds two new entries by now, and only the last one matters here, so its end is
        // compared and not the whole.
        QVERIFY(faults::readBytes(m_bookmarks)
                    .endsWith(entry("http://ex.org/?a=1&b=\"2\"", "(No Description)") + kTail));
        QCOMPARE(desc()->text(), QString());
    }

    void failedAddShowsTheReport()
    {
        BookMarks* window = startStored("ReadClipBoard=No\nBackupAction=Never\n");
        QVERIFY(window);
        // The file is replaced after the start, because a folder at the stored path during load()
        // would bring up the dialog. The add then meets a folder and fails with EISDIR, number 21
        // on Linux.
        QFile::remove(m_bookmarks);
        QVERIFY(QDir().mkpath(m_bookmarks)); // a folder where the file was
        url()->setText(QStringLiteral("http://a/"));
        QVERIFY(!window->AddItem());
        QCOMPARE(m_messages.shown.size(), 1);
        QCOMPARE(m_messages.shown.first(), QStringLiteral("Error #21Is a directory"));
        QVERIFY(QDir(m_bookmarks).removeRecursively());
    }

    // Always and Once share one memory of a copy having been made. The add under Always sets it,
    // so after the switch to Once the copy counts as done already. Deleting the backup between the
    // two adds makes a second copy visible as a file that is there again.
    void backupOnceAfterAlwaysCopiesNoMore()
    {
        BookMarks* window = startStored("ReadClipBoard=No\nBackupAction=Always\n");
        QVERIFY(window);
        const QString backup = m_work.filePath(QStringLiteral("bookmark.bak"));
        url()->setText(QStringLiteral("http://a/"));
        QVERIFY(window->AddItem());
        // The copy must hold the content from before the add, without the new entry.
        QCOMPARE(faults::readBytes(backup), kBookmarkFile);
        QVERIFY(window->backedUp());
        child<QAction>("BackupOnceMenuItem")->trigger();
        QVERIFY(QFile::remove(backup));
        QVERIFY(window->AddItem());
        QVERIFY(!QFile::exists(backup));
    }

    // ------------------------------------------------------------ ways out

    void waysOut_data()
    {
        QTest::addColumn<Step>("leave");
        // Whether the window must be hidden once the end has been asked for. The File menu and the
        // close box hide it; the ways through the Exit button and its keys leave it showing.
        QTest::addColumn<bool>("hidden");
        QTest::newRow("Exit button")
            << Step([this] { child<QPushButton>("ExitButton")->click(); }) << false;
        // The focus is moved off the Exit button first, so the row shows that a text box does not
        // keep Esc to itself.
        QTest::newRow("Esc in a text box") << Step([this] {
            desc()->setFocus();
            QTest::keyClick(desc(), Qt::Key_Escape);
        }) << false;
        // The closure is made before the row's window exists. It asks for m_window when it is
        // called, by which time startStored() has set it.
        QTest::newRow("Alt+X") << Step([this] {
            QTest::keyClick(m_window.get(), Qt::Key_X, Qt::AltModifier);
        }) << false;
        // With the clipboard option off, the window comes up with the focus on the Exit button.
        // This is checked and not brought about with setFocus(), as the row is about pressing
        // Enter straight after the start.
        QTest::newRow("Enter on the focused Exit button") << Step([this] {
            QCOMPARE(focusName(), QStringLiteral("ExitButton"));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        }) << false;
        QTest::newRow("File menu Exit")
            << Step([this] { child<QAction>("ExitItem")->trigger(); }) << true;
        QTest::newRow("close box") << Step([this] { m_window->close(); }) << true;
    }

    void waysOut()
    {
        QFETCH(Step, leave);
        QFETCH(bool, hidden);
        BookMarks* window = startStored("ReadClipBoard=No\n");
        QVERIFY(window);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        child<QAction>("StartMinimisedMenuItem")->trigger(); // a change to be saved
        QSignalSpy ended(window, &BookMarks::endRequested);
        // With the old file gone, each key found later must come from the save on the way out and
        // none can be left over from startStored().
        QVERIFY(QFile::remove(iniPath()));

        leave();
        if (QTest::currentTestFailed()) {
            return;
        }
        // Some of the ways press the button through its access key, which may take effect a moment
        // later.
        QTRY_COMPARE(ended.count(), 1);
        QCOMPARE(window->isHidden(), hidden);
        QCOMPARE(stored("BookMarksFile"), m_bookmarks);
        QCOMPARE(stored("StartMinimised"), QStringLiteral("Yes"));
        QCOMPARE(stored("BackupAction"), QStringLiteral("Always"));
        // Every setting, and nothing else.
        QStringList keys = QSettings(iniPath(), QSettings::IniFormat).allKeys();
        QStringList all;
        // The list is taken from kSettings, so a setting added there is expected here with no
        // change to the test. Both lists are sorted because only their content matters, not the
        // order in the file.
        for (const settings::Setting& setting : settings::kSettings) {
            all << setting.key;
        }
        keys.sort();
        all.sort();
        QCOMPARE(keys, all);

        // No second save: a late close event finds nothing more to write.
        QVERIFY(QFile::remove(iniPath()));
        window->close();
        QApplication::processEvents();
        QVERIFY(!QFile::exists(iniPath()));
        // The end is asked for once in all, however many close events follow.
        QCOMPARE(ended.count(), 1);
    }

    void saveFailureIsReported()
    {
        BookMarks* window = startStored();
        QVERIFY(window);
        // The store's folder cannot be made: a file stands in its place.
        const QString folder = m_config.path() + QStringLiteral("/Tapstash");
        // The real folder has to go before a file can take its name. With a file there, neither
        // the folder nor the INI file below it can be made, so the save must fail.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(faults::writeBytes(folder, "not a folder"));
        window->SaveSetup();
        // Removed ahead of the checks, so that a failed check does not leave a file where later
        // tests need the folder.
        QFile::remove(folder);
        QCOMPARE(m_messages.shown.size(), 1);
        QCOMPARE(m_messages.parents.first(), window);
        QVERIFY2(m_messages.shown.first().contains(iniPath()),
                 qPrintable(m_messages.shown.first()));
    }

    // ------------------------------------------------------------ keyboard

    void keyboard_data()
    {
        QTest::addColumn<QString>("focus"); // where the key lands
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        // In each row just one of the two last columns is true, so a key has to do its own action
        // and must not set off the other.
        QTest::addColumn<bool>("added");
        QTest::addColumn<bool>("cleared");

        const int none = Qt::NoModifier;
        QTest::newRow("Enter in URL") << "NewURL" << int(Qt::Key_Return) << none << true << false;
        QTest::newRow("Enter in description")
            << "NewDesc" << int(Qt::Key_Return) << none << true << false;
        QTest::newRow("keypad Enter in URL")
            << "NewURL" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true << false;
        // Enter in a text box adds, but on a focused button it must press that button and not Add.
        QTest::newRow("Enter on focused Clear")
            << "ClearButton" << int(Qt::Key_Return) << none << false << true;
        QTest::newRow("Enter on focused Add")
            << "AddButton" << int(Qt::Key_Return) << none << true << false;
        // The access keys are sent while a text box has the focus, so they have to work in the
        // middle of typing.
        QTest::newRow("Alt+D") << "NewDesc" << int(Qt::Key_D) << int(Qt::AltModifier) << true
                               << false;
        QTest::newRow("Alt+C") << "NewURL" << int(Qt::Key_C) << int(Qt::AltModifier) << false
                               << true;
    }

    void keyboard()
    {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, added);
        QFETCH(bool, cleared);

        BookMarks* window = startStored("ReadClipBoard=No\nBackupAction=Never\n");
        QVERIFY(window);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // ClearAfterAdd is off by default, so an add leaves this text in place. An empty URL field
        // can then mean only that Clear was pressed.
        url()->setText(QStringLiteral("http://k/"));
        desc()->setText(QStringLiteral("k"));
        QWidget* target = child<QWidget>(focus.toLatin1().constData());
        target->setFocus();
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Access keys press their button with a short animation.
        QTRY_COMPARE(faults::readBytes(m_bookmarks) != kBookmarkFile, added);
        QTRY_COMPARE(url()->text().isEmpty(), cleared);
    }

    // What a screen reader announces: the program by its name, each control
    // by its caption without the access key's "&", each field by its label,
    // and each option as a switch (a check box) or a choice of one (a radio
    // button) with its mark. Every entry is found again where it stands in its
    // parent, which is how a screen reader tells its place in the menu.
    void accessibleNames_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");

        // The object name is both the row's name and the key by which the test finds the object,
        // so a failure report names the control it is about.
        const auto row = [](const char* object, QAccessible::Role role, const char* name) {
            QTest::newRow(object) << QString::fromLatin1(object) << int(role)
                                  << QString::fromLatin1(name);
        };
        // No object in the window is looked up for this name: the test takes it to mean qApp.
        row("application", QAccessible::Application, "Tapstash");
        row("NewBMGroup", QAccessible::Grouping, "New BookMark");
        row("NewUrlPrompt", QAccessible::StaticText, "URL");
        row("NewURL", QAccessible::EditableText, "URL");
        row("Label1", QAccessible::StaticText, "Description");
        row("NewDesc", QAccessible::EditableText, "Description");
        row("AddButton", QAccessible::PushButton, "Add Item");
        row("ClearButton", QAccessible::PushButton, "Clear");
        row("ExitButton", QAccessible::PushButton, "Exit");
        row("FileMenu", QAccessible::MenuItem, "File");
        row("ExitItem", QAccessible::MenuItem, "Exit");
        row("OptionsMenu", QAccessible::MenuItem, "Options");
        row("ReadClipBoardMenuItem", QAccessible::CheckBox, "Read Clipboard");
        row("StartMinimisedMenuItem", QAccessible::CheckBox, "Start Minimised");
        row("ClearAfterAddMenuItem", QAccessible::CheckBox, "Clear After Add");
        row("Sep1", QAccessible::Separator, "");
        // Both may be clear, and a click on the checked one clears it.
        row("CloseAfterAddMenuItem", QAccessible::CheckBox, "Close After Add");
        row("MinAfterAddMenuItem", QAccessible::CheckBox, "Minimise After Add");
        row("Sep2", QAccessible::Separator, "");
        row("BackupOnceMenuItem", QAccessible::RadioButton, "Backup Once");
        row("BackupAlwaysMenuItem", QAccessible::RadioButton, "Backup Always");
        row("BackupNeverMenuItem", QAccessible::RadioButton, "Backup Never");
        row("HelpMenu", QAccessible::MenuItem, "Help");
        row("ContentsMenuItem", QAccessible::MenuItem, "Contents");
        row("AboutMenuItem", QAccessible::MenuItem, "About");
    }

    void accessibleNames()
    {
        QFETCH(QString, object);
        QFETCH(int, role);
        QFETCH(QString, name);

        // The window is made only when there is none yet. The rows look at names and roles that do
        // not depend on one another, so they can share a window.
        if (!m_window) {
            QVERIFY(startStored("ReadClipBoard=No\n"));
        }
        QObject* target =
            object == QLatin1String("application") ? qApp : m_window->findChild<QObject*>(object);
        QVERIFY(target != nullptr);
        QAccessibleInterface* iface = nullptr;
        // Decides where the interface comes from. The application and ordinary widgets are asked
        // directly. A QMenu is a widget too, but is turned away here because it has to be looked
        // up as an entry of the menu bar; a QAction is no widget and goes the same way.
        if (auto* widget = qobject_cast<QWidget*>(target);
            target == qApp || (widget && !qobject_cast<QMenu*>(widget))) {
            iface = QAccessible::queryAccessibleInterface(target);
        } else {
            // A menu is announced as its entry in the menu bar, an item as an
            // entry of its menu.
            auto* menu = qobject_cast<QMenu*>(target);
            auto* action = menu != nullptr ? menu->menuAction() : qobject_cast<QAction*>(target);
            QVERIFY(action != nullptr);
            // A menu stands in the menu bar through its menuAction(). An item is looked for in the
            // menu that is its parent; if the parent is no QMenu, the cast gives null and the next
            // check fails.
            QWidget* holder = menu != nullptr ? static_cast<QWidget*>(m_window->menuBar())
                                              : qobject_cast<QMenu*>(action->parent());
            QVERIFY(holder != nullptr);
            QAccessibleInterface* list = QAccessible::queryAccessibleInterface(holder);
            QVERIFY(list != nullptr);
            for (int i = 0; i < list->childCount() && iface == nullptr; ++i) {
                // An entry is recognised by the QAction behind it and not by its text, which is
                // what the row has yet to verify. The loop ends at the first match, and
                // indexOfChild() must give back the very index at which the entry was found.
                if (list->child(i)->object() == action) {
                    iface = list->child(i);
                    QCOMPARE(list->indexOfChild(iface), i);
                }
            }
        }
        QVERIFY(iface != nullptr);
        QCOMPARE(int(iface->role()), role);
        QCOMPARE(iface->text(QAccessible::Name), name);
        // The application is the root of the tree and has no parent, so null is let through. For
        // the others the way to the parent, to the index and back to the child must end at the
        // same interface.
        if (QAccessibleInterface* parent = iface->parent(); parent != nullptr) {
            const int index = parent->indexOfChild(iface);
            QVERIFY2(index >= 0, "not found in its parent");
            QCOMPARE(parent->child(index), iface);
        }

        // An option's state carries its mark, as it changes; nothing else has one.
        auto* action = qobject_cast<QAction*>(target);
        // False for widgets and for menus, since neither is a QAction, and false for Exit,
        // Contents, About and the separators, which cannot be checked.
        const bool option = action != nullptr && action->isCheckable();
        QCOMPARE(bool(iface->state().checkable), option);
        if (option) {
            // The sequence holds a change in each direction even if the mark was set before. The
            // same interface is asked each time, so it must follow the action and not keep the
            // state it had when it was fetched.
            for (const bool mark : {true, false, true}) {
                action->setChecked(mark);
                QCOMPARE(bool(iface->state().checked), mark);
            }
        } else {
            QVERIFY(!iface->state().checked);
        }
    }

    // The focus starts on Exit because the clipboard option is off. Five Tabs visit the five
    // controls and come round to Exit again; one step back must then reach Clear.
    void tabOrder()
    {
        BookMarks* window = startStored("ReadClipBoard=No\n");
        QVERIFY(window);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QCOMPARE(focusName(), QStringLiteral("ExitButton"));
        const QStringList order = {u"AddButton"_s, u"NewURL"_s, u"NewDesc"_s, u"ClearButton"_s,
                                   u"ExitButton"_s};
        for (const QString& next : order) {
            // The key goes to whichever widget has the focus at that moment, so each step starts
            // from the result of the one before.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(focusName(), next);
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(focusName(), QStringLiteral("ClearButton"));
    }

    // ------------------------------------------------------------ settings

    // Positions at 96 DPI, 15 twips a pixel, the offscreen screen's.
    void loadSetup_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<Marks>("expectMarks");
        QTest::addColumn<QPoint>("pos"); // pixels

        const QPoint corner(0, 0);
        QTest::newRow("empty store") << QByteArray() << kFirstRun << corner;
        // The INI text of this row has no BackupAction, so the mark on Backup Always comes from
        // the fallback.
        QTest::newRow("switches Yes")
            << QByteArray("ReadClipBoard=Yes\nStartMinimised=Yes\nClearAfterAdd=Yes\n")
            << Marks{"ReadClipBoard", "StartMinimised", "ClearAfterAdd", "BackupAlways"} << corner;
        // Only the exact text "Yes" turns this switch on. Anything else turns it off, although an
        // absent key leaves it on. The other two options differ: an unknown text such as "min" or
        // "once" gives the same marks as an absent key.
        QTest::newRow("ReadClipBoard lower case")
            << QByteArray("ReadClipBoard=yes\n") << Marks{"BackupAlways"} << corner;
        // The quotes keep the blank at the end, which QSettings would drop from an unquoted value.
        QTest::newRow("ReadClipBoard blank behind")
            << QByteArray("ReadClipBoard=\"Yes \"\n") << Marks{"BackupAlways"} << corner;
        QTest::newRow("Close") << QByteArray("ActionAfterAdd=Close\n")
                               << Marks{"ReadClipBoard", "CloseAfterAdd", "BackupAlways"} << corner;
        QTest::newRow("Min") << QByteArray("ActionAfterAdd=Min\n")
                             << Marks{"ReadClipBoard", "MinAfterAdd", "BackupAlways"} << corner;
        QTest::newRow("min lower case")
            << QByteArray("ActionAfterAdd=min\n") << kFirstRun << corner;
        QTest::newRow("None") << QByteArray("ActionAfterAdd=None\n") << kFirstRun << corner;
        QTest::newRow("Once") << QByteArray("BackupAction=Once\n")
                              << Marks{"ReadClipBoard", "BackupOnce"} << corner;
        QTest::newRow("Never") << QByteArray("BackupAction=Never\n")
                               << Marks{"ReadClipBoard", "BackupNever"} << corner;
        QTest::newRow("once lower case")
            << QByteArray("BackupAction=once\n") << kFirstRun << corner;
        // An empty value is present, so SettingsStore::read() hands it on as it is and puts no
        // fallback in its place. The marks must come out as on a first run all the same.
        QTest::newRow("backup empty") << QByteArray("BackupAction=\n") << kFirstRun << corner;
        // -60 / 15 is -4 and 960 / 15 is 64. A position left of the screen's edge is kept and not
        // moved back to the corner.
        QTest::newRow("negative position")
            << QByteArray("WinX=-60\nWinY=960\n") << kFirstRun << QPoint(-4, 64);
        // A text without a number in front counts as 0, and so does an empty one. In the row after
        // this, the number ends at the first character that cannot belong to it: "23,9" counts as
        // 23.
        QTest::newRow("position of letters")
            << QByteArray("WinX=abc\nWinY=\n") << kFirstRun << corner;
        // 300.4 twips are 20.03 pixels, 23 twips 1.53.
        QTest::newRow("position with tail")
            << QByteArray("WinX=  300.4xyz\nWinY=23,9\n") << kFirstRun << QPoint(20, 2);
    }

    void loadSetup()
    {
        QFETCH(QByteArray, ini);
        QFETCH(Marks, expectMarks);
        QFETCH(QPoint, pos);

        QCOMPARE(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96.0);
        writeIni("[General]\n" + ini);
        // Gives a wrongly triggered reading something to put into the URL field, which is checked
        // to be empty below.
        QGuiApplication::clipboard()->setText(QStringLiteral("http://clip/"));
        BookMarks* window = create();
        // Called by itself, without load(), so no bookmark file is looked for and no dialog can
        // come up.
        window->LoadSetup();
        QCOMPARE(marks(), expectMarks);
        // Setting a mark is no click: turning Read Clipboard on here fills nothing.
        QCOMPARE(url()->text(), QString());
        QCOMPARE(window->pos(), pos);
    }

    void loadSetupHugePosition()
    {
        // Far outside any screen: kept to what the window system can take.
        writeIni("[General]\nWinX=" + QByteArray(40, '9') + "\nWinY=-" + QByteArray(40, '9') +
                 "\n");
        BookMarks* window = create();
        window->LoadSetup();
        // Forty nines fit into no built-in integer, so the limit has to be applied before the
        // value becomes a whole number of pixels. Each side keeps its sign: WinX ends at the upper
        // limit and WinY at the lower.
        QCOMPARE(window->pos(), QPoint(32767, -32767));
    }

    // The stored texts of the keys a row names, as "Key=Text".
    void saveSetup_data()
    {
        QTest::addColumn<Marks>("marksToSet");
        QTest::addColumn<QStringList>("expect");

        QTest::newRow("defaults") << kFirstRun
                                  << QStringList{u"ReadClipBoard=Yes"_s, u"StartMinimised=No"_s,
                                                 u"ClearAfterAdd=No"_s, u"ActionAfterAdd=None"_s,
                                                 u"BackupAction=Always"_s};
        QTest::newRow("switches") << Marks{"StartMinimised", "ClearAfterAdd", "BackupOnce"}
                                  << QStringList{u"ReadClipBoard=No"_s, u"StartMinimised=Yes"_s,
                                                 u"ClearAfterAdd=Yes"_s, u"ActionAfterAdd=None"_s,
                                                 u"BackupAction=Once"_s};
        QTest::newRow("close") << Marks{"CloseAfterAdd", "BackupNever"}
                               << QStringList{u"ActionAfterAdd=Close"_s, u"BackupAction=Never"_s};
        QTest::newRow("minimise") << Marks{"MinAfterAdd", "BackupOnce"}
                                  << QStringList{u"ActionAfterAdd=Min"_s, u"BackupAction=Once"_s};
        // Neither can the menu make; only code can.
        QTest::newRow("both after-add marks")
            << Marks{"CloseAfterAdd", "MinAfterAdd", "BackupAlways"}
            << QStringList{u"ActionAfterAdd=Min"_s};
        // No backup mark is saved as Never, while a BackupAction key that is absent loads as
        // Backup Always. The two cases must not be mixed up. In the row above, with both marks
        // set, minimising wins over closing.
        QTest::newRow("no backup mark")
            << Marks{} << QStringList{u"ActionAfterAdd=None"_s, u"BackupAction=Never"_s};
    }

    void saveSetup()
    {
        QFETCH(Marks, marksToSet);
        QFETCH(QStringList, expect);

        QCOMPARE(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96.0);
        BookMarks* window = startStored();
        QVERIFY(window);
        // Set after the start, so these marks replace those that came from the INI file.
        setMarks(marksToSet);
        window->move(-4, 64);
        // Asked before the save, so that a window put elsewhere by the window system is told apart
        // from a wrong conversion. The numbers are those of the negative row in loadSetup_data()
        // the other way round: -4 * 15 is -60 and 64 * 15 is 960.
        QCOMPARE(window->pos(), QPoint(-4, 64));
        window->SaveSetup();
        QCOMPARE(stored("BookMarksFile"), m_bookmarks);
        // 15 twips a pixel at 96 DPI.
        QCOMPARE(stored("WinX"), u"-60"_s);
        QCOMPARE(stored("WinY"), u"960"_s);
        for (const QString& pair : expect) {
            // The key is what stands before the first equals sign. The pair is then put together
            // again from the stored text and compared whole, so a failure prints the key along
            // with its value.
            const QString key = pair.section(u'=', 0, 0);
            QCOMPARE(key + u'=' + stored(key), pair);
        }
        QVERIFY(faults::readBytes(iniPath()).startsWith("[General]\n"));
    }

    void saveThenLoadRestores()
    {
        // The name is full of characters that mean something in an INI file, and it has a letter
        // outside ASCII. It comes in through the dialog and is written by SaveSetup(), so the
        // store's own quoting is tested; storedPathIs() would write it raw.
        const QString odd =
            m_work.filePath(QStringLiteral("dir, with \"quotes\" ; # = @x \u00e9/bookmark.htm"));
        QVERIFY(QDir().mkpath(QFileInfo(odd).path()));
        QVERIFY(faults::writeBytes(odd, kBookmarkFile));
        m_dialog.answer = odd;
        BookMarks* window = create();
        QVERIFY(window->load());
        setMarks(Marks{"StartMinimised", "ClearAfterAdd", "MinAfterAdd", "BackupOnce"});
        window->move(10, 20);
        window->SaveSetup();
        // The window is asked where it is and (10, 20) is not assumed. Going from pixels to twips
        // and back must give the same place: 10 becomes 150 and then 10 again.
        const QPoint saved = window->pos();

        // A second window, so path, marks and place can reach it only through the settings file.
        BookMarks* again = create();
        QVERIFY(again->load());
        QCOMPARE(m_dialog.calls, 1); // the stored path names the file now
        QCOMPARE(again->bookMarksFile(), odd);
        QCOMPARE(marks(), (Marks{"StartMinimised", "ClearAfterAdd", "MinAfterAdd", "BackupOnce"}));
        QCOMPARE(again->pos(), saved);
    }

    // ------------------------------------------------------------ options menu

    void optionClick_data()
    {
        QTest::addColumn<Marks>("before");
        QTest::addColumn<QString>("item"); // its name without "MenuItem"
        QTest::addColumn<Marks>("after");
        // The marks the click is about, before and after, beside others it must leave.
        auto row = [](const char* name, const Marks& others, const Marks& before, const char* item,
                      const Marks& after) {
            // The marks in others are joined to both sides, so a click that touches an unrelated
            // option fails the row. "Read Clipboard on" starts with four other marks and must end
            // with the same four and ReadClipBoard.
            QTest::newRow(name) << Marks(others.checked | before.checked)
                                << QString::fromLatin1(item)
                                << Marks(others.checked | after.checked);
        };

        // The switches flip, and touch nothing else.
        row("Read Clipboard off", Marks{"BackupAlways"}, Marks{"ReadClipBoard"}, "ReadClipBoard",
            Marks{});
        row("Read Clipboard on",
            Marks{"StartMinimised", "ClearAfterAdd", "MinAfterAdd", "BackupOnce"}, Marks{},
            "ReadClipBoard", Marks{"ReadClipBoard"});
        row("Start Minimised on", Marks{"ReadClipBoard", "CloseAfterAdd", "BackupNever"}, Marks{},
            "StartMinimised", Marks{"StartMinimised"});
        row("Start Minimised off", Marks{"BackupAlways"}, Marks{"StartMinimised"}, "StartMinimised",
            Marks{});
        row("Clear After Add on", Marks{"MinAfterAdd", "BackupOnce"}, Marks{}, "ClearAfterAdd",
            Marks{"ClearAfterAdd"});
        row("Clear After Add off",
            Marks{"ReadClipBoard", "StartMinimised", "CloseAfterAdd", "BackupNever"},
            Marks{"ClearAfterAdd"}, "ClearAfterAdd", Marks{});

        // The pair: at most one, and a checked one can be cleared.
        row("Close from neither", Marks{"BackupAlways"}, Marks{}, "CloseAfterAdd",
            Marks{"CloseAfterAdd"});
        row("Minimise from neither", Marks{"ReadClipBoard", "ClearAfterAdd", "BackupOnce"}, Marks{},
            "MinAfterAdd", Marks{"MinAfterAdd"});
        row("Minimise from Close", Marks{"BackupAlways"}, Marks{"CloseAfterAdd"}, "MinAfterAdd",
            Marks{"MinAfterAdd"});
        row("Close from Minimise", Marks{"StartMinimised", "ClearAfterAdd", "BackupNever"},
            Marks{"MinAfterAdd"}, "CloseAfterAdd", Marks{"CloseAfterAdd"});
        row("Close cleared",
            Marks{"ReadClipBoard", "StartMinimised", "ClearAfterAdd", "BackupOnce"},
            Marks{"CloseAfterAdd"}, "CloseAfterAdd", Marks{});
        row("Minimise cleared", Marks{"BackupAlways"}, Marks{"MinAfterAdd"}, "MinAfterAdd",
            Marks{});

        // The group: exactly one, and a click on the checked one changes nothing.
        row("Once from Always", Marks{}, Marks{"BackupAlways"}, "BackupOnce", Marks{"BackupOnce"});
        row("Never from Always",
            Marks{"ReadClipBoard", "StartMinimised", "ClearAfterAdd", "CloseAfterAdd"},
            Marks{"BackupAlways"}, "BackupNever", Marks{"BackupNever"});
        row("Always from Never", Marks{}, Marks{"BackupNever"}, "BackupAlways",
            Marks{"BackupAlways"});
        row("Once from Never", Marks{"StartMinimised", "MinAfterAdd"}, Marks{"BackupNever"},
            "BackupOnce", Marks{"BackupOnce"});
        row("Always from Once", Marks{"ReadClipBoard", "ClearAfterAdd"}, Marks{"BackupOnce"},
            "BackupAlways", Marks{"BackupAlways"});
        row("Once again", Marks{}, Marks{"BackupOnce"}, "BackupOnce", Marks{"BackupOnce"});
        row("Always again",
            Marks{"ReadClipBoard", "StartMinimised", "ClearAfterAdd", "MinAfterAdd"},
            Marks{"BackupAlways"}, "BackupAlways", Marks{"BackupAlways"});
        row("Never again", Marks{"CloseAfterAdd"}, Marks{"BackupNever"}, "BackupNever",
            Marks{"BackupNever"});
        // With no mark (set so from code), a click still leaves exactly one.
        row("Never from none", Marks{}, Marks{}, "BackupNever", Marks{"BackupNever"});
    }

    void optionClick()
    {
        QFETCH(Marks, before);
        QFETCH(QString, item);
        QFETCH(Marks, after);

        if (!m_window) {
            QVERIFY(startStored("ReadClipBoard=No\n"));
        }
        // Every row sets its own starting marks, so it does not matter what the row before has
        // left in a shared window.
        setMarks(before);
        // Makes sure that the start is as wanted, so a failure after the click is the click's
        // doing.
        QCOMPARE(marks(), before);
        child<QAction>(qPrintable(item + QLatin1String("MenuItem")))->trigger();
        QCOMPARE(marks(), after);
    }

    void optionsByKeyboard()
    {
        BookMarks* window = startStored("ReadClipBoard=No\n");
        QVERIFY(window);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_O, Qt::AltModifier);
        QMenu* options = child<QMenu>("OptionsMenu");
        // The menu has to be open before it can take the letter. The key then goes to the menu
        // itself, which is a window of its own while it is open.
        QTRY_VERIFY(options->isVisible());
        QTest::keyClick(options, Qt::Key_N); // Backup &Never
        QTRY_VERIFY(!options->isVisible());
        // Never has taken the mark from Always, and Read Clipboard is off by the INI file, so one
        // mark is left in all.
        QCOMPARE(marks(), Marks{"BackupNever"});
    }

    // Only a click that turns the option on reads the clipboard. In loadSetup() the same mark is
    // set from code, and there the field has to stay empty.
    void readClipboardTurnedOn()
    {
        BookMarks* window = startStored("ReadClipBoard=No\n");
        QVERIFY(window);
        QAction* item = child<QAction>("ReadClipBoardMenuItem");
        url()->setText(QStringLiteral("typed"));
        QGuiApplication::clipboard()->setText(QStringLiteral("http://clip/"));
        item->trigger(); // on: the clipboard replaces the typed text
        QCOMPARE(url()->text(), QStringLiteral("http://clip/"));
        url()->setText(QStringLiteral("typed"));
        item->trigger(); // off: the field stays
        QCOMPARE(url()->text(), QStringLiteral("typed"));
        QGuiApplication::clipboard()->clear();
        item->trigger(); // on with no text: the field empties
        QCOMPARE(url()->text(), QString());
        // Other items never touch the fields.
        url()->setText(QStringLiteral("typed"));
        desc()->setText(QStringLiteral("d"));
        for (const char* name : {"StartMinimisedMenuItem", "ClearAfterAddMenuItem",
                                 "MinAfterAddMenuItem", "BackupNeverMenuItem"}) {
            child<QAction>(name)->trigger();
        }
        QCOMPARE(url()->text(), QStringLiteral("typed"));
        QCOMPARE(desc()->text(), QStringLiteral("d"));
        // Start Minimised and Minimise After Add are both on by now. They take effect at the next
        // start and the next add, not at the click.
        QVERIFY(!window->isMinimized());
    }

    void optionClicksWriteNothingUntilExit()
    {
        BookMarks* window = startStored("ReadClipBoard=No\n");
        QVERIFY(window);
        // Taken after the start, so what is compared later is the effect of the clicks alone.
        const QByteArray before = faults::readBytes(iniPath());
        for (const char* name :
             {"StartMinimisedMenuItem", "ClearAfterAddMenuItem", "CloseAfterAddMenuItem",
              "BackupNeverMenuItem", "ReadClipBoardMenuItem"}) {
            child<QAction>(name)->trigger();
        }
        // Lets waiting events run, so that a save put off to the event loop would be seen here as
        // well.
        QApplication::processEvents();
        QCOMPARE(faults::readBytes(iniPath()), before);
        child<QPushButton>("ExitButton")->click();
        QCOMPARE(stored("StartMinimised"), QStringLiteral("Yes"));
        QCOMPARE(stored("ClearAfterAdd"), QStringLiteral("Yes"));
        QCOMPARE(stored("ActionAfterAdd"), QStringLiteral("Close"));
        QCOMPARE(stored("BackupAction"), QStringLiteral("Never"));
        // The INI file said No at the start. Yes shows that the last click was saved and not the
        // old value carried over.
        QCOMPARE(stored("ReadClipBoard"), QStringLiteral("Yes"));
    }
};

// Supplies main(), which makes the QApplication and runs the private slots as tests. The .moc file
// has to be included after the class, because a Q_OBJECT class defined in a .cpp file gets its
// generated code that way.
QTEST_MAIN(TestBookMarks)
#include "tst_bookmarks_window.moc"
