#include "bookmark_file.h"
#include "core_fixture.h"
#include "faults.h"
#include "fixed_clock.h"
#include "undo_record.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>
#include <optional>
#include <tuple>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

// What fsync answers for a folder while a test sets it: a disk that fails the flush,
// or a file system that cannot flush folders. 0 leaves every answer to the kernel.
int g_folderFlushError = 0;

extern "C" int fsync(int fd)
{
    struct stat st {};
    if (g_folderFlushError != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = g_folderFlushError;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

using namespace bookmarks;
using coresupport::ScratchFolder;
using faults::FileSizeLimit;
using faults::readBytes;

namespace {

constexpr LocalTime kY2k = FixedClock::kY2k;       // count 946681200
const LocalTime kPastRange{2038, 1, 19, 4, 14, 8}; // one second beyond the 32-bit count
const QByteArray kTailBytes = QByteArrayView(coresupport::kTail).toByteArray();

// The entry every file test adds, at kY2k.
const QByteArray kEntry = QByteArray::fromStdString(coresupport::entry("http://x.example/", "X"));

// The entry of an add that is killed part-way, at kY2k.
const QByteArray kKilled =
    QByteArray::fromStdString(coresupport::entry("http://killed.example/a/long/path/", "K"));

// The start of a bookmark file up to the end of its last bookmark's closing tag.
const QByteArray kBody("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
                       "<!-- This is an automatically generated file. -->\n"
                       "<TITLE>Bookmarks</TITLE>\n"
                       "<H1>Bookmarks</H1>\n"
                       "<DL><p>\n"
                       "    <DT><A HREF=\"http://a.example/\" ADD_DATE=\"820000000\" "
                       "LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">First</A>\n"
                       "    <DT><A HREF=\"http://b.example/\" ADD_DATE=\"820000001\" "
                       "LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">Second</A>");

void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The undo record on the file, or empty when there is none.
std::optional<QByteArray> undoAttribute(const QString& path)
{
    char buffer[256];
    const ssize_t n =
        ::getxattr(QFile::encodeName(path).constData(), kUndoAttribute, buffer, sizeof buffer);
    if (n < 0)
        return std::nullopt;
    return QByteArray(buffer, n);
}

// Temporary copies the backup may have left in the working directory.
QStringList strayTemps()
{
    return QDir::current().entryList({QStringLiteral("bookmark.bak.*")},
                                     QDir::AllEntries | QDir::Hidden | QDir::System);
}

} // namespace

class TestBookmarks : public QObject {
    Q_OBJECT

private:
    // A fresh one for each test: the bookmark file in "profile", the backup in the
    // working folder "work".
    std::optional<ScratchFolder> m_scratch;

    AddRequest request(const char* url, const char* desc,
                       BackupPolicy policy = BackupPolicy::Never) const
    {
        return m_scratch->request(url, desc, policy);
    }
    QString bookmarksPath() const { return QFile::decodeName(m_scratch->bookmarkFile().c_str()); }
    QString backupPath() const { return QFile::decodeName(m_scratch->backupFile().c_str()); }

    AddResult add(BackupPolicy policy, bool& backedUp, const LocalTime& t = kY2k) const
    {
        return addItem(request("http://x.example/", "X", policy), backedUp, FixedClock(t));
    }

private Q_SLOTS:
    void init()
    {
        m_scratch.emplace();
        QVERIFY(m_scratch->valid());
    }

    void cleanup() { m_scratch.reset(); }

    void entryLine_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("desc");
        QTest::addColumn<int>("addDate");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("plain") << QByteArray("http://example.com/") << QByteArray("Example")
                               << 946681200
                               << QByteArray("    <DT><A HREF=\"http://example.com/\" "
                                             "ADD_DATE=\"946681200\" LAST_VISIT=\"0\" "
                                             "LAST_MODIFIED=\"0\">Example</A>\r\r\n");
        QTest::newRow("empty description")
            << QByteArray("http://example.com/") << QByteArray() << 0
            << QByteArray("    <DT><A HREF=\"http://example.com/\" ADD_DATE=\"0\" "
                          "LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">(No Description)</A>\r\r\n");
        QTest::newRow("space-only url")
            << QByteArray("   ") << QByteArray(" d ") << -3601
            << QByteArray("    <DT><A HREF=\"   \" ADD_DATE=\"-3601\" LAST_VISIT=\"0\" "
                          "LAST_MODIFIED=\"0\"> d </A>\r\r\n");
        QTest::newRow("markup and UTF-8 unescaped")
            << QByteArray("http://e.example/?q=\"a\"&b=<c>\xc3\xa9")
            << QByteArray("\"Caf\xc3\xa9\" <b>&amp; \xe6\x97\xa5\xe6\x9c\xac</b>") << 2147483647
            << QByteArray("    <DT><A HREF=\"http://e.example/?q=\"a\"&b=<c>\xc3\xa9\" "
                          "ADD_DATE=\"2147483647\" LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">"
                          "\"Caf\xc3\xa9\" <b>&amp; \xe6\x97\xa5\xe6\x9c\xac</b></A>\r\r\n");
        QTest::newRow("lowest count")
            << QByteArray("u") << QByteArray("d") << int(-2147483647 - 1)
            << QByteArray("    <DT><A HREF=\"u\" ADD_DATE=\"-2147483648\" LAST_VISIT=\"0\" "
                          "LAST_MODIFIED=\"0\">d</A>\r\r\n");
    }

    void entryLine()
    {
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, desc);
        QFETCH(int, addDate);
        QFETCH(QByteArray, expected);
        const std::string line =
            bookmarks::entryLine(url.toStdString(), addDate, desc.toStdString());
        QCOMPARE(QByteArray::fromStdString(line), expected);
    }

    void addDateCount_data()
    {
        QTest::addColumn<int>("year");
        QTest::addColumn<int>("month");
        QTest::addColumn<int>("day");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<int>("second");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<qint64>("expected");

        QTest::newRow("2000") << 2000 << 1 << 1 << 0 << 0 << 0 << true << qint64(946681200);
        QTest::newRow("one day") << 1970 << 1 << 2 << 1 << 0 << 0 << true << qint64(86400);
        QTest::newRow("base") << 1970 << 1 << 1 << 1 << 0 << 0 << true << qint64(0);
        QTest::newRow("midnight before base")
            << 1970 << 1 << 1 << 0 << 0 << 0 << true << qint64(-3600);
        QTest::newRow("previous year")
            << 1969 << 12 << 31 << 23 << 59 << 59 << true << qint64(-3601);
        QTest::newRow("leap day") << 2024 << 2 << 29 << 23 << 59 << 59 << true
                                  << qint64(1709247599);
        QTest::newRow("highest") << 2038 << 1 << 19 << 4 << 14 << 7 << true << qint64(2147483647);
        QTest::newRow("above highest") << 2038 << 1 << 19 << 4 << 14 << 8 << false << qint64(0);
        QTest::newRow("lowest") << 1901 << 12 << 13 << 21 << 45 << 52 << true
                                << qint64(-2147483647 - 1);
        QTest::newRow("below lowest") << 1901 << 12 << 13 << 21 << 45 << 51 << false << qint64(0);
        QTest::newRow("far future")
            << 2000000000 << 12 << 31 << 23 << 59 << 59 << false << qint64(0);
        QTest::newRow("far past") << -2000000000 << 1 << 1 << 0 << 0 << 0 << false << qint64(0);
    }

    void addDateCount()
    {
        QFETCH(int, year);
        QFETCH(int, month);
        QFETCH(int, day);
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(int, second);
        QFETCH(bool, fits);
        QFETCH(qint64, expected);
        const auto count = bookmarks::addDateCount({year, month, day, hour, minute, second});
        QCOMPARE(count.has_value(), fits);
        if (fits)
            QCOMPARE(qint64(*count), expected);
    }

    void errorReport_data()
    {
        QTest::addColumn<int>("errnum");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("ENOENT") << ENOENT << QByteArray("Error #2No such file or directory");
        QTest::newRow("EINVAL") << EINVAL << QByteArray("Error #22Invalid argument");
        QTest::newRow("EOVERFLOW")
            << EOVERFLOW << QByteArray("Error #75Value too large for defined data type");
    }

    void errorReport()
    {
        QFETCH(int, errnum);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(bookmarks::errorReport(errnum)), expected);
    }

    // Files too short to hold a closing sequence: the add changes nothing.
    void shortFile_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QByteArray>("message");

        const int invalid = int(AddOutcome::InvalidFile);
        QTest::newRow("missing, created empty")
            << false << QByteArray() << invalid << QByteArray("Invalid Bookmark File!");
        QTest::newRow("empty") << true << QByteArray() << invalid
                               << QByteArray("Invalid Bookmark File!");
        QTest::newRow("9 bytes") << true << QByteArray("</DL><p>\n") << invalid
                                 << QByteArray("Invalid Bookmark File!");
        QTest::newRow("10 bytes") << true << QByteArray("</DL><p>\r\n") << int(AddOutcome::Failed)
                                  << QByteArray("Error #22Invalid argument");
    }

    void shortFile()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, before);
        QFETCH(int, outcome);
        QFETCH(QByteArray, message);
        if (exists)
            writeBytes(bookmarksPath(), before);

        bool backedUp = false;
        const AddResult r = add(BackupPolicy::Never, backedUp);
        QCOMPARE(int(r.outcome), outcome);
        QCOMPARE(QByteArray::fromStdString(r.message), message);
        QVERIFY(QFile::exists(bookmarksPath()));
        QCOMPARE(readBytes(bookmarksPath()), before);
        QVERIFY(!backedUp);
    }

    // The file keeps `keep`, loses `overwritten`, and gains the entry and a fresh tail.
    void cutPoint_data()
    {
        QTest::addColumn<QByteArray>("keep");
        QTest::addColumn<QByteArray>("overwritten");

        QTest::newRow("11 bytes") << QByteArray() << QByteArray("ABCDEFGHIJK");
        QTest::newRow("own tail") << kBody + "\r\r\n" << kTailBytes;
        QTest::newRow("no closing tag") << QByteArray(300, 'x') << QByteArray("0123456789a");
        QTest::newRow("window starts with tag") << kBody << QByteArray("</DL><p>\r\r\n");
        QTest::newRow("LF") << kBody + "\n" << QByteArray("</DL><p>\n");
        QTest::newRow("CR LF") << kBody + "\r\n" << QByteArray("</DL><p>\r\n");
        QTest::newRow("lower case LF") << kBody + "\n" << QByteArray("</dl><p>\n");
        QTest::newRow("mixed case CR LF") << kBody + "\r\n" << QByteArray("</dL><P>\r\n");
        QTest::newRow("tag ends the file") << kBody + "\n" << QByteArray("</DL>");
        QTest::newRow("last of two tags") << kBody + "\n</DL>" << QByteArray("</DL>");
        QTest::newRow("tag cut by window end") << kBody << QByteArray("<p>\n\n\n\n</DL");
        QTest::newRow("tag cut by window start")
            << kBody + "\n</D" << QByteArray("L><p>\n\n\n\n\n\n");
    }

    void cutPoint()
    {
        QFETCH(QByteArray, keep);
        QFETCH(QByteArray, overwritten);
        QVERIFY(overwritten.size() <= 11);
        writeBytes(bookmarksPath(), keep + overwritten);

        bool backedUp = false;
        const AddResult r = add(BackupPolicy::Never, backedUp);
        QCOMPARE(int(r.outcome), int(AddOutcome::Added));
        QVERIFY(r.message.empty());
        QCOMPARE(readBytes(bookmarksPath()), keep + kEntry + kTailBytes);
    }

    void fieldsGoAsGiven_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("desc");
        QTest::addColumn<QByteArray>("entry");
        QTest::newRow("space-only url")
            << QByteArray(" ") << QByteArray("d")
            << QByteArray("    <DT><A HREF=\" \" ADD_DATE=\"946681200\" LAST_VISIT=\"0\" "
                          "LAST_MODIFIED=\"0\">d</A>\r\r\n");
        QTest::newRow("empty description")
            << QByteArray("u") << QByteArray()
            << QByteArray("    <DT><A HREF=\"u\" ADD_DATE=\"946681200\" LAST_VISIT=\"0\" "
                          "LAST_MODIFIED=\"0\">(No Description)</A>\r\r\n");
        QTest::newRow("markup and UTF-8")
            << QByteArray("a\"<&>\xc3\xa9") << QByteArray(" <i>\xe2\x82\xac</i> ")
            << QByteArray("    <DT><A HREF=\"a\"<&>\xc3\xa9\" ADD_DATE=\"946681200\" "
                          "LAST_VISIT=\"0\" LAST_MODIFIED=\"0\"> <i>\xe2\x82\xac</i> </A>\r\r\n");
    }

    void fieldsGoAsGiven()
    {
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, desc);
        QFETCH(QByteArray, entry);
        writeBytes(bookmarksPath(), kBody + "\r\r\n" + kTailBytes);
        AddRequest req = request("", "");
        req.url = url.toStdString();
        req.description = desc.toStdString();
        bool backedUp = false;
        QVERIFY(addItem(req, backedUp, FixedClock()).added());
        QCOMPARE(readBytes(bookmarksPath()), kBody + "\r\r\n" + entry + kTailBytes);
    }

    void needUrl_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<BackupPolicy>("policy");
        QTest::addColumn<bool>("backedUp");
        QTest::addColumn<bool>("exists");
        QTest::newRow("always") << Always << false << true;
        QTest::newRow("once") << Once << false << true;
        QTest::newRow("never, flag set") << Never << true << true;
        QTest::newRow("always, file missing") << Always << false << false;
    }

    void needUrl()
    {
        QFETCH(BackupPolicy, policy);
        QFETCH(bool, backedUp);
        QFETCH(bool, exists);
        const QByteArray before = kBody + "\r\r\n" + kTailBytes;
        if (exists)
            writeBytes(bookmarksPath(), before);

        bool flag = backedUp;
        const AddResult r = addItem(request("", "desc", policy), flag, FixedClock());
        QCOMPARE(int(r.outcome), int(AddOutcome::NeedUrl));
        QCOMPARE(QByteArray::fromStdString(r.message), QByteArray("Need a URL to add!"));
        QCOMPARE(flag, backedUp);
        QCOMPARE(QFile::exists(bookmarksPath()), exists);
        if (exists)
            QCOMPARE(readBytes(bookmarksPath()), before);
        QVERIFY(!QFile::exists(backupPath()));
        QVERIFY(strayTemps().isEmpty());
    }

    void twoAdds()
    {
        const QByteArray before(300, 'x');
        writeBytes(bookmarksPath(), before);
        bool backedUp = false;
        QVERIFY(addItem(request("http://1/", "one"), backedUp, FixedClock()).added());
        QVERIFY(addItem(request("http://2/", "two"), backedUp, FixedClock({1970, 1, 2, 1, 0, 0}))
                    .added());

        const QByteArray after = readBytes(bookmarksPath());
        QCOMPARE(after, before.left(before.size() - 11) +
                            "    <DT><A HREF=\"http://1/\" ADD_DATE=\"946681200\" "
                            "LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">one</A>\r\r\n"
                            "    <DT><A HREF=\"http://2/\" ADD_DATE=\"86400\" "
                            "LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">two</A>\r\r\n" +
                            kTailBytes);
        QCOMPARE(after.back(), '\0');
    }

    // The record's bytes are fixed: a record left by one version of the program
    // must read the same in the next, or not at all.
    void undoRecordLayout()
    {
        const UndoRecord record{0x0102030405, "</DL><p>\n", 0x1234, "    <DT><A HREF=\"htt"};
        const QByteArray bytes("TSU\x01"
                               "\x05\x04\x03\x02\x01\x00\x00\x00"
                               "\x09</DL><p>\n"
                               "\x34\x12\x00\x00\x00\x00\x00\x00"
                               "\x14    <DT><A HREF=\"htt",
                               4 + 8 + 1 + 9 + 8 + 1 + 20);
        QCOMPARE(QByteArray::fromStdString(encodeUndoRecord(record)), bytes);
        QVERIFY(decodeUndoRecord(bytes.toStdString()) == record);
    }

    // Anything but a whole record of this version decodes to nothing.
    void undoRecordRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray good = QByteArray::fromStdString(
            encodeUndoRecord({4096, std::string(kTailBytes.constData(), 11), 100,
                              std::string(kEntry.left(20).constData(), 20)}));
        QVERIFY(decodeUndoRecord(good.toStdString()).has_value());
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("foreign") << QByteArray("some other program's note");
        QTest::newRow("newer version") << QByteArray("TSU\x02") + good.mid(4);
        for (qsizetype size = 4; size < good.size(); size += 7)
            QTest::addRow("cut short at %d", int(size)) << good.left(size);
        QTest::newRow("one byte more") << good + 'x';
        QTest::newRow("more than 11 saved bytes")
            << good.left(12) + "\x0c" + QByteArray(12, 's') + good.mid(24);
        QTest::newRow("head shorter than the write's start")
            << good.left(good.size() - 21) + "\x13" + good.right(19);
        QTest::newRow("writes no more than it takes over")
            << good.left(24) + QByteArray("\x0b\0\0\0\0\0\0\0", 8) + good.mid(32);
        QTest::newRow("negative cut") << good.left(4) + QByteArray(8, '\xff') + good.mid(12);
    }

    void undoRecordRefused()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!decodeUndoRecord(bytes.toStdString()).has_value());
    }

    // A killed add leaves its undo record and the file cut `written` bytes into the
    // add. The next add puts the file back first when it still shows that add, and
    // leaves it alone when it was rewritten since; either way the record goes.
    void interruptedAdd_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<QByteArray>("before"); // the file as the killed add found it
        QTest::addColumn<int>("written");       // how far the killed add got
        QTest::addColumn<QString>("change");    // what happened to the file or record since
        QTest::addColumn<bool>("rolledBack");
        QTest::addColumn<BackupPolicy>("policy");

        const QByteArray ownTail = kBody + "\r\r\n" + kTailBytes; // takes 11 bytes
        const QByteArray lf = kBody + "\n</DL><p>\n";             // takes 9
        const int whole = int(QByteArray(kKilled + kTailBytes).size());
        QTest::newRow("cut inside the entry") << ownTail << 100 << "" << true << Never;
        QTest::newRow("cut inside the entry, LF file") << lf << 40 << "" << true << Never;
        QTest::newRow("cut inside the entry, backup due") << ownTail << 100 << "" << true << Always;
        QTest::newRow("cut inside the old tail") << lf << 3 << "" << true << Never;
        QTest::newRow("old tail just overwritten") << lf << 9 << "" << true << Never;
        QTest::newRow("cut inside the new tail") << ownTail << whole - 4 << "" << true << Never;
        QTest::newRow("nothing written yet") << ownTail << 0 << "" << false << Never;
        QTest::newRow("written whole, not yet flushed") << lf << whole << "" << false << Never;
        QTest::newRow("rewritten since: other bytes at the cut")
            << ownTail << 100 << "other bytes" << false << Never;
        QTest::newRow("rewritten since: shorter") << ownTail << 100 << "shorter" << false << Never;
        QTest::newRow("rewritten since: longer") << ownTail << 100 << "longer" << false << Never;
        QTest::newRow("foreign attribute") << ownTail << 100 << "foreign" << false << Never;
        QTest::newRow("record cut short") << ownTail << 100 << "cut record" << false << Never;
        QTest::newRow("attribute too large") << ownTail << 100 << "large" << false << Never;
    }

    void interruptedAdd()
    {
        QFETCH(QByteArray, before);
        QFETCH(int, written);
        QFETCH(QString, change);
        QFETCH(bool, rolledBack);
        QFETCH(BackupPolicy, policy);

        // The killed add: where it cut, what it took over and what it wrote.
        const bool lf = before.endsWith("</DL><p>\n");
        const qsizetype cut = before.size() - (lf ? 9 : 11);
        const QByteArray saved = before.mid(cut);
        const QByteArray data = kKilled + kTailBytes;
        QByteArray torn = before.left(cut) + data.left(written);
        if (written < saved.size())
            torn += saved.mid(written);
        QByteArray record = QByteArray::fromStdString(
            encodeUndoRecord({cut, saved.toStdString(), data.size(), data.left(20).toStdString()}));

        if (change == QLatin1String("other bytes"))
            torn[cut] = 'X';
        else if (change == QLatin1String("shorter"))
            torn = kBody + "\n</DL><p>\n";
        else if (change == QLatin1String("longer"))
            torn += QByteArray(data.size(), 'y');
        else if (change == QLatin1String("foreign"))
            record = "user notes";
        else if (change == QLatin1String("cut record"))
            record.chop(1);
        else if (change == QLatin1String("large"))
            record = QByteArray(200, 'r');
        writeBytes(bookmarksPath(), torn);
        if (::setxattr(QFile::encodeName(bookmarksPath()).constData(), kUndoAttribute,
                       record.constData(), std::size_t(record.size()), 0) != 0)
            QSKIP("this file system keeps no user extended attributes");

        bool backedUp = false;
        const AddResult r = add(policy, backedUp);
        QVERIFY2(r.added(), r.message.c_str());
        const QByteArray found = rolledBack ? before : torn;
        const qsizetype keep = found.size() - (found.endsWith("</DL><p>\n") ? 9 : 11);
        QCOMPARE(readBytes(bookmarksPath()), found.left(keep) + kEntry + kTailBytes);
        if (policy == BackupPolicy::Always)
            QCOMPARE(readBytes(backupPath()), found);
        QCOMPARE(undoAttribute(bookmarksPath()), std::nullopt);
    }

    // An add leaves no record behind, whether it succeeds or fails part-way.
    void noRecordLeft_data()
    {
        QTest::addColumn<int>("sizeLimit"); // 0: none
        QTest::newRow("added") << 0;
        QTest::newRow("write cut short") << 40;
    }

    void noRecordLeft()
    {
        QFETCH(int, sizeLimit);
        const QByteArray before = kBody + "\r\r\n" + kTailBytes;
        writeBytes(bookmarksPath(), before);
        if (::setxattr(QFile::encodeName(bookmarksPath()).constData(), "user.probe", "1", 1, 0) !=
            0)
            QSKIP("this file system keeps no user extended attributes");
        bool backedUp = false;
        AddResult r;
        {
            std::optional<FileSizeLimit> limit;
            if (sizeLimit > 0)
                limit.emplace(rlim_t(before.size() + sizeLimit));
            r = add(BackupPolicy::Never, backedUp);
        }
        QCOMPARE(r.added(), sizeLimit == 0);
        QCOMPARE(readBytes(bookmarksPath()),
                 sizeLimit == 0 ? before.chopped(11) + kEntry + kTailBytes : before);
        QCOMPARE(undoAttribute(bookmarksPath()), std::nullopt);
    }

    // One policy per add; one character per add for whether it copies, and for the
    // flag afterwards.
    void backupPolicy_data()
    {
        using enum BackupPolicy;
        using Policies = QList<BackupPolicy>;
        QTest::addColumn<Policies>("policies");
        QTest::addColumn<bool>("initiallyBackedUp");
        QTest::addColumn<QByteArray>("copies");
        QTest::addColumn<QByteArray>("flagAfter");

        QTest::newRow("never") << Policies{Never, Never} << false << QByteArray("00")
                               << QByteArray("00");
        QTest::newRow("never keeps set flag")
            << Policies{Never} << true << QByteArray("0") << QByteArray("1");
        QTest::newRow("once") << Policies{Once, Once, Once} << false << QByteArray("100")
                              << QByteArray("111");
        QTest::newRow("once, already backed up")
            << Policies{Once, Once} << true << QByteArray("00") << QByteArray("11");
        QTest::newRow("always") << Policies{Always, Always, Always} << false << QByteArray("111")
                                << QByteArray("111");
        QTest::newRow("always then once")
            << Policies{Always, Once} << false << QByteArray("10") << QByteArray("11");
        QTest::newRow("once then always")
            << Policies{Once, Always, Never} << false << QByteArray("110") << QByteArray("111");
    }

    void backupPolicy()
    {
        QFETCH(QList<BackupPolicy>, policies);
        QFETCH(bool, initiallyBackedUp);
        QFETCH(QByteArray, copies);
        QFETCH(QByteArray, flagAfter);
        writeBytes(bookmarksPath(), kBody + "\r\r\n" + kTailBytes);
        QVERIFY(::chmod(QFile::encodeName(bookmarksPath()).constData(), 0640) == 0);

        bool backedUp = initiallyBackedUp;
        std::optional<QByteArray> backup;
        for (qsizetype i = 0; i < policies.size(); ++i) {
            const QByteArray before = readBytes(bookmarksPath());
            const std::string url = "http://" + std::to_string(i) + "/";
            const AddResult r =
                addItem(request(url.c_str(), "d", policies[i]), backedUp, FixedClock());
            QVERIFY2(r.added(), r.message.c_str());
            if (copies[i] == '1')
                backup = before;
            QCOMPARE(backedUp, flagAfter[i] == '1');
            QCOMPARE(QFile::exists(backupPath()), backup.has_value());
            if (backup) {
                QCOMPARE(readBytes(backupPath()), *backup);
                struct stat st {};
                QCOMPARE(::stat("bookmark.bak", &st), 0);
                QCOMPARE(st.st_mode & 07777, mode_t(0640));
            }
        }
        QVERIFY(!QFile::exists(QFile::decodeName(m_scratch->profile().c_str()) +
                               QStringLiteral("/bookmark.bak")));
        QVERIFY(strayTemps().isEmpty());
    }

    // A copy that fails at the rename leaves no temporary, and the next add tries again.
    void failedCopyIsRetried()
    {
        const QByteArray before = kBody + "\r\r\n" + kTailBytes;
        writeBytes(bookmarksPath(), before);
        QVERIFY(QDir().mkdir(QStringLiteral("bookmark.bak")));
        writeBytes(QStringLiteral("bookmark.bak/inside"), "kept");

        bool backedUp = false;
        AddResult r = add(BackupPolicy::Once, backedUp);
        QCOMPARE(int(r.outcome), int(AddOutcome::Failed));
        QCOMPARE(QByteArray::fromStdString(r.message), QByteArray("Error #21Is a directory"));
        QVERIFY(!backedUp);
        QCOMPARE(readBytes(bookmarksPath()), before);
        QCOMPARE(readBytes(QStringLiteral("bookmark.bak/inside")), QByteArray("kept"));
        QVERIFY(strayTemps().isEmpty());

        QVERIFY(QDir(QStringLiteral("bookmark.bak")).removeRecursively());
        r = add(BackupPolicy::Once, backedUp);
        QVERIFY2(r.added(), r.message.c_str());
        QVERIFY(backedUp);
        QCOMPARE(readBytes(backupPath()), before);
    }

    // The backup's rename reaches the disk only with a flush of the working folder.
    // A file system that cannot flush a folder keeps the rename as it can, and the add
    // goes on; where the disk fails the flush, the new backup may not survive a power
    // cut: the add reports it and writes nothing, and the next add copies again.
    void folderFlush_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QByteArray>("message"); // empty: the add is made
        QTest::newRow("not supported") << int(EINVAL) << QByteArray();
        QTest::newRow("read-only file system") << int(EROFS) << QByteArray();
        QTest::newRow("disk fails") << int(EIO) << QByteArray("Error #5Input/output error");
    }

    void folderFlush()
    {
        QFETCH(int, error);
        QFETCH(QByteArray, message);
        const QByteArray before = kBody + "\r\r\n" + kTailBytes;
        writeBytes(bookmarksPath(), before);
        writeBytes(backupPath(), "previous backup");

        bool backedUp = false;
        g_folderFlushError = error;
        const AddResult r = add(BackupPolicy::Once, backedUp);
        g_folderFlushError = 0;
        QCOMPARE(readBytes(backupPath()), before); // renamed into place either way
        QVERIFY(strayTemps().isEmpty());
        if (message.isEmpty()) {
            QVERIFY2(r.added(), r.message.c_str());
            QVERIFY(backedUp);
            QCOMPARE(readBytes(bookmarksPath()), before.chopped(11) + kEntry + kTailBytes);
        } else {
            QCOMPARE(QByteArray::fromStdString(r.message), message);
            QVERIFY(!backedUp);
            QCOMPARE(readBytes(bookmarksPath()), before);
        }
    }

    // The copy is made, then the add fails: the flag stays set, so Once copies no more.
    void copySucceedsAddFails_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("overflow");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("9 bytes") << QByteArray("123456789") << false
                                 << QByteArray("Invalid Bookmark File!");
        QTest::newRow("10 bytes") << QByteArray("1234567890") << false
                                  << QByteArray("Error #22Invalid argument");
        QTest::newRow("clock overflow")
            << kBody + "\r\r\n" + kTailBytes << true
            << QByteArray("Error #75Value too large for defined data type");
    }

    void copySucceedsAddFails()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, overflow);
        QFETCH(QByteArray, message);
        writeBytes(bookmarksPath(), before);

        bool backedUp = false;
        AddResult r = add(BackupPolicy::Once, backedUp, overflow ? kPastRange : kY2k);
        QVERIFY(!r.added());
        QCOMPARE(QByteArray::fromStdString(r.message), message);
        QVERIFY(backedUp);
        QCOMPARE(readBytes(bookmarksPath()), before);
        QCOMPARE(readBytes(backupPath()), before);

        writeBytes(bookmarksPath(), QByteArray(20, 'y'));
        r = add(BackupPolicy::Once, backedUp);
        QVERIFY2(r.added(), r.message.c_str());
        QCOMPARE(readBytes(backupPath()), before);
    }

    void failedCopyKeepsPreviousBackup_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<int>("sizeLimit");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("bookmark file missing")
            << false << 0 << QByteArray("Error #2No such file or directory");
        QTest::newRow("file size limit mid-copy")
            << true << 100 << QByteArray("Error #27File too large");
    }

    void failedCopyKeepsPreviousBackup()
    {
        QFETCH(bool, exists);
        QFETCH(int, sizeLimit);
        QFETCH(QByteArray, message);
        const QByteArray before(300, 'z');
        if (exists)
            writeBytes(bookmarksPath(), before);
        writeBytes(backupPath(), "previous backup");

        bool backedUp = false;
        AddResult r;
        {
            std::optional<FileSizeLimit> limit;
            if (sizeLimit > 0)
                limit.emplace(rlim_t(sizeLimit));
            r = add(BackupPolicy::Always, backedUp);
        }
        QCOMPARE(int(r.outcome), int(AddOutcome::Failed));
        QCOMPARE(QByteArray::fromStdString(r.message), message);
        QVERIFY(!backedUp);
        QCOMPARE(readBytes(backupPath()), QByteArray("previous backup"));
        QVERIFY(strayTemps().isEmpty());
        QCOMPARE(QFile::exists(bookmarksPath()), exists);
        if (exists)
            QCOMPARE(readBytes(bookmarksPath()), before);
    }

    void overflowLeavesFileUnopened_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing file not created") << false;
        QTest::newRow("existing file unchanged") << true;
    }

    void overflowLeavesFileUnopened()
    {
        QFETCH(bool, exists);
        const QByteArray before = kBody + "\r\r\n" + kTailBytes;
        if (exists)
            writeBytes(bookmarksPath(), before);
        bool backedUp = false;
        const AddResult r = add(BackupPolicy::Never, backedUp, kPastRange);
        QCOMPARE(int(r.outcome), int(AddOutcome::Failed));
        QCOMPARE(QByteArray::fromStdString(r.message),
                 QByteArray("Error #75Value too large for defined data type"));
        QCOMPARE(QFile::exists(bookmarksPath()), exists);
        if (exists)
            QCOMPARE(readBytes(bookmarksPath()), before);
    }

    // The limit is set relative to the file's length L; the write stops part-way.
    void writeFailureRestoresFile_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("slack");
        QTest::newRow("stops inside old tail") << kBody + "\r\r\n" + kTailBytes << -5;
        QTest::newRow("stops at old length") << kBody + "\r\r\n" + kTailBytes << 0;
        QTest::newRow("stops inside entry") << kBody + "\r\r\n" + kTailBytes << 20;
        QTest::newRow("stops inside tail")
            << kBody + "\r\r\n" + kTailBytes << int(kEntry.size()) - 11 + 4;
        QTest::newRow("LF file, inside entry") << kBody + "\n</DL><p>\n" << 20;
    }

    void writeFailureRestoresFile()
    {
        QFETCH(QByteArray, before);
        QFETCH(int, slack);
        writeBytes(bookmarksPath(), before);

        bool backedUp = false;
        AddResult r;
        {
            FileSizeLimit limit(rlim_t(before.size() + slack));
            r = add(BackupPolicy::Never, backedUp);
        }
        QCOMPARE(int(r.outcome), int(AddOutcome::Failed));
        QCOMPARE(QByteArray::fromStdString(r.message), QByteArray("Error #27File too large"));
        QCOMPARE(readBytes(bookmarksPath()), before);
    }

    // Two processes add at once; every entry arrives whole, in each writer's own order.
    void concurrentAdds()
    {
        constexpr int kPerWriter = 200;
        const QByteArray before = kBody + "\r\r\n" + kTailBytes;
        writeBytes(bookmarksPath(), before);
        const auto url = [](int writer, int i) {
            return "http://w" + std::to_string(writer) + ".example/" + std::to_string(i);
        };

        int gate[2];
        QCOMPARE(::pipe(gate), 0);
        pid_t children[2];
        for (int w = 0; w < 2; ++w) {
            children[w] = ::fork();
            QVERIFY(children[w] >= 0);
            if (children[w] == 0) {
                ::close(gate[1]);
                char c;
                std::ignore = ::read(gate[0], &c, 1); // returns once the parent closes the pipe
                int failures = 0;
                bool backedUp = false;
                for (int i = 0; i < kPerWriter; ++i) {
                    const std::string u = url(w, i);
                    if (!addItem(request(u.c_str(), "d"), backedUp, FixedClock()).added())
                        ++failures;
                }
                ::_exit(failures > 0 ? 1 : 0);
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        for (pid_t child : children) {
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
        }

        const QByteArray after = readBytes(bookmarksPath());
        const QByteArray keep = before.left(before.size() - 11);
        QVERIFY(after.startsWith(keep));
        QVERIFY(after.endsWith(kTailBytes));
        const QByteArray middle =
            after.mid(keep.size(), after.size() - keep.size() - kTailBytes.size());
        const QList<QByteArray> lines = middle.split('\n');
        QCOMPARE(lines.size(), 2 * kPerWriter + 1);
        QVERIFY(lines.back().isEmpty());
        int next[2] = {0, 0};
        for (qsizetype k = 0; k + 1 < lines.size(); ++k) {
            const QByteArray line = lines[k] + '\n';
            bool matched = false;
            for (int w = 0; w < 2 && !matched; ++w) {
                if (next[w] < kPerWriter && line == QByteArray::fromStdString(bookmarks::entryLine(
                                                        url(w, next[w]), 946681200, "d"))) {
                    ++next[w];
                    matched = true;
                }
            }
            QVERIFY2(matched, line.constData());
        }
        QCOMPARE(next[0], kPerWriter);
        QCOMPARE(next[1], kPerWriter);
    }
};

QTEST_APPLESS_MAIN(TestBookmarks)
#include "tst_bookmarks.moc"
