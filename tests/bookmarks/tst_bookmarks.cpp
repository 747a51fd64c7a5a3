#include "bookmark_file.h"
#include "core_fixture.h"
#include "faults.h"
#include "fixed_clock.h"
#include "undo_record.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <limits>
#include <optional>
#include <tuple>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

// What fsync answers for a folder while a test sets it: a disk that fails the flush,
// or a file system that cannot flush folders. 0 leaves every answer to the kernel.
int g_folderFlushError = 0;

// Defined in the test program itself, so that calls to fsync from code linked into it resolve here
// rather than to the C library. The C linkage gives the function the name those calls look for.
extern "C" int fsync(int fd)
{
    // The error applies to folders alone; a regular file is still flushed for real while it is
    // set. If fstat fails, as on a closed descriptor, the condition is false and the kernel gives
    // its own answer.
    struct stat st {};
    if (g_folderFlushError != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // The caller learns the reason through errno, as with the real call. folderFlush relies on
        // this number arriving unchanged: EIO must come out as "Error #5Input/output error" in the
        // add's message.
        errno = g_folderFlushError;
        return -1;
    }
    // This goes straight to the kernel because calling fsync by name would enter this function
    // again without end. On failure syscall also returns -1 and sets errno, so the result needs no
    // translation.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

// Where entryLine's rows are checked: the line alone, or in the file an add writes.
enum class Level { Line, File };
Q_DECLARE_METATYPE(Level)
Q_DECLARE_METATYPE(bookmarks::LocalTime)

using namespace bookmarks;
using coresupport::ScratchFolder;

// The undo record's cases need user extended attributes, which the build's disk
// keeps on any machine the project builds on: a CI run fails without them rather
// than report those cases passed; elsewhere they skip with the reason.
#define SKIP_WITHOUT_ATTRIBUTES()                                                                  \
    do {                                                                                           \
        if (qEnvironmentVariableIsSet("CI"))                                                       \
            QFAIL("the build's file system keeps no user extended attributes");                    \
        QSKIP("the build's file system keeps no user extended attributes");                        \
    } while (false)
using faults::FileSizeLimit;
using faults::readBytes;

namespace {

// The count runs one hour behind the local time given: 2000-01-01 00:00:00 lies 946,684,800
// seconds after the start of 1970, and less 3,600 that is 946,681,200. Expected entries spell this
// number out, so they have to change together with this time.
constexpr LocalTime kY2k = FixedClock::kY2k;       // count 946681200
// This is count 2,147,483,648, where 04:14:07 still gives the highest signed 32-bit value,
// 2,147,483,647. An add at this time must fail with EOVERFLOW instead of writing a wrapped date.
const LocalTime kPastRange{2038, 1, 19, 4, 14, 8}; // one second beyond the 32-bit count
// The tail is 11 bytes long and its last byte is zero, so it has to be handled with its length; a
// step through a plain C string would lose that byte. The literal 11 in the tests below is this
// size and must follow it if it changes.
const QByteArray kTailBytes = QByteArrayView(coresupport::kTail).toByteArray();

// The entry every file test adds, at kY2k.
const QByteArray kEntry = QByteArray::fromStdString(coresupport::entry("http://x.example/", "X"));

// The entry of an add that is killed part-way, at kY2k.
const QByteArray kKilled =
    QByteArray::fromStdString(coresupport::entry("http://killed.example/a/long/path/", "K"));

// The entry of a killed add with a URL of many pages, at kY2k.
const QByteArray kLongKilled = QByteArray::fromStdString(
    coresupport::entry("http://killed.example/" + std::string(20000, 'u') + '/', "K"));

// Closing markup after a list's end that is longer than an entry line and its tail,
// and a write shorter than it, beginning a line of its own.
const QByteArray kLongMarkup = "</DL><p>\n</BODY>\n" + QByteArray(200, ' ') + "\n</HTML>\n";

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

// 2 + 98 + 11 = 111 bytes, against the 226 bytes of kLongMarkup, so overwriting the markup with
// this leaves 115 old bytes to cut off. The shorter-write tests need this to stay the smaller of
// the two.
const QByteArray kShortWrite = "\r\n" + kEntry + kTailBytes;

// A failed check returns from this helper alone: the calling test is marked as failed but carries
// on. The file is closed when the QFile goes out of scope, so the bytes are in place before the
// add opens it.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The undo record on the file, or empty when there is none.
std::optional<QByteArray> undoAttribute(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // With a buffer size of 0 the kernel returns the attribute's length and copies nothing. A
    // negative answer stands for a missing attribute, a missing file or a file system without such
    // attributes; the three read alike as no record.
    const ssize_t size = ::getxattr(name.constData(), kUndoAttribute, nullptr, 0);
    if (size < 0)
        return std::nullopt;
    QByteArray bytes(size, '\0');
    // If this second read fails, -1 is raised to 0 and the result is an empty array, not an absent
    // value. A test that expects no record therefore fails on it instead of passing by accident.
    const ssize_t n = ::getxattr(name.constData(), kUndoAttribute, bytes.data(), std::size_t(size));
    return bytes.left(std::max<ssize_t>(n, 0));
}

// Flags of 0 create the attribute or replace one that is there. False usually means the file
// system keeps no user attributes, and callers then skip the test, since they cannot set up the
// state they want to judge.
bool setUndoAttribute(const QString& path, const QByteArray& record)
{
    return ::setxattr(QFile::encodeName(path).constData(), kUndoAttribute, record.constData(),
                      std::size_t(record.size()), 0) == 0;
}

// Eight bytes, least significant first, as the record holds its numbers.
QByteArray le64(quint64 value)
{
    QByteArray out;
    // The shift happens after each byte is taken, so the lowest byte goes out first whatever the
    // machine's own order. 6000 is 0x1770 and becomes 70 17 followed by six zero bytes.
    for (int i = 0; i < 8; ++i, value >>= 8)
        out += char(value & 0xff);
    return out;
}

// The pieces of a write, and the places a kill can stop it, end at the page boundaries.
const qsizetype kPage = qsizetype(::sysconf(_SC_PAGESIZE));

// `body`, then `ending`, whose last `saved` bytes an add takes over, padded so that
// the cut lies `toPage` bytes before a page boundary.
QByteArray pageFile(const QByteArray& body, const QByteArray& ending, qsizetype saved,
                    qsizetype toPage)
{
    // The cut is where the add starts writing: the end of the file less the bytes it takes over.
    // `ending` must be at least `saved` bytes long, or the spaces added below would land behind
    // the cut and not move it.
    const qsizetype cut = body.size() + ending.size() - saved;
    // C++ keeps the sign of the dividend in %, hence the added page and the second %. With pages
    // of 4096, an unpadded cut at 500 and `toPage` 100: -600 + 4096 = 3496 spaces, which moves the
    // cut to 3996, and 3996 + 100 is a boundary. A cut already in place gets no spaces.
    const qsizetype fill = ((-(cut + toPage)) % kPage + kPage) % kPage;
    return body + QByteArray(fill, ' ') + ending;
}

// Temporary copies the backup may have left in the working directory.
QStringList strayTemps()
{
    // The pattern needs a dot after "bak", so the finished backup itself does not match. Hidden
    // and System widen the listing, so that a leftover does not escape the check through its kind.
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

    // The policy defaults to Never, so a test that does not concern backups makes none and its
    // failures point at the bookmark file alone.
    AddRequest request(const char* url, const char* desc,
                       BackupPolicy policy = BackupPolicy::Never) const
    {
        return m_scratch->request(url, desc, policy);
    }
    // Paths are decoded here and encoded again wherever a system call takes them, so the Qt checks
    // and the raw calls reach the same file.
    QString bookmarksPath() const { return QFile::decodeName(m_scratch->bookmarkFile().c_str()); }
    QString backupPath() const { return QFile::decodeName(m_scratch->backupFile().c_str()); }

    // Makes the add that kEntry describes, which is why the URL and title are fixed. `backedUp` is
    // both input and output: passing the same variable to several adds plays one running session,
    // while a new one starts over.
    AddResult add(BackupPolicy policy, bool& backedUp, const LocalTime& t = kY2k) const
    {
        return addItem(request("http://x.example/", "X", policy), backedUp, FixedClock(t));
    }

private Q_SLOTS:
    void init()
    {
        // On the build's disk: Debian 12's tmpfs keeps no user extended attributes.
        m_scratch.emplace(SCRATCH_DIR);
        QVERIFY(m_scratch->valid());
    }

    // Runs after a failed row too, so an early return from a check still gives up the scratch
    // folder.
    void cleanup() { m_scratch.reset(); }

    // Each row twice: the line alone, from its count, and the line an add writes
    // into a file at the clock reading that gives that count.
    void entryLine_data()
    {
        QTest::addColumn<Level>("level");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("desc");
        QTest::addColumn<LocalTime>("at");
        QTest::addColumn<int>("addDate"); // the count of `at`
        QTest::addColumn<QByteArray>("expected");

        const auto row = [](const char* name, const QByteArray& url, const QByteArray& desc,
                            const LocalTime& at, int addDate, const QByteArray& expected) {
            QTest::addRow("%s, line alone", name)
                << Level::Line << url << desc << at << addDate << expected;
            QTest::addRow("%s, through addItem", name)
                << Level::File << url << desc << at << addDate << expected;
        };
        row("plain", "http://example.com/", "Example", kY2k, 946681200,
            "    <DT><A HREF=\"http://example.com/\" ADD_DATE=\"946681200\" LAST_VISIT=\"0\" "
            "LAST_MODIFIED=\"0\">Example</A>\r\r\n");
        row("empty description", "http://example.com/", "", {1970, 1, 1, 1, 0, 0}, 0,
            "    <DT><A HREF=\"http://example.com/\" ADD_DATE=\"0\" LAST_VISIT=\"0\" "
            "LAST_MODIFIED=\"0\">(No Description)</A>\r\r\n");
        row("space-only url", "   ", " d ", {1969, 12, 31, 23, 59, 59}, -3601,
            "    <DT><A HREF=\"   \" ADD_DATE=\"-3601\" LAST_VISIT=\"0\" "
            "LAST_MODIFIED=\"0\"> d </A>\r\r\n");
        row("markup and UTF-8 unescaped", "http://e.example/?q=\"a\"&b=<c>\xc3\xa9",
            "\"Caf\xc3\xa9\" <b>&amp; \xe6\x97\xa5\xe6\x9c\xac</b>", {2038, 1, 19, 4, 14, 7},
            2147483647,
            "    <DT><A HREF=\"http://e.example/?q=\"a\"&b=<c>\xc3\xa9\" ADD_DATE=\"2147483647\" "
            "LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">\"Caf\xc3\xa9\" <b>&amp; "
            "\xe6\x97\xa5\xe6\x9c\xac</b></A>\r\r\n");
        row("markup and UTF-8 with blanks", "a\"<&>\xc3\xa9", " <i>\xe2\x82\xac</i> ", kY2k,
            946681200,
            "    <DT><A HREF=\"a\"<&>\xc3\xa9\" ADD_DATE=\"946681200\" LAST_VISIT=\"0\" "
            "LAST_MODIFIED=\"0\"> <i>\xe2\x82\xac</i> </A>\r\r\n");
        row("lowest count", "u", "d", {1901, 12, 13, 21, 45, 52}, -2147483647 - 1,
            "    <DT><A HREF=\"u\" ADD_DATE=\"-2147483648\" LAST_VISIT=\"0\" "
            "LAST_MODIFIED=\"0\">d</A>\r\r\n");
    }

    void entryLine()
    {
        QFETCH(Level, level);
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, desc);
        QFETCH(LocalTime, at);
        QFETCH(int, addDate);
        QFETCH(QByteArray, expected);
        switch (level) {
        case Level::Line:
            QCOMPARE(QByteArray::fromStdString(
                         bookmarks::entryLine(url.toStdString(), addDate, desc.toStdString())),
                     expected);
            break;
        case Level::File: {
            writeBytes(bookmarksPath(), kBody + "\r\r\n" + kTailBytes);
            AddRequest req = request("", "");
            req.url = url.toStdString();
            req.description = desc.toStdString();
            bool backedUp = false;
            QVERIFY(addItem(req, backedUp, FixedClock(at)).added());
            QCOMPARE(readBytes(bookmarksPath()), kBody + "\r\r\n" + expected + kTailBytes);
            break;
        }
        }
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

        // Rows with `fits` false carry 0 merely to fill the column; the test does not look at it.
        // All times use the one-hour offset, so 1970-01-01 01:00:00 is count 0 and midnight of
        // that day is -3600.
        QTest::newRow("2000") << 2000 << 1 << 1 << 0 << 0 << 0 << true << qint64(946681200);
        QTest::newRow("one day") << 1970 << 1 << 2 << 1 << 0 << 0 << true << qint64(86400);
        QTest::newRow("base") << 1970 << 1 << 1 << 1 << 0 << 0 << true << qint64(0);
        QTest::newRow("midnight before base")
            << 1970 << 1 << 1 << 0 << 0 << 0 << true << qint64(-3600);
        // Negative counts are valid dates: one second before midnight of 1970-01-01 is -3600 - 1 =
        // -3601. Code that treats a negative count as an error would break this row.
        QTest::newRow("previous year")
            << 1969 << 12 << 31 << 23 << 59 << 59 << true << qint64(-3601);
        QTest::newRow("leap day") << 2024 << 2 << 29 << 23 << 59 << 59 << true
                                  << qint64(1709247599);
        // The range is tested on both sides at a distance of one second: 04:14:07 gives
        // 2,147,483,647 and 04:14:08 gives no value, and at the low end 21:45:52 gives
        // -2,147,483,648 and 21:45:51 none.
        QTest::newRow("highest") << 2038 << 1 << 19 << 4 << 14 << 7 << true << qint64(2147483647);
        QTest::newRow("above highest") << 2038 << 1 << 19 << 4 << 14 << 8 << false << qint64(0);
        QTest::newRow("lowest") << 1901 << 12 << 13 << 21 << 45 << 52 << true
                                << qint64(-2147483647 - 1);
        QTest::newRow("below lowest") << 1901 << 12 << 13 << 21 << 45 << 51 << false << qint64(0);
        // Two billion years are about 6.3e16 seconds. Arithmetic in 32 bits would wrap and could
        // land on a count that looks valid, so the range check has to see the full result.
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
        // Presence is compared first, as reading the value of an empty optional is undefined.
        // Because QCOMPARE returns on a mismatch, the comparison below is reached just when both
        // sides agree that there is a value.
        QCOMPARE(count.has_value(), fits);
        if (fits)
            QCOMPARE(qint64(*count), expected);
    }

    void errorReport_data()
    {
        QTest::addColumn<int>("errnum");
        QTest::addColumn<QByteArray>("expected");
        // The number runs straight into the system's text with no separator, so 2 becomes "Error
        // #2No such file or directory". Numbers and texts are those of Linux with untranslated
        // messages.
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
        // Without this write the file does not exist, and the add itself creates it before
        // refusing it. Both rows therefore end with a file of 0 bytes, not with an absent one.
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
        refused("tag 257 bytes from the end", kBody + "\n</DL>" + QByteArray(245, ' ') + "</HTML>");
        // The line end that follows is padding, which the search looks past.
        added("tag 257 bytes from the end, then a line end", kBody + "\n",
              "</DL>" + QByteArray(244, ' ') + "</HTML>\n");
        added("list starts the file", {}, "</DL><p>\n</HTML>\n");
        // Blank lines after the list: at its "</DL>", where browsers read the entry.
        added("blank lines after the list", kBody + "\n", "</DL><p>\n" + QByteArray(13, '\n'));
        added("NULs after the list", kBody + "\r\n", "</DL><p>\r\n" + QByteArray(16, '\0'));
        // More padding than the first read holds: one more read of up to 64 KiB finds the
        // list's end before it; longer padding is refused.
        added("blank lines, tag further back", kBody + "\n", "</DL><p>" + QByteArray(260, '\n'));
        added("300 NULs after the list", kBody + "\n", "</DL><p>\n" + QByteArray(300, '\0'));
        added("blanks after </HTML>", kBody + "\n", "</DL><p>\n</HTML>\n" + QByteArray(1000, ' '));
        added("mixed padding, 60 KB", kBody + "\r\n",
              "</DL><p>\r\n" + QByteArray(" \t\r\n\0").repeated(12000));
        added("padding as long as one read may skip", kBody + "\n",
              "</DL><p>" + QByteArray(65536 - 257, '\0'));
        refused("padding a byte longer", kBody + "\n</DL><p>" + QByteArray(65536 - 256, '\0'));
        refused("padding past 64 KiB, no tag", QByteArray(300, 'x') + QByteArray(70000, '\n'));
        refused("padding after text after the list",
                kBody + "\n</DL><p>\nExported.\n" + QByteArray(300, '\0'));
        // An add killed before it cut the file to length: its tail, then NULs.
        added("own tail, then NULs", kBody + "\r\r\n", kTailBytes + QByteArray(150, '\0'));
        added("own tail, then one NUL", kBody + "\r\r\n", kTailBytes + '\0');
        // A whole comment after the list is closing markup, and gives way to the tail.
        added("comment after the list", kBody + "\n", "</DL>\n\n<!-- iCab, 1999 -->\n");
        added("comment and </HTML>, CR LF", crLfBody + "\r\n",
              "</DL><p>\r\n<!--x--><!---->\r\n</HTML>\r\n");
        added("list end inside a comment after it", kBody + "\n",
              "</DL><p>\n<!-- old end </DL><p> -->\n");
        added("comment, then padding", kBody + "\n",
              "</DL><p>\n<!-- x -->" + QByteArray(400, '\0'));
        refused("list end only inside a comment", kBody + "\n<!-- </DL><p> -->\n");
        refused("comment longer than the search",
                kBody + "\n</DL><p>\n<!--" + QByteArray(260, 'c') + "-->\n");
        refused("comment end without its start", kBody + "\n</DL><p>\n-->\n");
        // Comments pair as HTML pairs them: "<!-->" is a whole one, and one never
        // closed runs to the end of the file.
        added("empty comments after the list", kBody + "\n", "</DL><p>\n<!--><!--->\n");
        refused("text after an empty comment", kBody + "\n</DL><p>\n<!-->\n-1999 -->\n");
        refused("list end after a comment left open",
                kBody + "\n<!-- note\n</DL><p>\n</BODY>\n</HTML>\n");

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
        // Checked for accepted and refused files alike: whatever the outcome, the file must not
        // keep an undo record that a later add would act on.
        QCOMPARE(undoAttribute(bookmarksPath()), std::nullopt);
    }

    // Where the file's first 1 KiB declares a charset in a META element, the URL and
    // the description go in it, as browsers decode the file by that label; a
    // character it cannot hold goes as a numeric character reference. A label with
    // no mapping, a UTF-8 or UTF-16 one, none, or one further in: UTF-8, as typed.
    void declaredCharset_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("desc");
        QTest::addColumn<QByteArray>("written"); // URL, then '|', then description
        const auto meta = [](const char* charset) {
            return "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV=\"Content-Type\" "
                   "CONTENT=\"text/html; charset=" +
                   QByteArray(charset) + "\">\n";
        };
        const QByteArray umlauts("Zweiter Eintrag \xc3\xa4\xc3\xb6\xc3\xbc");
        const QByteArray url("http://x.example/\xc3\xbc?a=1&b=\xe2\x82\xac");
        QTest::newRow("x-mac-roman") << meta("x-mac-roman") << url << umlauts
                                     << QByteArray("http://x.example/\x9f?a=1&b=\xdb|"
                                                   "Zweiter Eintrag \x8a\x9a\x9f");
        QTest::newRow("macintosh, a character it lacks")
            << meta("macintosh") << QByteArray("u") << QByteArray("\xe2\x9c\x93 ok")
            << QByteArray("u|&#10003; ok");
        QTest::newRow("windows-1252") << meta("windows-1252") << url << umlauts
                                      << QByteArray("http://x.example/\xfc?a=1&b=\x80|"
                                                    "Zweiter Eintrag \xe4\xf6\xfc");
        QTest::newRow("ISO-8859-1 reads as windows-1252")
            << meta("ISO-8859-1") << QByteArray("u") << QByteArray("\xe2\x82\xac 5")
            << QByteArray("u|\x80 5");
        QTest::newRow("us-ascii, quoted, a character it lacks")
            << QByteArray("<meta charset='us-ascii'>\n") << QByteArray("u")
            << QByteArray("\xe2\x82\xac\xf0\x9f\x98\x80") << QByteArray("u|\x80&#128512;");
        QTest::newRow("shift_jis") << meta("shift_jis") << QByteArray("u")
                                   << QByteArray("\xe6\x97\xa5\xe6\x9c\xac \xc3\xbc")
                                   << QByteArray("u|\x93\xfa\x96\x7b &#252;");
        QTest::newRow("utf-16 label: UTF-8")
            << meta("utf-16") << QByteArray("u") << umlauts << "u|" + umlauts;
        QTest::newRow("unknown label: UTF-8")
            << meta("x-klingon") << QByteArray("u") << umlauts << "u|" + umlauts;
        QTest::newRow("no META element: UTF-8") << QByteArray("<!-- charset=windows-1252 -->\n")
                                                << QByteArray("u") << umlauts << "u|" + umlauts;
        QTest::newRow("declared past 1 KiB: UTF-8")
            << "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<!--" + QByteArray(1000, ' ') + "-->\n" +
                   meta("windows-1252")
            << QByteArray("u") << umlauts << "u|" + umlauts;
        QTest::newRow("bytes that are no UTF-8 go as they are")
            << meta("windows-1252") << QByteArray("u\xff") << QByteArray("\xc3")
            << QByteArray("u\xff|\xc3");
    }

    void declaredCharset()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, desc);
        QFETCH(QByteArray, written);
        const QByteArray before = head + kBody + "\n</DL><p>\n";
        writeBytes(bookmarksPath(), before);
        AddRequest req = request("", "");
        req.url = url.toStdString();
        req.description = desc.toStdString();
        bool backedUp = false;
        const AddResult r = addItem(req, backedUp, FixedClock());
        QVERIFY2(r.added(), r.message.c_str());
        const qsizetype bar = written.indexOf('|');
        QCOMPARE(readBytes(bookmarksPath()),
                 before.chopped(9) +
                     QByteArray::fromStdString(coresupport::entry(
                         written.left(bar).toStdString(), written.mid(bar + 1).toStdString())) +
                     kTailBytes);
    }

    void needUrl_data()
    {
        using enum BackupPolicy;
        QTest::addColumn<BackupPolicy>("policy");
        QTest::addColumn<bool>("backedUp");
        QTest::addColumn<bool>("exists");
        // The URL is checked before anything else is touched. Hence even Always makes no copy, the
        // flag keeps the value it came in with, set or not, and a missing bookmark file is not
        // created, unlike in emptyFile.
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
        // This add replaces the 17 bytes from "</DL>" on, "</DL><p>\n" and "</HTML>\n", by the
        // entry and the program's tail. The next one removes just that 11-byte tail, so the first
        // entry must come out untouched and without a second tail between the two.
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
        // The zero at the end belongs to the tail and is stored in the file. The check names it
        // because it is easily lost when text goes through C strings.
        QCOMPARE(after.back(), '\0');
    }

    // The record's bytes are fixed: a record left by one version of the program
    // must read the same in the next, or not at all.
    void undoRecordLayout_data()
    {
        QTest::addColumn<qint64>("cut");
        QTest::addColumn<QByteArray>("saved");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<QByteArray>("bytes");
        const auto digest = [](const QByteArray& bytes) {
            return le64(pieceDigest(bytes.toStdString()));
        };

        const QByteArray lf("</DL><p>\n");
        const QByteArray whole = kEntry + kTailBytes;
        QCOMPARE(whole.size(), 109);
        QTest::newRow("one piece")
            << qint64(0x0102030405) << lf << whole << 4096
            << QByteArray("TSU\x04"
                          "\x85\x88\x8c\x90\x10"
                          "\x0c"
                          "\x09") +
                   lf + '\0' + "\x6d" + digest(whole.left(9)) + digest(whole);
        // 1020 lies 4 bytes before a boundary of 512-byte pages: pieces of 4, 512 and
        // 84 bytes, and the old end (11 bytes on) lies in the second.
        QByteArray longWrite;
        for (int i = 0; longWrite.size() < 600; ++i)
            longWrite += QByteArray::number(i) + ' ';
        longWrite.truncate(600);
        QTest::newRow("three pieces")
            << qint64(1020) << kTailBytes << longWrite << 512
            << QByteArray("TSU\x04"
                          "\xfc\x07"
                          "\x09"
                          "\x0b") +
                   kTailBytes + '\0' + "\xd8\x04" + digest(longWrite.mid(4, 7)) +
                   digest(longWrite.left(4)) + digest(longWrite.mid(4, 512)) +
                   digest(longWrite.mid(516));
        // More old bytes than a record holds: the padding after the list's end as runs
        // of a length and a byte.
        const QByteArray padded = "</DL><p>\n" + QByteArray(300, '\0');
        QTest::newRow("padding as runs") << qint64(5000) << padded << whole << 4096
                                         << QByteArray("TSU\x04"
                                                       "\x88\x27"
                                                       "\x0c"
                                                       "\x08") +
                                                "</DL><p>" + "\x02\x01\n\xac\x02" + '\0' + "\x6d" +
                                                digest(whole.left(109)) + digest(whole);
    }

    void undoRecordLayout()
    {
        QFETCH(qint64, cut);
        QFETCH(QByteArray, saved);
        QFETCH(QByteArray, data);
        QFETCH(int, pageSize);
        QFETCH(QByteArray, bytes);
        const UndoRecord record =
            makeUndoRecord(cut, saved.toStdString(), data.toStdString(), pageSize);
        // Both directions are tested: encoding must give exactly these bytes, and decoding them
        // must give back an equal record, so a matching mistake in the two functions cannot pass.
        QCOMPARE(QByteArray::fromStdString(encodeUndoRecord(record)), bytes);
        QVERIFY(decodeUndoRecord(bytes.toStdString()) == record);
    }

    // The digests in the record are FNV-1a of 64 bits, the published values.
    void pieceDigestValues_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint64>("digest");
        // The hash of no bytes is the value the calculation starts from, so this row tests the
        // start alone and the other two the mixing of bytes.
        QTest::newRow("empty") << QByteArray() << quint64(0xcbf29ce484222325);
        QTest::newRow("a") << QByteArray("a") << quint64(0xaf63dc4c8601ec8c);
        QTest::newRow("foobar") << QByteArray("foobar") << quint64(0x85944171f73967e8);
    }

    // Records stay on disk between runs, so a different hash, even a better one, would make
    // digests of existing records disagree with their files.
    void pieceDigestValues()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(quint64, digest);
        QCOMPARE(quint64(pieceDigest(bytes.toStdString())), digest);
    }

    // Anything but a whole record of this version, with fields an add could have
    // noted, decodes to nothing.
    void undoRecordRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const std::string tail = kTailBytes.toStdString();
        const auto encoded = [](const UndoRecord& r) {
            return QByteArray::fromStdString(encodeUndoRecord(r));
        };
        // 4090 lies 6 bytes before a page boundary: two pieces.
        const UndoRecord record = makeUndoRecord(4090, tail, std::string(600, 'w'), 4096);
        QCOMPARE(record.digests.size(), std::size_t(2));
        const QByteArray good = encoded(record);
        QVERIFY(decodeUndoRecord(good.toStdString()).has_value());
        // Here the old end falls on the page boundary: its digest is the first piece's.
        const UndoRecord atBoundary = makeUndoRecord(4085, tail, std::string(600, 'w'), 4096);
        QVERIFY(decodeUndoRecord(encodeUndoRecord(atBoundary)).has_value());

        QTest::newRow("empty") << QByteArray();
        QTest::newRow("foreign") << QByteArray("some other program's note");
        QTest::newRow("version 1") << QByteArray("TSU\x01"
                                                 "\x00\x10\x00\x00\x00\x00\x00\x00"
                                                 "\x0b",
                                                 13) +
                                          kTailBytes + le64(100) + '\x14' + kEntry.left(20);
        QTest::newRow("version 2") << QByteArray("TSU\x02"
                                                 "\x00\x10\x00\x00\x00\x00\x00\x00"
                                                 "\x0b\x00",
                                                 14) +
                                          kTailBytes + le64(100) + '\x14' + kEntry.left(20);
        QTest::newRow("newer version") << QByteArray("TSU\x05") + good.mid(4);
        // Version 3, which held the old bytes whole and no runs, is still read.
        QCOMPARE(good.mid(7, 13), '\x0b' + kTailBytes + '\0');
        const QByteArray v3 = QByteArray("TSU\x03") + good.mid(4, 15) + good.mid(20);
        QVERIFY(decodeUndoRecord(v3.toStdString()) == record);
        const UndoRecord padded =
            makeUndoRecord(4090, std::string(20, '>') + std::string(300, ' '), "w", 4096);
        const QByteArray runs = encoded(padded);
        const qsizetype runsAt = 28; // after the cut, page shift and 20 bytes
        QCOMPARE(runs.mid(runsAt - 1, 5), QByteArray(">\x01\xac\x02 "));
        QVERIFY(decodeUndoRecord(runs.toStdString()) == padded);
        QTest::newRow("a run of a byte that is no padding")
            << runs.left(runsAt + 3) + 'x' + runs.mid(runsAt + 4);
        QTest::newRow("a run of nothing") << runs.left(runsAt + 1) + '\0' + runs.mid(runsAt + 3);
        QTest::newRow("a run past what one read may skip")
            << runs.left(runsAt + 1) + "\x80\x80\x04" + runs.mid(runsAt + 3);
        QTest::newRow("two runs of one byte")
            << runs.left(runsAt) + "\x02\x01 \x01 " + runs.mid(runsAt + 4);
        QTest::newRow("runs after saved bytes that end in padding")
            << runs.left(runsAt - 1) + ' ' + runs.mid(runsAt);
        for (qsizetype size = 4; size < good.size(); size += 7)
            QTest::addRow("cut short at %d", int(size)) << good.left(size);
        QTest::newRow("one byte more") << good + 'x';
        QTest::newRow("one digest more") << good + le64(0);
        QTest::newRow("one digest fewer") << good.chopped(8);
        QTest::newRow("the cut's number longer than it need be")
            << good.left(4) + "\xfa\x9f\x80\x00" + good.mid(6);
        QTest::newRow("a cut past what a number holds")
            << good.left(4) + QByteArray(9, '\xff') + '\x01' + good.mid(6);
        auto changed = atBoundary;
        changed.oldEndDigest ^= 1;
        QTest::newRow("the old end's digest not its piece's") << encoded(changed);
        changed = record;
        changed.saved.clear();
        QTest::newRow("no saved bytes") << encoded(changed);
        changed.saved.assign(257, '>');
        QTest::newRow("more than 256 saved bytes") << encoded(changed);
        changed = record;
        changed.written = 0;
        changed.digests.clear();
        QTest::newRow("nothing written") << encoded(changed);
        changed = record;
        changed.pageShift = 8;
        QTest::newRow("pages under 512 bytes") << encoded(changed);
        changed.pageShift = 17;
        QTest::newRow("pages over 64 KiB") << encoded(changed);
        const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
        changed = UndoRecord{largest - 5, 12, tail, 1, 7, {7}};
        QTest::newRow("old end past the largest file") << encoded(changed);
        changed = UndoRecord{largest - 150, 12, tail, 200, 7, {7}};
        QTest::newRow("new end past the largest file") << encoded(changed);
    }

    void undoRecordRefused()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!decodeUndoRecord(bytes.toStdString()).has_value());
    }

    // A killed add leaves its undo record and the file `written` bytes into its write
    // (the old bytes after them while it has not passed the old end), into its own cut
    // to length, or into its rollback; a power cut may leave the pages over the old end
    // written and the new length lost. The next add puts back only such a file, keeps a
    // whole add, and leaves alone a file changed since or a record of an earlier layout
    // (refused when the add cannot take the file); either way the record goes.
    void interruptedAdd_data()
    {
        QTest::addColumn<QByteArray>("torn");   // the file the kill left
        QTest::addColumn<QByteArray>("record"); // the undo record on it
        QTest::addColumn<QByteArray>("found");  // the file as the next add should find it
        QTest::addColumn<QByteArray>("after");  // the file after the next add
        QTest::addColumn<BackupPolicy>("policy");

        // The killed add: the file as it found it, where it cut and what it wrote. The
        // file is padded so that the cut lies `toPage` bytes before a page boundary.
        struct Killed {
            QByteArray before;
            qsizetype cut;
            bool newLine = false;
            bool longUrl = false;

            Killed(const QByteArray& body, const QByteArray& ending, qsizetype saved,
                   qsizetype toPage, bool lineBreak = false, bool many = false)
                : before(pageFile(body, ending, saved, toPage)), cut(before.size() - saved),
                  newLine(lineBreak), longUrl(many)
            {
            }
            QByteArray data() const
            {
                return (newLine ? "\r\n" : "") + (longUrl ? kLongKilled : kKilled) + kTailBytes;
            }
            QByteArray saved() const { return before.mid(cut); }
            // Written up to `written`, old bytes behind.
            QByteArray at(qsizetype written) const
            {
                return before.left(cut) + data().left(written) + saved().mid(written);
            }
            QByteArray record() const
            {
                return QByteArray::fromStdString(encodeUndoRecord(
                    makeUndoRecord(cut, saved().toStdString(), data().toStdString(), kPage)));
            }
            // The layouts of the earlier versions, which told an add by its start alone.
            QByteArray version1() const
            {
                return QByteArray("TSU\x01", 4) + le64(quint64(cut)) + char(saved().size()) +
                       saved() + le64(quint64(data().size())) + '\x14' + data().left(20);
            }
            QByteArray version2() const
            {
                return QByteArray("TSU\x02", 4) + le64(quint64(cut)) + char(saved().size()) + '\0' +
                       saved() + le64(quint64(data().size())) + '\x14' + data().left(20);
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

        const QByteArray ownTail = "\r\r\n" + kTailBytes; // takes 11 bytes
        const QByteArray lf = "\n</DL><p>\n";             // takes 9
        // The list's end further back, with less or more markup after it than the add writes.
        const QByteArray searched = lf + "</HTML>\n";
        const QByteArray shrinks = "\n" + kLongMarkup;
        const QByteArray oneLine = QByteArray(kBody).replace("\n", "");
        const auto own = [&](qsizetype toPage, bool many = false) {
            return Killed(kBody, ownTail, 11, toPage, false, many);
        };
        const auto lfFile = [&](qsizetype toPage, bool many = false) {
            return Killed(kBody, lf, 9, toPage, false, many);
        };
        const auto cutShort = [&](qsizetype toPage) {
            return Killed(kBody, shrinks, shrinks.size() - 1, toPage);
        };
        const qsizetype whole = own(100).data().size();
        const qsizetype longWhole = own(100, true).data().size();
        const qsizetype page = kPage;
        QVERIFY(cutShort(100).saved().size() > whole);

        row("killed at a page boundary in the entry", own(100), own(100).at(100), RolledBack);
        row("killed at a page boundary, LF file", lfFile(40), lfFile(40).at(40), RolledBack);
        row("killed at a page boundary, backup due", own(100), own(100).at(100), RolledBack, {},
            BackupPolicy::Always);
        row("killed at a page boundary in the old tail", own(3), own(3).at(3), RolledBack);
        row("old tail overwritten up to a page boundary", lfFile(9), lfFile(9).at(9), RolledBack);
        row("killed at a page boundary in the new tail", own(whole - 4),
            own(whole - 4).at(whole - 4), RolledBack);
        row("power cut: the old tail's page written, the new length lost", own(100),
            own(100).at(11), RolledBack);
        row("power cut: the old tail's two pages written, the new length lost", own(5),
            own(5).at(11), RolledBack);
        row("nothing written yet", own(100), own(100).at(0), RolledBack);
        row("long URL: killed three pages in", own(100, true), own(100, true).at(100 + 3 * page),
            RolledBack);
        row("long URL: power cut, the old tail's page written", lfFile(100, true),
            lfFile(100, true).at(9), RolledBack);
        const Killed search(kBody, searched, searched.size() - 1, 60);
        row("searched: killed at a page boundary in the entry", search, search.at(60), RolledBack);
        row("cut short: killed at a page boundary in the write", cutShort(60), cutShort(60).at(60),
            RolledBack);
        row("cut short: written whole, old bytes behind", cutShort(100), cutShort(100).at(whole),
            RolledBack);
        row("cut short: power cut, the write's page zeroed past it, the new length lost",
            cutShort(100),
            cutShort(100).at(whole).left(cutShort(100).cut + whole) +
                QByteArray(cutShort(100).saved().size() - whole, '\0'),
            RolledBack);
        const Killed grown = cutShort(whole + 10);
        row("cut short: rollback lengthening it up to a page boundary", grown,
            grown.before.left(grown.cut) + grown.data() + grown.saved().mid(whole, 10), RolledBack);
        // The old bytes cross a page: the rollback puts them back from the end.
        const Killed across = cutShort(96);
        row("across a page: written whole", across, across.at(whole), RolledBack);
        row("across a page: rollback halfway", across,
            across.at(whole).left(across.cut + 96) + across.before.mid(across.cut + 96),
            RolledBack);
        const Killed lineBreak(oneLine, "</DL><p></HTML>", 15, 1, true);
        row("line break first: killed at a page boundary in it", lineBreak, lineBreak.at(1),
            RolledBack);
        const Killed lineBreak50(oneLine, "</DL><p></HTML>", 15, 50, true);
        row("line break first: killed at a page boundary in the entry", lineBreak50,
            lineBreak50.at(50), RolledBack);

        // The write covers old bytes past its end with NULs until the cut to length.
        const Killed acrossNuls = cutShort(whole + 10);
        row("cut short: written whole, NULs behind across a page", acrossNuls,
            acrossNuls.before.left(acrossNuls.cut) + acrossNuls.data() +
                QByteArray(acrossNuls.saved().size() - whole, '\0'),
            RolledBack);
        // Padding after the list, more than a record holds as bytes.
        const QByteArray padding = "\n</DL><p>\n" + QByteArray(300, '\0');
        const auto padded = [&](qsizetype toPage) {
            return Killed(kBody, padding, padding.size() - 1, toPage);
        };
        row("padded: killed at a page boundary in the entry", padded(60), padded(60).at(60),
            RolledBack);
        row("padded: written whole, NULs behind", padded(100), padded(100).at(whole), RolledBack);
        row("padded: written whole across a page, NULs behind", padded(whole + 50),
            padded(whole + 50).at(whole), RolledBack);
        row("padded: cut to length, not yet flushed", padded(100),
            padded(100).before.left(padded(100).cut) + padded(100).data(), Kept);

        row("written whole, not yet flushed", lfFile(100), lfFile(100).at(whole), Kept);
        row("long URL: written whole", own(100, true), own(100, true).at(longWhole), Kept);
        row("searched: written whole", search, search.at(whole), Kept);
        row("cut short: cut to length, not yet flushed", cutShort(100),
            cutShort(100).before.left(cutShort(100).cut) + cutShort(100).data(), Kept);

        row("cut off a page boundary", own(100), own(100).at(60), Refused);
        row("long URL: cut off a page boundary", own(100, true),
            own(100, true).at(100 + 3 * page + 1), Refused);
        QByteArray otherBytes = own(100).at(100);
        otherBytes[own(100).cut] = 'X';
        row("rewritten since: other bytes at the cut", own(100), otherBytes, Refused);
        QByteArray laterPage = own(100, true).at(100 + 3 * page);
        laterPage[own(100, true).cut + 100 + page + 7] = 'v';
        row("long URL, rewritten since: a byte in a later page", own(100, true), laterPage,
            Refused);
        row("rewritten since: shorter", own(100), kBody + lf, Kept);
        row("rewritten since: longer", own(100), own(100).at(100) + QByteArray(whole, 'y'),
            Refused);
        row("rewritten since: cut to length, other bytes", cutShort(100),
            cutShort(100).before.left(cutShort(100).cut) +
                cutShort(100).data().replace("killed", "kilted"),
            Kept);
        const Killed edited = own(100);
        row("whole, then a shorter URL", edited,
            edited.before.left(edited.cut) + QByteArray(kKilled).replace("/long/path/", "/") +
                kTailBytes,
            Kept);
        row("whole, then a rewrite with new entries", edited,
            edited.before.left(edited.cut) +
                "    <DT><A HREF=\"http://new.example/\" ADD_DATE=\"1\">New</A>\n</DL><p>\n",
            Kept);
        row("whole, then its last byte trimmed", edited, edited.at(whole).chopped(1), Refused);
        row("long URL: whole, then its last byte trimmed", own(100, true),
            own(100, true).at(longWhole).chopped(1), Refused);
        row("version-1 record", own(100), own(100).at(100), Refused, own(100).version1());
        row("version-2 record", own(100), own(100).at(100), Refused, own(100).version2());
        row("foreign attribute", own(100), own(100).at(100), Refused, "user notes");
        row("record cut short", own(100), own(100).at(100), Refused, own(100).record().chopped(1));
        row("attribute too large", own(100), own(100).at(100), Refused, QByteArray(400, 'r'));
    }

    void interruptedAdd()
    {
        QFETCH(QByteArray, torn);
        QFETCH(QByteArray, record);
        QFETCH(QByteArray, found);
        QFETCH(QByteArray, after);
        QFETCH(BackupPolicy, policy);
        writeBytes(bookmarksPath(), torn);
        if (!setUndoAttribute(bookmarksPath(), record))
            SKIP_WITHOUT_ATTRIBUTES();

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

    // A record set by hand on a whole bookmark file of 5,145 bytes, claiming an add
    // that cut it at its first byte: the file stays as it is and takes the add.
    void handMadeRecord_data()
    {
        QTest::addColumn<QByteArray>("record");
        QByteArray file = kBody + "\n</DL><p>\n";
        // The blanks go in between the last title and the list's end, so the file stays an
        // ordinary one that closes with "</DL><p>\n". handMadeRecord builds the same bytes again,
        // and the records' digests and heads hold just as long as both agree.
        file.insert(kBody.size(), QByteArray(5145 - file.size(), ' '));
        QCOMPARE(file.size(), 5145);
        const std::string first = file.left(1).toStdString();
        // The claim is a write of 6000 bytes from offset 0 over one old byte, of which 5,145 would
        // have arrived. If believed, the rollback would cut the whole file down to its first byte.
        QTest::newRow("version 1, the file's start as its head")
            << QByteArray("TSU\x01"
                          "\x00\x00\x00\x00\x00\x00\x00\x00"
                          "\x01",
                          13) +
                   file.left(1) + le64(6000) + '\x14' + file.left(20);
        // The first 512 bytes really do match the digest, but the file goes on far beyond both the
        // end of that write and the old end at 1 byte. A match at the start is not enough to call
        // the file this add's work.
        QTest::newRow("the file's start as a whole write") << QByteArray::fromStdString(
            encodeUndoRecord(makeUndoRecord(0, first, file.left(512).toStdString(), kPage)));
        // The write claimed is 6,145 bytes. With pages of 4096 the first piece matches, yet the
        // file ends at 5,145, which is no page boundary, so it cannot be a write that was stopped
        // there.
        QTest::newRow("the file's own pages as a long write")
            << QByteArray::fromStdString(encodeUndoRecord(
                   makeUndoRecord(0, first, (file + QByteArray(1000, 'w')).toStdString(), kPage)));
    }

    void handMadeRecord()
    {
        QFETCH(QByteArray, record);
        QByteArray before = kBody + "\n</DL><p>\n";
        before.insert(kBody.size(), QByteArray(5145 - before.size(), ' '));
        writeBytes(bookmarksPath(), before);
        if (!setUndoAttribute(bookmarksPath(), record))
            SKIP_WITHOUT_ATTRIBUTES();
        bool backedUp = false;
        const AddResult r = add(BackupPolicy::Never, backedUp);
        QVERIFY2(r.added(), r.message.c_str());
        QCOMPARE(readBytes(bookmarksPath()), before.chopped(9) + kEntry + kTailBytes);
        QCOMPARE(undoAttribute(bookmarksPath()), std::nullopt);
    }

    // Where the old bytes from the cut on are longer than the write (closing markup
    // after the list's end), the add writes, then cuts the file to length. Each moment
    // of that, and of a rollback that grows the file again, as the record judges it.
    void shorterWrite_data()
    {
        QTest::addColumn<int>("toPage");   // from the cut to the next page boundary
        QTest::addColumn<int>("written");  // the write's bytes in place
        QTest::addColumn<int>("length");   // from the cut to the file's end; -1: the old end
        QTest::addColumn<int>("zeroed");   // old bytes after the write's end gone to zeros
        QTest::addColumn<bool>("changed"); // one byte of the write changed since
        QTest::addColumn<int>("verdict");

        const int w = int(kShortWrite.size());
        const int s = int(kLongMarkup.size());
        const int interrupted = int(UndoVerdict::Interrupted);
        const int added = int(UndoVerdict::Added);
        const int unrelated = int(UndoVerdict::Unrelated);
        const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
        row("written, not yet cut to length") << 100 << w << -1 << 0 << false << interrupted;
        row("cut to length") << 100 << w << w << 0 << false << added;
        row("killed at a page boundary in the write")
            << 40 << 40 << -1 << 0 << false << interrupted;
        row("grown again by a rollback up to a page boundary")
            << w + 50 << w << w + 50 << 0 << false << interrupted;
        // The cut to length zeroes the rest of the page that holds the new end, and a
        // power cut can keep that page and lose the new length.
        row("power cut: the rest of the write's page zeroed, the old length kept")
            << 100 << w << -1 << s - w << false << interrupted;
        row("power cut: the zeros up to the page boundary, old bytes past it")
            << w + 10 << w << -1 << 10 << false << interrupted;
        row("zeros past the write's own page") << w + 10 << w << -1 << 50 << false << unrelated;
        // The write itself covers the old bytes past its end with NULs.
        row("written with NULs past it across a page boundary, not yet cut to length")
            << w + 10 << w << -1 << s - w << false << interrupted;
        row("zeros behind a part of the write") << 40 << 40 << -1 << 20 << false << unrelated;
        row("grown again off a page boundary") << s + 10 << w << w + 50 << 0 << false << unrelated;
        row("stopped off a page boundary in the write")
            << 100 << 40 << -1 << 0 << false << unrelated;
        row("cut to length, then changed") << 100 << w << w << 0 << true << unrelated;
        row("not cut to length, then changed") << 100 << w << -1 << 0 << true << unrelated;
        row("zeroed, then changed") << 100 << w << -1 << s - w << true << unrelated;
    }

    void shorterWrite()
    {
        QFETCH(int, toPage);
        QFETCH(int, written);
        QFETCH(int, length);
        QFETCH(int, zeroed);
        QFETCH(bool, changed);
        QFETCH(int, verdict);

        const QByteArray before = pageFile(kBody, kLongMarkup, kLongMarkup.size(), toPage);
        const qsizetype cut = before.size() - kLongMarkup.size();
        const qsizetype end = length < 0 ? kLongMarkup.size() : length;
        QByteArray state = kShortWrite.left(written) + kLongMarkup.mid(written);
        state.replace(written, zeroed, QByteArray(zeroed, '\0'));
        state.truncate(end);
        if (changed)
            state[20] = 'X';
        const QByteArray torn = before.left(cut) + state;
        writeBytes(bookmarksPath(), torn);
        const UndoRecord record =
            makeUndoRecord(cut, kLongMarkup.toStdString(), kShortWrite.toStdString(), kPage);
        if (!setUndoAttribute(bookmarksPath(), QByteArray::fromStdString(encodeUndoRecord(record))))
            SKIP_WITHOUT_ATTRIBUTES();

        const int fd = ::open(QFile::encodeName(bookmarksPath()).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        const auto closeFile = qScopeGuard([fd] { ::close(fd); });
        struct stat st {};
        QCOMPARE(::fstat(fd, &st), 0);
        QCOMPARE(int(detail::judgeFile(fd, record, st.st_size)), verdict);
        QCOMPARE(detail::undoInterruptedAdd(fd, st), 0);
        const QByteArray expected = verdict == int(UndoVerdict::Interrupted) ? before : torn;
        QCOMPARE(readBytes(bookmarksPath()), expected);
        QCOMPARE(qsizetype(st.st_size), expected.size());
        QCOMPARE(undoAttribute(bookmarksPath()), std::nullopt);
    }

    // The overwrite of such a file ends it right behind the write, and leaves no record.
    void shorterOverwrite()
    {
        const QByteArray before = pageFile(kBody, kLongMarkup, kLongMarkup.size(), 100);
        const qsizetype cut = before.size() - kLongMarkup.size();
        writeBytes(bookmarksPath(), before);
        const int fd = ::open(QFile::encodeName(bookmarksPath()).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        const auto closeFile = qScopeGuard([fd] { ::close(fd); });
        // The saved bytes passed in are the file's own from the cut to its end, as the record has
        // to describe the file on disk. The 111 new bytes must leave nothing of the 226 old ones
        // behind.
        QCOMPARE(detail::overwriteUnderRecord(fd, cut, kLongMarkup.toStdString(),
                                              kShortWrite.toStdString()),
                 0);
        QCOMPARE(readBytes(bookmarksPath()), before.left(cut) + kShortWrite);
        QCOMPARE(undoAttribute(bookmarksPath()), std::nullopt);
    }

    // An add leaves no record behind, whether it succeeds or fails part-way, and
    // goes on uncovered where its record would be larger than any attribute.
    void noRecordLeft_data()
    {
        QTest::addColumn<int>("sizeLimit"); // 0: none
        QTest::addColumn<int>("urlSize");   // 0: the usual URL
        QTest::newRow("added") << 0 << 0;
        // The add needs 98 bytes more than the file has and may use 40, so it fails after 51 bytes
        // of its write. The file must come back whole and the record must go even so.
        QTest::newRow("write cut short") << 40 << 0;
        // 8 bytes a page of digests: 33 MiB need more than 64 KiB.
        QTest::newRow("record too large for an attribute") << 0 << 33 * 1024 * 1024;
    }

    void noRecordLeft()
    {
        QFETCH(int, sizeLimit);
        QFETCH(int, urlSize);
        const QByteArray before = kBody + "\r\r\n" + kTailBytes;
        writeBytes(bookmarksPath(), before);
        if (::setxattr(QFile::encodeName(bookmarksPath()).constData(), "user.probe", "1", 1, 0) !=
            0)
            SKIP_WITHOUT_ATTRIBUTES();
        const std::string url =
            urlSize == 0 ? "http://x.example/" : std::string(std::size_t(urlSize), 'u');
        bool backedUp = false;
        AddResult r;
        {
            std::optional<FileSizeLimit> limit;
            if (sizeLimit > 0)
                limit.emplace(rlim_t(before.size() + sizeLimit));
            r = addItem(request(url.c_str(), "X"), backedUp, FixedClock());
        }
        QCOMPARE(r.added(), sizeLimit == 0);
        QCOMPARE(readBytes(bookmarksPath()),
                 sizeLimit == 0
                     ? before.chopped(11) +
                           QByteArray::fromStdString(coresupport::entry(url, "X")) + kTailBytes
                     : before);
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

        // Position i in both strings belongs to add i. For Once three times, "100" with "111"
        // means that the first add copies and sets the flag, and that the set flag keeps the
        // others from copying.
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
        // Always copies although the flag is set, and Never neither copies nor clears it. A later
        // Once in the same session would therefore make no copy.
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
        // Gives the file a mode unlike the usual default of 0644, so the check on the backup's
        // mode shows that it was carried over from the file and did not just come from the
        // process.
        QVERIFY(::chmod(QFile::encodeName(bookmarksPath()).constData(), 0640) == 0);

        bool backedUp = initiallyBackedUp;
        std::optional<QByteArray> backup;
        for (qsizetype i = 0; i < policies.size(); ++i) {
            const QByteArray before = readBytes(bookmarksPath());
            const std::string url = "http://" + std::to_string(i) + "/";
            const AddResult r =
                addItem(request(url.c_str(), "d", policies[i]), backedUp, FixedClock());
            QVERIFY2(r.added(), r.message.c_str());
            // `backup` is what the backup should hold from now on: the file as it was before the
            // latest add that copied. It is kept across adds, so an unwanted copy later in the row
            // shows up as newer content.
            if (copies[i] == '1')
                backup = before;
            QCOMPARE(backedUp, flagAfter[i] == '1');
            QCOMPARE(QFile::exists(backupPath()), backup.has_value());
            if (backup) {
                QCOMPARE(readBytes(backupPath()), *backup);
                struct stat st {};
                // The name is relative on purpose: it resolves in the working directory, and the
                // check after the loop makes sure that no copy went into the profile folder beside
                // the bookmark file.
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
        // A folder in the backup's place makes the final rename fail, since a file cannot replace
        // a folder, and the copy itself still succeeds. The file inside proves that the folder was
        // not cleared out of the way.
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
        // The same flag variable is used again. It stayed false after the failure, so Once still
        // owes a copy, and it makes one now that the name is free.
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
        // Set just around the add and cleared before the first check. A failing QCOMPARE returns
        // at once, and a value left behind would fail the folder flushes of later tests.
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
            // The backup has the new content on disk at this point, but it was not confirmed by
            // the flush. With the flag left unset, a later Once copies again and does not rely on
            // it.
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
        // 9 and 10 bytes of plain text give the same two messages as in cutPoint. The copy comes
        // first in an add, so a file that turns out unusable has already been backed up.
        QTest::newRow("9 bytes") << QByteArray("123456789") << false
                                 << QByteArray("Invalid Bookmark File!");
        QTest::newRow("10 bytes") << QByteArray("1234567890") << false
                                  << QByteArray("Error #22Invalid argument");
        QTest::newRow("no list's end") << kBody + "\n</DL><p>\n<script>go()</script>\n"
                                       << false << QByteArray("Invalid Bookmark File!");
        // The date is worked out after the copy as well, so a clock out of range still leaves a
        // backup. Together with overflowLeavesFileUnopened this fixes the order: copy, date, then
        // opening the bookmark file.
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

        // The file is replaced by one that the add accepts, so that the second add succeeds. That
        // the backup still holds the earlier content shows that no second copy was made.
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
        // With a copy due, the missing file fails the copy and is not created, whereas an add
        // without a backup creates it empty, as emptyFile shows.
        QTest::newRow("bookmark file missing")
            << false << 0 << QByteArray("Error #2No such file or directory");
        // The limit of 100 bytes stops the copy of a 300-byte file part-way. The previous backup
        // survives because the copy grows under a temporary name, and that name must be gone
        // afterwards.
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
        // A date that does not fit is noticed before the bookmark file is opened. Opening would
        // create a missing file, so the first row can tell the two orders apart.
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
        // The add starts 11 bytes before the old end, so a limit 5 bytes below it lets 6 bytes of
        // the write through. Those 6 have to be put back, while the old bytes past the limit were
        // not overwritten.
        QTest::newRow("stops inside old tail") << kBody + "\r\r\n" + kTailBytes << -5;
        QTest::newRow("stops at old length") << kBody + "\r\r\n" + kTailBytes << 0;
        QTest::newRow("stops inside entry") << kBody + "\r\r\n" + kTailBytes << 20;
        // 98 - 11 + 4 = 91 bytes beyond the old length, plus the 11 taken over, let 102 bytes
        // through: the 98 of the entry and 4 of the tail.
        QTest::newRow("stops inside tail")
            << kBody + "\r\r\n" + kTailBytes << int(kEntry.size()) - 11 + 4;
        QTest::newRow("LF file, inside entry") << kBody + "\n</DL><p>\n" << 20;
        QTest::newRow("searched, inside entry") << kBody + "\n</DL><p>\n</HTML>\n" << 20;
        // 15 bytes are taken over and the limit leaves room for 10 of the write, the 2 of the line
        // break and 8 of the entry.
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

        // The pipe holds both children back until the parent has started them, so their adds
        // overlap. Otherwise the first could be nearly done before the second exists.
        int gate[2];
        QCOMPARE(::pipe(gate), 0);
        pid_t children[2];
        for (int w = 0; w < 2; ++w) {
            children[w] = ::fork();
            QVERIFY(children[w] >= 0);
            // A child first closes its copy of the write end; as long as one is open, the read
            // would not see the end of the pipe and would wait for good. It leaves through _exit,
            // so it neither runs the remaining tests nor flushes output buffered by the parent.
            if (children[w] == 0) {
                ::close(gate[1]);
                char c;
                std::ignore = ::read(gate[0], &c, 1); // returns once the parent closes the pipe
                int failures = 0;
                bool backedUp = false;
                for (int i = 0; i < kPerWriter; ++i) {
                    const std::string u = url(w, i);
                    // The child counts failures and reports them by its exit status, because a
                    // QVERIFY in this process would not reach the parent's results.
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
            // A child ended by a signal has no meaningful exit status, so this is checked before
            // the status is read.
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
        // Each entry ends in a line feed, so splitting 400 of them gives 400 parts and an empty
        // one at the end. A lost entry, or a tail left between two, changes the number or fails
        // the match below.
        QCOMPARE(lines.size(), 2 * kPerWriter + 1);
        QVERIFY(lines.back().isEmpty());
        int next[2] = {0, 0};
        for (qsizetype k = 0; k + 1 < lines.size(); ++k) {
            const QByteArray line = lines[k] + '\n';
            bool matched = false;
            // The two writers may interleave in whatever way, but each one's entries must appear
            // in the order it added them, so a line may match just the next expected entry of
            // either. The URLs carry the writer's number, so a line cannot fit both.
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

// The tests need no application object or event loop, so none is created. The include after this
// line brings in the generated meta-object code, which is needed here because the Q_OBJECT class
// is defined in a source file and not in a header.
QTEST_APPLESS_MAIN(TestBookmarks)
#include "tst_bookmarks.moc"
