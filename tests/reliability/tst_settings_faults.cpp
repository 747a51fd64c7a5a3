#include "window_fixture.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>

#include "lock_wait.h"
#include "settings_store.h"
#include "twips.h"

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace faults;

namespace {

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
// a save that cannot happen is reported once and loses the earlier file.
class TestSettingsFaults : public WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void brokenFileStartsWithFallbacks_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("expectMarks");
        QTest::addColumn<bool>("asked"); // the stored path was of no use
        QTest::addColumn<QPoint>("twips");

        const QString fallback = QStringLiteral("10000010");
        QTest::newRow("garbage") << QByteArray("%%\n=\n[[[\n]]\n=Yes\n\\\n\"\n;;\n") << fallback
                                 << true << QPoint(0, 0);
        QTest::newRow("binary bytes") << binaryBytes() << fallback << true << QPoint(0, 0);
        QTest::newRow("NUL inside values")
            << QByteArray("[General]\nBackupAction=Once\0x\nReadClipBoard=No\0\n", 44)
            << QStringLiteral("00000010") << true << QPoint(0, 0);
        QTest::newRow("repeated keys: the last one counts")
            << QByteArray("[General]\nBackupAction=Once\nReadClipBoard=No\nBackupAction=Never\n"
                          "[Other]\nBackupAction=Once\n[General]\nReadClipBoard=Yes\n")
            << QStringLiteral("10000001") << true << QPoint(0, 0);
        QTest::newRow("no [General]")
            << QByteArray("ReadClipBoard=No\nWinX=960\nActionAfterAdd=Close\n")
            << QStringLiteral("00010010") << true << QPoint(960, 0);
        QTest::newRow("1 MiB of text") << QByteArray(1 << 20, 'x') + "\n"
                                       << fallback << true << QPoint(0, 0);
        // Nearly PATH_MAX, of names up to NAME_MAX: no such file. Longer ones
        // cannot be examined and end the start (tst_bookmarks_window).
        QTest::newRow("path of 3.8 KiB")
            << "[General]\nBookMarksFile=/" + (QByteArray(240, 'p') + "/").repeated(15) +
                   QByteArray(240, 'p') + "\nBackupAction=Once\n"
            << QStringLiteral("10000100") << true << QPoint(0, 0);
        QTest::newRow("positions beyond any screen")
            << QByteArray("[General]\nWinX=" + QByteArray(45, '9') + "\nWinY=-" +
                          QByteArray(45, '9') + "\nStartMinimised=Maybe\n")
            << fallback << true << QPoint(-1, -1);
    }

    void brokenFileStartsWithFallbacks()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, expectMarks);
        QFETCH(bool, asked);
        QFETCH(QPoint, twips);
        writeIni(ini);
        m_dialog.answer = m_bookmarks;

        BookMarks* window = start();
        QVERIFY(window);
        QCOMPARE(marks(), expectMarks);
        QCOMPARE(m_dialog.calls, asked ? 1 : 0);
        QCOMPARE(window->bookMarksFile(), m_bookmarks);
        QVERIFY(m_messages.shown.isEmpty());
        if (twips.x() >= 0) {
            const double dpi = platform::logicalDpi();
            QCOMPARE(window->pos(), QPoint(platform::twipsToPixels(twips.x(), dpi),
                                           platform::twipsToPixels(twips.y(), dpi)));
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

        // Qt keeps the unsaved texts of this file for the rest of the process;
        // let them out now, or a later row's store would write them.
        disk.reset();
        settings::SettingsStore().sync();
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
        const auto clearAway = qScopeGuard([&] {
            ::rmdir(lockName.constData());
            ::unlink(lockName.constData());
            // Let out the texts Qt kept from the failed save, or a later
            // row's store would write them.
            settings::SettingsStore().sync();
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
        } else {
            QVERIFY(writeBytes(lock, QByteArray()));
        }

        BookMarks* window = start();
        QVERIFY(window);
        QCOMPARE(marks(), fifo ? QStringLiteral("10000010") : QStringLiteral("00000001"));
        QCOMPARE(m_dialog.calls, fifo ? 1 : 0);
        child<QAction>("StartMinimisedMenuItem")->trigger(); // something new to save
        QSignalSpy ended(window, &BookMarks::endRequested);
        QElapsedTimer exit;
        exit.start();
        child<QPushButton>("ExitButton")->click();
        QVERIFY2(exit.elapsed() < bookmarks::kLockWaitMs + 1500,
                 QByteArray::number(exit.elapsed()));
        QCOMPARE(ended.count(), 1);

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
};

QTEST_MAIN(TestSettingsFaults)
#include "tst_settings_faults.moc"
