#include "window_fixture.h"

#include "session.h"

#include <unistd.h>

void WindowFixture::initTestCase()
{
    QVERIFY(m_config.isValid());
    QVERIFY(m_work.isValid());
    // The program's identity, as its session has it: a screen reader's name too.
    platform::setIdentity();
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
    // Lets events still pending from the teardown run before looking for visible windows.
    QApplication::processEvents();
    for (QWidget* widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), qPrintable(widget->objectName()));
}
