#include "window_fixture.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>

#include "lock_wait.h"
#include "settings_store.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace faults;

namespace {

// Another program that takes the settings file's lock the moment the program
// lets go of it (it waits for the program to take it first), and holds it until
// it is stopped, or for 20 s: a wait for a lock held that long is a hang, and
// one held for good would leave it to the watchdog.
class LockGrabber {
public:
    explicit LockGrabber(const QString& lock) : m_lock(lock), m_thread([this] { run(); })
    {
        while (!m_ready)
            std::this_thread::yield();
    }
    LockGrabber(const LockGrabber&) = delete;
    LockGrabber& operator=(const LockGrabber&) = delete;
    ~LockGrabber()
    {
        m_stop = true;
        m_thread.join();
    }
    bool holds() const { return m_holds; }

private:
    void run()
    {
        QLockFile lock(m_lock);
        const QByteArray name = QFile::encodeName(m_lock);
        m_ready = true;
        // Watched with the cheapest call there is, so that neither the program's
        // hold nor the gap between its letting go and its next step is missed.
        while (!m_stop && ::access(name.constData(), F_OK) != 0) {
        }
        while (!m_stop && !lock.isLocked()) {
            while (!m_stop && ::access(name.constData(), F_OK) == 0) {
            }
            lock.tryLock(0);
        }
        m_holds = lock.isLocked();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const QString m_lock;
    std::atomic<bool> m_ready = false;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_holds = false;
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

// settings_driver with XDG_CONFIG_HOME at `home` and an empty input, killed as it
// enters its `call`-th system call after it read its input: its exit code when it
// ended first, -1 when it was killed, -2 when it could not be traced.
int driverKilledAtCall(const QString& home, const QStringList& arguments, int call)
{
    QList<QByteArray> words{QByteArrayLiteral(SETTINGS_DRIVER)};
    for (const QString& argument : arguments)
        words.append(argument.toLocal8Bit());
    // LeakSanitizer cannot work in a traced process: in a sanitizer build it
    // would fail the driver's every end.
    QList<QByteArray> environment{"XDG_CONFIG_HOME=" + QFile::encodeName(home),
                                  "ASAN_OPTIONS=" + qgetenv("ASAN_OPTIONS") + ":detect_leaks=0"};
    for (char** at = environ; *at != nullptr; ++at) {
        const QByteArray entry(*at);
        if (!entry.startsWith("XDG_CONFIG_HOME=") && !entry.startsWith("ASAN_OPTIONS="))
            environment.append(entry);
    }
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    for (QByteArray& entry : environment)
        envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 ||
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0)
        return -2;
    int status = 0;
    const auto end = [&](int outcome) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        return outcome;
    };
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                 PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) != 0)
        return end(-2);
    bool readingInput = false;
    bool started = false;
    int calls = 0;
    int signal = 0;
    for (int stop = 0; stop < 10'000'000; ++stop) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 ||
            ::waitpid(pid, &status, 0) != pid)
            return end(-2);
        signal = 0;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return -2;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // The exec's own stop is the tracer's; any other signal is the driver's.
            signal =
                WSTOPSIG(status) == SIGTRAP || WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            return end(-2);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            if (started && ++calls == call)
                return end(-1);
            readingInput = info.entry.nr == SYS_read && info.entry.args[0] == STDIN_FILENO;
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && readingInput) {
            started = true;
            readingInput = false;
        }
    }
    return end(-2);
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
        QElapsedTimer exit;
        exit.start();
        child<QPushButton>("ExitButton")->click();
        QVERIFY2(exit.elapsed() < bookmarks::kLockWaitMs + 1500,
                 QByteArray::number(exit.elapsed()));
        QCOMPARE(ended.count(), 1);
        if (peer)
            QTRY_VERIFY(peer->holds()); // it was there to take the lock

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

    // Saves killed at random moments: the file is the earlier one or the new one,
    // whole, every time; the next save removes what the saves cut short left, and
    // leaves every name like theirs that is not.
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
        QRandomGenerator random(18);
        for (int i = 0; i < 200; ++i) {
            QProcess driver;
            driver.start(QStringLiteral(SETTINGS_DRIVER),
                         {QStringLiteral("store"), QStringLiteral("1"),
                          settings::key::BookMarksFile, QStringLiteral("/%1").arg(i)});
            QVERIFY(driver.waitForStarted());
            driver.closeWriteChannel();
            std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(25000)));
            driver.kill();
            QVERIFY(driver.waitForFinished());
            // The earlier file or the new one: "/first" or "/" and a number up to i.
            const QByteArray file = readBytes(iniPath());
            const QByteArray text =
                file.startsWith(before) && file.endsWith(after) &&
                        file.size() > before.size() + after.size()
                    ? file.sliced(before.size(), file.size() - before.size() - after.size())
                    : QByteArray();
            bool number = false;
            const int n = text.mid(1).toInt(&number);
            QVERIFY2(text == "/first" || (number && n <= i && "/" + QByteArray::number(n) == text),
                     file.right(80).constData());
        }
        // The next save removes whatever the kills left, and only that.
        const LookAlikes others(configFolder());
        QVERIFY(others.made());
        QCOMPARE(save(QStringLiteral("/saved")), 0);
        QCOMPARE(readBytes(iniPath()), before + "/saved" + after);
        QCOMPARE(configEntries(), others.entries());
    }

    void killedAtEverySystemCall_data()
    {
        QTest::addColumn<bool>("staleLock");
        QTest::newRow("lock free") << false;
        // Each killed save first takes a stale lock away, under Qt's .rmlock.
        QTest::newRow("stale lock left") << true;
    }

    // A save killed as it enters each of its system calls in turn, from its first
    // to past its last: the file is the earlier one or the new one, whole, every
    // time; the next save is not held up past the bound, and leaves nothing of the
    // killed one's behind, nor anything else gone.
    void killedAtEverySystemCall()
    {
        QFETCH(bool, staleLock);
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
        writeIni("[General]\nBookMarksFile=/first\n[Other]\nk=1\n");
        const auto save = [&](const QString& text) {
            return runDriver(m_config.path(), {QStringLiteral("store"), QStringLiteral("1"),
                                               settings::key::BookMarksFile, text});
        };
        QCOMPARE(save(QStringLiteral("/0")), 0);
        const QByteArray laidOut = readBytes(iniPath());
        const qsizetype at = laidOut.indexOf("=/0\n") + 1;
        QVERIFY(at > 0);
        const auto file = [&](int n) {
            return laidOut.first(at) + "/" + QByteArray::number(n) + laidOut.sliced(at + 2);
        };
        const LookAlikes others(configFolder());
        QVERIFY(others.made());
        const QStringList expected = others.entries();
        QSet<QString> leftBehind;
        int call = 1;
        for (; call < 5000; ++call) {
            const int killed = 2 * call - 1;
            if (staleLock)
                QVERIFY(writeBytes(lock, QByteArray()) && ageEmptyLock());
            const int outcome = driverKilledAtCall(m_config.path(),
                                                   {QStringLiteral("store"), QStringLiteral("1"),
                                                    settings::key::BookMarksFile,
                                                    QStringLiteral("/%1").arg(killed)},
                                                   call);
            QVERIFY2(outcome != -2, "the driver could not be traced");
            if (outcome == 0) {
                QCOMPARE(readBytes(iniPath()), file(killed));
                break;
            }
            QCOMPARE(outcome, -1);
            const QByteArray now = readBytes(iniPath());
            QVERIFY2(now == file(killed - 1) || now == file(killed),
                     qPrintable(QStringLiteral("killed at call %1").arg(call)));
            for (const QString& name : configEntries()) {
                if (!expected.contains(name))
                    leftBehind.insert(name);
            }
            QVERIFY(ageEmptyLock());
            QElapsedTimer next;
            next.start();
            QCOMPARE(save(QStringLiteral("/%1").arg(killed + 1)), 0);
            QVERIFY2(next.elapsed() < bookmarks::kLockWaitMs + 1500,
                     QByteArray::number(next.elapsed()));
            QCOMPARE(readBytes(iniPath()), file(killed + 1));
            QVERIFY2(configEntries() == expected,
                     qPrintable(QStringLiteral("killed at call %1: ").arg(call) +
                                configEntries().join(u' ')));
        }
        QVERIFY2(call < 5000, "the save never ended");
        QStringList names = leftBehind.values();
        names.sort();
        qInfo("%d system calls; a kill left: %s", call - 1, qPrintable(names.join(u' ')));
        // A kill at some of them leaves something for the next save to clear.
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
        const int rounds = 100;
        QStringList lost;
        qint64 longest = 0;
        QElapsedTimer all;
        all.start();
        int round = 0;
        for (; round <= rounds && all.elapsed() < 80000; ++round) {
            const QString text = QStringLiteral("/round-%1").arg(round);
            QElapsedTimer save;
            save.start();
            QCOMPARE(runDriver(xfs.path(), {QStringLiteral("store"), QStringLiteral("1"),
                                            settings::key::BookMarksFile, text}),
                     0);
            longest = std::max(longest, save.elapsed());
            QVERIFY2(save.elapsed() < bookmarks::kLockWaitMs + 1500,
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
        QVERIFY2(round >= 10, "too few rounds in the time");
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(u' ')));
    }
};

QTEST_MAIN(TestSettingsFaults)
#include "tst_settings_faults.moc"
