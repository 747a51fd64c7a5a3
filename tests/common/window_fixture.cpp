#include "window_fixture.h"

#include "session.h"

#include <QMenu>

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
    QApplication::processEvents();
    for (QWidget* widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), qPrintable(widget->objectName()));
}

char* toString(const Marks& marks)
{
    // A QSet has no fixed order, so sorting keeps failure texts stable: kFirstRun prints as
    // "{BackupAlways, ReadClipBoard}". Qt Test releases the returned text with delete[], hence
    // qstrdup.
    QStringList names(marks.checked.cbegin(), marks.checked.cend());
    names.sort();
    return qstrdup(
        qPrintable(QLatin1Char('{') + names.join(QLatin1String(", ")) + QLatin1Char('}')));
}

QList<QAction*> WindowFixture::optionItems() const
{
    QList<QAction*> items;
    // child() dereferences m_window, so a missing window has to be caught first.
    const auto* menu = m_window ? child<QMenu>("OptionsMenu") : nullptr;
    if (menu == nullptr) {
        // No items would read as no marks: fail rather than compare nothing.
        QTest::qFail("no window with an Options menu", __FILE__, __LINE__);
        return items;
    }
    for (QAction* item : menu->actions()) {
        if (item->isCheckable())
            items.append(item);
    }
    return items;
}

namespace {

QString markName(const QAction* item)
{
    // Drops the last 8 characters without checking what they are: "ReadClipBoardMenuItem" gives
    // "ReadClipBoard".
    return item->objectName().chopped(int(qstrlen("MenuItem")));
}

} // namespace

Marks WindowFixture::marks() const
{
    Marks marks;
    for (const QAction* item : optionItems()) {
        if (item->isChecked())
            marks.checked.insert(markName(item));
    }
    return marks;
}

void WindowFixture::setMarks(const Marks& marks)
{
    QSet<QString> known;
    for (QAction* item : optionItems()) {
        known.insert(markName(item));
        // Items not named are unchecked here. setChecked emits toggled but not triggered.
        item->setChecked(marks.checked.contains(markName(item)));
    }
    for (const QString& name : marks.checked)
        QVERIFY2(known.contains(name), qPrintable(name + QLatin1String(" is no option")));
}
