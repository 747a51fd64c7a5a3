#include "window_fixture.h"

#include "fault_steps.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>

#include "lock_wait.h"
#include "settings_store.h"
#include "twips.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace faults;

namespace {

// What a bound of the program's own may overrun on a machine whose every CPU is
// busy (stress-ng --cpu $(nproc)), or in the sanitizer build: less than the bound
// itself, so that a second wait still fails.
constexpr int kSlackMs = 4000;

// Another program that takes the settings file's lock the moment the program
// lets go of it, and says so through a pipe; it holds it until it is stopped, or
// for 20 s: a wait for a lock held that long is a hang, and one held for good
// would leave it to the watchdog. It watches the folder through inotify, set up
// before the program starts, so that neither the program's hold nor its letting
// go is missed however busy the machine is.
class LockGrabber {
public:
    explicit LockGrabber(const QString& lock)
        : m_lock(lock), m_name(QFile::encodeName(QFileInfo(lock).fileName())),
          m_watch(::inotify_init1(IN_CLOEXEC))
    {
        m_watching = m_watch >= 0 && ::pipe2(m_said, O_CLOEXEC) == 0 &&
                     ::pipe2(m_stop, O_CLOEXEC) == 0 &&
                     ::inotify_add_watch(m_watch, QFile::encodeName(QFileInfo(lock).path()),
                                         IN_CREATE | IN_DELETE | IN_MOVED_FROM) >= 0;
        if (m_watching)
            m_thread = std::thread([this] { run(); });
    }
    LockGrabber(const LockGrabber&) = delete;
    LockGrabber& operator=(const LockGrabber&) = delete;
    ~LockGrabber()
    {
        if (m_thread.joinable()) {
            (void)!::write(m_stop[1], "s", 1);
            m_thread.join();
        }
        for (int fd : {m_watch, m_said[0], m_said[1], m_stop[0], m_stop[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    // Waits for its word that it holds the lock. The bound only guards against a hang.
    bool holds()
    {
        pollfd said{m_said[0], POLLIN, 0};
        char word = 0;
        return m_watching && ::poll(&said, 1, 60000) == 1 && ::read(m_said[0], &word, 1) == 1 &&
               word == 'h';
    }

private:
    // Whether the next events name the lock file: made (+1), gone (-1), or 0 when
    // told to stop.
    int nextEvent()
    {
        for (;;) {
            pollfd fds[] = {{m_watch, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
                return 0;
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(m_watch, buffer, sizeof buffer);
            if (n <= 0)
                return 0;
            int last = 0;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && m_name == event->name)
                    last = (event->mask & IN_CREATE) != 0 ? 1 : -1;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
            if (last != 0)
                return last;
        }
    }

    void run()
    {
        QLockFile lock(m_lock);
        bool made = false;
        while (!lock.isLocked()) {
            const int event = nextEvent();
            if (event == 0)
                return;
            made = made || event > 0;
            if (made && event < 0)
                lock.tryLock(0);
        }
        (void)!::write(m_said[1], "h", 1);
        pollfd stop{m_stop[0], POLLIN, 0};
        ::poll(&stop, 1, 20000);
    }

    const QString m_lock;
    const QByteArray m_name;
    int m_watch = -1;
    int m_said[2] = {-1, -1};
    int m_stop[2] = {-1, -1};
    bool m_watching = false;
    std::thread m_thread;
};

// One settings_driver run with XDG_CONFIG_HOME at `home`; its exit code, or -1.
int runDriver(const QString& home, const QStringList& arguments)
{
    QProcess driver;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    driver.setProcessEnvironment(environment);
    driver.start(QStringLiteral(SETTINGS_DRIVER), arguments);
    driver.closeWriteChannel();
    if (!driver.waitForFinished(60000)) {
        driver.kill();
        driver.waitForFinished();
        return -1;
    }
    return driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
}

QByteArray binaryBytes()
{
    QByteArray bytes;
    for (int round = 0; round < 64; ++round) {
        for (int b = 0; b < 256; ++b)
            bytes += char((b * 7 + round) & 0xff);
    }
    return bytes;
}

} // namespace

// A settings file in any state lets the program start with the fallbacks, and
// a save that cannot happen is reported once and keeps the earlier file.
class TestSettingsFaults : public WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void brokenFileStartsWithFallbacks_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("expectMarks");
        QTest::addColumn<bool>("asked"); // the stored path was of no use
        QTest::addColumn<QPoint>("twips");

        const QString fallback = QStringLiteral("10000010");
        QTest::newRow("garbage") << QByteArray("%%\n=\n[[[\n]]\n=Yes\n\\\n\"\n;;\n") << fallback
                                 << true << QPoint(0, 0);
        QTest::newRow("binary bytes") << binaryBytes() << fallback << true << QPoint(0, 0);
        QTest::newRow("NUL inside values")
            << QByteArray("[General]\nBackupAction=Once\0x\nReadClipBoard=No\0\n", 44)
            << QStringLiteral("00000010") << true << QPoint(0, 0);
        QTest::newRow("repeated keys: the last one counts")
            << QByteArray("[General]\nBackupAction=Once\nReadClipBoard=No\nBackupAction=Never\n"
                          "[Other]\nBackupAction=Once\n[General]\nReadClipBoard=Yes\n")
            << QStringLiteral("10000001") << true << QPoint(0, 0);
        QTest::newRow("no [General]")
            << QByteArray("ReadClipBoard=No\nWinX=960\nActionAfterAdd=Close\n")
            << QStringLiteral("00010010") << true << QPoint(960, 0);
        QTest::newRow("1 MiB of text") << QByteArray(1 << 20, 'x') + "\n"
                                       << fallback << true << QPoint(0, 0);
        // Nearly PATH_MAX, of names up to NAME_MAX: no such file. Longer ones
        // cannot be examined and end the start (tst_bookmarks_window).
        QTest::newRow("path of 3.8 KiB")
            << "[General]\nBookMarksFile=/" + (QByteArray(240, 'p') + "/").repeated(15) +
                   QByteArray(240, 'p') + "\nBackupAction=Once\n"
            << QStringLiteral("10000100") << true << QPoint(0, 0);
        QTest::newRow("positions beyond any screen")
            << QByteArray("[General]\nWinX=" + QByteArray(45, '9') + "\nWinY=-" +
                          QByteArray(45, '9') + "\nStartMinimised=Maybe\n")
            << fallback << true << QPoint(-1, -1);
    }

    void brokenFileStartsWithFallbacks()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, expectMarks);
        QFETCH(bool, asked);
        QFETCH(QPoint, twips);
        writeIni(ini);
        m_dialog.answer = m_bookmarks;

        BookMarks* window = start();
        QVERIFY(window);
        QCOMPARE(marks(), expectMarks);
        QCOMPARE(m_dialog.calls, asked ? 1 : 0);
        QCOMPARE(window->bookMarksFile(), m_bookmarks);
        QVERIFY(m_messages.shown.isEmpty());
        if (twips.x() >= 0) {
            const double dpi = platform::logicalDpi();
            QCOMPARE(window->pos(), QPoint(platform::twipsToPixels(twips.x(), dpi),
                                           platform::twipsToPixels(twips.y(), dpi)));
        }
        // And it still does its job.
        child<QLineEdit>("NewURL")->setText(QStringLiteral("http://a/"));
        QVERIFY(window->AddItem());
    }

    // The Exit button with a settings file that cannot be replaced.
    void failedSaveAtExit_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("disk full") << "full";
        QTest::newRow("folder not writable") << "read-only";
        QTest::newRow("file size limit") << "limit";
    }

    void failedSaveAtExit()
    {
        QFETCH(QString, fault);
        std::optional<SmallDisk> disk;
        if (fault == QLatin1String("full")) {
            QVERIFY(QDir().mkpath(configFolder()));
            disk.emplace(configFolder());
            if (!disk->mounted())
                QSKIP(disk->why()); // the other rows still fail the save
        }
        writeIni("[General]\nBookMarksFile=" + m_bookmarks.toUtf8() +
                 "\nReadClipBoard=No\nBackupAction=Never\n");
        const QByteArray earlier = readBytes(iniPath());
        BookMarks* window = start();
        QVERIFY(window);
        child<QAction>("StartMinimisedMenuItem")->trigger(); // something new to save
        QSignalSpy ended(window, &BookMarks::endRequested);

        if (disk)
            QVERIFY(SmallDisk::fill(configFolder() + QStringLiteral("/filler")));
        const QStringList entriesBefore =
            QDir(configFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        {
            std::optional<AsNobody> nobody;
            std::optional<FileSizeLimit> limit;
            if (fault == QLatin1String("read-only")) {
                QVERIFY(setMode(m_config.path(), 0755));
                QVERIFY(setMode(configFolder(), 0755));
                nobody.emplace();
                QVERIFY(nobody->active());
            } else if (fault == QLatin1String("limit")) {
                limit.emplace(16);
            }
            child<QPushButton>("ExitButton")->click();
        }

        QCOMPARE(m_messages.shown,
                 QStringList{QStringLiteral("The settings could not be saved to ") + iniPath()});
        QCOMPARE(ended.count(), 1);
        QCOMPARE(readBytes(iniPath()), earlier);
        QCOMPARE(
            QDir(configFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            entriesBefore);
    }

    // Files where Qt's store would hang: the window still comes up, the exit
    // waits at most for the lock's bound, and a save that cannot happen is
    // reported once with the earlier file kept.
    void storeThatWouldHang_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("saved");
        QTest::newRow("settings file is a FIFO") << "ini fifo" << false;
        QTest::newRow("lock is a folder") << "lock folder" << false;
        QTest::newRow("lock is a FIFO") << "lock fifo" << false;
        QTest::newRow("empty lock file just left") << "lock empty" << true;
        QTest::newRow("another program takes the lock once let go") << "lock peer" << true;
    }

    void storeThatWouldHang()
    {
        QFETCH(QString, fault);
        QFETCH(bool, saved);
        const QByteArray earlier = "[General]\nBookMarksFile=" + m_bookmarks.toUtf8() +
                                   "\nReadClipBoard=No\nBackupAction=Never\n";
        writeIni(earlier);
        const QString lock = iniPath() + QStringLiteral(".lock");
        const QByteArray lockName = QFile::encodeName(lock);
        std::optional<LockGrabber> peer;
        const auto clearAway = qScopeGuard([&] {
            peer.reset();
            ::rmdir(lockName.constData());
            ::unlink(lockName.constData());
        });
        const bool fifo = fault == QLatin1String("ini fifo");
        if (fifo) {
            QVERIFY(QFile::remove(iniPath()));
            QCOMPARE(::mkfifo(QFile::encodeName(iniPath()).constData(), 0600), 0);
            m_dialog.answer = m_bookmarks;
        } else if (fault == QLatin1String("lock folder")) {
            QCOMPARE(::mkdir(lockName.constData(), 0700), 0);
        } else if (fault == QLatin1String("lock fifo")) {
            QCOMPARE(::mkfifo(lockName.constData(), 0600), 0);
        } else if (fault == QLatin1String("lock empty")) {
            QVERIFY(writeBytes(lock, QByteArray()));
        }

        BookMarks* window = start();
        QVERIFY(window);
        QCOMPARE(marks(), fifo ? QStringLiteral("10000010") : QStringLiteral("00000001"));
        QCOMPARE(m_dialog.calls, fifo ? 1 : 0);
        child<QAction>("StartMinimisedMenuItem")->trigger(); // something new to save
        QSignalSpy ended(window, &BookMarks::endRequested);
        if (fault == QLatin1String("lock peer"))
            peer.emplace(lock);
        // The exit waits at most for the lock's bound once; the slack holds on a
        // machine whose every CPU is busy, and is less than a second wait.
        QElapsedTimer exit;
        exit.start();
        child<QPushButton>("ExitButton")->click();
        QVERIFY2(exit.elapsed() < bookmarks::kLockWaitMs + kSlackMs,
                 QByteArray::number(exit.elapsed()));
        QCOMPARE(ended.count(), 1);
        if (peer)
            QVERIFY(peer->holds()); // it took the lock the program let go of

        if (saved) {
            QVERIFY(m_messages.shown.isEmpty());
            QVERIFY(readBytes(iniPath()).contains("StartMinimised=Yes"));
            return;
        }
        QCOMPARE(m_messages.shown,
                 QStringList{QStringLiteral("The settings could not be saved to ") + iniPath()});
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(iniPath()).constData(), &st), 0);
        if (fifo)
            QVERIFY(S_ISFIFO(st.st_mode));
        else
            QCOMPARE(readBytes(iniPath()), earlier);
    }

    // The program's store and another program's QSettings save into one file at
    // the same time: both take the one lock, and each saves over the file as it
    // is then, so neither loses a key the other saved.
    void concurrentSavers()
    {
        const int count = 40;
        QProcess savers[2];
        const QStringList kinds{QStringLiteral("store"), QStringLiteral("qsettings")};
        for (int s = 0; s < 2; ++s)
            savers[s].start(QStringLiteral(SETTINGS_DRIVER),
                            {kinds[s], QString::number(count), kinds[s], QStringLiteral("t")});
        for (QProcess& saver : savers)
            QVERIFY(saver.waitForStarted());
        for (QProcess& saver : savers)
            saver.closeWriteChannel();
        for (QProcess& saver : savers) {
            QVERIFY(saver.waitForFinished(60000));
            QCOMPARE(saver.exitStatus(), QProcess::NormalExit);
            QCOMPARE(saver.exitCode(), 0);
        }
        const QByteArray saved = readBytes(iniPath());
        for (const QString& kind : kinds) {
            for (int i = 0; i < count; ++i) {
                const QByteArray line = QStringLiteral("\n%1%2=t%2\n").arg(kind).arg(i).toUtf8();
                QVERIFY2(saved.contains(line), line.constData());
            }
        }
    }

    // Saves killed at each of their steps in turn (every system call that changes a
    // file, and the point after the first page of each write that spans pages), as a
    // run of the same save from the same start lists them: the file is the earlier
    // one or the new one, whole, every time; the next save removes the folder of a
    // save cut short, and leaves every other folder by that name: one without the
    // mark, one whose mark names another folder, one whose lock is held.
    void killedSaves()
    {
        writeIni("[General]\nBig=" + QByteArray(256 << 10, 'v') + "\n[Other]\nk=1\n");
        const auto save = [&](const QString& text) {
            return runDriver(m_config.path(), {QStringLiteral("store"), QStringLiteral("1"),
                                               settings::key::BookMarksFile, text});
        };
        // The file as a save lays it out, around the text saved.
        QCOMPARE(save(QStringLiteral("/first")), 0);
        const QByteArray laidOut = readBytes(iniPath());
        const qsizetype at = laidOut.indexOf("=/first\n") + 1;
        QVERIFY(at > 0);
        const QByteArray before = laidOut.first(at);
        const QByteArray after = laidOut.sliced(at + 6);
        const QString prefix = configFolder() + QStringLiteral("/.Tapstash.ini.");
        const auto leftovers = [&] {
            return QDir(configFolder())
                .entryList({QStringLiteral(".Tapstash.ini.*")}, QDir::Dirs | QDir::Hidden);
        };
        const auto clearAway = [&] {
            for (const QString& name : leftovers())
                QDir(configFolder() + u'/' + name).removeRecursively();
        };
        const auto clearAtEnd = qScopeGuard(clearAway);
        const QByteArray mark = "user.tapstash.scratch";
        const QByteArray folder = QFile::encodeName(configFolder());
        QVERIFY2(::setxattr(folder.constData(), "user.tapstash.probe", "1", 1, 0) == 0,
                 "the build's file system keeps no user extended attributes");
        ::removexattr(folder.constData(), "user.tapstash.probe");
        const auto unmarked = [&](const QString& name) {
            return ::getxattr(QFile::encodeName(configFolder() + u'/' + name).constData(),
                              mark.constData(), nullptr, 0) < 0;
        };
        const auto fromTheStart = [&] {
            clearAway();
            QFile::remove(iniPath() + QStringLiteral(".lock"));
            QVERIFY(writeBytes(iniPath(), laidOut));
        };

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        StepRun run(QStringLiteral(SETTINGS_DRIVER),
                    {QStringLiteral("store"), QStringLiteral("1"), settings::key::BookMarksFile,
                     QStringLiteral("/killed")},
                    m_config.path(), environment);
        fromTheStart();
        const std::optional<QList<Step>> steps = run.steps();
        QVERIFY2(steps, run.why());
        int cut = 0; // kills that left a save's folder
        for (const Step& step : *steps) {
            const QByteArray where = "at step " + step.text();
            fromTheStart();
            QVERIFY2(run.killAt(step.number), QByteArray(where + ": " + run.why()).constData());
            // The earlier file or the new one.
            const QByteArray file = readBytes(iniPath());
            QVERIFY2(file == laidOut || file == before + "/killed" + after,
                     QByteArray(where + ": " + file.right(80)).constData());
            cut += !leftovers().isEmpty();
            QCOMPARE(save(QStringLiteral("/saved")), 0);
            QCOMPARE(readBytes(iniPath()), before + "/saved" + after);
            // A kill between the folder's making and its mark leaves one unmarked,
            // which stays like any other folder not known to be ours.
            const QStringList left = leftovers();
            QVERIFY2(std::all_of(left.cbegin(), left.cend(), unmarked),
                     qPrintable(QString::fromUtf8(where) + u' ' + left.join(u' ')));
        }
        qInfo("%lld steps, each killed: %d left a save's folder",
              static_cast<long long>(steps->size()), cut);
        QVERIFY2(cut > 0, "no step of the save left its folder");

        fromTheStart();
        const QStringList others{QStringLiteral("mine00"), QStringLiteral("moved0"),
                                 QStringLiteral("held00")};
        for (const QString& name : others)
            QVERIFY(QDir().mkpath(prefix + name));
        const auto setMark = [&](const QString& name, const QByteArray& text) {
            return ::setxattr(QFile::encodeName(prefix + name).constData(), mark.constData(),
                              text.constData(), std::size_t(text.size()), 0) == 0;
        };
        QVERIFY(setMark(others[1], ".Tapstash.ini.other0"));
        QVERIFY(setMark(others[2], ".Tapstash.ini.held00"));
        const int held = ::open(QFile::encodeName(prefix + others[2]).constData(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(held >= 0);
        const auto closeHeld = qScopeGuard([held] { ::close(held); });
        QCOMPARE(::flock(held, LOCK_EX), 0);

        QCOMPARE(save(QStringLiteral("/saved")), 0);
        QCOMPARE(readBytes(iniPath()), before + "/saved" + after);
        QStringList left = leftovers();
        for (const QString& name : others)
            QVERIFY(left.removeOne(QStringLiteral(".Tapstash.ini.") + name));
        QVERIFY2(left.isEmpty(), qPrintable(left.join(u' ')));
    }

    // A save reported done survives a power cut: the program's store in a child
    // process saves, the file system is stopped with what it had not flushed
    // lost, and mounted again; the saved text must be there, and the next save
    // must not wait on a lock the cut left behind beyond the bound.
    void powerCutKeepsSavedSettings()
    {
        PowerCutXfs xfs;
        if (!xfs.mounted())
            QSKIP(xfs.why());
        const QString saved = xfs.path() + QStringLiteral("/Tapstash/Tapstash.ini");
        const int rounds = 40;
        QStringList lost;
        qint64 longest = 0;
        int round = 0;
        for (; round <= rounds; ++round) {
            const QString text = QStringLiteral("/round-%1").arg(round);
            QElapsedTimer save;
            save.start();
            QCOMPARE(runDriver(xfs.path(), {QStringLiteral("store"), QStringLiteral("1"),
                                            settings::key::BookMarksFile, text}),
                     0);
            longest = std::max(longest, save.elapsed());
            QVERIFY2(save.elapsed() < bookmarks::kLockWaitMs + kSlackMs,
                     QByteArray::number(save.elapsed()));
            if (round == rounds)
                break; // the next save after the last cut
            QVERIFY2(xfs.cut(), xfs.why());
            QVERIFY2(xfs.remount(), xfs.why());
            if (!readBytes(saved).contains("\nBookMarksFile=" + text.toUtf8() + '\n'))
                lost.append(text);
        }
        qInfo("%d power cuts, %lld saves lost, longest save %lld ms", round,
              static_cast<long long>(lost.size()), static_cast<long long>(longest));
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(u' ')));
    }
};

QTEST_MAIN(TestSettingsFaults)
#include "tst_settings_faults.moc"
