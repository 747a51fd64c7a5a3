// The store against a real INI file in a temporary config home.

#include "faults.h"
#include "settings_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cerrno>
#include <optional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using faults::FileSizeLimit;
using namespace settings;

namespace {

// The seed is fixed, so each run and each call gets the same bytes and a failing row can be
// repeated. Without withEquals every '=' becomes '~', so no line of the result can be read as a
// key and a value.
QByteArray noise(qsizetype size, bool withEquals)
{
    QByteArray bytes(size, '\0');
    quint32 state = 12345;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so the overflow here is defined. The byte is
        // taken from the top eight bits because the low bits of such a generator repeat after a
        // short cycle.
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
        if (!withEquals && byte == '=')
            byte = '~';
    }
    return bytes;
}

// Gives 4 * 256 = 1024 bytes that run through the byte values in order, with NUL in the place of
// '='. Line breaks, brackets and quotes all occur, but no key can.
QByteArray binary()
{
    QByteArray bytes;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value)
            bytes.append(value == '=' ? '\0' : char(value));
    return bytes;
}

// What a careful save keeps of a file besides its bytes.
struct Attributes {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    QByteArray acl;
    QByteArray note;
};

// Returns an empty array when the attribute is absent and also when it can't be read or is longer
// than the 4096-byte buffer, so callers can't tell these cases apart.
QByteArray attribute(const QByteArray& path, const char* name)
{
    QByteArray value(4096, '\0');
    const ssize_t size =
        ::getxattr(path.constData(), name, value.data(), std::size_t(value.size()));
    // The buffer is cut to the length the kernel reported; otherwise the zero padding would take
    // part in comparisons.
    return size < 0 ? QByteArray() : value.first(size);
}

// stat follows a link, so the result describes the file behind the path. If stat fails, every
// field keeps its default.
Attributes attributesOf(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0)
        return {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640 &
    // 07777 gives 0640.
    return {st.st_mode & 07777, st.st_uid, st.st_gid, attribute(name, "system.posix_acl_access"),
            attribute(name, "user.note")};
}

// An access ACL as the kernel stores it: u::rw-, u:nobody:rw-, g::r--, m::rw-, o::r--.
QByteArray aclWithNobody(uid_t nobody)
{
    // The result is 4 bytes of version and five entries of 2 + 2 + 4 bytes, 44 in all.
    QByteArray acl;
    // Writes the lowest byte first, as the kernel's format wants on any machine: put(2, 4) appends
    // 02 00 00 00.
    const auto put = [&acl](quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            acl.append(char((value >> (8 * i)) & 0xff));
    };
    put(2, 4); // version
    // Each entry is tag, permissions, id. Only the named user has a real id; the others carry ~0u.
    // The kernel refuses entries that are out of tag order, so keep them sorted when adding one.
    const std::array<std::array<quint32, 3>, 5> entries{
        {{0x01, 6, ~0u}, {0x02, 6, nobody}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}}};
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return acl;
}

// What stands in the way of a save in failedSyncKeepsEarlierFile. The last two both limit the file
// size and differ in whether the earlier file parses.
enum class Obstacle { ConfigFolderIsFile, IniIsFolder, FileSizeLimit, FileSizeLimitOverGarbage };

} // namespace

// Lets QTest carry an Obstacle as a data column. The macro has to stand at global scope, hence its
// place after the anonymous namespace.
Q_DECLARE_METATYPE(Obstacle)

class TestSettingsStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest calls initTestCase once before all tests and init before each test, which for a test
    // with data means before each row.
    void initTestCase();
    void init();

    void keysSitUnderGeneral();
    void textRoundTrip_data();
    void textRoundTrip();
    void handWrittenFile_data();
    void handWrittenFile();
    void writeOverUnreadableFile_data();
    void writeOverUnreadableFile();
    void failedSyncKeepsEarlierFile_data();
    void failedSyncKeepsEarlierFile();
    void linkedFile();
    void sameFileAsQSettings_data();
    void sameFileAsQSettings();
    void freshStoreSeesEachSave();
    void keepsWhatTheUserGave_data();
    void keepsWhatTheUserGave();

private:
    QString configDir() const { return m_home.path() + QStringLiteral("/Tapstash"); }
    QString iniPath() const { return configDir() + QStringLiteral("/Tapstash.ini"); }
    void writeRaw(const QByteArray& bytes);
    void markChanged();
    QByteArray iniBytes() const;

    QTemporaryDir m_home;
    // Counts the calls of markChanged over the whole run and is never reset, so no two calls give
    // the same time stamp.
    int m_stamp = 0;
};

// Runs before any store or QSettings object exists in the process. If the check fails, QTest runs
// none of the tests.
void TestSettingsStore::initTestCase()
{
    QVERIFY(m_home.isValid());
    // QSettings reads the config home once, at its first use.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path()));
}

// Gives each row an empty start. The config path may be a plain file, left by a row that blocks
// the folder and stopped early, so both forms are removed. If nothing is there, remove() just
// returns false, which is ignored. Files elsewhere in the temporary home stay.
void TestSettingsStore::init()
{
    if (QFileInfo(configDir()).isDir())
        QVERIFY(QDir(configDir()).removeRecursively());
    else
        QFile::remove(configDir());
}

// Opens the path in place, so when the INI path is a link the bytes go to its target and the link
// stays.
void TestSettingsStore::writeRaw(const QByteArray& bytes)
{
    QVERIFY(QDir().mkpath(configDir()));
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
    // The file must be closed before it is stamped: a later flush of buffered bytes would set the
    // current time again.
    file.close();
    markChanged();
}

// Qt keeps parsed files per process and parses one again only when its size
// or time stamp changed; a fresh stamp makes the next store read the disk.
void TestSettingsStore::markChanged()
{
    // ReadOnly is enough to set a time on an open file, and unlike WriteOnly it leaves the content
    // alone.
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The first call stamps 1'000'000'001, the second 1'000'000'002 and so on. These lie far in
    // the past, so they also differ from the stamp a save has just made.
    QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(1'000'000'000 + ++m_stamp, Qt::UTC),
                             QFileDevice::FileModificationTime));
}

// A file that can't be opened reads as empty, so a test that relies on the content has to check
// for emptiness itself.
QByteArray TestSettingsStore::iniBytes() const
{
    QFile file(iniPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestSettingsStore::keysSitUnderGeneral()
{
    const QList<std::pair<QString, QString>> values = {
        {key::BookMarksFile, QStringLiteral("/home/me/bookmark.htm")},
        {key::WinX, QStringLiteral("960")},
        {key::WinY, QStringLiteral("-60")},
        {key::ReadClipBoard, QStringLiteral("Yes")},
        {key::StartMinimised, QStringLiteral("No")},
        {key::ClearAfterAdd, QStringLiteral("Yes")},
        {key::ActionAfterAdd, QStringLiteral("Min")},
        {key::BackupAction, QStringLiteral("Once")},
    };
    {
        SettingsStore store;
        // The raw helpers of this class build the path on their own; this check makes sure that
        // they and the store mean the same file.
        QCOMPARE(store.fileName(), iniPath());
        for (const auto& [name, text] : values)
            store.write(name, text);
        QVERIFY(store.sync());
    }

    const QStringList lines = QString::fromUtf8(iniBytes()).split(u'\n', Qt::SkipEmptyParts);
    // first() must not be called on an empty list, so an empty file has to fail here.
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), QStringLiteral("[General]"));
    // Compared as a set, because the order of the keys is not what this test is about.
    QSet<QString> expected;
    for (const auto& [name, text] : values)
        expected.insert(name + u'=' + text);
    QCOMPARE(QSet<QString>(lines.begin() + 1, lines.end()), expected);
    // A set hides a line written twice, so the count is checked too: one header and eight keys
    // make 9.
    QCOMPARE(lines.size(), 1 + values.size());

    markChanged();
    const SettingsStore fresh;
    // The fallback is a text no key holds, so a lost key shows up as "<absent>" and can't pass for
    // a stored value.
    for (const auto& [name, text] : values)
        QCOMPARE(fresh.read(name, QStringLiteral("<absent>")), text);
}

void TestSettingsStore::textRoundTrip_data()
{
    // Most rows hold characters with a meaning in the INI format: an unquoted comma splits a list,
    // outer blanks are trimmed, a semicolon begins a comment. They come back unchanged only if the
    // save escapes or quotes them.
    QTest::addColumn<QString>("text");
    QTest::newRow("blanks") << "/home/me/My Bookmarks/bookmark.htm";
    QTest::newRow("leading and trailing blanks") << "  /home/me/bookmark.htm  ";
    QTest::newRow("commas") << "/home/me/a, b,c/bookmark.htm";
    QTest::newRow("quotes") << "/home/me/\"quoted\" 'single'/bookmark.htm";
    // The text ends in a single backslash, which if left unescaped would run into the line break
    // after it.
    QTest::newRow("backslashes") << "C:\\Users\\me\\bookmark.htm\\";
    QTest::newRow("equals") << "/home/me/a=b/bookmark.htm";
    QTest::newRow("semicolon") << "/home/me/a;b/bookmark.htm";
    QTest::newRow("hash") << "#/home/me/#bookmark.htm";
    QTest::newRow("leading at") << "@/home/me/bookmark.htm";
    // Written without an escape for the '@', this would be read as a typed value and come back as
    // /home/me/bookmark.htm.
    QTest::newRow("leading at that looks typed") << "@ByteArray(/home/me/bookmark.htm)";
    QTest::newRow("section brackets") << "[General]";
    QTest::newRow("tab and line break") << "/home/me/a\tb\nc/bookmark.htm";
    QTest::newRow("non-ASCII letters") << "/home/Zoë/Ünïcødé/日本語/файл.htm";
    // A stored empty text must come back as empty and not as the fallback.
    QTest::newRow("empty") << "";
    QTest::newRow("long") << QString(8192, u'x');
}

void TestSettingsStore::textRoundTrip()
{
    QFETCH(QString, text);
    {
        SettingsStore store;
        store.write(key::BookMarksFile, text);
        QVERIFY(store.sync());
    }
    markChanged();
    const SettingsStore fresh;
    QCOMPARE(fresh.read(key::BookMarksFile, QStringLiteral("<absent>")), text);
}

void TestSettingsStore::handWrittenFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("text");

    const QString clip = key::ReadClipBoard;
    const QString path = key::BookMarksFile;
    // A null array means that no file is made at all, while QByteArray("") in the next row is
    // empty but not null and makes a file of zero bytes.
    QTest::newRow("no file") << QByteArray() << clip << "Yes"
                             << "Yes";
    QTest::newRow("empty file") << QByteArray("") << clip << "Yes"
                                << "Yes";
    QTest::newRow("other keys only") << QByteArray("[General]\nWinX=5\n") << clip << "Yes"
                                     << "Yes";
    // The fallback is for missing keys only; a key that is there without a value gives an empty
    // text.
    QTest::newRow("present empty value")
        << QByteArray("[General]\nReadClipBoard=\n") << clip << "Yes"
        << "";
    QTest::newRow("plain") << QByteArray("[General]\nReadClipBoard=No\n") << clip << "Yes"
                           << "No";
    QTest::newRow("trailing blank trimmed by the format")
        << QByteArray("[General]\nReadClipBoard=No \n") << clip << "Yes"
        << "No";
    QTest::newRow("quoted keeps blank")
        << QByteArray("[General]\nReadClipBoard=\"No \"\n") << clip << "Yes"
        << "No ";
    // Key names are matched with their case, so this line counts as some other key.
    QTest::newRow("key in another case")
        << QByteArray("[General]\nreadclipboard=No\n") << clip << "Yes"
        << "Yes";
    QTest::newRow("other section") << QByteArray("[Other]\nReadClipBoard=No\n") << clip << "Yes"
                                   << "Yes";
    // QSettings writes a group really called General as [%General], since plain [General] holds
    // the keys that have no group.
    QTest::newRow("group named General")
        << QByteArray("[%General]\nReadClipBoard=No\n") << clip << "Yes"
        << "Yes";
    // Keys before the first header count as if they stood under [General].
    QTest::newRow("no section header") << QByteArray("ReadClipBoard=No\n") << clip << "Yes"
                                       << "No";
    QTest::newRow("CRLF line ends")
        << QByteArray("[General]\r\nReadClipBoard=No\r\n") << clip << "Yes"
        << "No";
    // The format reads this as a list of three, "/a", "b" and "c", with the blanks around them
    // trimmed. The store joins it with a comma and a blank, which gives "/a, b, c" and not the
    // spacing of the file.
    QTest::newRow("unquoted commas")
        << QByteArray("[General]\nBookMarksFile=/a,b , c\n") << path << ""
        << "/a, b, c";
    QTest::newRow("byte array") << QByteArray("[General]\nReadClipBoard=@ByteArray(No)\n") << clip
                                << "Yes"
                                << "No";
    // The key is present, so the fallback does not apply, and a rectangle has no text to give. The
    // next two rows end the same way.
    QTest::newRow("value with no text form")
        << QByteArray("[General]\nReadClipBoard=@Rect(1 2 3 4)\n") << clip << "Yes"
        << "";
    QTest::newRow("invalid value")
        << QByteArray("[General]\nReadClipBoard=@Invalid()\n") << clip << "Yes"
        << "";
    QTest::newRow("broken variant")
        << QByteArray("[General]\nReadClipBoard=@Variant(\\0\\0\\0\\x7f\\xff)\n") << clip << "Yes"
        << "";
    // The length is passed because the bytes include a NUL. Without it the array would end after
    // the first 22 bytes, before the valid section.
    QTest::newRow("garbage around a valid line")
        << QByteArray("\xff\xfe junk\n[unterminated\n\0\x01\x02\n[General]\nBackupAction=Once\n"
                      "\x7f\x80 more junk\n",
                      68)
        << QString(key::BackupAction) << "Always"
        << "Once";
    QTest::newRow("binary") << binary() << clip << "Yes"
                            << "Yes";
    QTest::newRow("MiB of noise") << noise(1 << 20, false) << clip << "Yes"
                                  << "Yes";
    QTest::newRow("MiB value") << "[General]\nBookMarksFile=" + QByteArray(1 << 20, 'a') << path
                               << "" << QString(1 << 20, u'a');
}

void TestSettingsStore::handWrittenFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    QFETCH(QString, fallback);
    QFETCH(QString, text);
    // Tests for null, not for empty, so that the empty file row still writes its file.
    if (!file.isNull())
        writeRaw(file);
    const SettingsStore store;
    QCOMPARE(store.read(key, fallback), text);
}

void TestSettingsStore::writeOverUnreadableFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("binary") << binary();
    // This noise keeps its '=' bytes, so parts of it may be taken for keys, unlike in the reading
    // test.
    QTest::newRow("MiB of noise") << noise(1 << 20, true);
    QTest::newRow("unterminated section") << QByteArray("[General\nBackupAction=Once\n");
    QTest::newRow("line without equals") << QByteArray("[General]\njunk\nBackupAction=Once\n");
}

// A file that does not parse is replaced by what the store holds; the save
// must not be reported as failed.
void TestSettingsStore::writeOverUnreadableFile()
{
    QFETCH(QByteArray, file);
    writeRaw(file);
    {
        SettingsStore store;
        QCOMPARE(store.read(key::ReadClipBoard, QStringLiteral("<absent>")),
                 QStringLiteral("<absent>"));
        // "Never" differs from the "Once" that two of the rows contain, so reading it back proves
        // that the new value was saved.
        store.write(key::BackupAction, QStringLiteral("Never"));
        QVERIFY(store.sync());
    }
    QVERIFY(iniBytes() != file);
    markChanged();
    const SettingsStore fresh;
    QCOMPARE(fresh.read(key::BackupAction, QString()), QStringLiteral("Never"));
}

void TestSettingsStore::failedSyncKeepsEarlierFile_data()
{
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<int>("textSize");
    QTest::addColumn<bool>("noTempFolder"); // TMPDIR names a file
    // Qt buffers a small file whole and writes it out at the very end.
    QTest::newRow("config folder is a file") << Obstacle::ConfigFolderIsFile << 100 << false;
    QTest::newRow("ini path is a folder") << Obstacle::IniIsFolder << 100 << false;
    // Both text sizes are well over the 1024-byte limit set in the test; they differ in whether
    // the write fails at the end or on the way.
    QTest::newRow("small write cut short") << Obstacle::FileSizeLimit << 8192 << false;
    QTest::newRow("large write cut short") << Obstacle::FileSizeLimit << 65536 << false;
    QTest::newRow("small write cut short over garbage")
        << Obstacle::FileSizeLimitOverGarbage << 8192 << false;
    QTest::newRow("large write cut short over garbage")
        << Obstacle::FileSizeLimitOverGarbage << 65536 << false;
    // The check reads the file itself, so it needs no temporary folder.
    QTest::newRow("small write cut short, no temporary folder")
        << Obstacle::FileSizeLimit << 8192 << true;
    QTest::newRow("large write cut short over garbage, no temporary folder")
        << Obstacle::FileSizeLimitOverGarbage << 65536 << true;
}

void TestSettingsStore::failedSyncKeepsEarlierFile()
{
    QFETCH(Obstacle, obstacle);
    QFETCH(int, textSize);
    QFETCH(bool, noTempFolder);
    const QByteArray blocker("not a folder\n");
    // Stays empty for the two obstacles that leave no earlier INI file; only the size limit cases
    // compare against it.
    QByteArray earlier;
    switch (obstacle) {
    case Obstacle::ConfigFolderIsFile: {
        QFile file(configDir());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(blocker), blocker.size());
        break;
    }
    case Obstacle::IniIsFolder:
        // Makes a folder with the name of the INI file itself.
        QVERIFY(QDir().mkpath(iniPath()));
        break;
    case Obstacle::FileSizeLimit: {
        SettingsStore store;
        store.write(key::BookMarksFile, QStringLiteral("/home/me/earlier.htm"));
        store.write(key::WinX, QStringLiteral("960"));
        QVERIFY(store.sync());
        earlier = iniBytes();
        // iniBytes() is also empty on failure, and two empty arrays would make the later
        // comparison pass without proving anything.
        QVERIFY(!earlier.isEmpty());
        markChanged();
        break;
    }
    case Obstacle::FileSizeLimitOverGarbage:
        // 600 bytes stay under the 1024-byte limit, so the earlier file itself is within it and
        // only the new text goes over.
        earlier = noise(600, false);
        writeRaw(earlier);
        break;
    }

    const QString text(textSize, u'x');
    SettingsStore store;
    // No earlier file holds WinY, so the fallback is expected with every obstacle.
    QCOMPARE(store.read(key::WinY, QStringLiteral("<absent>")), QStringLiteral("<absent>"));
    store.write(key::BookMarksFile, text);
    // Being optional, the limit can start for two of the obstacles only and end at reset(), before
    // the second sync, which has to succeed.
    std::optional<FileSizeLimit> limit;
    if (obstacle == Obstacle::FileSizeLimit || obstacle == Obstacle::FileSizeLimitOverGarbage)
        limit.emplace(1024);
    // A file where the temporary folder should be: no temporary file or folder can
    // be made, even by root.
    const QString notAFolder = m_home.filePath(QStringLiteral("not a folder"));
    if (noTempFolder)
        QVERIFY(QFile(notAFolder).open(QIODevice::WriteOnly));
    // A null result means that TMPDIR was not set, which is why it is later unset again rather
    // than set to an empty text.
    const QByteArray tmpDir = qgetenv("TMPDIR");
    if (noTempFolder)
        qputenv("TMPDIR", QFile::encodeName(notAFolder));
    // The result is kept and checked later. A failing QVERIFY returns at once, which here would
    // leave TMPDIR changed for the tests that follow.
    const bool synced = store.sync();
    if (tmpDir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", tmpDir);
    limit.reset();
    QVERIFY(!synced);

    // Checks that what was in the way is untouched, then removes it, so that the sync after the
    // switch can succeed. For the size limit, reset() has already done that.
    switch (obstacle) {
    case Obstacle::ConfigFolderIsFile: {
        QFile file(configDir());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), blocker);
        QVERIFY(file.remove());
        break;
    }
    case Obstacle::IniIsFolder:
        QVERIFY(QFileInfo(iniPath()).isDir());
        QVERIFY(QDir(iniPath()).removeRecursively());
        break;
    case Obstacle::FileSizeLimit:
    case Obstacle::FileSizeLimitOverGarbage:
        QCOMPARE(iniBytes(), earlier);
        // No temporary or lock file left behind either.
        QCOMPARE(
            QDir(configDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("Tapstash.ini")});
        break;
    }

    // The writes are still pending: once the way is clear, they are saved.
    QVERIFY(store.sync());
    markChanged();
    const SettingsStore fresh;
    QCOMPARE(fresh.read(key::BookMarksFile, QString()), text);
}

// A settings file kept elsewhere and linked in (dotfiles in a repository): read
// and saved through the link, which stays a link.
void TestSettingsStore::linkedFile()
{
    // The target lies outside the config folder, so init() removes the link but not this file.
    const QString target = m_home.filePath(QStringLiteral("dotfiles/Tapstash.ini"));
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    QVERIFY(QDir().mkpath(configDir()));
    // The link is made while its target does not exist yet; writeRaw() then creates the target
    // through it.
    QVERIFY(QFile::link(target, iniPath()));
    writeRaw("[General]\nReadClipBoard=No\n");
    {
        SettingsStore store;
        QCOMPARE(store.read(key::ReadClipBoard, QStringLiteral("Yes")), QStringLiteral("No"));
        store.write(key::BackupAction, QStringLiteral("Once"));
        QVERIFY(store.sync());
    }
    QVERIFY(QFileInfo(iniPath()).isSymLink());
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The new BackupAction line stands before the older ReadClipBoard line, as keys are saved in
    // sorted order.
    QCOMPARE(file.readAll(), QByteArray("[General]\nBackupAction=Once\nReadClipBoard=No\n"));
}

void TestSettingsStore::sameFileAsQSettings_data()
{
    QTest::addColumn<QByteArray>("file"); // none when null
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("mostLinks"); // no other name can be given to the file
    // The mode is not used in this row, since chmod runs only when there is a file to start from.
    QTest::newRow("no file") << QByteArray() << 0 << false;
    QTest::newRow("ours only") << QByteArray("[General]\nReadClipBoard=No\nWinX=960\n") << 0644
                               << false;
    QTest::newRow("file with as many names as the file system allows")
        << QByteArray("[General]\nTheme=dark\n[Window]\nGeometry=@Rect(1 2 3 4)\n") << 0640 << true;
    QTest::newRow("keys and sections of others")
        << QByteArray("[General]\nTheme=dark\nReadClipBoard=No\n[Window]\nGeometry=@Rect(1 2 3 "
                      "4)\nState=@ByteArray(\\0\\x1)\n[%General]\nx=y\n[a%20b]\nc%3Dd=\"e, f\"\n")
        << 0600 << false;
    QTest::newRow("comments, blanks, CRLF and keys out of order")
        << QByteArray("; by hand\r\n\r\n[General]\r\nWinY=5\r\n# more\r\nBackupAction=Once\r\n")
        << 0640 << false;
    QTest::newRow("values that are lists and odd variants")
        << QByteArray(
               "[General]\nList=a, b, c\nBroken=@Variant(\\0\\0\\0\\x7f\\xff)\nNone=@Invalid()\n")
        << 0644 << false;
    QTest::newRow("does not parse")
        << QByteArray("[General\njunk\nBackupAction=Once\n") << 0644 << false;
    QTest::newRow("binary") << binary() << 0644 << false;
}

// The saved file is byte for byte what QSettings' own save of the same texts
// over the same file gives, with the mode it gives.
void TestSettingsStore::sameFileAsQSettings()
{
    QFETCH(QByteArray, file);
    QFETCH(int, mode);
    QFETCH(bool, mostLinks);
    // QSettings works on a copy in a folder of its own, so the two saves start from equal files
    // and can't affect each other.
    QTemporaryDir reference;
    QVERIFY(reference.isValid());
    const QString referencePath = reference.filePath(QStringLiteral("Tapstash.ini"));
    if (!file.isNull()) {
        writeRaw(file);
        QFile copy(referencePath);
        QVERIFY(copy.open(QIODevice::WriteOnly));
        QCOMPARE(copy.write(file), file.size());
        copy.close();
        // Both files get the same mode by hand, so a difference after the saves comes from the
        // saves.
        for (const QString& path : {iniPath(), referencePath})
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    }
    // Declared outside the if so that the extra names last until the end of the test. Hard links
    // can't cross file systems, so this folder has to be on the same one as the config home.
    QTemporaryDir links;
    if (mostLinks) {
        // ext4 takes 65,000 names for a file; tmpfs and XFS take many more.
        const QByteArray ini = QFile::encodeName(iniPath());
        bool full = false;
        for (int made = 0; made < 70000 && !full; ++made) {
            const QByteArray name = QFile::encodeName(links.filePath(QString::number(made)));
            full = ::link(ini.constData(), name.constData()) != 0;
            // The only accepted reason for a failed link is EMLINK, the limit itself; any other
            // error fails the test. errno is read right after the call, before something else can
            // change it.
            QVERIFY(!full || errno == EMLINK);
        }
        if (!full)
            QSKIP("the file system takes more names for a file than this row makes");
    }
    // The first text packs most of the special characters into one value; the others add a leading
    // '-', text that looks typed, outer blanks and a null string.
    const QList<std::pair<QString, QString>> texts = {
        {key::BookMarksFile, QStringLiteral("/home/Zoë/a, b/\"q\" ;#[x]\\y\tz\n@w")},
        {key::WinX, QStringLiteral("-60")},
        {key::BackupAction, QStringLiteral("@ByteArray(x)")},
        {key::ReadClipBoard, QStringLiteral(" Yes ")},
        {key::StartMinimised, QString()},
    };
    {
        QSettings qt(referencePath, QSettings::IniFormat);
        for (const auto& [name, text] : texts)
            qt.setValue(name, text);
        qt.sync();
        // Only AccessError counts as a failure: rows that do not parse may leave a format error
        // although the save went well.
        QVERIFY(qt.status() != QSettings::AccessError);
    }
    {
        SettingsStore store;
        for (const auto& [name, text] : texts)
            store.write(name, text);
        QVERIFY(store.sync());
    }
    QFile expected(referencePath);
    QVERIFY(expected.open(QIODevice::ReadOnly));
    QCOMPARE(iniBytes(), expected.readAll());
    struct stat ours {};
    struct stat theirs {};
    QCOMPARE(::stat(QFile::encodeName(iniPath()).constData(), &ours), 0);
    QCOMPARE(::stat(QFile::encodeName(referencePath).constData(), &theirs), 0);
    QCOMPARE(ours.st_mode, theirs.st_mode);
    // Nothing left beside it but the file.
    QCOMPARE(QDir(configDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Tapstash.ini")});
}

// Qt takes a file of the same size and time stamp for the one it parsed before:
// saves of texts of one length in quick succession must each be read back by a
// fresh store in the same process. In memory, where a save takes microseconds,
// they come many to one tick of the clock that stamps files.
void TestSettingsStore::freshStoreSeesEachSave()
{
    std::optional<QTemporaryDir> memory;
    if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        memory.emplace(QStringLiteral("/dev/shm/tst_settings_store-XXXXXX"));
    const QByteArray home = qgetenv("XDG_CONFIG_HOME");
    // Restores the variable on every way out, including a failed check. It is declared after the
    // folder and so runs before the folder is deleted.
    const auto restoreHome = qScopeGuard([&] { qputenv("XDG_CONFIG_HOME", home); });
    if (memory && memory->isValid())
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(memory->path()));
    for (int i = 0; i < 30; ++i) {
        // i % 10 keeps the number to one digit, so every text has the same length while
        // neighbouring saves differ: round 9 writes 9.htm, round 10 writes 0.htm.
        const QString text = QStringLiteral("/home/me/%1.htm").arg(i % 10);
        {
            SettingsStore store;
            store.write(key::BookMarksFile, text);
            QVERIFY(store.sync());
            QCOMPARE(store.read(key::BookMarksFile, QString()), text);
        }
        // There is no markChanged() before this store, on purpose: a fresh stamp would hide the
        // very case the test is for.
        const SettingsStore fresh;
        QCOMPARE(fresh.read(key::BookMarksFile, QString()), text);
    }
}

void TestSettingsStore::keepsWhatTheUserGave_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("nobodysFile");
    QTest::addColumn<QString>("groupName"); // empty for root's
    QTest::addColumn<bool>("acl");
    QTest::addColumn<bool>("note");     // user.note
    QTest::addColumn<bool>("byNobody"); // saved by nobody: no owner or group to give
    QTest::newRow("0640 root:adm") << 0640 << false << "adm" << false << false << false;
    // Root may write to the file in spite of 0444, and the mode has to be the same afterwards.
    QTest::newRow("read-only, saved by root") << 0444 << false << "" << false << false << false;
    QTest::newRow("ACL entry user:nobody:rw") << 0644 << false << "" << true << false << false;
    QTest::newRow("user attribute") << 0600 << false << "" << false << true << false;
    QTest::newRow("another user's file, saved by root")
        << 0640 << true << "adm" << true << true << false;
    QTest::newRow("root's file, saved by nobody") << 0666 << false << "" << true << true << true;
}

// The saved file keeps the earlier one's mode, owner and group, ACL and user
// attributes, as far as the saving user may give them; what it may not give it
// leaves as any save of its own makes it, and the save goes on.
void TestSettingsStore::keepsWhatTheUserGave()
{
    QFETCH(int, mode);
    QFETCH(bool, nobodysFile);
    QFETCH(QString, groupName);
    QFETCH(bool, acl);
    QFETCH(bool, note);
    QFETCH(bool, byNobody);
    if (::geteuid() != 0)
        QSKIP("needs root to give a file another owner and group");
    const passwd* nobodyUser = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    const group* named =
        groupName.isEmpty() ? nullptr : ::getgrnam(groupName.toLatin1().constData());
    QVERIFY(nobodyUser != nullptr && nogroup != nullptr && (groupName.isEmpty() || named));

    writeRaw("[General]\nReadClipBoard=No\n[Other]\nk=1\n");
    const QByteArray ini = QFile::encodeName(iniPath());
    QCOMPARE(::chown(ini.constData(), nobodysFile ? nobodyUser->pw_uid : 0,
                     named != nullptr ? named->gr_gid : 0),
             0);
    // The mode is set before the ACL, because chmod on a file with an ACL rewrites its mask and so
    // the stored bytes.
    QCOMPARE(::chmod(ini.constData(), mode_t(mode)), 0);
    const QByteArray aclBytes = aclWithNobody(nobodyUser->pw_uid);
    if (acl && ::setxattr(ini.constData(), "system.posix_acl_access", aclBytes.constData(),
                          std::size_t(aclBytes.size()), 0) != 0)
        QSKIP("the file system keeps no ACLs");
    if (note && ::setxattr(ini.constData(), "user.note", "mine", 4, 0) != 0)
        QSKIP("the file system keeps no user attributes");
    markChanged();
    // Taken after all changes, since an ACL alters the mode: its mask rw- takes the place of the
    // group bits, so 0644 reads back as 0664.
    const Attributes before = attributesOf(iniPath());
    // Makes sure that the row starts as described, since attribute() gives an empty array for an
    // ACL that was not stored too.
    QCOMPARE(before.acl.isEmpty(), !acl);

    // nobody needs a way into the folders and leave to make files in the last.
    const QByteArray home = QFile::encodeName(m_home.path());
    const QByteArray folder = QFile::encodeName(configDir());
    QCOMPARE(::chmod(home.constData(), byNobody ? 0755 : 0700), 0);
    // The temporary home is shared by all tests, so its closed mode comes back even when a check
    // below fails.
    const auto closeHome = qScopeGuard([&] { ::chmod(home.constData(), 0700); });
    QCOMPARE(::chmod(folder.constData(), byNobody ? 0777 : 0755), 0);
    {
        // Declared before the store and so destroyed after it: the store lives wholly inside the
        // switch to nobody, and the checks after this block run as root again.
        std::optional<faults::AsNobody> nobody;
        if (byNobody) {
            nobody.emplace();
            QVERIFY(nobody->active());
        }
        SettingsStore store;
        QCOMPARE(store.read(key::ReadClipBoard, QString()), QStringLiteral("No"));
        store.write(key::BackupAction, QStringLiteral("Once"));
        QVERIFY(store.sync());
    }
    QCOMPARE(iniBytes(), QByteArray("[General]\nBackupAction=Once\nReadClipBoard=No\n\n"
                                    "[Other]\nk=1\n"));
    // When nobody saves, only owner and group may change. Mode, ACL and note are expected as
    // before in every row.
    Attributes expected = before;
    if (byNobody) {
        expected.owner = nobodyUser->pw_uid;
        expected.group = nogroup->gr_gid;
    }
    const Attributes after = attributesOf(iniPath());
    // Compared as octal text so that a failure prints 640 and not 416.
    QCOMPARE(QString::number(after.mode, 8), QString::number(expected.mode, 8));
    QCOMPARE(after.owner, expected.owner);
    QCOMPARE(after.group, expected.group);
    QCOMPARE(after.acl, expected.acl);
    QCOMPARE(after.note, expected.note);
    QCOMPARE(QDir(configDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Tapstash.ini")});
}

// Supplies main() with a core application, so the test needs no display. The .moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settings_store.moc"
