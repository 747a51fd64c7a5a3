#pragma once

// Stand-ins for the platform pieces a test cannot drive.

#include "bookmark_file.h"
#include "platform.h"

#include <QStringList>
#include <optional>

struct FakeMessageBox final : platform::MessageBox {
    QStringList shown;
    void show(QWidget*, const QString& text) override { shown << text; }
};

struct FakeFileDialog final : platform::FileDialog {
    std::optional<QString> answer; // nullopt: the user cancels
    int calls = 0;
    std::optional<QString> locateBookmarkFile(QWidget*) override
    {
        ++calls;
        return answer;
    }
};

struct FakeLauncher final : platform::Launcher {
    struct Call {
        QString program;
        QStringList arguments;
        QString searchFirst;
    };
    QList<Call> calls;
    int result = 0;
    int startDetached(const QString& program, const QStringList& arguments,
                      const QString& searchFirst) override
    {
        calls.append({program, arguments, searchFirst});
        return result;
    }
};

struct FixedClock final : bookmarks::Clock {
    bookmarks::LocalTime reading{2000, 1, 1, 0, 0, 0}; // count 946681200
    bookmarks::LocalTime now() const override { return reading; }
};
