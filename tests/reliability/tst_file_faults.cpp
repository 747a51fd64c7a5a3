#include "backup.h"
#include "bookmark_file.h"
#include "core_fixture.h"
#include "faults.h"
#include "fixed_clock.h"
#include "undo_record.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <optional>
#include <thread>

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

// Whether `urls` are each writer's prefix followed by 0, 1, ... perWriter - 1 in
// that order, the writers' adds interleaved in any way.
bool interleaves(const QList<QByteArray>& urls, const QList<QByteArray>& prefixes, int perWriter)
{
    QList<int> next(prefixes.size(), 0);
    for (const QByteArray& url : urls) {
        bool matched = false;
        for (qsizetype w = 0; w < prefixes.size() && !matched; ++w) {
            if (next[w] < perWriter && url == prefixes[w] + QByteArray::number(next[w])) {
                ++next[w];
                matched = true;
            }
        }
        if (!matched)
            return false;
    }
    return std::all_of(next.cbegin(), next.cend(), [&](int n) { return n == perWriter; });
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

bool flushFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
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

    // The driver, started in `folder` and killed `us` microseconds after it was let go.
    static bool killDriverAfter(const QStringList& arguments, const QString& folder, long us)
    {
        QProcess driver;
        driver.setWorkingDirectory(folder);
        driver.start(QStringLiteral(ADD_DRIVER), arguments);
        if (!driver.waitForStarted(10000))
            return false;
        driver.closeWriteChannel();
        sleepMicroseconds(us);
        ::kill(pid_t(driver.processId()), SIGKILL);
        return driver.waitForFinished(10000) && driver.exitStatus() == QProcess::CrashExit;
    }

    // Microseconds from letting the driver go to its end, run once with `arguments` in
    // `folder`, or -1: what a kill or a cut at a random moment has to fall within. A
    // build with sanitizers runs many times slower than another.
    static qint64 driverSpan(const QStringList& arguments, const QString& folder)
    {
        QProcess driver;
        driver.setWorkingDirectory(folder);
        driver.start(QStringLiteral(ADD_DRIVER), arguments);
        if (!driver.waitForStarted(10000))
            return -1;
        QElapsedTimer span;
        span.start();
        driver.closeWriteChannel();
        if (!driver.waitForFinished(10000)) {
            driver.kill();
            driver.waitForFinished(10000);
            return -1;
        }
        return driver.exitCode() == 0 ? span.nsecsElapsed() / 1000 : -1;
    }

    // The driver over the core, in `folder` (this test's working folder unless
    // named); empty when it had to be stopped.
    std::optional<QByteArray> runDriver(const QStringList& arguments, int* exitCode,
                                        const QString& folder = QString())
    {
        QProcess driver;
        driver.setWorkingDirectory(folder.isEmpty() ? work() : folder);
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
            const bool asNobody = fault.startsWith(QLatin1String("read-only"));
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
        for (QProcess& writer : writers) {
            QVERIFY(writer.waitForFinished(120000));
            QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
            QCOMPARE(writer.readAllStandardOutput(), QByteArray());
            QCOMPARE(writer.exitCode(), 0);
        }
        const std::optional<QList<QByteArray>> urls = addedUrls(readBytes(path), before);
        QVERIFY(urls.has_value());
        QVERIFY(interleaves(*urls, prefixes, kPerWriter));
    }

    // Four writers add while another program keeps replacing the file by rename,
    // taking its lock as it does: every add reported done is in the file at the
    // path, none went to a replaced copy.
    void fileReplacedWhileAdding()
    {
        constexpr int kPerWriter = 250;
        const QString path = profile() + QStringLiteral("/bm.html");
        const QByteArray before = bookmarkFile(4000);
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
        QVERIFY(startWriters(writers, path, prefixes, kPerWriter));
        const int replacedBefore = replaced;
        for (QProcess& writer : writers)
            writer.closeWriteChannel();
        for (QProcess& writer : writers) {
            QVERIFY(writer.waitForFinished(120000));
            QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
            QCOMPARE(writer.readAllStandardOutput(), QByteArray());
            QCOMPARE(writer.exitCode(), 0);
        }
        const int replacedDuring = replaced - replacedBefore;
        stop = true;
        renamer.join();
        QVERIFY2(replacedDuring >= 10, QByteArray::number(replacedDuring));

        const std::optional<QList<QByteArray>> urls = addedUrls(readBytes(path), before);
        QVERIFY(urls.has_value());
        QCOMPARE(urls->size(), prefixes.size() * kPerWriter);
        QVERIFY(interleaves(*urls, prefixes, kPerWriter));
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
        for (QProcess& writer : writers) {
            QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
            QCOMPARE(writer.readAllStandardOutput(), QByteArray());
            QCOMPARE(writer.exitCode(), 0);
        }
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
        QTest::addColumn<int>("holdMs"); // -1: for good
        QTest::newRow("held for good") << Never << -1;
        QTest::newRow("held for good, backup due") << Always << -1;
        QTest::newRow("let go after a second") << Never << 1000;
        QTest::newRow("let go after a second, backup due") << Always << 1000;
    }

    void peerHoldsTheLock()
    {
        QFETCH(BackupPolicy, policy);
        QFETCH(int, holdMs);
        const QString path = profile() + QStringLiteral("/bm.html");
        const QByteArray before = bookmarkFile(2000);
        QVERIFY(writeBytes(path, before));
        QVERIFY(writeBytes(backup(), kPrevious));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0);
        std::thread peer([&] {
            if (holdMs >= 0) {
                sleepMicroseconds(holdMs * 1000L);
                ::close(fd);
            }
        });
        const auto letGo = qScopeGuard([&] {
            peer.join();
            if (holdMs < 0)
                ::close(fd);
        });

        QElapsedTimer timer;
        timer.start();
        int exitCode = -1;
        const std::optional<QByteArray> out = runDriver(
            driverArguments(path, policy, 1, QStringLiteral("http://x.example/")), &exitCode);
        QVERIFY2(out.has_value(), "the add did not finish");
        if (holdMs < 0) {
            QVERIFY2(timer.elapsed() < kLockWaitMs + 2000, QByteArray::number(timer.elapsed()));
            QCOMPARE(*out, QByteArray("Error #11Resource temporarily unavailable\n"));
            QCOMPARE(exitCode, 1);
            QCOMPARE(readBytes(path), before);
            QCOMPARE(readBytes(backup()), kPrevious);
        } else {
            QCOMPARE(*out, QByteArray());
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

    // Adds of a long URL killed at random moments (logout, the OOM killer): a kill
    // during the write cuts the file short, and the next add puts it back before
    // adding, so after one more add the file is its start, whole entry lines and one
    // tail. Such a write is covered by the record's digest of each page. Needs user
    // extended attributes with room for that record, so the folder is on the build's
    // disk rather than a tmpfs.
    void killedAdds_data()
    {
        QTest::addColumn<int>("urlSize");
        QTest::newRow("100 KiB URLs") << 100 * 1024;
        QTest::newRow("1 MiB URLs") << 1024 * 1024;
    }

    void killedAdds()
    {
        QFETCH(int, urlSize);
        QTemporaryDir scratch(QStringLiteral(SCRATCH_DIR "/killed-adds-XXXXXX"));
        QVERIFY(scratch.isValid());
        if (!keepsUserAttributes(scratch.path(), urlSize / 4096 * 8 + 300))
            QSKIP("the build's file system keeps no user extended attribute of that size");
        const QString path = scratch.filePath(QStringLiteral("bm.html"));
        const QByteArray before = bookmarkFile(3000);
        QVERIFY(writeBytes(path, before));
        const QByteArray filler(urlSize, 'u');
        const QString prefixFile = scratch.filePath(QStringLiteral("prefix"));
        // The kills fall within the time three such adds take here.
        const QString trial = scratch.filePath(QStringLiteral("trial.html"));
        QVERIFY(writeBytes(trial, before) &&
                writeBytes(prefixFile, "http://trial.example/" + filler + '/'));
        const qint64 span = driverSpan(
            driverArguments(trial, BackupPolicy::Never, 3, QLatin1Char('@') + prefixFile),
            scratch.path());
        QVERIFY(span > 0);

        constexpr int kMaxKills = 400;
        constexpr int kEnoughCuts = 25;
        int kills = 0;
        int cuts = 0;   // kills that left the file without its tail
        int inside = 0; // of those, kills that left the add's record
        while (kills < kMaxKills && cuts < kEnoughCuts) {
            QVERIFY(writeBytes(prefixFile, "http://k" + QByteArray::number(kills) + ".example/" +
                                               filler + '/'));
            const long delay = long(QRandomGenerator::global()->bounded(span));
            QVERIFY(killDriverAfter(
                driverArguments(path, BackupPolicy::Never, 1000, QLatin1Char('@') + prefixFile),
                scratch.path(), delay));
            ++kills;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly) && file.seek(file.size() - 11));
            if (file.read(11) != kTailBytes) {
                ++cuts;
                inside += ::getxattr(QFile::encodeName(path).constData(), kUndoAttribute, nullptr,
                                     0) >= 0;
            }
        }
        if (cuts == 0)
            QSKIP("no kill landed during a write");
        qInfo("%d kills, %d cut the file short, %d of those with the record", kills, cuts, inside);
        int exitCode = -1;
        QVERIFY(
            runDriver(driverArguments(path, BackupPolicy::Never, 1, QStringLiteral("http://last/")),
                      &exitCode, scratch.path()));
        QCOMPARE(exitCode, 0);

        std::optional<QList<QByteArray>> urls = addedUrls(readBytes(path), before);
        QVERIFY2(
            urls.has_value(),
            qPrintable(QStringLiteral("%1 kills, %2 cut the file short").arg(kills).arg(cuts)));
        QVERIFY(!urls->isEmpty());
        QCOMPARE(urls->takeLast(), QByteArray("http://last/0"));
        // Each run's adds in order, 0, 1, ..., its last one whole or not there at all.
        int run = -1;
        int next = 0;
        for (const QByteArray& url : *urls) {
            const qsizetype hostEnd = url.indexOf(".example/");
            QVERIFY(url.startsWith("http://k") && hostEnd > 0);
            const int thisRun = url.mid(8, hostEnd - 8).toInt();
            const QByteArray number = url.mid(hostEnd + 9 + filler.size() + 1);
            QCOMPARE(url, "http://k" + QByteArray::number(thisRun) + ".example/" + filler + '/' +
                              number);
            if (thisRun != run) {
                QVERIFY(thisRun > run);
                run = thisRun;
                next = 0;
            }
            QCOMPARE(number, QByteArray::number(next++));
        }
    }

    // Adds killed at random moments to a file whose list ends before more closing
    // markup than an add writes, so that the first add cuts the file to length
    // after its write. Whatever the kill left, one more add finds the file as it
    // was or with whole entries, and the file is then its start before the list's
    // "</DL>", whole entry lines and one tail. Also after padding past the first read
    // (300 NULs, which the record keeps as a run).
    void killedAddsThatCutToLength_data()
    {
        QTest::addColumn<QByteArray>("ending");
        QTest::newRow("closing markup")
            << "</DL><p>\n</BODY>\n" + QByteArray(200, ' ') + "\n</HTML>\n";
        QTest::newRow("padding") << "</DL><p>\n" + QByteArray(300, '\0');
    }

    void killedAddsThatCutToLength()
    {
        QFETCH(QByteArray, ending);
        QTemporaryDir scratch(QStringLiteral(SCRATCH_DIR "/killed-cuts-XXXXXX"));
        QVERIFY(scratch.isValid());
        if (!keepsUserAttributes(scratch.path()))
            QSKIP("the build's file system keeps no user extended attributes");
        const QString path = scratch.filePath(QStringLiteral("bm.html"));
        const QByteArray kept = bookmarkFile(3000).chopped(kTailBytes.size()) + '\n';
        const QByteArray before = kept + ending;
        QVERIFY(before.size() - kept.size() >
                entry("http://c199.example/0").size() + kTailBytes.size());

        int inside = 0; // kills that left the add's undo record: inside an add
        for (int kill = 0; kill < 200; ++kill) {
            QVERIFY(QFile::remove(path) || !QFile::exists(path));
            QVERIFY(writeBytes(path, before));
            const QByteArray prefix = "http://c" + QByteArray::number(kill) + ".example/";
            QVERIFY(killDriverAfter(
                driverArguments(path, BackupPolicy::Never, 1000, QString::fromLatin1(prefix)),
                scratch.path(), long(QRandomGenerator::global()->bounded(2500))));
            inside +=
                ::getxattr(QFile::encodeName(path).constData(), kUndoAttribute, nullptr, 0) >= 0;
            int exitCode = -1;
            QVERIFY(runDriver(
                driverArguments(path, BackupPolicy::Never, 1, QStringLiteral("http://last/")),
                &exitCode, scratch.path()));
            QCOMPARE(exitCode, 0);
            std::optional<QList<QByteArray>> urls = addedUrls(readBytes(path), kept + kTailBytes);
            QVERIFY2(urls.has_value(), qPrintable(QStringLiteral("after kill %1").arg(kill)));
            QCOMPARE(urls->takeLast(), QByteArray("http://last/0"));
            for (qsizetype i = 0; i < urls->size(); ++i)
                QCOMPARE(urls->at(i), prefix + QByteArray::number(i));
        }
        qInfo("%d of 200 kills landed inside an add", inside);
        if (inside == 0)
            QSKIP("no kill landed inside an add");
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

    // Kills during "Backup Always" of a 20 MiB file. The copy is an unnamed file
    // until it is whole, so no kill leaves a part of a copy behind; the one moment
    // between a whole copy's link and its rename can leave that copy, marked, which
    // the next backup removes. Where the file system has no unnamed files (the
    // driver's --no-tmpfile gives the kernel's answer there) the copy is a named
    // temporary, so kills leave parts of copies, each marked with its own name,
    // and the next backup removes them all. The backup is always a whole copy.
    void killedBackups_data()
    {
        QTest::addColumn<bool>("named");
        QTest::newRow("unnamed copies") << false;
        QTest::newRow("named temporaries, no O_TMPFILE") << true;
    }

    void killedBackups()
    {
        QFETCH(bool, named);
        QTemporaryDir scratch(QStringLiteral(SCRATCH_DIR "/killed-backups-XXXXXX"));
        QVERIFY(scratch.isValid());
        if (named && !keepsUserAttributes(scratch.path()))
            QSKIP("the build's file system keeps no user extended attributes");
        QVERIFY(QDir(scratch.path()).mkdir(QStringLiteral("work")));
        const QString folder = scratch.filePath(QStringLiteral("work"));
        const QString path = scratch.filePath(QStringLiteral("bm.html"));
        const QByteArray before = bookmarkFile(20 * 1024 * 1024);
        QVERIFY(writeBytes(path, before));
        const QString backupPath = folder + QStringLiteral("/bookmark.bak");
        QVERIFY(writeBytes(backupPath, kPrevious));
        const auto arguments = [&](int count, const QString& prefix) {
            QStringList list = driverArguments(path, BackupPolicy::Always, count, prefix);
            if (named)
                list.prepend(QStringLiteral("--no-tmpfile"));
            return list;
        };

        // The file as one of the adds found it: the fixture, or its start plus entries.
        const auto isCopyOfTheFile = [&](const QByteArray& copy) {
            return copy == before ||
                   (copy.endsWith(kTailBytes) && readBytes(path).startsWith(copy.chopped(11)));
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
        qsizetype seen = 0;
        for (int kill = 0; kill < 30; ++kill) {
            const long delay = long(QRandomGenerator::global()->bounded(150000));
            QVERIFY(killDriverAfter(
                arguments(1000, QStringLiteral("http://b%1.example/").arg(kill)), folder, delay));
            QVERIFY(QFile::exists(backupPath));
            const QStringList left = leftovers();
            seen = std::max(seen, left.size());
            for (const QString& name : left) {
                const QString at = folder + u'/' + name;
                QVERIFY2(name.startsWith(QStringLiteral("bookmark.bak.")), qPrintable(name));
                if (named)
                    QVERIFY2(copyMark(at) == QFile::encodeName(name) || emptyUnmarked(name),
                             qPrintable(name));
                else
                    QVERIFY2(isCopyOfTheFile(readBytes(at)), qPrintable(name));
            }
        }
        if (named)
            QVERIFY2(seen > 0, "no kill left a part of a copy");
        // The next backup takes such leftovers away.
        int exitCode = -1;
        QVERIFY(runDriver(arguments(1, QStringLiteral("http://last/")), &exitCode, folder));
        QCOMPARE(exitCode, 0);
        const QStringList left = leftovers();
        QVERIFY2(std::all_of(left.cbegin(), left.cend(), emptyUnmarked),
                 qPrintable(left.join(u' ')));
        // The last backup is the file as the last add found it, and no copy in waiting.
        QVERIFY(isCopyOfTheFile(readBytes(backupPath)));
        QCOMPARE(copyMark(backupPath), std::nullopt);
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
        QElapsedTimer all;
        all.start();
        int round = 0;
        for (; round < 40 && all.elapsed() < 40000; ++round) {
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
        QVERIFY2(round >= 10, "too few rounds in the time");
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 of %2 rounds lost the backup: %3")
                                                .arg(lost.size())
                                                .arg(round)
                                                .arg(lost.join(u' '))));
    }

    // Power cuts at random moments of an add (the XFS stopped with what it had not
    // flushed lost, unmounted and mounted again), then one more add: the file is then
    // the old one or the new one, followed by the next entry; never a torn file that
    // the next add built on. The record reaches the disk before the first old byte
    // gives way, so a file the cut left torn carries it. URLs of a line, of a few
    // pages and of 1 MiB (the record's digests); files ending in the tail, in a list's
    // end, or in more markup or padding than a line's add writes, which it cuts to length; cuts
    // anywhere in a page, and every fourth just before a page boundary, so that the
    // old bytes span two pages. An add reported done that the cut took back is the file system's
    // doing (a plain pwrite and fsync lose some too), not a fault of the add.
    void powerCutAdds()
    {
        PowerCutXfs xfs;
        if (!xfs.mounted())
            QSKIP(xfs.why());
        const QString path = xfs.path() + QStringLiteral("/bm.html");
        const QString prefixFile = profile() + QStringLiteral("/prefix");
        const QByteArray head("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n");
        auto* random = QRandomGenerator::global();

        // The cuts fall within the time an add of each kind takes here, whole.
        const auto urlOf = [&](int round, int kind) {
            const int size = kind == 0   ? 40
                             : kind == 1 ? int(random->bounded(3000, 12000))
                                         : 1024 * 1024;
            return "http://cut" + QByteArray::number(round) + ".example/" + QByteArray(size, 'u') +
                   '/';
        };
        qint64 spans[3] = {};
        for (int kind = 0; kind < 3; ++kind) {
            QVERIFY(writeFlushed(path, bookmarkFile(8000)) &&
                    writeBytes(prefixFile, urlOf(-1, kind)));
            spans[kind] = driverSpan(
                driverArguments(path, BackupPolicy::Never, 1, QLatin1Char('@') + prefixFile),
                xfs.path());
            QVERIFY(spans[kind] > 0);
        }

        constexpr int kRounds = 900;
        int round = 0;
        int old = 0;            // cuts that left the old file
        int whole = 0;          // cuts that left the new one
        int torn = 0;           // cuts that left the file neither the old nor the new one
        int tornUnrecorded = 0; // of those, without the record
        int lost = 0;           // adds reported done that the cut took back
        QStringList failed;
        QElapsedTimer all;
        all.start();
        for (; round < kRounds && all.elapsed() < 90000; ++round) {
            const int kind = round % 3;
            // The file's end: the tail, a list's end saved with LF, or a list's end with
            // more markup after it than an add writes, which the add cuts to length, or
            // with more padding than the first read holds (NULs, kept as a run).
            const int form = round / 3 % 4;
            const QByteArray ending =
                form == 0   ? QByteArray("\r\r\n") + kTailBytes
                : form == 1 ? QByteArray("\n</DL><p>\n")
                : form == 2 ? "\n</DL><p>\n</BODY>\n" + QByteArray(200, ' ') + "\n</HTML>\n"
                            : "\n</DL><p>\n" + QByteArray(300, '\0');
            const qsizetype saved = form == 0 ? 11 : ending.size() - 1;
            const qsizetype cut = round % 4 == 3 ? 4096 * qsizetype(random->bounded(1, 4)) -
                                                       qsizetype(random->bounded(1, 9))
                                                 : qsizetype(random->bounded(3000, 20000));
            const QByteArray before =
                head + QByteArray(cut - head.size() - ending.size() + saved, 'b') + ending;
            const QByteArray url = urlOf(round, kind);
            const QByteArray added = before.left(cut) + entry(url + '0') + kTailBytes;
            const QByteArray next = entry("http://next/0") + kTailBytes;
            QFile::remove(path);
            QVERIFY(writeFlushed(path, before) && flushFolder(xfs.path()));
            QVERIFY(writeBytes(prefixFile, url));

            QProcess driver;
            driver.start(
                QStringLiteral(ADD_DRIVER),
                driverArguments(path, BackupPolicy::Never, 1, QLatin1Char('@') + prefixFile));
            QVERIFY(driver.waitForStarted(10000));
            driver.closeWriteChannel();
            sleepMicroseconds(long(random->bounded(spans[kind])));
            QVERIFY2(xfs.shutDown(), xfs.why());
            QVERIFY(driver.waitForFinished(10000));
            const bool reported =
                driver.exitStatus() == QProcess::NormalExit && driver.exitCode() == 0;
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
                failed.append(QString::number(round));
            else if (reported && after == before.left(cut) + next)
                ++lost;
        }
        qInfo("%d power cuts: %d left the old file, %d the new one, %d a torn one (%d of those "
              "without the record); %d took back an add reported done; %lld s",
              round, old, whole, torn, tornUnrecorded, lost,
              static_cast<long long>(all.elapsed() / 1000));
        QVERIFY2(round >= 100, "too few rounds in the time");
        QVERIFY2(failed.isEmpty(),
                 qPrintable(QStringLiteral("%1 of %2 files torn after the next add: rounds %3")
                                .arg(failed.size())
                                .arg(round)
                                .arg(failed.join(u' '))));
    }
};

QTEST_APPLESS_MAIN(TestFileFaults)
#include "tst_file_faults.moc"
