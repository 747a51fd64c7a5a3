#pragma once

// The main window over the real settings store and clipboard, with the
// platform stand-ins of the app tests, in throw-away folders. A window suite
// derives from it and gets its set-up and clean-up slots.

#include "bookmarks_window.h"
#include "core_fixture.h"
#include "fakes.h"
#include "faults.h"
#include "fixed_clock.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>
#include <memory>
#include <utility>

// The checked options, each by its item's name without "MenuItem":
// Marks{"ReadClipBoard", "BackupAlways"}. A row names what it is about, by
// name and not by place, so a new option leaves the rows as they are.
struct Marks {
    Marks() = default;
    Marks(std::initializer_list<const char*> names)
    {
        for (const char* name : names)
            checked.insert(QLatin1String(name));
    }
    explicit Marks(QSet<QString> names) : checked(std::move(names)) {}
    bool operator==(const Marks&) const = default;

    QSet<QString> checked;
};
Q_DECLARE_METATYPE(Marks)

// How QCOMPARE shows them: the names, sorted.
char* toString(const Marks& marks);

class WindowFixture : public QObject {
    Q_OBJECT

protected Q_SLOTS:
    // Points the store at a fresh folder (it reads the folder once per
    // process) and makes the work folder current: "bookmark.bak" lands there.
    virtual void initTestCase();
    // No window, no settings file, no backup, a fresh bookmark file, new
    // stand-ins and an empty clipboard.
    virtual void init();
    // Destroys the window; a window left on screen fails the test.
    virtual void cleanup();

protected:
    // The first run's marks.
    static inline const Marks kFirstRun{"ReadClipBoard", "BackupAlways"};

    QTemporaryDir m_config;
    QTemporaryDir m_work;
    QString m_bookmarks;
    FakeMessageBox m_messages;
    FakeFileDialog m_dialog;
    FakeLauncher m_launcher;
    bookmarks::FixedClock m_clock;
    std::unique_ptr<BookMarks> m_window;
    int m_iniStamp = 0;

    static inline const QByteArray kBookmarkFile =
        "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n"
        "    <DT><A HREF=\"http://old/\">old</A>\n</DL><p>\n";
    static inline const QByteArray kTail = QByteArrayView(coresupport::kTail).toByteArray();

    QString configFolder() const { return m_config.path() + QStringLiteral("/Tapstash"); }
    QString iniPath() const { return configFolder() + QStringLiteral("/Tapstash.ini"); }

    // Writes the settings file by hand, with a fresh time stamp each time so
    // the store never takes it for the copy it already read.
    void writeIni(const QByteArray& text)
    {
        QVERIFY(QDir().mkpath(configFolder()));
        QVERIFY(faults::writeBytes(iniPath(), text));
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)).addSecs(++m_iniStamp),
                                 QFileDevice::FileModificationTime));
    }

    // The window with the stand-ins, not loaded yet.
    BookMarks* create()
    {
        m_window = std::make_unique<BookMarks>(Platform{m_messages, m_dialog, m_launcher, m_clock});
        return m_window.get();
    }

    // Startup as the program runs it; null when it ended there.
    BookMarks* start()
    {
        if (!create()->load())
            return nullptr;
        m_window->showAtStart();
        if (!QTest::qWaitForWindowExposed(m_window.get()))
            return nullptr;
        return m_window.get();
    }

    template <typename T> T* child(const char* name) const
    {
        return m_window->findChild<T*>(QLatin1String(name));
    }

    // The option items as the window has them: the checkable entries of its
    // Options menu, in menu order.
    QList<QAction*> optionItems() const;
    Marks marks() const;
    // Checks exactly the items named; a name no item has fails the test.
    void setMarks(const Marks& marks);

    // The line an add at the fixed clock's reading writes.
    static QByteArray entry(const QByteArray& url, const QByteArray& description)
    {
        return QByteArray::fromStdString(
            coresupport::entry(url.toStdString(), description.toStdString()));
    }

    // The fixture file after adds: its closing tag and what follows give way.
    static QByteArray afterAdds(const QByteArray& before, const QByteArray& entries)
    {
        return before.chopped(9) + entries + kTail;
    }
};
