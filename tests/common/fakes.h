#pragma once

// Stand-ins for the platform pieces a test cannot drive.

#include "platform.h"

#include <QList>
#include <QStringList>
#include <optional>

// Records each message and the window it was shown on.
struct FakeMessageBox final : platform::MessageBox {
    QStringList shown;
    QList<QWidget*> parents; // one for each message in shown, in the same order
    void show(QWidget* parent, const QString& text) override
    {
        shown << text;
        parents << parent;
    }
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
