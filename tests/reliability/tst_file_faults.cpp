#include "backup.h"
#include "bookmark_file.h"
#include "core_fixture.h"
#include "fault_steps.h"
#include "faults.h"
#include "fixed_clock.h"
#include "sleep_tally.h"
#include "undo_record.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace bookmarks;
using namespace faults;
using coresupport::ScratchFolder;

namespace {

const QByteArray kTailBytes = QByteArrayView(coresupport::kTail).toByteArray();
const QByteArray kPrevious("previous backup\n");

// A bookmark file that ends in this program's own tail.
QByteArray bookmarkFile(qsizetype size)
{
    const QByteArray head("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n");
    QByteArray body = head + QByteArray(size - head.size() - kTailBytes.size(), 'b');
    return body + kTailBytes;
}

// What the driver's adds write: each entry line is this start, its URL, this end.
const QByteArray kLineStart = QByteArrayView(coresupport::kEntryStart).toByteArray();
const QByteArray kLineEnd = QByteArray::fromStdString(coresupport::entryEnd());

QByteArray entry(const QByteArray& url)
{
    return kLineStart + url + kLineEnd;
}

// The URLs of the entries that the adds left in `after`, in order, when it is
// `before` less its tail, then whole entry lines and one tail; else empty.
std::optional<QList<QByteArray>> addedUrls(const QByteArray& after, const QByteArray& before)
{
    const QByteArrayView file(after);
    qsizetype at = before.size() - kTailBytes.size();
    const qsizetype end = file.size() - kTailBytes.size();
    if (end < at || !file.startsWith(QByteArrayView(before).first(at)) ||
        !file.endsWith(kTailBytes))
        return std::nullopt;
    QList<QByteArray> urls;
    while (at < end) {
        if (!file.sliced(at).startsWith(kLineStart))
            return std::nullopt;
        const qsizetype url = at + kLineStart.size();
        const qsizetype close = file.indexOf(kLineEnd, url);
        if (close < 0 || close + kLineEnd.size() > end ||
            file.sliced(url, close - url).contains('"'))
            return std::nullopt;
        urls.append(file.sliced(url, close - url).toByteArray());
        at = close + kLineEnd.size();
    }
    return urls;
}

// Whether `urls` are each writer's prefix followed by rising numbers below
// `perWriter`, done[w] of them for writer w, the writers' adds interleaved in
// any way.
bool interleaves(const QList<QByteArray>& urls, const QList<QByteArray>& prefixes, int perWriter,
                 const QList<int>& done)
{
    QList<int> last(prefixes.size(), -1);
    QList<int> seen(prefixes.size(), 0);
    for (const QByteArray& url : urls) {
        bool matched = false;
        for (qsizetype w = 0; w < prefixes.size() && !matched; ++w) {
            bool number = false;
            const int n =
                url.startsWith(prefixes[w]) ? url.sliced(prefixes[w].size()).toInt(&number) : -1;
            if (number && n > last[w] && n < perWriter &&
                url == prefixes[w] + QByteArray::number(n)) {
                last[w] = n;
                ++seen[w];
                matched = true;
            }
        }
        if (!matched)
            return false;
    }
    return seen == done;
}

// The adds a writer of `count` reported done, or -1 when it failed otherwise. An
// add fails only when the other writers kept the lock beyond its bound, which a
// machine with every CPU busy can make happen: it is then not in the file.
int addsDone(QProcess& writer, int count)
{
    if ((writer.state() != QProcess::NotRunning && !writer.waitForFinished(120000)) ||
        writer.exitStatus() != QProcess::NormalExit)
        return -1;
    const int failed = writer.exitCode();
    const QByteArray out = writer.readAllStandardOutput();
    const bool lockOnly =
        out == QByteArray("Error #11Resource temporarily unavailable\n").repeated(failed);
    if (failed > 0)
        qInfo("%d adds gave up waiting for the lock", failed);
    return lockOnly && failed < 100 ? count - failed : -1;
}

void sleepMicroseconds(long us)
{
    const timespec ts{us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
}

// True when the folder's file system keeps a user extended attribute of `size` bytes.
bool keepsUserAttributes(const QString& folder, qsizetype size = 1)
{
    const QString probe = folder + QStringLiteral("/attribute-probe");
    const QByteArray value(size, 'p');
    const bool kept =
        writeBytes(probe, "x") && ::setxattr(QFile::encodeName(probe).constData(), "user.probe",
                                             value.constData(), std::size_t(value.size()), 0) == 0;
    QFile::remove(probe);
    return kept;
}

// Writes the file and flushes it: what a browser's save leaves before an add.
bool writeFlushed(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush() && ::fsync(file.handle()) == 0;
}

// Flushes the folder, or with `wholeDisk` all that its file system holds unflushed,
// as the kernel's writeback may at any moment.
bool flushFolder(const QString& folder, bool wholeDisk = false)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    const bool flushed = fd >= 0 && (wholeDisk ? ::syncfs(fd) : ::fsync(fd)) == 0;
    if (fd >= 0)
        ::close(fd);
    return flushed;
}

// Marks the file at path (or a link's target) as a copy waiting under `name`.
bool markCopy(const QString& path, const QByteArray& name)
{
    return ::setxattr(QFile::encodeName(path).constData(), detail::kCopyMark, name.constData(),
                      std::size_t(name.size()), 0) == 0;
}

// The copy mark on the file at path, or nothing.
std::optional<QByteArray> copyMark(const QString& path)
{
    char mark[256];
    const ssize_t n =
        ::getxattr(QFile::encodeName(path).constData(), detail::kCopyMark, mark, sizeof mark);
    return n < 0 ? std::nullopt : std::optional<QByteArray>(QByteArray(mark, n));
}

// One add of "http://x.example/" to the file at path.
AddRequest addRequest(const QString& path, BackupPolicy policy)
{
    return coresupport::request("http://x.example/", "d", policy,
                                QFile::encodeName(path).toStdString());
}

// The add driver's command line: `count` adds of prefix0, prefix1, ... to path.
QStringList driverArguments(const QString& path, BackupPolicy policy, int count,
                            const QString& prefix)
{
    return {path, QString::fromLatin1(QByteArrayView(coresupport::policyWord(policy))),
            QString::number(count), prefix};
}

} // namespace

// The bookmark file and "bookmark.bak" under failures of the file system: each
// gives one report and leaves both files as they were, except that a read-only
// file with a backup due is copied to "bookmark.bak" before the add fails.
class TestFileFaults : public QObject {
    Q_OBJECT

private:
    // A fresh one for each test; its folders are reachable for "nobody" too.
    std::optional<ScratchFolder> m_scratch;

    QString profile() const { return QFile::decodeName(m_scratch->profile().c_str()); }
    QString work() const { return QFile::decodeName(m_scratch->work().c_str()); }
    QString backup() const { return QFile::decodeName(m_scratch->backupFile().c_str()); }

    QStringList workEntries() const
    {
        return QDir(work()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot);
    }

    // Copies of the driver, each adding `count` entries with its own prefix once
    // the test closes their input.
    bool startWriters(QProcess* writers, const QString& path, const QList<QByteArray>& prefixes,
                      int count, BackupPolicy policy = BackupPolicy::Never)
    {
        for (qsizetype w = 0; w < prefixes.size(); ++w) {
            writers[w].setWorkingDirectory(work());
            writers[w].start(
                QStringLiteral(ADD_DRIVER),
                driverArguments(path, policy, count, QString::fromLatin1(prefixes[w])));
            if (!writers[w].waitForStarted(10000))
                return false;
        }
        return true;
    }

    // The driver over the core, in `folder` (this test's working folder unless
    // named); empty when it had to be stopped. `slept` takes how long it asked
    // to sleep in all (sleep_tally.h).
    std::optional<QByteArray> runDriver(const QStringList& arguments, int* exitCode,
                                        const QString& folder = QString(),
                                        std::chrono::milliseconds* slept = nullptr)
    {
        QProcess driver;
        driver.setWorkingDirectory(folder.isEmpty() ? work() : folder);
        QTemporaryDir tally;
        const QString tallyFile = tally.filePath(QStringLiteral("slept"));
        if (slept != nullptr) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QLatin1String(faults::kSleptVariable), tallyFile);
            driver.setProcessEnvironment(environment);
        }
        driver.start(QStringLiteral(ADD_DRIVER), arguments);
        if (!driver.waitForStarted(10000))
            return std::nullopt;
        driver.closeWriteChannel();
        if (!driver.waitForFinished(10000)) {
            driver.kill();
            driver.waitForFinished(10000);
            return std::nullopt;
        }
        *exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
        if (slept != nullptr) {
            bool read = false;
            *slept = std::chrono::milliseconds(readBytes(tallyFile).trimmed().toLongLong(&read));
            if (!read)
                return std::nullopt;
        }
        return driver.readAllStandardOutput();
    }

private Q_SLOTS:
    void init()
    {
        m_scratch.emplace();
        QVERIFY(m_scratch->valid());
        QVERIFY(setMode(QFile::decodeName(m_scratch->root().c_str()), 0755));
        QVERIFY(setMode(profile(), 0755));
        QVERIFY(setMode(work(), 0777));
    }

    void cleanup()
    {
        setMode(work(), 0777);
        m_scratch.reset();
    }

    void failureChangesNothing_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<QString>("fault");
        QTest::addColumn<BackupPolicy>("policy");
        QTest::addColumn<bool>("copied"); // the backup was made before the failure
        QTest::addColumn<QByteArray>("message");

        const QByteArray denied("Error #13Permission denied");
        const QByteArray tooLong("Error #36File name too long");
        const QByteArray full("Error #28No space left on device");
        QTest::newRow("read-only file") << "read-only" << Never << false << denied;
        QTest::newRow("read-only file, copied first") << "read-only" << Always << true << denied;
        QTest::newRow("path is a folder")
            << "folder" << Never << false << QByteArray("Error #21Is a directory");
        QTest::newRow("path is a folder, backup due")
            << "folder" << Always << false << QByteArray("Error #21Is a directory");
        QTest::newRow("folder gone")
            << "gone" << Never << false << QByteArray("Error #2No such file or directory");
        QTest::newRow("name too long") << "long name" << Never << false << tooLong;
        QTest::newRow("path too long") << "long path" << Never << false << tooLong;
        QTest::newRow("path too long, backup due") << "long path" << Once << false << tooLong;
        QTest::newRow("current folder read-only, backup due")
            << "read-only cwd" << Always << false << denied;
        QTest::newRow("disk full during the write") << "full profile" << Never << false << full;
        QTest::newRow("disk full during the backup") << "full cwd" << Always << false << full;
    }

    void failureChangesNothing()
    {
        QFETCH(QString, fault);
        QFETCH(BackupPolicy, policy);
        QFETCH(bool, copied);
        QFETCH(QByteArray, message);
        const bool asNobody = fault.startsWith(QLatin1String("read-only"));
        if (asNobody && ::getuid() != 0)
            QSKIP("needs root to run as nobody");

        std::optional<SmallDisk> disk;
        const QString diskFolder = fault.endsWith(QLatin1String("cwd")) ? work() : profile();
        if (fault.startsWith(QLatin1String("full"))) {
            disk.emplace(diskFolder);
            if (!disk->mounted())
                QSKIP(disk->why());            // RLIMIT_FSIZE cuts the same writes short elsewhere
            QVERIFY(QDir::setCurrent(work())); // onto the new disk
        }

        QString path = profile() + QStringLiteral("/bm.html");
        // Ends 3 bytes short of a page, so the entry needs a block the full disk lacks.
        const QByteArray before = bookmarkFile(2 * 4096 - 3);
        if (fault == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        } else if (fault == QLatin1String("gone")) {
            path = QFile::decodeName(m_scratch->root().c_str()) + QStringLiteral("/gone/bm.html");
        } else if (fault == QLatin1String("long name")) {
            path = profile() + QLatin1Char('/') + QString(300, u'n');
        } else if (fault == QLatin1String("long path")) {
            path = profile();
            while (path.size() < 5000)
                path += QLatin1Char('/') + QString(120, u'p');
        } else {
            QVERIFY(writeBytes(path, before));
            QVERIFY(setMode(path, fault == QLatin1String("read-only") ? 0444 : 0644));
        }
        QVERIFY(writeBytes(backup(), kPrevious));
        if (fault == QLatin1String("read-only cwd"))
            QVERIFY(setMode(work(), 0555));
        if (disk)
            QVERIFY(SmallDisk::fill(diskFolder + QStringLiteral("/filler")));
        const QStringList entriesBefore = workEntries();

        const AddRequest request = addRequest(path, policy);
        bool backedUp = false;
        AddResult result;
        {
            std::optional<AsNobody> nobody;
            if (asNobody) {
                nobody.emplace();
                QVERIFY(nobody->active());
            }
            result = addItem(request, backedUp, FixedClock());
        }

        QCOMPARE(int(result.outcome), int(AddOutcome::Failed));
        QCOMPARE(QByteArray::fromStdString(result.message), message);
        QCOMPARE(backedUp, copied);
        QFileInfo info(path);
        if (fault == QLatin1String("folder"))
            QVERIFY(info.isDir());
        else if (fault == QLatin1String("gone") || fault.startsWith(QLatin1String("long")))
            QVERIFY(!info.exists());
        else
            QCOMPARE(readBytes(path), before);
        QCOMPARE(readBytes(backup()), copied ? before : kPrevious);
        QCOMPARE(workEntries(), entriesBefore); // no temporary copy left behind
    }

    // Something other than a plain file at the bookmark path: refused with a
    // report, with or without a backup due; never copied or written, and no add
    // hangs or runs away.
    void notAPlainFile_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<QString>("path"); // "fifo" for a FIFO made here
        QTest::addColumn<BackupPolicy>("policy");

        QTest::newRow("FIFO, backup due") << "fifo" << Always;
        QTest::newRow("FIFO, no backup") << "fifo" << Never;
        QTest::newRow("endless device, backup due") << "/dev/zero" << Once;
        QTest::newRow("endless device, no backup") << "/dev/zero" << Never;
        QTest::newRow("empty device, backup due") << "/dev/null" << Always;
        QTest::newRow("empty device, no backup") << "/dev/null" << Never;
    }

    void notAPlainFile()
    {
        QFETCH(QString, path);
        QFETCH(BackupPolicy, policy);
        const bool fifo = path == QLatin1String("fifo");
        if (fifo) {
            path = profile() + QStringLiteral("/bm.html");
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        }
        QVERIFY(writeBytes(backup(), kPrevious));

        int exitCode = -1;
        // The size cap stops a copy of an endless device short of filling the disk.
        const std::optional<QByteArray> out =
            runDriver(driverArguments(path, policy, 1, QStringLiteral("http://x/"))
                          << QStringLiteral("1048576"),
                      &exitCode);
        QVERIFY2(out.has_value(), "the add did not finish");
        QCOMPARE(*out, QByteArray("Error #22Invalid argument\n"));
        QCOMPARE(exitCode, 1);
        QCOMPARE(readBytes(backup()), kPrevious);
        QCOMPARE(workEntries(), QStringList{QStringLiteral("bookmark.bak")});
        if (fifo) {
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
            QVERIFY(S_ISFIFO(st.st_mode));
        }
    }

    // Two processes add 500 entries each to one file at the same time: every
    // line arrives whole, in each writer's own order, and one tail ends the file.
    void twoWritersAtOnce()
    {
        constexpr int kPerWriter = 500;
        const QString path = profile() + QStringLiteral("/bm.html");
        const QByteArray before = bookmarkFile(4000);
        QVERIFY(writeBytes(path, before));

        const QList<QByteArray> prefixes = {"http://one.example/", "http://two.example/"};
        QProcess writers[2];
        QVERIFY(startWriters(writers, path, prefixes, kPerWriter));
        for (QProcess& writer : writers)
            writer.closeWriteChannel(); // both start adding now
        QList<int> done;
        for (QProcess& writer : writers) {
            done.append(addsDone(writer, kPerWriter));
            QVERIFY(done.last() >= 0);
        }
        const std::optional<QList<QByteArray>> urls = addedUrls(readBytes(path), before);
        QVERIFY(urls.has_value());
        QVERIFY(interleaves(*urls, prefixes, kPerWriter, done));
    }

    // Another program replaces the file by rename, taking its lock as it does. An
    // add held between its open of the file and its lock while the file is replaced
    // writes to the file at the path, not to the replaced copy, with or without a
    // backup; then four writers add while the file keeps being replaced: every add
    // reported done is in the file at the path.
    void fileReplacedWhileAdding_data()
    {
        QTest::addColumn<BackupPolicy>("policy");
        QTest::newRow("no backup") << BackupPolicy::Never;
        QTest::newRow("backup due") << BackupPolicy::Always;
    }

    void fileReplacedWhileAdding()
    {
        QFETCH(BackupPolicy, policy);
        constexpr int kPerWriter = 250;
        const QString path = profile() + QStringLiteral("/bm.html");
        const QByteArray before = bookmarkFile(4000);
        QVERIFY(writeBytes(path, before));
        // A second name of the file the add opens, which the rename replaces.
        const QString oldCopy = profile() + QStringLiteral("/old-copy.html");
        QCOMPARE(
            ::link(QFile::encodeName(path).constData(), QFile::encodeName(oldCopy).constData()), 0);
        {
            StepRun held(QStringLiteral(ADD_DRIVER),
                         driverArguments(path, policy, 1, QStringLiteral("http://held.example/")),
                         work());
            held.setCalls({QStringLiteral("flock")});
            QVERIFY2(held.stopAt(1), held.why());
            QVERIFY2(held.said().contains(" flock " + QFile::encodeName(path)), held.said());
            // As the renaming program does it, under the lock.
            const QByteArray name = QFile::encodeName(path);
            const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(fd >= 0 && ::flock(fd, LOCK_EX) == 0);
            const bool renamed = writeBytes(path + QStringLiteral(".new"), before) &&
                                 ::rename((name + ".new").constData(), name.constData()) == 0;
            ::close(fd);
            QVERIFY(renamed);
            QVERIFY2(held.resume(), held.why());
            QCOMPARE(held.exitCode(), 0);
            QCOMPARE(readBytes(path),
                     before.chopped(11) + entry("http://held.example/0") + kTailBytes);
            QCOMPARE(readBytes(oldCopy), before);
            if (policy == BackupPolicy::Always)
                QCOMPARE(readBytes(backup()), before);
        }
        QVERIFY(writeBytes(path, before));

        std::atomic<bool> stop = false;
        std::atomic<int> replaced = 0;
        std::thread renamer([&] {
            const QByteArray name = QFile::encodeName(path);
            const QByteArray temp = name + ".new";
            while (!stop) {
                const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                    break;
                const bool copied = writeBytes(QFile::decodeName(temp), readBytes(path)) &&
                                    ::rename(temp.constData(), name.constData()) == 0;
                ::close(fd);
                if (!copied)
                    break;
                ++replaced;
                sleepMicroseconds(2000);
            }
        });
        const auto joinRenamer = qScopeGuard([&] {
            stop = true;
            if (renamer.joinable())
                renamer.join();
        });

        const QList<QByteArray> prefixes = {"http://a.example/", "http://b.example/",
                                            "http://c.example/", "http://d.example/"};
        QProcess writers[4];
        QVERIFY(startWriters(writers, path, prefixes, kPerWriter, policy));
        const int replacedBefore = replaced;
        for (QProcess& writer : writers)
            writer.closeWriteChannel();
        QList<int> done;
        for (QProcess& writer : writers) {
            done.append(addsDone(writer, kPerWriter));
            QVERIFY(done.last() >= 0);
        }
        const int replacedDuring = replaced - replacedBefore;
        stop = true;
        renamer.join();
        qInfo("%d replacements while the writers added", replacedDuring);

        const std::optional<QList<QByteArray>> urls = addedUrls(readBytes(path), before);
        QVERIFY(urls.has_value());
        QVERIFY(interleaves(*urls, prefixes, kPerWriter, done));
    }

    // While copies of the program add with a backup each time, anyone who takes
    // the file's shared lock sees "bookmark.bak" as the file stood just before
    // its latest add: the copy and the add are one step under the lock.
    void backupAndAddAreOneStep()
    {
        constexpr int kPerWriter = 150;
        const QString path = profile() + QStringLiteral("/bm.html");
        QVERIFY(writeBytes(path, bookmarkFile(2000)));

        QProcess writers[2];
        QVERIFY(startWriters(writers, path, {"http://w0.example/", "http://w1.example/"},
                             kPerWriter, BackupPolicy::Always));
        const auto stop = qScopeGuard([&] {
            for (QProcess& writer : writers) {
                writer.kill();
                writer.waitForFinished();
            }
        });
        for (QProcess& writer : writers)
            writer.closeWriteChannel();

        int looks = 0;
        const auto running = [&] {
            return writers[0].state() != QProcess::NotRunning ||
                   writers[1].state() != QProcess::NotRunning;
        };
        while (running()) {
            writers[0].waitForFinished(0);
            writers[1].waitForFinished(0);
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            QCOMPARE(::flock(fd, LOCK_SH), 0);
            const QByteArray file = readBytes(path);
            const QByteArray copy = readBytes(backup());
            ::close(fd);
            if (copy == "<unreadable>")
                continue; // no add has finished yet
            ++looks;
            // The file is the copy less its tail, one entry line and a tail.
            QVERIFY(file.startsWith(copy.chopped(kTailBytes.size())));
            const QByteArray added =
                file.sliced(copy.size() - kTailBytes.size()).chopped(kTailBytes.size());
            QVERIFY2(added.startsWith("    <DT><A HREF=\"http://w") && added.endsWith("\r\r\n") &&
                         added.count("\r\r\n") == 1,
                     added.constData());
            QVERIFY(file.endsWith(kTailBytes));
        }
        for (QProcess& writer : writers)
            QVERIFY(addsDone(writer, kPerWriter) >= 0);
        QVERIFY(looks > 0);
    }
    // Started in the bookmark file's folder with the file called "bookmark.bak"
    // (in any letters: a file system may ignore case), or with a link to it: the
    // backup's rename would unlink the file the add writes to, so the add is
    // refused and changes nothing. Where the file has a second spelling with an
    // inode number of its own (a layer of an overlay), the add finds its file
    // without a name after the rename and writes nothing: the backup holds its
    // bytes. Paths are from the scratch folder's root.
    void fileIsItsOwnBackup_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<QString>("file");   // where the bytes are
        QTest::addColumn<QString>("path");   // what the add is given
        QTest::addColumn<QString>("linkAt"); // a link to `file`, or to the working folder
        QTest::addColumn<BackupPolicy>("policy");
        QTest::addColumn<bool>("overlay"); // over the working folder, `file` in its lower layer
        QTest::addColumn<bool>("refused");
        const QString named = QStringLiteral("work/bookmark.bak");
        QTest::newRow("named bookmark.bak, backup always")
            << named << named << QString() << Always << false << true;
        QTest::newRow("named bookmark.bak, backup once")
            << named << named << QString() << Once << false << true;
        QTest::newRow("link to bookmark.bak") << named << "profile/bm.html"
                                              << "profile/bm.html" << Always << false << true;
        QTest::newRow("BOOKMARK.BAK")
            << "work/BOOKMARK.BAK"
            << "work/BOOKMARK.BAK" << QString() << Always << false << true;
        QTest::newRow("Bookmark.Bak, backup once")
            << "work/Bookmark.Bak"
            << "work/Bookmark.Bak" << QString() << Once << false << true;
        QTest::newRow("Bookmark.Bak through a link to the working folder")
            << "work/Bookmark.Bak"
            << "profile/w/Bookmark.Bak"
            << "profile/w" << Always << false << true;
        QTest::newRow("BOOKMARK.BAK in another folder")
            << "profile/BOOKMARK.BAK"
            << "profile/BOOKMARK.BAK" << QString() << Always << false << false;
        QTest::newRow("bookmark.bak through the overlay's upper layer")
            << "lower/bookmark.bak"
            << "upper/bookmark.bak" << QString() << Always << true << true;
    }

    void fileIsItsOwnBackup()
    {
        QFETCH(QString, file);
        QFETCH(QString, path);
        QFETCH(QString, linkAt);
        QFETCH(BackupPolicy, policy);
        QFETCH(bool, overlay);
        QFETCH(bool, refused);
        const QDir root(QFile::decodeName(m_scratch->root().c_str()));
        const QByteArray before = bookmarkFile(2000);
        QVERIFY(root.mkpath(QFileInfo(file).path()));
        QVERIFY(writeBytes(root.filePath(file), before));
        if (linkAt.endsWith(QLatin1String("/w")))
            QVERIFY(QFile::link(work(), root.filePath(linkAt)));
        else if (!linkAt.isEmpty())
            QVERIFY(QFile::link(root.filePath(file), root.filePath(linkAt)));
        std::optional<SmallDisk> layers;
        if (overlay) {
            QVERIFY(root.mkpath(QStringLiteral("upper")) && root.mkpath(QStringLiteral("ovl")));
            const auto at = [&](const char* name) {
                return QFile::encodeName(root.filePath(QLatin1String(name)));
            };
            const QByteArray options =
                "lowerdir=" + at("lower") + ",upperdir=" + at("upper") + ",workdir=" + at("ovl");
            layers.emplace(work(), options.constData(), "overlay");
            if (!layers->mounted())
                QSKIP(layers->why());
            QVERIFY(QDir::setCurrent(work())); // into the overlay
            QFile copyUp(backup());            // as the browser's first save would
            QVERIFY(copyUp.open(QIODevice::ReadWrite));
        }
        const QStringList entriesBefore = workEntries();

        bool backedUp = false;
        const AddResult result =
            addItem(addRequest(root.filePath(path), policy), backedUp, FixedClock());
        if (refused) {
            QCOMPARE(QByteArray::fromStdString(result.message),
                     QByteArray("Error #22Invalid argument"));
            QVERIFY(!backedUp);
            QCOMPARE(readBytes(root.filePath(path)), before);
            QCOMPARE(workEntries(), entriesBefore);
        } else {
            QVERIFY2(result.added(), result.message.c_str());
            QCOMPARE(readBytes(root.filePath(path)),
                     before.chopped(11) + entry("http://x.example/") + kTailBytes);
            QCOMPARE(readBytes(backup()), before);
        }
    }

    // A USB stick: the bookmark file and the working folder on FAT (fusefat, which
    // keeps no modes) or exFAT (exfat-fuse, which gives each spelling of a path an
    // inode number of its own); neither keeps user attributes. The backup's copy takes
    // the mode the stick gives every file, and the add goes on. A bookmark file called
    // "bookmark.bak" in any letters, reached through another spelling of the working
    // folder, is the backup itself: refused, nothing written, nothing left behind.
    void addOnStick_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("file"); // where the bytes are, from the stick's root
        QTest::addColumn<QString>("path"); // what the add is given
        QTest::addColumn<BackupPolicy>("policy");
        QTest::addColumn<bool>("refused");
        const QString mine = QStringLiteral("Work/bm.html");
        const QString named = QStringLiteral("Work/BOOKMARK.BAK");
        const QString other = QStringLiteral("Other/BOOKMARK.BAK");
        QTest::newRow("FAT, backup always")
            << int(FuseDisk::Fat) << mine << mine << Always << false;
        QTest::newRow("FAT, backup once") << int(FuseDisk::Fat) << mine << mine << Once << false;
        QTest::newRow("exFAT, backup always")
            << int(FuseDisk::ExFat) << mine << mine << Always << false;
        QTest::newRow("exFAT, BOOKMARK.BAK through WORK")
            << int(FuseDisk::ExFat) << named << "WORK/BOOKMARK.BAK" << Always << true;
        QTest::newRow("exFAT, BOOKMARK.BAK through work, backup once")
            << int(FuseDisk::ExFat) << named << "work/bookmark.Bak" << Once << true;
        QTest::newRow("exFAT, BOOKMARK.BAK in another folder")
            << int(FuseDisk::ExFat) << other << "OTHER/BOOKMARK.BAK" << Always << false;
        QTest::newRow("FAT, BOOKMARK.BAK through WORK")
            << int(FuseDisk::Fat) << named << "WORK/BOOKMARK.BAK" << Always << true;
    }

    void addOnStick()
    {
        QFETCH(int, kind);
        QFETCH(QString, file);
        QFETCH(QString, path);
        QFETCH(BackupPolicy, policy);
        QFETCH(bool, refused);
        FuseDisk stick(FuseDisk::Kind(kind), profile());
        if (!stick.mounted())
            QSKIP(stick.why());
        const QDir root(stick.path());
        const auto backToWork = qScopeGuard([&] { QDir::setCurrent(work()); });
        QVERIFY(root.mkpath(QStringLiteral("Work")) && root.mkpath(QFileInfo(file).path()));
        const QByteArray before = bookmarkFile(2000);
        QVERIFY(writeBytes(root.filePath(file), before));
        QVERIFY(QDir::setCurrent(root.filePath(QStringLiteral("Work"))));
        const QStringList entriesBefore = QDir::current().entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

        bool backedUp = false;
        const AddResult result =
            addItem(addRequest(root.filePath(path), policy), backedUp, FixedClock());
        const QStringList entriesAfter = QDir::current().entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (refused) {
            QCOMPARE(QByteArray::fromStdString(result.message),
                     QByteArray("Error #22Invalid argument"));
            QVERIFY(!backedUp);
            QCOMPARE(readBytes(root.filePath(file)), before);
            QCOMPARE(entriesAfter, entriesBefore);
        } else {
            QVERIFY2(result.added(), result.message.c_str());
            QVERIFY(backedUp);
            QCOMPARE(readBytes(root.filePath(file)),
                     before.chopped(11) + entry("http://x.example/") + kTailBytes);
            QCOMPARE(readBytes(root.filePath(QStringLiteral("Work/bookmark.bak"))), before);
            QStringList expected = entriesBefore;
            if (!expected.contains(QStringLiteral("bookmark.bak")))
                expected.append(QStringLiteral("bookmark.bak"));
            expected.sort();
            QCOMPARE(entriesAfter, expected);
        }
    }

    // The copy's mode change refused as a file system that keeps no modes refuses it
    // (ENOSYS from fusefat, EPERM from vfat, EOPNOTSUPP): the backup is made with the
    // mode the copy got and the add goes on. Any other failure fails the add, which
    // then changes neither file.
    void copyModeRefused_data()
    {
        QTest::addColumn<int>("err");
        QTest::addColumn<QByteArray>("message"); // empty: added
        QTest::newRow("ENOSYS") << ENOSYS << QByteArray();
        QTest::newRow("EPERM") << EPERM << QByteArray();
        QTest::newRow("EOPNOTSUPP") << EOPNOTSUPP << QByteArray();
        QTest::newRow("EIO") << EIO << QByteArray("Error #5Input/output error");
        QTest::newRow("EACCES") << EACCES << QByteArray("Error #13Permission denied");
    }

    void copyModeRefused()
    {
        QFETCH(int, err);
        QFETCH(QByteArray, message);
        const QString path = profile() + QStringLiteral("/bm.html");
        const QByteArray before = bookmarkFile(2000);
        QVERIFY(writeBytes(path, before) && writeBytes(backup(), kPrevious));
        QStringList arguments =
            driverArguments(path, BackupPolicy::Always, 1, QStringLiteral("http://m/"));
        arguments.prepend(QStringLiteral("--fchmod-fails=%1").arg(err));
        int exitCode = -1;
        const std::optional<QByteArray> out = runDriver(arguments, &exitCode);
        QVERIFY(out.has_value());
        if (message.isEmpty()) {
            QCOMPARE(*out, QByteArray());
            QCOMPARE(exitCode, 0);
            QCOMPARE(readBytes(path), before.chopped(11) + entry("http://m/0") + kTailBytes);
            QCOMPARE(readBytes(backup()), before);
        } else {
            QCOMPARE(*out, message + '\n');
            QCOMPARE(exitCode, 1);
            QCOMPARE(readBytes(path), before);
            QCOMPARE(readBytes(backup()), kPrevious);
        }
        QCOMPARE(workEntries(), QStringList{QStringLiteral("bookmark.bak")});
    }

    // What a kill leaves, a file of ours whose mark holds the name it still has,
    // goes with the next backup. A copy in the making (its lock held), another
    // user's file, links, folders, names of another form, a mark that names
    // another file and every file of the user's stay, whatever its name.
    void leftoverCopies_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("mark"); // "own" for the file's own name
        QTest::addColumn<bool>("removed");
        const QByteArray own("own");
        const QByteArray none;
        QTest::newRow("left by a kill") << "bookmark.bak.k1ll3d"
                                        << "file" << own << true;
        QTest::newRow("named temporary's letters") << "bookmark.bak.Xy12Ab"
                                                   << "file" << own << true;
        QTest::newRow("left by a kill, read-only") << "bookmark.bak.r34d0n"
                                                   << "read-only" << own << true;
        QTest::newRow("copy in the making") << "bookmark.bak.m4king"
                                            << "locked" << own << false;
        QTest::newRow("another user's") << "bookmark.bak.n0b0dy"
                                        << "foreign" << own << false;
        QTest::newRow("a link") << "bookmark.bak.l1nked"
                                << "link" << own << false;
        QTest::newRow("a folder") << "bookmark.bak.folder"
                                  << "folder" << own << false;
        QTest::newRow("seven letters") << "bookmark.bak.abcdefg"
                                       << "file" << own << false;
        QTest::newRow("not letters") << "bookmark.bak.ab-cd_"
                                     << "file" << own << false;
        QTest::newRow("another stem") << "bookmark.old.k1ll3d"
                                      << "file" << own << false;
        QTest::newRow("marked with another name")
            << "bookmark.bak.200101"
            << "file" << QByteArray("bookmark.bak.k1ll3d") << false;
        QTest::newRow("a mark one letter longer")
            << "bookmark.bak.k1ll3d"
            << "file" << QByteArray("bookmark.bak.k1ll3dx") << false;
        // The user's own files: no mark.
        QTest::newRow("dated copy") << "bookmark.bak.200101"
                                    << "file" << none << false;
        QTest::newRow("six letters") << "bookmark.bak.backup"
                                     << "file" << none << false;
        QTest::newRow("held open by another program") << "bookmark.bak.0p3n3d"
                                                      << "open" << none << false;
        QTest::newRow("with a POSIX lock") << "bookmark.bak.p0s1xl"
                                           << "posix" << none << false;
        QTest::newRow("read-only") << "bookmark.bak.r34d0n"
                                   << "read-only" << none << false;
        QTest::newRow("hard link to another file") << "bookmark.bak.h4rdln"
                                                   << "hard link" << none << false;
        QTest::newRow("renamed former backup") << "bookmark.bak.200101"
                                               << "former backup" << none << false;
    }

    void leftoverCopies()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QByteArray, mark);
        QFETCH(bool, removed);
        if (!mark.isEmpty() && !keepsUserAttributes(work()))
            QSKIP("the scratch folder's file system keeps no user extended attributes");
        const QString path = profile() + QStringLiteral("/bm.html");
        QVERIFY(writeBytes(path, bookmarkFile(2000)));
        const QString planted = work() + u'/' + name;
        const QString elsewhere = profile() + QStringLiteral("/elsewhere");
        QVERIFY(writeBytes(elsewhere, "not a copy"));
        QFile held(planted);
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(elsewhere, planted));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir(work()).mkdir(name));
        } else if (kind == QLatin1String("hard link")) {
            QCOMPARE(::link(QFile::encodeName(elsewhere).constData(),
                            QFile::encodeName(planted).constData()),
                     0);
        } else if (kind == QLatin1String("former backup")) {
            bool backedUp = false;
            QVERIFY(
                addItem(addRequest(path, BackupPolicy::Always), backedUp, FixedClock()).added());
            QVERIFY(QFile::rename(backup(), planted));
        } else {
            QVERIFY(writeBytes(planted, bookmarkFile(2000)));
        }
        if (!mark.isEmpty())
            QVERIFY(markCopy(planted, mark == "own" ? QFile::encodeName(name) : mark));
        if (kind == QLatin1String("locked") || kind == QLatin1String("open") ||
            kind == QLatin1String("posix"))
            QVERIFY(held.open(QIODevice::ReadWrite));
        if (kind == QLatin1String("locked")) {
            QCOMPARE(::flock(held.handle(), LOCK_EX | LOCK_NB), 0);
        } else if (kind == QLatin1String("posix")) {
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            QCOMPARE(::fcntl(held.handle(), F_SETLK, &lock), 0);
        } else if (kind == QLatin1String("read-only")) {
            QVERIFY(setMode(planted, 0444));
        } else if (kind == QLatin1String("foreign")) {
            if (::getuid() != 0)
                QSKIP("needs root to give the file to another user");
            QCOMPARE(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
        }
        const QByteArray plantedBytes = readBytes(planted);
        const QByteArray before = readBytes(path);

        bool backedUp = false;
        const AddResult result =
            addItem(addRequest(path, BackupPolicy::Always), backedUp, FixedClock());
        QVERIFY2(result.added(), result.message.c_str());
        QCOMPARE(readBytes(backup()), before);
        QCOMPARE(copyMark(backup()), std::nullopt); // the backup is no copy in waiting
        QCOMPARE(QFileInfo::exists(planted) || QFileInfo(planted).isSymLink(), !removed);
        if (!removed && kind != QLatin1String("folder"))
            QCOMPARE(readBytes(planted), plantedBytes);
        QCOMPARE(readBytes(elsewhere), QByteArray("not a copy"));
    }

    // Another process holds the file's lock: the add waits at most five seconds,
    // then fails with the report and changes nothing; a lock let go in that time
    // lets the add through.
    void peerHoldsTheLock_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<BackupPolicy>("policy");
        QTest::addColumn<bool>("letGo"); // once the add has tried and waits; else held for good
        QTest::newRow("held for good") << Never << false;
        QTest::newRow("held for good, backup due") << Always << false;
        QTest::newRow("let go while the add waits") << Never << true;
        QTest::newRow("let go while the add waits, backup due") << Always << true;
    }

    void peerHoldsTheLock()
    {
        QFETCH(BackupPolicy, policy);
        QFETCH(bool, letGo);
        const QString path = profile() + QStringLiteral("/bm.html");
        const QByteArray before = bookmarkFile(2000);
        QVERIFY(writeBytes(path, before));
        QVERIFY(writeBytes(backup(), kPrevious));
        int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([&] {
            if (fd >= 0)
                ::close(fd);
        });
        QCOMPARE(::flock(fd, LOCK_EX), 0);

        const QStringList arguments =
            driverArguments(path, policy, 1, QStringLiteral("http://x.example/"));
        int exitCode = -1;
        QByteArray out;
        if (letGo) {
            // Held at its second try of the lock, the first having failed.
            StepRun run(QStringLiteral(ADD_DRIVER), arguments, work());
            run.setCalls({QStringLiteral("flock")});
            QVERIFY2(run.stopAt(2), run.why());
            QVERIFY2(run.said().contains(" flock " + QFile::encodeName(path)), run.said());
            ::close(std::exchange(fd, -1));
            QVERIFY2(run.resume(), run.why());
            exitCode = run.exitCode();
            out = run.output();
        } else {
            // It gives up after one wait of its bound, by its own count.
            std::chrono::milliseconds slept{};
            const std::optional<QByteArray> printed =
                runDriver(arguments, &exitCode, QString(), &slept);
            QVERIFY2(printed.has_value(), "the add did not finish");
            out = *printed;
            QVERIFY2(slept.count() > 0 && slept.count() <= kLockWaitMs,
                     QByteArray::number(slept.count()));
        }
        if (!letGo) {
            QCOMPARE(out, QByteArray("Error #11Resource temporarily unavailable\n"));
            QCOMPARE(exitCode, 1);
            QCOMPARE(readBytes(path), before);
            QCOMPARE(readBytes(backup()), kPrevious);
        } else {
            QCOMPARE(out, QByteArray());
            QCOMPARE(exitCode, 0);
            QCOMPARE(readBytes(path),
                     before.chopped(11) + entry("http://x.example/0") + kTailBytes);
            QCOMPARE(readBytes(backup()), policy == BackupPolicy::Always ? before : kPrevious);
        }
        QCOMPARE(workEntries(), QStringList{QStringLiteral("bookmark.bak")});
    }

    // Where the file cannot carry the undo record (no user attributes, as on
    // ramfs or Debian 12's tmpfs), the add goes on uncovered, byte for byte; where
    // the working folder keeps no marks, the backup is made and the sweep removes
    // nothing, since no file there can be told for a copy of ours.
    void addWithoutUserAttributes()
    {
        SmallDisk disk(profile(), "mode=0777", "ramfs");
        if (!disk.mounted())
            QSKIP(disk.why());
        if (keepsUserAttributes(profile()))
            QSKIP("this kernel's ramfs keeps user extended attributes");
        SmallDisk workDisk(work(), "mode=0777", "ramfs");
        QVERIFY(workDisk.mounted());
        QVERIFY(QDir::setCurrent(work())); // onto the new disk
        const QString path = profile() + QStringLiteral("/bm.html");
        const QByteArray before = bookmarkFile(2000);
        QVERIFY(writeBytes(path, before));
        const QString lookalike = work() + QStringLiteral("/bookmark.bak.k1ll3d");
        QVERIFY(writeBytes(lookalike, before));
        bool backedUp = false;
        const AddResult result =
            addItem(addRequest(path, BackupPolicy::Always), backedUp, FixedClock());
        QVERIFY2(result.added(), result.message.c_str());
        QCOMPARE(readBytes(path), before.chopped(11) + entry("http://x.example/") + kTailBytes);
        QCOMPARE(readBytes(backup()), before);
        QCOMPARE(readBytes(lookalike), before);
    }

    // Adds killed at each of their steps in turn (a logout, the OOM killer): every
    // system call that changes the file, the backup or its folder, and the point
    // after the first page of each write that spans pages, as a run of the same add
    // from the same start lists them. After each kill, one more add: the file is then
    // its start, the killed add's entry whole or not there, the next entry and one
    // tail; the backup is the file as that add found it, and no part of a copy stays.
    // A kill during the write cuts the file short, which the record's digest of each
    // page covers; a file that ends in more markup than an add writes is cut to length
    // after the write. Needs user extended attributes with room for the record, so the
    // folder is on the build's disk rather than a tmpfs. Rows of other starts go here.
    void killedAdds_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<QByteArray>("before"); // the file
        QTest::addColumn<qsizetype>("kept");    // of it, the bytes before the first entry
        QTest::addColumn<int>("urlSize");
        QTest::addColumn<BackupPolicy>("policy");
        QTest::addColumn<bool>("named"); // no O_TMPFILE: the copy is a named temporary

        const QByteArray tailEnded = bookmarkFile(3000);
        const qsizetype tailKept = tailEnded.size() - kTailBytes.size();
        QTest::newRow("a line") << tailEnded << tailKept << 40 << Never << false;
        QTest::newRow("a line over a page boundary")
            << bookmarkFile(2 * 4096 - 5 + 11) << qsizetype(2 * 4096 - 5) << 40 << Never << false;
        QTest::newRow("100 KiB URL") << tailEnded << tailKept << 100 * 1024 << Never << false;
        QTest::newRow("1 MiB URL") << tailEnded << tailKept << 1024 * 1024 << Never << false;
        const QByteArray kept = bookmarkFile(3000).chopped(kTailBytes.size()) + '\n';
        QTest::newRow("cut to length after the write")
            << kept + "</DL><p>\n</BODY>\n" + QByteArray(200, ' ') + "\n</HTML>\n"
            << kept.size() << 40 << Never << false;
        // More padding than the first read holds: the record keeps it as a run.
        QTest::newRow("padding after the list, cut to length")
            << kept + "</DL><p>\n" + QByteArray(300, '\0') << kept.size() << 40 << Never << false;
        const QByteArray large = bookmarkFile(64 * 1024);
        const qsizetype largeKept = large.size() - kTailBytes.size();
        QTest::newRow("backup always, unnamed copy") << large << largeKept << 40 << Always << false;
        QTest::newRow("backup always, named temporary, no O_TMPFILE")
            << large << largeKept << 40 << Always << true;
        QTest::newRow("backup once, 100 KiB URL")
            << large << largeKept << 100 * 1024 << Once << false;
    }

    void killedAdds()
    {
        QFETCH(QByteArray, before);
        QFETCH(qsizetype, kept);
        QFETCH(int, urlSize);
        QFETCH(BackupPolicy, policy);
        QFETCH(bool, named);
        QTemporaryDir scratch(QStringLiteral(SCRATCH_DIR "/killed-adds-XXXXXX"));
        QVERIFY(scratch.isValid());
        QVERIFY2(keepsUserAttributes(scratch.path(), urlSize / 4096 * 8 + 300),
                 "the build's file system keeps no user extended attribute of that size");
        QVERIFY(QDir(scratch.path()).mkdir(QStringLiteral("work")));
        const QString folder = scratch.filePath(QStringLiteral("work"));
        const QString path = scratch.filePath(QStringLiteral("bm.html"));
        const QString backupPath = folder + QStringLiteral("/bookmark.bak");
        const QString prefixFile = scratch.filePath(QStringLiteral("prefix"));
        const QByteArray url = "http://k.example/" + QByteArray(urlSize, 'u') + '/';
        QVERIFY(writeBytes(prefixFile, url));
        const QByteArray base = before.first(kept) + kTailBytes;
        // The add writes its entry and the tail where the kept bytes end.
        const bool spans = kept % 4096 + entry(url + '0').size() + kTailBytes.size() > 4096;
        const auto arguments = [&](const QString& prefix) {
            QStringList list = driverArguments(path, policy, 1, prefix);
            if (named)
                list.prepend(QStringLiteral("--no-tmpfile"));
            return list;
        };
        const auto leftovers = [&] {
            QStringList names =
                QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            names.removeOne(QStringLiteral("bookmark.bak"));
            return names;
        };
        // A kill between a named temporary's creation and its mark leaves it empty and
        // unmarked: nothing can tell it from a user's file.
        const auto emptyUnmarked = [&](const QString& name) {
            const QString at = folder + u'/' + name;
            return QFileInfo(at).size() == 0 && !copyMark(at);
        };
        const auto fromTheStart = [&] {
            for (const QString& name : leftovers())
                QVERIFY(QFile::remove(folder + u'/' + name));
            QVERIFY(QFile::remove(path) || !QFile::exists(path));
            QVERIFY(writeBytes(path, before) && writeBytes(backupPath, kPrevious));
        };

        StepRun run(QStringLiteral(ADD_DRIVER), arguments(QLatin1Char('@') + prefixFile), folder);
        fromTheStart();
        const std::optional<QList<Step>> steps = run.steps();
        QVERIFY2(steps, run.why());
        const auto insideTheFile = [&](const Step& step) {
            return step.inside() && step.path == QFile::encodeName(path);
        };
        QCOMPARE(std::any_of(steps->cbegin(), steps->cend(), insideTheFile), spans);
        int torn = 0;     // kills that left the file without its tail
        int partCopy = 0; // kills that left a part of a copy
        for (const Step& step : *steps) {
            const QByteArray at = "at step " + step.text();
            fromTheStart();
            QVERIFY2(run.killAt(step.number), QByteArray(at + ": " + run.why()).constData());
            torn += !readBytes(path).endsWith(kTailBytes);
            const QByteArray copy = readBytes(backupPath);
            QVERIFY2(copy == kPrevious || (policy != BackupPolicy::Never && copy == before),
                     at.constData());
            for (const QString& name : leftovers()) {
                const QByteArray left = readBytes(folder + u'/' + name);
                QVERIFY2(name.startsWith(QStringLiteral("bookmark.bak.")), qPrintable(name));
                if (named)
                    QVERIFY2(copyMark(folder + u'/' + name) == QFile::encodeName(name) ||
                                 emptyUnmarked(name),
                             qPrintable(QString::fromUtf8(at) + u' ' + name));
                else
                    QVERIFY2(left == before, qPrintable(QString::fromUtf8(at) + u' ' + name));
                partCopy += left != before;
            }

            int exitCode = -1;
            QVERIFY(runDriver(arguments(QStringLiteral("http://last/")), &exitCode, folder));
            QCOMPARE(exitCode, 0);
            const QByteArray after = readBytes(path);
            std::optional<QList<QByteArray>> urls = addedUrls(after, base);
            QVERIFY2(urls.has_value(), at.constData());
            QVERIFY2(!urls->isEmpty() && urls->takeLast() == "http://last/0", at.constData());
            QVERIFY2(urls->isEmpty() || *urls == QList<QByteArray>{url + '0'}, at.constData());
            QCOMPARE(::getxattr(QFile::encodeName(path).constData(), kUndoAttribute, nullptr, 0),
                     -1);
            // The next add's backup is the file as it found it, and the leftovers are gone.
            const QByteArray found =
                after.chopped(kTailBytes.size() + entry("http://last/0").size()) + kTailBytes;
            QVERIFY2(readBytes(backupPath) == (policy == BackupPolicy::Never ? kPrevious : found),
                     at.constData());
            QCOMPARE(copyMark(backupPath), std::nullopt);
            const QStringList left = leftovers();
            QVERIFY2(std::all_of(left.cbegin(), left.cend(), emptyUnmarked),
                     qPrintable(QString::fromUtf8(at) + u' ' + left.join(u' ')));
        }
        qInfo("%lld steps, each killed: %d left the file torn, %d a part of a copy",
              static_cast<long long>(steps->size()), torn, partCopy);
        if (spans)
            QVERIFY(torn > 0);
        if (named)
            QVERIFY(partCopy > 0);
    }

    // An add killed at its cut to length, right after its write, on a file system
    // without user attributes (ramfs, as tmpfs on Debian 12's kernel; an exFAT stick)
    // and on the build's disk, which keeps the undo record. The write covered the old
    // bytes past its end with NULs, so the kill leaves the entry, the tail and NULs;
    // the next add takes that for its tail where no record says otherwise, and puts
    // the file back where one does. Either way the file is then its start, whole
    // entries and one tail.
    void killedAtCutToLength_data()
    {
        QTest::addColumn<QString>("disk");
        QTest::addColumn<QByteArray>("ending");
        const QByteArray markup = "</DL><p>\n</BODY>\n" + QByteArray(200, ' ') + "\n</HTML>\n";
        const QByteArray padded = "</DL><p>\n" + QByteArray(300, '\0');
        QTest::newRow("ramfs, closing markup") << "ramfs" << markup;
        QTest::newRow("ramfs, padded") << "ramfs" << padded;
        QTest::newRow("exFAT, closing markup") << "exFAT" << markup;
        QTest::newRow("attributes, closing markup") << "build" << markup;
        QTest::newRow("attributes, padded") << "build" << padded;
    }

    void killedAtCutToLength()
    {
        QFETCH(QString, disk);
        QFETCH(QByteArray, ending);
        const bool attributes = disk == QLatin1String("build");
        std::optional<SmallDisk> ramfs;
        std::optional<FuseDisk> stick;
        std::optional<QTemporaryDir> scratch;
        QString folder;
        if (disk == QLatin1String("exFAT")) {
            stick.emplace(FuseDisk::ExFat, profile());
            if (!stick->mounted())
                QSKIP(stick->why());
            folder = stick->path();
        } else if (attributes) {
            scratch.emplace(QStringLiteral(SCRATCH_DIR "/killed-at-cut-XXXXXX"));
            QVERIFY(scratch->isValid());
            folder = scratch->path();
            if (!keepsUserAttributes(folder))
                QSKIP("the build's file system keeps no user extended attributes");
        } else {
            folder = profile();
            ramfs.emplace(folder, "mode=0777", "ramfs");
            if (!ramfs->mounted())
                QSKIP(ramfs->why());
            if (keepsUserAttributes(folder))
                QSKIP("this kernel's ramfs keeps user extended attributes");
        }
        const QString path = folder + QStringLiteral("/bm.html");
        const QByteArray kept = bookmarkFile(3000).chopped(kTailBytes.size()) + '\n';
        const QByteArray before = kept + ending;
        QVERIFY(writeBytes(path, before));
        const QByteArray killed = entry("http://killed/0") + kTailBytes;

        QStringList arguments =
            driverArguments(path, BackupPolicy::Never, 1, QStringLiteral("http://killed/"));
        arguments.prepend(QStringLiteral("--kill-at-ftruncate"));
        QProcess driver;
        driver.setWorkingDirectory(folder);
        driver.start(QStringLiteral(ADD_DRIVER), arguments);
        QVERIFY(driver.waitForStarted(10000));
        driver.closeWriteChannel();
        QVERIFY(driver.waitForFinished(10000));
        QCOMPARE(driver.exitStatus(), QProcess::CrashExit);
        QCOMPARE(readBytes(path), kept + killed + QByteArray(ending.size() - killed.size(), '\0'));

        int exitCode = -1;
        const std::optional<QByteArray> out =
            runDriver(driverArguments(path, BackupPolicy::Never, 1, QStringLiteral("http://next/")),
                      &exitCode, folder);
        QVERIFY(out.has_value());
        QCOMPARE(*out, QByteArray());
        QCOMPARE(exitCode, 0);
        QCOMPARE(readBytes(path), kept + (attributes ? QByteArray() : killed.chopped(11)) +
                                      entry("http://next/0") + kTailBytes);
    }

    // An add under "Backup Always" reported done, then a power cut of the disk that
    // holds the working folder (an XFS stopped with what it had not flushed lost,
    // then mounted again): "bookmark.bak" is there, the whole file as that add found
    // it. The bookmark file lies on another disk, whose flush takes nothing of this
    // one's along. Before the folder was flushed after the rename, the cut took the
    // new backup's name.
    void powerCutKeepsBackup()
    {
        PowerCutXfs xfs;
        if (!xfs.mounted())
            QSKIP(xfs.why());
        const QString path = profile() + QStringLiteral("/bm.html");
        QVERIFY(writeBytes(path, bookmarkFile(64 * 1024)));
        const QString backupPath = xfs.path() + QStringLiteral("/bookmark.bak");
        QStringList lost;
        int round = 0;
        for (; round < 20; ++round) {
            const QByteArray before = readBytes(path);
            int exitCode = -1;
            QVERIFY(runDriver(driverArguments(path, BackupPolicy::Always, 1,
                                              QStringLiteral("http://cut%1.example/").arg(round)),
                              &exitCode, xfs.path()));
            QCOMPARE(exitCode, 0);
            QVERIFY2(xfs.cut(), xfs.why());
            QVERIFY2(xfs.remount(), xfs.why());
            if (readBytes(backupPath) != before)
                lost.append(QString::number(round));
        }
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 of %2 rounds lost the backup: %3")
                                                .arg(lost.size())
                                                .arg(round)
                                                .arg(lost.join(u' '))));
    }

    // Power cuts at each step of an add in turn, as a run of the same add from the
    // same start lists them: the driver is held at the step, the XFS stopped with
    // what it had not flushed lost, the driver let go (its calls fail from then on),
    // the disk unmounted and mounted again; then one more add. The file is then the
    // old one or the new one, followed by the next entry; never a torn file that the
    // next add built on. The record reaches the disk before the first old byte gives
    // way, so a file the cut left torn carries it. Last, a cut after the add reported
    // done: one that the cut took back is the file system's doing (a plain pwrite and
    // fsync lose some too), not a fault of the add. URLs of a line, of a few pages and
    // of 1 MiB (the record's digests); files ending in the tail, in a list's end, or
    // in more markup or padding than a line's add writes, which it cuts to length;
    // old bytes within a page or across a page boundary.
    void powerCutAdds_data()
    {
        QTest::addColumn<int>("form"); // 0: the tail, 1: a list's end, 2: more markup after it,
                                       // 3: more padding after it than the first read holds
        QTest::addColumn<qsizetype>("cut"); // where the bytes the add keeps end
        QTest::addColumn<int>("urlSize");
        QTest::newRow("a line, the tail") << 0 << qsizetype(5000) << 40;
        QTest::newRow("a line, a list's end") << 1 << qsizetype(5000) << 40;
        QTest::newRow("a line, cut to length") << 2 << qsizetype(5000) << 40;
        QTest::newRow("pages, the tail across a page boundary") << 0 << qsizetype(8192 - 5) << 9000;
        QTest::newRow("pages, cut to length across a page boundary")
            << 2 << qsizetype(3 * 4096 - 3) << 5000;
        QTest::newRow("1 MiB, a list's end") << 1 << qsizetype(6000) << 1024 * 1024;
        QTest::newRow("a line, padding after the list") << 3 << qsizetype(5000) << 40;
    }

    void powerCutAdds()
    {
        QFETCH(int, form);
        QFETCH(qsizetype, cut);
        QFETCH(int, urlSize);
        PowerCutXfs xfs;
        if (!xfs.mounted())
            QSKIP(xfs.why());
        const QString path = xfs.path() + QStringLiteral("/bm.html");
        const QString prefixFile = profile() + QStringLiteral("/prefix");
        const QByteArray head("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n");
        const QByteArray ending =
            form == 0   ? QByteArray("\r\r\n") + kTailBytes
            : form == 1 ? QByteArray("\n</DL><p>\n")
            : form == 2 ? "\n</DL><p>\n</BODY>\n" + QByteArray(200, ' ') + "\n</HTML>\n"
                        : "\n</DL><p>\n" + QByteArray(300, '\0');
        const qsizetype saved = form == 0 ? 11 : ending.size() - 1;
        const QByteArray before =
            head + QByteArray(cut - head.size() - ending.size() + saved, 'b') + ending;
        const QByteArray url = "http://cut.example/" + QByteArray(urlSize, 'u') + '/';
        const QByteArray added = before.left(cut) + entry(url + '0') + kTailBytes;
        const QByteArray next = entry("http://next/0") + kTailBytes;
        QVERIFY(writeBytes(prefixFile, url));
        const auto fromTheStart = [&] {
            QFile::remove(path);
            QVERIFY(writeFlushed(path, before) && flushFolder(xfs.path()));
        };

        StepRun run(QStringLiteral(ADD_DRIVER),
                    driverArguments(path, BackupPolicy::Never, 1, QLatin1Char('@') + prefixFile),
                    xfs.path());
        fromTheStart();
        const std::optional<QList<Step>> steps = run.steps();
        QVERIFY2(steps, run.why());
        int old = 0;            // cuts that left the old file
        int whole = 0;          // cuts that left the new one
        int torn = 0;           // cuts that left the file neither the old nor the new one
        int tornUnrecorded = 0; // of those, without the record
        int lost = 0;           // adds reported done that the cut took back
        QStringList failed;
        // Each step, with nothing or everything the add wrote so far written back
        // by the kernel before the cut; then once more after the add's end.
        for (qsizetype round = 0; round <= 2 * steps->size(); ++round) {
            const qsizetype s = round / 2;
            fromTheStart();
            bool reported = false;
            if (s < steps->size()) {
                QVERIFY2(run.stopAt(steps->at(s).number), run.why());
                if (round % 2 == 1)
                    QVERIFY(flushFolder(xfs.path(), true));
                QVERIFY2(xfs.shutDown(), xfs.why());
                QVERIFY2(run.resume(), run.why());
            } else {
                int exitCode = -1;
                QVERIFY(runDriver(run.arguments(), &exitCode, xfs.path()));
                reported = exitCode == 0;
                QVERIFY(reported);
            }
            QVERIFY2(xfs.cut(), xfs.why());
            QVERIFY2(xfs.remount(), xfs.why());

            const QByteArray found = readBytes(path);
            old += found == before;
            whole += found == added;
            if (found != before && found != added) {
                ++torn;
                tornUnrecorded +=
                    ::getxattr(QFile::encodeName(path).constData(), kUndoAttribute, nullptr, 0) < 0;
            }
            int exitCode = -1;
            QVERIFY(runDriver(
                driverArguments(path, BackupPolicy::Never, 1, QStringLiteral("http://next/")),
                &exitCode, xfs.path()));
            const QByteArray after = readBytes(path);
            if (exitCode != 0 ||
                (after != before.left(cut) + next && after != added.left(added.size() - 11) + next))
                failed.append(
                    s == steps->size()
                        ? QStringLiteral("after the end")
                        : QString::fromUtf8(steps->at(s).text()) +
                              (round % 2 == 1 ? QStringLiteral(" (written back)") : QString()));
            else if (reported && after == before.left(cut) + next)
                ++lost;
        }
        qInfo("%lld steps, each cut twice, and the end: %d left the old file, %d the new one, %d a "
              "torn "
              "one (%d of those without the record); %d took back an add reported done",
              static_cast<long long>(steps->size()), old, whole, torn, tornUnrecorded, lost);
        QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("torn after the next add: cuts at ") +
                                              failed.join(QStringLiteral(", "))));
    }
};

QTEST_APPLESS_MAIN(TestFileFaults)
#include "tst_file_faults.moc"
