#include "bookmark_file.h"
#include "faults.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bookmarks;
using namespace faults;

namespace {

class FixedClock final : public Clock {
public:
    LocalTime now() const override { return {2000, 1, 1, 0, 0, 0}; } // count 946681200
};

const QByteArray kTailBytes("<DL><p>\r\r\n\0", 11);
const QByteArray kPrevious("previous backup\n");

// A bookmark file that ends in this program's own tail.
QByteArray bookmarkFile(qsizetype size)
{
    const QByteArray head("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n");
    QByteArray body = head + QByteArray(size - head.size() - kTailBytes.size(), 'b');
    return body + kTailBytes;
}

QByteArray entry(const QByteArray& url)
{
    return "    <DT><A HREF=\"" + url +
           "\" ADD_DATE=\"946681200\" LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">d</A>\r\r\n";
}

} // namespace

// The bookmark file and "bookmark.bak" under failures of the file system: each
// gives one report and leaves both files as they were.
class TestFileFaults : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_oldCwd;

    QString profile() const { return m_dir->filePath(QStringLiteral("profile")); }
    QString work() const { return m_dir->filePath(QStringLiteral("work")); }
    QString backup() const { return work() + QStringLiteral("/bookmark.bak"); }

    QStringList workEntries() const
    {
        return QDir(work()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot);
    }

    // The driver over the core, in this test's working folder; empty when it
    // had to be stopped.
    std::optional<QByteArray> runDriver(const QStringList& arguments, int* exitCode)
    {
        QProcess driver;
        driver.setWorkingDirectory(work());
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
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("profile")));
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("work")));
        // Reachable for "nobody" too.
        QVERIFY(setMode(m_dir->path(), 0755));
        QVERIFY(setMode(profile(), 0755));
        QVERIFY(setMode(work(), 0777));
        m_oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work()));
    }

    void cleanup()
    {
        QDir::setCurrent(m_oldCwd);
        setMode(work(), 0777);
        m_dir.reset();
    }

    void failureChangesNothing_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<char>("policy");
        QTest::addColumn<bool>("copied"); // the backup was made before the failure
        QTest::addColumn<QByteArray>("message");

        const QByteArray denied("Error #13Permission denied");
        const QByteArray tooLong("Error #36File name too long");
        const QByteArray full("Error #28No space left on device");
        QTest::newRow("read-only file") << "read-only" << 'N' << false << denied;
        QTest::newRow("read-only file, copied first") << "read-only" << 'A' << true << denied;
        QTest::newRow("path is a folder")
            << "folder" << 'N' << false << QByteArray("Error #21Is a directory");
        QTest::newRow("path is a folder, backup due")
            << "folder" << 'A' << false << QByteArray("Error #21Is a directory");
        QTest::newRow("folder gone")
            << "gone" << 'N' << false << QByteArray("Error #2No such file or directory");
        QTest::newRow("name too long") << "long name" << 'N' << false << tooLong;
        QTest::newRow("path too long") << "long path" << 'N' << false << tooLong;
        QTest::newRow("path too long, backup due") << "long path" << 'O' << false << tooLong;
        QTest::newRow("current folder read-only, backup due")
            << "read-only cwd" << 'A' << false << denied;
        QTest::newRow("disk full during the write") << "full profile" << 'N' << false << full;
        QTest::newRow("disk full during the backup") << "full cwd" << 'A' << false << full;
    }

    void failureChangesNothing()
    {
        QFETCH(QString, fault);
        QFETCH(char, policy);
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
            path = m_dir->filePath(QStringLiteral("gone/bm.html"));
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

        AddRequest request;
        request.url = "http://x.example/";
        request.description = "d";
        request.bookmarksFile = QFile::encodeName(path).toStdString();
        request.backupOnce = policy == 'O';
        request.backupAlways = policy == 'A';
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
        QTest::addColumn<QString>("path"); // "fifo" for a FIFO made here
        QTest::addColumn<QString>("policy");

        QTest::newRow("FIFO, backup due") << "fifo"
                                          << "A";
        QTest::newRow("FIFO, no backup") << "fifo"
                                         << "N";
        QTest::newRow("endless device, backup due") << "/dev/zero"
                                                    << "O";
        QTest::newRow("endless device, no backup") << "/dev/zero"
                                                   << "N";
        QTest::newRow("empty device, backup due") << "/dev/null"
                                                  << "A";
        QTest::newRow("empty device, no backup") << "/dev/null"
                                                 << "N";
    }

    void notAPlainFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, policy);
        const bool fifo = path == QLatin1String("fifo");
        if (fifo) {
            path = profile() + QStringLiteral("/bm.html");
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        }
        QVERIFY(writeBytes(backup(), kPrevious));

        int exitCode = -1;
        // The size cap stops a copy of an endless device short of filling the disk.
        const std::optional<QByteArray> out =
            runDriver({path, policy, QStringLiteral("1"), QStringLiteral("http://x/"),
                       QStringLiteral("1048576")},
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

        const QByteArray prefixes[2] = {"http://one.example/", "http://two.example/"};
        QProcess writers[2];
        for (int w = 0; w < 2; ++w) {
            writers[w].setWorkingDirectory(work());
            writers[w].start(QStringLiteral(ADD_DRIVER),
                             {path, QStringLiteral("N"), QString::number(kPerWriter),
                              QString::fromLatin1(prefixes[w])});
            QVERIFY(writers[w].waitForStarted(10000));
        }
        for (QProcess& writer : writers)
            writer.closeWriteChannel(); // both start adding now
        for (QProcess& writer : writers) {
            QVERIFY(writer.waitForFinished(120000));
            QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
            QCOMPARE(writer.readAllStandardOutput(), QByteArray());
            QCOMPARE(writer.exitCode(), 0);
        }

        const QByteArray after = readBytes(path);
        const QByteArray keep = before.chopped(kTailBytes.size());
        QVERIFY(after.startsWith(keep));
        QVERIFY(after.endsWith(kTailBytes));
        const QByteArray middle = after.sliced(keep.size()).chopped(kTailBytes.size());
        QList<QByteArray> lines = middle.split('\n');
        QCOMPARE(lines.takeLast(), QByteArray());
        QCOMPARE(lines.size(), 2 * kPerWriter);
        int next[2] = {0, 0};
        for (const QByteArray& line : lines) {
            bool matched = false;
            for (int w = 0; w < 2 && !matched; ++w) {
                if (next[w] < kPerWriter &&
                    line + '\n' == entry(prefixes[w] + QByteArray::number(next[w]))) {
                    ++next[w];
                    matched = true;
                }
            }
            QVERIFY2(matched, line.constData());
        }
        QCOMPARE(next[0], kPerWriter);
        QCOMPARE(next[1], kPerWriter);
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
        for (int w = 0; w < 2; ++w) {
            writers[w].setWorkingDirectory(work());
            writers[w].start(QStringLiteral(ADD_DRIVER),
                             {path, QStringLiteral("A"), QString::number(kPerWriter),
                              QStringLiteral("http://w%1.example/").arg(w)});
            QVERIFY(writers[w].waitForStarted(10000));
        }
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
};

QTEST_APPLESS_MAIN(TestFileFaults)
#include "tst_file_faults.moc"
