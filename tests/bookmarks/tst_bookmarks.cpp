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
    char buffer[512];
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

    // No file, or an empty one: the add refuses it and leaves an empty file.
    void emptyFile_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing, created empty") << false;
        QTest::newRow("empty") << true;
    }

    void emptyFile()
    {
        QFETCH(bool, exists);
        if (exists)
            writeBytes(bookmarksPath(), {});
        bool backedUp = false;
        const AddResult r = add(BackupPolicy::Never, backedUp);
        QCOMPARE(int(r.outcome), int(AddOutcome::InvalidFile));
        QCOMPARE(QByteArray::fromStdString(r.message), QByteArray("Invalid Bookmark File!"));
        QCOMPARE(readBytes(bookmarksPath()), QByteArray());
        QVERIFY(!backedUp);
    }

    // Where the add cuts. An added row keeps `kept` and gains the entry (after a line
    // break when `newLine`) and a fresh tail, which ends the file; a refused one
    // gives `message` and leaves the file as it was.
    void cutPoint_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("kept");
        QTest::addColumn<bool>("newLine");
        QTest::addColumn<QByteArray>("message");

        const auto added = [](const char* name, const QByteArray& kept, const QByteArray& taken,
                              bool newLine = false) {
            QTest::newRow(name) << kept + taken << kept << newLine << QByteArray();
        };
        const auto refused = [](const char* name, const QByteArray& before,
                                const QByteArray& message = "Invalid Bookmark File!") {
            QTest::newRow(name) << before << QByteArray() << false << message;
        };
        const QByteArray crLfBody = QByteArray(kBody).replace("\n", "\r\n");
        const QByteArray oneLine = QByteArray(kBody).replace("\n", "");
        const QByteArray blanks(150, ' ');

        // This program's tail, and the closing sequences of 11 bytes or fewer.
        added("own tail", kBody + "\r\r\n", kTailBytes);
        added("window starts with tag", kBody, "</DL><p>\r\r\n");
        added("LF", kBody + "\n", "</DL><p>\n");
        added("CR LF", kBody + "\r\n", "</DL><p>\r\n");
        added("lower case LF", kBody + "\n", "</dl><p>\n");
        added("mixed case CR LF", kBody + "\r\n", "</dL><P>\r\n");
        added("tag ends the file", kBody + "\n", "</DL>");
        added("last of two tags", kBody + "\n</DL>", "</DL>", true);
        added("byte-order mark, CR LF", "\xef\xbb\xbf" + crLfBody + "\r\n", "</DL><p>\r\n");
        added("single line", oneLine, "</DL><p>", true);
        refused("9 bytes", "</DL><p>\n");
        refused("10 bytes", "</DL><p>\r\n", "Error #22Invalid argument");
        added("11 bytes of closing markup", {}, "<p>\r\n\r\n\r\n\r\n");
        added("11 bytes, tag inside", "\n", "</DL><p>\r\n");
        refused("11 bytes", "ABCDEFGHIJK");

        // Longer closing markup: the cut goes to the last "</DL>" in the last 256 bytes.
        added("</HTML> line", kBody + "\n", "</DL><p>\n</HTML>\n");
        added("</BODY> and </HTML> lines", kBody + "\n", "</DL><p>\n</BODY>\n</HTML>\n");
        added("CR LF, no last line end", crLfBody + "\r\n", "</DL><p>\r\n</BODY>\r\n</HTML>");
        added("<HR> line, CR LF", crLfBody + "\r\n", "</DL><p>\r\n<HR>\r\n");
        added("single line, </HTML>", oneLine, "</DL><p></body></html>", true);
        added("tag cut by window start", kBody + "\n", "</DL><p>\n\n\n\n\n\n");
        added("markup longer than entry and tail", kBody + "\n",
              "</DL><p>\n</BODY>\n" + blanks + "\n</HTML>\n");
        added("tag 256 bytes from the end", kBody + "\n",
              "</DL>" + QByteArray(243, ' ') + "</HTML>\n");
        refused("tag 257 bytes from the end",
                kBody + "\n</DL>" + QByteArray(244, ' ') + "</HTML>\n");
        added("list starts the file", {}, "</DL><p>\n</HTML>\n");
        // Blank lines after the list: at its "</DL>", where browsers read the entry.
        added("blank lines after the list", kBody + "\n", "</DL><p>\n" + QByteArray(13, '\n'));
        added("NULs after the list", kBody + "\r\n", "</DL><p>\r\n" + QByteArray(16, '\0'));
        added("blank lines, tag further back", kBody + "\n</DL><p>" + QByteArray(249, '\n'),
              QByteArray(11, '\n'));

        // Anything else after the last "</DL>", or none: refused.
        refused("no closing tag", QByteArray(300, 'x') + "0123456789a");
        refused("tag cut by window end", kBody + "<p>\n\n\n\n</DL");
        refused("last title cut off", kBody + "\n");
        refused("script after the list", kBody + "\n</DL><p>\n<script>go()</script>\n");
        refused("text after the list", kBody + "\n</DL><p>\nExported today.\n");
        refused("single line, other closing tags", oneLine + "</H3></H3>");
    }

    void cutPoint()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, kept);
        QFETCH(bool, newLine);
        QFETCH(QByteArray, message);
        writeBytes(bookmarksPath(), before);

        bool backedUp = false;
        const AddResult r = add(BackupPolicy::Never, backedUp);
        QCOMPARE(QByteArray::fromStdString(r.message), message);
        if (message.isEmpty()) {
            QVERIFY(r.added());
            QCOMPARE(readBytes(bookmarksPath()),
                     kept + (newLine ? "\r\n" : "") + kEntry + kTailBytes);
        } else {
            QVERIFY(!r.added());
            QCOMPARE(readBytes(bookmarksPath()), before);
        }
        QCOMPARE(undoAttribute(bookmarksPath()), std::nullopt);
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

    // The first add cuts at the list's end, the second takes over the first one's tail.
    void twoAdds()
    {
        const QByteArray before = kBody + "\n</DL><p>\n</HTML>\n";
        writeBytes(bookmarksPath(), before);
        bool backedUp = false;
        QVERIFY(addItem(request("http://1/", "one"), backedUp, FixedClock()).added());
        QVERIFY(addItem(request("http://2/", "two"), backedUp, FixedClock({1970, 1, 2, 1, 0, 0}))
                    .added());

        const QByteArray after = readBytes(bookmarksPath());
        QCOMPARE(after, kBody + "\n" +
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
        const QByteArray bytes("TSU\x02"
                               "\x05\x04\x03\x02\x01\x00\x00\x00"
                               "\x09\x00</DL><p>\n"
                               "\x34\x12\x00\x00\x00\x00\x00\x00"
                               "\x14    <DT><A HREF=\"htt",
                               4 + 8 + 2 + 9 + 8 + 1 + 20);
        QCOMPARE(QByteArray::fromStdString(encodeUndoRecord(record)), bytes);
        QVERIFY(decodeUndoRecord(bytes.toStdString()) == record);
        // The most an add saves: the last 256 bytes, in a record of 299.
        const UndoRecord largest{7, std::string(256, 's'), 300, std::string(20, 'h')};
        const std::string encoded = encodeUndoRecord(largest);
        QCOMPARE(encoded.size(), std::size_t(299));
        QCOMPARE(QByteArray::fromStdString(encoded.substr(12, 2)), QByteArray("\x00\x01", 2));
        QVERIFY(decodeUndoRecord(encoded) == largest);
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
        QTest::newRow("earlier version") << QByteArray("TSU\x01") + good.mid(4);
        QTest::newRow("newer version") << QByteArray("TSU\x03") + good.mid(4);
        for (qsizetype size = 4; size < good.size(); size += 7)
            QTest::addRow("cut short at %d", int(size)) << good.left(size);
        QTest::newRow("one byte more") << good + 'x';
        QTest::newRow("more than 256 saved bytes")
            << good.left(12) + QByteArray("\x01\x01", 2) + QByteArray(257, 's') + good.mid(25);
        QTest::newRow("head shorter than the write's start")
            << good.left(good.size() - 21) + "\x13" + good.right(19);
        QTest::newRow("writes no more than a tail")
            << good.left(25) + QByteArray("\x0b\0\0\0\0\0\0\0", 8) + good.mid(33);
        QTest::newRow("negative cut") << good.left(4) + QByteArray(8, '\xff') + good.mid(12);
    }

    void undoRecordRefused()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!decodeUndoRecord(bytes.toStdString()).has_value());
    }

    // A killed add leaves its undo record and the file `written` bytes into the add,
    // or into its own cut to length or rollback. The next add puts the file back first
    // when it still shows that add, keeps a whole add, and leaves a file rewritten since
    // alone (refused when the add cannot take it); either way the record goes.
    void interruptedAdd_data()
    {
        QTest::addColumn<QByteArray>("torn");   // the file the kill left
        QTest::addColumn<QByteArray>("record"); // the undo record on it
        QTest::addColumn<QByteArray>("found");  // the file as the next add should find it
        QTest::addColumn<QByteArray>("after");  // the file after the next add
        QTest::addColumn<BackupPolicy>("policy");

        // The killed add: the file as it found it, where it cut and what it wrote.
        struct Killed {
            QByteArray before;
            qsizetype cut;
            bool newLine = false;

            QByteArray data() const { return (newLine ? "\r\n" : "") + kKilled + kTailBytes; }
            QByteArray saved() const { return before.mid(cut); }
            // Written up to `written`, old bytes behind.
            QByteArray at(qsizetype written) const
            {
                return before.left(cut) + data().left(written) + saved().mid(written);
            }
            QByteArray record() const
            {
                return QByteArray::fromStdString(encodeUndoRecord(
                    {cut, saved().toStdString(), data().size(), data().left(20).toStdString()}));
            }
            // The next add's result on the file as this add found it.
            QByteArray nextAdd() const
            {
                return before.left(cut) + (newLine ? "\r\n" : "") + kEntry + kTailBytes;
            }
        };
        enum Expect { RolledBack, Kept, Refused };
        const auto row = [](const char* name, const Killed& k, const QByteArray& torn,
                            Expect expect, const QByteArray& record = {},
                            BackupPolicy policy = BackupPolicy::Never) {
            QByteArray after = torn;
            if (expect == RolledBack)
                after = k.nextAdd();
            else if (expect == Kept)
                after = torn.left(torn.size() - (torn.endsWith(kTailBytes) ? 11 : 9)) + kEntry +
                        kTailBytes;
            QTest::newRow(name) << torn << (record.isNull() ? k.record() : record)
                                << (expect == RolledBack ? k.before : torn) << after << policy;
        };

        const Killed ownTail{kBody + "\r\r\n" + kTailBytes, kBody.size() + 3};
        const Killed lf{kBody + "\n</DL><p>\n", kBody.size() + 1};
        // The list's end further back, with less or more markup after it than the add writes.
        const Killed searched{kBody + "\n</DL><p>\n</HTML>\n", kBody.size() + 1};
        const Killed shrinks{kBody + "\n</DL><p>\n</BODY>\n" + QByteArray(200, ' ') + "\n</HTML>\n",
                             kBody.size() + 1};
        const Killed newLine{QByteArray(kBody).replace("\n", "") + "</DL><p></HTML>",
                             QByteArray(kBody).replace("\n", "").size(), true};
        const qsizetype whole = ownTail.data().size();
        QVERIFY(shrinks.saved().size() > whole);

        row("cut inside the entry", ownTail, ownTail.at(100), RolledBack);
        row("cut inside the entry, LF file", lf, lf.at(40), RolledBack);
        row("cut inside the entry, backup due", ownTail, ownTail.at(100), RolledBack, {},
            BackupPolicy::Always);
        row("cut inside the old tail", lf, lf.at(3), RolledBack);
        row("old tail just overwritten", lf, lf.at(9), RolledBack);
        row("cut inside the new tail", ownTail, ownTail.at(whole - 4), RolledBack);
        row("nothing written yet", ownTail, ownTail.at(0), RolledBack);
        row("written whole, not yet flushed", lf, lf.at(whole), Kept);
        row("searched: cut inside the entry", searched, searched.at(60), RolledBack);
        row("searched: written whole", searched, searched.at(whole), Kept);
        row("cut short: written part-way", shrinks, shrinks.at(60), RolledBack);
        row("cut short: written whole, old bytes behind", shrinks, shrinks.at(whole), RolledBack);
        row("cut short: cut to length, not yet flushed", shrinks,
            shrinks.before.left(shrinks.cut) + shrinks.data(), Kept);
        row("cut short: rollback lengthening it part-way", shrinks,
            shrinks.before.left(shrinks.cut) + shrinks.data() + shrinks.saved().mid(whole, 10),
            RolledBack);
        // The old bytes cross a page: the rollback puts them back a page at a time.
        const Killed acrossPage{
            kBody + QByteArray(3999 - kBody.size(), ' ') + '\n' + shrinks.saved(), 4000};
        row("across a page: written whole", acrossPage, acrossPage.at(whole), RolledBack);
        row("across a page: rollback halfway", acrossPage,
            acrossPage.at(whole).left(4096) + acrossPage.before.mid(4096), RolledBack);
        row("line break first: cut inside it", newLine, newLine.at(1), RolledBack);
        row("line break first: cut inside the entry", newLine, newLine.at(50), RolledBack);

        QByteArray otherBytes = ownTail.at(100);
        otherBytes[ownTail.cut] = 'X';
        row("rewritten since: other bytes at the cut", ownTail, otherBytes, Refused);
        row("rewritten since: shorter", ownTail, kBody + "\n</DL><p>\n", Kept);
        row("rewritten since: longer", ownTail, ownTail.at(100) + QByteArray(whole, 'y'), Refused);
        row("rewritten since: cut to length, other bytes", shrinks,
            shrinks.before.left(shrinks.cut) + shrinks.data().replace("killed", "kilted"), Kept);
        row("foreign attribute", ownTail, ownTail.at(100), Refused, "user notes");
        row("record cut short", ownTail, ownTail.at(100), Refused, ownTail.record().chopped(1));
        row("attribute too large", ownTail, ownTail.at(100), Refused, QByteArray(400, 'r'));
    }

    void interruptedAdd()
    {
        QFETCH(QByteArray, torn);
        QFETCH(QByteArray, record);
        QFETCH(QByteArray, found);
        QFETCH(QByteArray, after);
        QFETCH(BackupPolicy, policy);
        writeBytes(bookmarksPath(), torn);
        if (::setxattr(QFile::encodeName(bookmarksPath()).constData(), kUndoAttribute,
                       record.constData(), std::size_t(record.size()), 0) != 0)
            QSKIP("this file system keeps no user extended attributes");

        bool backedUp = false;
        const AddResult r = add(policy, backedUp);
        QCOMPARE(r.added(), after != found);
        if (!r.added())
            QCOMPARE(QByteArray::fromStdString(r.message), QByteArray("Invalid Bookmark File!"));
        QCOMPARE(readBytes(bookmarksPath()), after);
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
        QTest::newRow("no list's end") << kBody + "\n</DL><p>\n<script>go()</script>\n"
                                       << false << QByteArray("Invalid Bookmark File!");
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

        writeBytes(bookmarksPath(), kBody + "\n</DL>\n");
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
        QTest::newRow("searched, inside entry") << kBody + "\n</DL><p>\n</HTML>\n" << 20;
        QTest::newRow("line break first, inside old bytes")
            << QByteArray(kBody).replace("\n", "") + "</DL><p></HTML>" << -5;
        // More markup than the add writes: the write never reaches the old end.
        QTest::newRow("cut short, inside entry")
            << kBody + "\n</DL><p>\n</BODY>\n" + QByteArray(200, ' ') + "\n</HTML>\n"
            << -176;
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
