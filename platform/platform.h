#pragma once

// Small seams over the platform pieces that tests cannot drive: the message
// box, the file-open dialog and the process launcher. The windows take them by
// reference; app::run hands in the real ones, tests hand in fakes.

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace platform {

inline constexpr auto kAppTitle = "tapstash";

// Modal, OK only, no icon, titled "tapstash", text shown as plain text.
class MessageBox {
public:
    virtual ~MessageBox() = default;
    virtual void show(QWidget* parent, const QString& text) = 0;
};

// The modal "locate the bookmark file" dialog. Empty when cancelled.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    virtual std::optional<QString> locateBookmarkFile(QWidget* parent) = 0;
};

// Starts a program detached, with no shell in between. The program is looked
// up in searchFirst, then along PATH. Returns 0 on success, else an errno.
class Launcher {
public:
    virtual ~Launcher() = default;
    virtual int startDetached(const QString& program, const QStringList& arguments,
                              const QString& searchFirst) = 0;
};

class QtMessageBox final : public MessageBox {
public:
    void show(QWidget* parent, const QString& text) override;
};

class QtFileDialog final : public FileDialog {
public:
    std::optional<QString> locateBookmarkFile(QWidget* parent) override;
};

class ProcessLauncher final : public Launcher {
public:
    int startDetached(const QString& program, const QStringList& arguments,
                      const QString& searchFirst) override;
};

} // namespace platform
