#pragma once

// Small seams over the platform pieces that tests cannot drive: the message
// box, the file-open dialog and the process launcher. The windows take them by
// reference; main() hands in the real ones, tests hand in fakes.

#include <QRect>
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

// What stands at a path, links followed.
enum class PathKind {
    OrdinaryFile,
    // Nothing there (no such file, or a part of the path is no folder), or
    // something that is no ordinary file: a folder, a device, a FIFO.
    NoFile,
    // The path cannot be examined at all: a name too long, a loop of links,
    // a folder on the way that may not be searched, an I/O error.
    Unexaminable,
};
PathKind examinePath(const QString& path);

// Twips are 1/1440 inch; the conversion uses the screen's logical DPI
// (15 twips a pixel at 96 DPI).
int twipsToPixels(double twips, double logicalDpi);
double pixelsToTwips(int pixels, double logicalDpi);
// The logical DPI of the primary screen (96 when there is none).
double logicalDpi();
// A rectangle given in twips, in pixels at the primary screen's DPI.
QRect twipsRect(int left, int top, int width, int height);

} // namespace platform
