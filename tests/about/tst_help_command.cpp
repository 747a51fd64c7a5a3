/*
 * Checks that opening help starts an external viewer called winhelp with one argument, the help
 * file's path, and that a viewer which cannot be found is reported in a message box. Each test row
 * works in a fresh temporary folder, which init() also makes the current folder and the home of a
 * one-folder PATH. writeViewer() plants a shell script as the viewer, the script leaves a record
 * beside itself, and records() reads it back. The viewer runs on its own, so a test has to poll
 * for the expected number of records before it looks into them.
 */
#include "fakes.h"
#include "help_command.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <clocale>

namespace {

// A stand-in viewer: each run leaves one record in its own folder, written
// under a temporary name and renamed, so a record is never seen half-written.
// A record is the argument count on one line, then each argument ended by NUL.
constexpr auto kStandIn = R"(#!/bin/sh
d=${0%/*}
t="$d/rec.$$.tmp"
printf '%s\n' "$#" > "$t"
for a in "$@"; do printf '%s\0' "$a" >> "$t"; done
/bin/mv "$t" "$d/rec.$$"
)";

// QVERIFY returns only from this helper: a failed step marks the test as failed, but the caller
// still runs on.
void writeViewer(const QString& folder, bool executable = true)
{
    QVERIFY(QDir().mkpath(folder));
    QFile file(folder + QStringLiteral("/winhelp"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // write() takes a C string and stops at the first NUL. The \0 in the raw string is a backslash
    // and a digit, so the script goes out whole.
    QVERIFY(file.write(kStandIn) > 0);
    // Closing flushes the script and gives up the write handle; Linux refuses to execute a file
    // that is still open for writing.
    file.close();
    // 0644 to begin with, and 0755 once the three execute rights are added.
    QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (executable) {
        mode |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    }
    QVERIFY(file.setPermissions(mode));
}

// One run of the viewer. The shell's own count is kept beside the split arguments, so that the two
// can be checked against each other.
struct Record {
    int count = -1;
    QStringList arguments;
};

// Gives the finished records sorted by file name, which is by process number and not by time of
// start. A missing folder gives an empty list.
QList<Record> records(const QString& folder)
{
    QList<Record> found;
    const QStringList names = QDir(folder).entryList({QStringLiteral("rec.*")}, QDir::Files);
    for (const QString& name : names) {
        // "rec.*" also matches "rec.123.tmp"; counting that one would end a caller's poll while
        // the record is still being written.
        if (name.endsWith(QStringLiteral(".tmp"))) {
            continue;
        }
        QFile file(folder + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray bytes = file.readAll();
        const qsizetype newline = bytes.indexOf('\n');
        Record record;
        record.count = bytes.left(newline).toInt();
        QByteArray rest = bytes.mid(newline + 1);
        // "a\0b\0" gives "a" and then "b". NUL is the separator because it is the one byte an
        // argument cannot contain.
        while (!rest.isEmpty()) {
            const qsizetype end = rest.indexOf('\0');
            record.arguments << QString::fromLocal8Bit(rest.left(end));
            // Without a NUL, end is -1 and mid(0) would return the same bytes for ever, so the
            // rest is dropped instead.
            rest = end < 0 ? QByteArray() : rest.mid(end + 1);
        }
        found << record;
    }
    return found;
}

constexpr int kWaitMs = 20000; // a poll for the detached viewer, not a speed check

} // namespace

class HelpCommandTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void helpFilePath_data();
    void helpFilePath();
    void startsViewerWithTheOnePath_data();
    void startsViewerWithTheOnePath();
    void eachUseStartsItAgain();
    void findsViewer_data();
    void findsViewer();
    void missingViewerReportedOnce_data();
    void missingViewerReportedOnce();

private:
    // Owns the scratch folder; resetting the pointer deletes the folder from disk.
    std::unique_ptr<QTemporaryDir> m_root;
    // PATH and the current folder belong to the whole process, so init() saves both and cleanup()
    // puts them back.
    QByteArray m_savedPath;
    QString m_savedCwd;
    QString m_pathDir;
};

void HelpCommandTest::initTestCase()
{
    // The report carries the system's error text; read it in one language.
    std::setlocale(LC_ALL, "C");
}

void HelpCommandTest::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_savedPath = qgetenv("PATH");
    m_savedCwd = QDir::currentPath();
    // Anything a shell ran from a folder name would land here.
    QVERIFY(QDir::setCurrent(m_root->path()));
    m_pathDir = m_root->filePath(QStringLiteral("on-path"));
    QVERIFY(QDir().mkpath(m_pathDir));
    // PATH is replaced, not extended, so a winhelp installed on the machine cannot be found. The
    // script calls mv by its full path for the same reason.
    qputenv("PATH", QFile::encodeName(m_pathDir));
}

void HelpCommandTest::cleanup()
{
    qputenv("PATH", m_savedPath);
    // Leave the scratch folder before it is deleted, or the process would be left in a folder that
    // no longer exists.
    QDir::setCurrent(m_savedCwd);
    m_root.reset();
}

// The path is a plain join with nothing tidied: "/" and "/tapstash.hlp" give "//tapstash.hlp".
void HelpCommandTest::helpFilePath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("path");
    QTest::newRow("plain") << "/opt/tapstash"
                           << "/opt/tapstash/tapstash.hlp";
    QTest::newRow("trailing separator kept") << "/opt/tapstash/"
                                             << "/opt/tapstash//tapstash.hlp";
    QTest::newRow("blanks kept") << "/home/a b/my apps"
                                 << "/home/a b/my apps/tapstash.hlp";
    QTest::newRow("root") << "/"
                          << "//tapstash.hlp";
}

void HelpCommandTest::helpFilePath()
{
    QFETCH(QString, folder);
    QFETCH(QString, path);
    QCOMPARE(help::helpFilePath(folder), path);
}

void HelpCommandTest::startsViewerWithTheOnePath_data()
{
    QTest::addColumn<QString>("folderName");
    // The slash makes two nested folders, so here the viewer's parent folder is not the scratch
    // folder itself.
    QTest::newRow("blanks") << "my programs/tap stash";
    QTest::newRow("semicolon") << "tap;touch pwned";
    QTest::newRow("command substitution") << "$(touch pwned)";
    QTest::newRow("backticks") << "`touch pwned`";
    QTest::newRow("single quote") << "it's 'here'";
    QTest::newRow("double quote") << "say \"touch pwned\"";
    QTest::newRow("redirection and pipe") << "a > pwned | b & c";
}

void HelpCommandTest::startsViewerWithTheOnePath()
{
    QFETCH(QString, folderName);
    const QString folder = m_root->filePath(folderName);
    writeViewer(folder);
    const QString helpFile = help::helpFilePath(folder);
    QVERIFY(!QFile::exists(helpFile)); // the viewer starts all the same

    platform::ProcessLauncher launcher;
    FakeMessageBox messages;
    QWidget parent;
    help::startHelpViewer(launcher, messages, &parent, helpFile, folder);

    QCOMPARE(messages.shown.size(), 0);
    // The call returns before the viewer has written anything, hence the poll.
    QTRY_COMPARE_WITH_TIMEOUT(records(folder).size(), 1, kWaitMs);
    const Record record = records(folder).first();
    // Split at its blanks, the path of the first row would arrive as several arguments and the
    // count would not be 1.
    QCOMPARE(record.count, 1);
    QCOMPARE(record.arguments, QStringList{folder + QStringLiteral("/tapstash.hlp")});
    for (const QString& where : {m_root->path(), folder, QFileInfo(folder).path()}) {
        QVERIFY2(!QFile::exists(where + QStringLiteral("/pwned")), qPrintable(where));
    }
}

void HelpCommandTest::eachUseStartsItAgain()
{
    const QString folder = m_root->filePath(QStringLiteral("bin"));
    writeViewer(folder);
    platform::ProcessLauncher launcher;
    FakeMessageBox messages;
    const QString helpFile = help::helpFilePath(folder);
    help::startHelpViewer(launcher, messages, nullptr, helpFile, folder);
    QTRY_COMPARE_WITH_TIMEOUT(records(folder).size(), 1, kWaitMs);
    // The script names each record by its own process number, so a second run adds a file instead
    // of replacing the first.
    help::startHelpViewer(launcher, messages, nullptr, helpFile, folder);
    QTRY_COMPARE_WITH_TIMEOUT(records(folder).size(), 2, kWaitMs);
    QCOMPARE(messages.shown.size(), 0);
}

void HelpCommandTest::findsViewer_data()
{
    QTest::addColumn<bool>("inProgramFolder");
    QTest::addColumn<bool>("onPath");
    QTest::addColumn<bool>("expectProgramFolder");
    QTest::newRow("program folder before PATH") << true << true << true;
    QTest::newRow("PATH when not beside the program") << false << true << false;
}

void HelpCommandTest::findsViewer()
{
    QFETCH(bool, inProgramFolder);
    QFETCH(bool, onPath);
    QFETCH(bool, expectProgramFolder);
    const QString folder = m_root->filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkpath(folder));
    if (inProgramFolder) {
        writeViewer(folder);
    }
    if (onPath) {
        writeViewer(m_pathDir);
    }
    platform::ProcessLauncher launcher;
    FakeMessageBox messages;
    help::startHelpViewer(launcher, messages, nullptr, help::helpFilePath(folder), folder);
    const QString ran = expectProgramFolder ? folder : m_pathDir;
    const QString skipped = expectProgramFolder ? m_pathDir : folder;
    QTRY_COMPARE_WITH_TIMEOUT(records(ran).size(), 1, kWaitMs);
    // Looked at once the chosen viewer has left its record: only one of the two places may be
    // used.
    QCOMPARE(records(skipped).size(), 0);
    QCOMPARE(messages.shown.size(), 0);
}

void HelpCommandTest::missingViewerReportedOnce_data()
{
    QTest::addColumn<bool>("notExecutableInFolder");
    QTest::newRow("nowhere") << false;
    QTest::newRow("not executable") << true;
}

void HelpCommandTest::missingViewerReportedOnce()
{
    QFETCH(bool, notExecutableInFolder);
    const QString folder = m_root->filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkpath(folder));
    if (notExecutableInFolder) {
        writeViewer(folder, false);
    }
    platform::ProcessLauncher launcher;
    FakeMessageBox messages;
    QWidget parent;
    help::startHelpViewer(launcher, messages, &parent, help::helpFilePath(folder), folder);
    // No poll here: the failure is reported before startHelpViewer() returns.
    QCOMPARE(messages.shown.size(), 1);
    QCOMPARE(messages.parents.first(), &parent);
    // ENOENT is 2. A file without execute rights counts as not found too, and does not give the
    // "Permission denied" of EACCES, 13.
    QCOMPARE(messages.shown.first(), QStringLiteral("Error #2No such file or directory (winhelp)"));
    QCOMPARE(records(folder).size(), 0);
}

QTEST_MAIN(HelpCommandTest)
#include "tst_help_command.moc"
