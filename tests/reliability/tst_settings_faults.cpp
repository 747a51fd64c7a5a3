#include "window_fixture.h"

#include "fault_steps.h"
#include "sleep_tally.h"

#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "file_io.h"
#include "lock_wait.h"
#include "settings_store.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace faults;

namespace {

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
    // What the next events that name the lock file end with: made (+1) or gone
    // (-1); 0 when told to stop. `made` notes a making among them.
    int nextEvent(bool& made)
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
                if (event->len > 0 && m_name == event->name) {
                    last = (event->mask & IN_CREATE) != 0 ? 1 : -1;
                    made = made || last > 0;
                }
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
            const int event = nextEvent(made);
            if (event == 0)
                return;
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
// The driver's exit code, -1 when it had to be stopped; `slept` takes how long
// it asked to sleep in all (sleep_tally.h), and -1 ms when it did not say.
int runDriver(const QString& home, const QStringList& arguments,
              std::chrono::milliseconds* slept = nullptr)
{
    QProcess driver;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
    QTemporaryDir tally;
    const QString tallyFile = tally.filePath(QStringLiteral("slept"));
    if (slept != nullptr)
        environment.insert(QLatin1String(kSleptVariable), tallyFile);
    driver.setProcessEnvironment(environment);
    driver.start(QStringLiteral(SETTINGS_DRIVER), arguments);
    driver.closeWriteChannel();
    if (!driver.waitForFinished(60000)) {
        driver.kill();
        driver.waitForFinished();
        return -1;
    }
    if (slept != nullptr) {
        bool read = false;
        *slept = std::chrono::milliseconds(readBytes(tallyFile).trimmed().toLongLong(&read));
        if (!read)
            *slept = std::chrono::milliseconds(-1);
    }
    return driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
}

// Names like those a save makes and clears that are not its own, for as long as
// it lives: a file with a seventh letter, one with a character QSaveFile never
// picks, a folder, a link, and the save's name without its leading point.
class LookAlikes {
public:
    explicit LookAlikes(const QString& folder) : m_folder(folder)
    {
        const QString base = QStringLiteral(".Tapstash.ini.new");
        m_files = {base + QStringLiteral(".abcdefg"), base + QStringLiteral(".ab-def"),
                   base + QStringLiteral(".bak"), QStringLiteral("Tapstash.ini.new")};
        m_folders = {base + QStringLiteral(".abcdef")};
        m_links = {base + QStringLiteral(".uvwxyz")};
        bool made = true;
        for (const QString& name : std::as_const(m_files))
            made = writeBytes(path(name), "the user's\n") && made;
        for (const QString& name : std::as_const(m_folders))
            made = QDir().mkpath(path(name)) && made;
        for (const QString& name : std::as_const(m_links))
            made = QFile::link(QStringLiteral("Tapstash.ini.new"), path(name)) && made;
        m_made = made;
    }
    LookAlikes(const LookAlikes&) = delete;
    LookAlikes& operator=(const LookAlikes&) = delete;
    ~LookAlikes()
    {
        for (const QString& name : m_files + m_links)
            QFile::remove(path(name));
        for (const QString& name : std::as_const(m_folders))
            QDir(path(name)).removeRecursively();
    }
    bool made() const { return m_made; }
    // What the folder holds once a save has cleared what is its own.
    QStringList entries() const
    {
        QStringList names =
            m_files + m_folders + m_links + QStringList{QStringLiteral("Tapstash.ini")};
        names.sort();
        return names;
    }

private:
    QString path(const QString& name) const { return m_folder + u'/' + name; }

    QString m_folder;
    QStringList m_files;
    QStringList m_folders;
    QStringList m_links;
    bool m_made = false;
};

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

    QStringList configEntries() const
    {
        QStringList names =
            QDir(configFolder())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::NoSort);
        names.sort();
        return names;
    }

private Q_SLOTS:
    // The waits below are measured by the sleep tally: it must see the core's pause.
    void sleepTallySeesTheCoresPause()
    {
        startSleepTally();
        QVERIFY(
            bookmarks::detail::nap(std::chrono::milliseconds(3), bookmarks::detail::Deadline()));
        QCOMPARE(sleptSoFar(), std::chrono::milliseconds(3));
    }

    void brokenFileStartsWithFallbacks_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<Marks>("expectMarks");
        QTest::addColumn<bool>("asked"); // the stored path was of no use
        QTest::addColumn<QPoint>("pos"); // pixels at 96 DPI; none below 0: not checked

        const Marks fallback = kFirstRun;
        QTest::newRow("garbage") << QByteArray("%%\n=\n[[[\n]]\n=Yes\n\\\n\"\n;;\n") << fallback
                                 << true << QPoint(0, 0);
        QTest::newRow("binary bytes") << binaryBytes() << fallback << true << QPoint(0, 0);
        QTest::newRow("NUL inside values")
            << QByteArray("[General]\nBackupAction=Once\0x\nReadClipBoard=No\0\n", 44)
            << Marks{"BackupAlways"} << true << QPoint(0, 0);
        QTest::newRow("repeated keys: the last one counts")
            << QByteArray("[General]\nBackupAction=Once\nReadClipBoard=No\nBackupAction=Never\n"
                          "[Other]\nBackupAction=Once\n[General]\nReadClipBoard=Yes\n")
            << Marks{"ReadClipBoard", "BackupNever"} << true << QPoint(0, 0);
        QTest::newRow("no [General]")
            << QByteArray("ReadClipBoard=No\nWinX=960\nActionAfterAdd=Close\n")
            << Marks{"CloseAfterAdd", "BackupAlways"} << true << QPoint(64, 0);
        QTest::newRow("1 MiB of text") << QByteArray(1 << 20, 'x') + "\n"
                                       << fallback << true << QPoint(0, 0);
        // Nearly PATH_MAX, of names up to NAME_MAX: no such file. Longer ones
        // cannot be examined and end the start (tst_bookmarks_window).
        QTest::newRow("path of 3.8 KiB")
            << "[General]\nBookMarksFile=/" + (QByteArray(240, 'p') + "/").repeated(15) +
                   QByteArray(240, 'p') + "\nBackupAction=Once\n"
            << Marks{"ReadClipBoard", "BackupOnce"} << true << QPoint(0, 0);
        QTest::newRow("positions beyond any screen")
            << QByteArray("[General]\nWinX=" + QByteArray(45, '9') + "\nWinY=-" +
                          QByteArray(45, '9') + "\nStartMinimised=Maybe\n")
            << fallback << true << QPoint(-1, -1);
    }

    void brokenFileStartsWithFallbacks()
    {
        QFETCH(QByteArray, ini);
        QFETCH(Marks, expectMarks);
        QFETCH(bool, asked);
        QFETCH(QPoint, pos);
        writeIni(ini);
        m_dialog.answer = m_bookmarks;

        BookMarks* window = start();
        QVERIFY(window);
        QCOMPARE(marks(), expectMarks);
        QCOMPARE(m_dialog.calls, asked ? 1 : 0);
        QCOMPARE(window->bookMarksFile(), m_bookmarks);
        QVERIFY(m_messages.shown.isEmpty());
        if (pos.x() >= 0) {
            QCOMPARE(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96.0);
            QCOMPARE(window->pos(), pos);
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
        if (fault == QLatin1String("read-only") && ::getuid() != 0)
            QSKIP("needs root to run as nobody");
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
        // Qt deems a removal lock stale only after 30 s; the save's rule is 2 s.
        QTest::newRow("empty lock and removal lock left 10 s ago") << "rmlock left" << true;
        QTest::newRow("another program takes the lock once let go") << "lock peer" << true;
        // QSettings' lock of the file the save makes beside the settings file:
        // Qt would wait 30 s for an empty one to go stale, for good on a FIFO.
        QTest::newRow("the new file's lock left empty") << "new lock empty" << true;
        QTest::newRow("the new file's lock is a FIFO") << "new lock fifo" << false;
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
        const QByteArray removalName = lockName + ".rmlock";
        const QByteArray newLockName =
            QFile::encodeName(configFolder() + QStringLiteral("/.Tapstash.ini.new.lock"));
        const auto clearAway = qScopeGuard([&] {
            peer.reset();
            ::rmdir(lockName.constData());
            ::unlink(lockName.constData());
            ::unlink(removalName.constData());
            ::unlink(newLockName.constData());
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
        } else if (fault == QLatin1String("new lock empty")) {
            QVERIFY(writeBytes(QFile::decodeName(newLockName), QByteArray()));
        } else if (fault == QLatin1String("new lock fifo")) {
            QCOMPARE(::mkfifo(newLockName.constData(), 0600), 0);
        } else if (fault == QLatin1String("rmlock left")) {
            // What a kill leaves while Qt takes a stale lock away.
            const QDateTime left = QDateTime::currentDateTimeUtc().addSecs(-10);
            for (const QString& name : {lock, lock + QStringLiteral(".rmlock")}) {
                QVERIFY(writeBytes(name, QByteArray()));
                QFile file(name);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.setFileTime(left, QFileDevice::FileModificationTime));
            }
        }

        BookMarks* window = start();
        QVERIFY(window);
        QCOMPARE(marks(), fifo ? kFirstRun : Marks{"BackupNever"});
        QCOMPARE(m_dialog.calls, fifo ? 1 : 0);
        child<QAction>("StartMinimisedMenuItem")->trigger(); // something new to save
        QSignalSpy ended(window, &BookMarks::endRequested);
        if (fault == QLatin1String("lock peer"))
            peer.emplace(lock);
        // The exit waits at most for the lock's bound once, by its own count.
        startSleepTally();
        child<QPushButton>("ExitButton")->click();
        const std::chrono::milliseconds slept = sleptSoFar();
        QVERIFY2(slept.count() <= bookmarks::kLockWaitMs, QByteArray::number(slept.count()));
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

    void killedSaves_data()
    {
        QTest::addColumn<bool>("staleLock");
        QTest::newRow("lock free") << false;
        // Each killed save first takes a stale lock away, under Qt's .rmlock.
        QTest::newRow("stale lock left") << true;
    }

    // Saves killed at each of their steps in turn (every system call that changes a
    // file, and the point after the first page of each write that spans pages), as a
    // run of the same save from the same start lists them: the file is the earlier
    // one or the new one, whole, every time; the next save is not held up past the
    // bound, clears what the killed one left, and leaves every name like its own
    // that is not.
    void killedSaves()
    {
        QFETCH(bool, staleLock);
        writeIni("[General]\nBig=" + QByteArray(256 << 10, 'v') + "\n[Other]\nk=1\n");
        const auto save = [&](const QString& text, std::chrono::milliseconds* slept = nullptr) {
            return runDriver(
                m_config.path(),
                {QStringLiteral("store"), QStringLiteral("1"), settings::key::BookMarksFile, text},
                slept);
        };
        // The file as a save lays it out, around the text saved.
        QCOMPARE(save(QStringLiteral("/first")), 0);
        const QByteArray laidOut = readBytes(iniPath());
        const qsizetype at = laidOut.indexOf("=/first\n") + 1;
        QVERIFY(at > 0);
        const QByteArray before = laidOut.first(at);
        const QByteArray after = laidOut.sliced(at + 6);

        const QString lock = iniPath() + QStringLiteral(".lock");
        // An empty lock or removal lock (a kill before Qt wrote its owner in)
        // waits out its 2 s (storeThatWouldHang); here they are made older, so
        // the rounds go fast.
        const auto ageEmptyLock = [&] {
            for (const QString& name : {lock, lock + QStringLiteral(".rmlock")}) {
                if (!QFileInfo::exists(name) || QFileInfo(name).size() != 0)
                    continue;
                QFile empty(name);
                if (!empty.open(QIODevice::ReadWrite) ||
                    !empty.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-10),
                                       QFileDevice::FileModificationTime))
                    return false;
            }
            return true;
        };
        const LookAlikes others(configFolder());
        QVERIFY(others.made());
        const QStringList expected = others.entries();
        // Every run starts from the same folder: what a kill left is taken away.
        const auto fromTheStart = [&] {
            for (const QString& name : configEntries()) {
                if (expected.contains(name))
                    continue;
                const QString path = configFolder() + u'/' + name;
                if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
                    QDir(path).removeRecursively();
                else
                    QFile::remove(path);
            }
            return writeBytes(iniPath(), laidOut) &&
                   (!staleLock || (writeBytes(lock, QByteArray()) && ageEmptyLock()));
        };

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
        StepRun run(QStringLiteral(SETTINGS_DRIVER),
                    {QStringLiteral("store"), QStringLiteral("1"), settings::key::BookMarksFile,
                     QStringLiteral("/killed")},
                    m_config.path(), environment);
        QVERIFY(fromTheStart());
        const std::optional<QList<Step>> steps = run.steps();
        QVERIFY2(steps, run.why());
        QSet<QString> leftBehind;
        for (const Step& step : *steps) {
            const QByteArray where = "at step " + step.text();
            QVERIFY(fromTheStart());
            QVERIFY2(run.killAt(step.number), QByteArray(where + ": " + run.why()).constData());
            // The earlier file or the new one.
            const QByteArray file = readBytes(iniPath());
            QVERIFY2(file == laidOut || file == before + "/killed" + after,
                     QByteArray(where + ": " + file.right(80)).constData());
            for (const QString& name : configEntries()) {
                if (!expected.contains(name))
                    leftBehind.insert(name);
            }
            QVERIFY(ageEmptyLock());
            std::chrono::milliseconds slept{};
            QCOMPARE(save(QStringLiteral("/saved"), &slept), 0);
            QVERIFY2(
                slept.count() >= 0 && slept.count() <= bookmarks::kLockWaitMs,
                QByteArray(where + ": slept " + QByteArray::number(slept.count())).constData());
            QCOMPARE(readBytes(iniPath()), before + "/saved" + after);
            QVERIFY2(configEntries() == expected,
                     qPrintable(QString::fromUtf8(where) + u' ' + configEntries().join(u' ')));
        }
        QStringList names = leftBehind.values();
        names.sort();
        qInfo("%lld steps, each killed; a kill left: %s", static_cast<long long>(steps->size()),
              qPrintable(names.join(u' ')));
        // Some steps leave a by-product for the next save to clear: the walk
        // reached them.
        QVERIFY(!leftBehind.isEmpty());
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
        std::chrono::milliseconds longest{};
        int round = 0;
        for (; round <= rounds; ++round) {
            const QString text = QStringLiteral("/round-%1").arg(round);
            std::chrono::milliseconds slept{};
            QCOMPARE(runDriver(xfs.path(),
                               {QStringLiteral("store"), QStringLiteral("1"),
                                settings::key::BookMarksFile, text},
                               &slept),
                     0);
            longest = std::max(longest, slept);
            QVERIFY2(slept.count() >= 0 && slept.count() <= bookmarks::kLockWaitMs,
                     QByteArray::number(slept.count()));
            if (round == rounds)
                break; // the next save after the last cut
            QVERIFY2(xfs.cut(), xfs.why());
            QVERIFY2(xfs.remount(), xfs.why());
            if (!readBytes(saved).contains("\nBookMarksFile=" + text.toUtf8() + '\n'))
                lost.append(text);
        }
        qInfo("%d power cuts, %lld saves lost, longest wait %lld ms", round,
              static_cast<long long>(lost.size()), static_cast<long long>(longest.count()));
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(u' ')));
    }
};

QTEST_MAIN(TestSettingsFaults)
#include "tst_settings_faults.moc"
