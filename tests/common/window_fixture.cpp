#include "window_fixture.h"

#include <QDateTime>

#include <unistd.h>

void WindowFixture::initTestCase()
{
    QVERIFY(m_config.isValid());
    QVERIFY(m_work.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    m_bookmarks = m_work.filePath(QStringLiteral("bookmark.htm"));
    QCOMPARE(::chdir(QFile::encodeName(m_work.path()).constData()), 0);
}

void WindowFixture::init()
{
    m_window.reset();
    QFile::remove(iniPath());
    QFile::remove(m_work.filePath(QStringLiteral("bookmark.bak")));
    QVERIFY(faults::writeBytes(m_bookmarks, kBookmarkFile));
    m_messages = FakeMessageBox();
    m_dialog = FakeFileDialog();
    m_launcher = FakeLauncher();
    m_clock = bookmarks::FixedClock();
    QGuiApplication::clipboard()->clear();
}

void WindowFixture::cleanup()
{
    m_window.reset();
    QApplication::processEvents();
    for (QWidget* widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), qPrintable(widget->objectName()));
}

void WindowFixture::writeIni(const QByteArray& text)
{
    QVERIFY(QDir().mkpath(configFolder()));
    QVERIFY(faults::writeBytes(iniPath(), text));
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)).addSecs(++m_iniStamp),
                             QFileDevice::FileModificationTime));
}

BookMarks* WindowFixture::create()
{
    m_window = std::make_unique<BookMarks>(Platform{m_messages, m_dialog, m_launcher, m_clock});
    return m_window.get();
}

BookMarks* WindowFixture::start()
{
    if (!create()->Load())
        return nullptr;
    m_window->showAtStart();
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        return nullptr;
    return m_window.get();
}

QString WindowFixture::marks() const
{
    QString text;
    for (const char* name : kOptionItems)
        text += child<QAction>(name)->isChecked() ? QLatin1Char('1') : QLatin1Char('0');
    return text;
}
