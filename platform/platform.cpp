#include "platform.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cmath>

namespace platform {

void QtMessageBox::show(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kAppTitle), text, QMessageBox::Ok,
                    parent);
    // Messages carry paths and typed text: never let them be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<QString> QtFileDialog::locateBookmarkFile(QWidget* parent)
{
    QFileDialog dialog(parent, QStringLiteral("Please Locate Netscape's Bookmark File"),
                       QStringLiteral("/"), QStringLiteral("BookMarks File (bookmark.htm)"));
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.selectFile(QStringLiteral("bookmark.htm"));
    if (dialog.exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return chosen.first();
}

int ProcessLauncher::startDetached(const QString& program, const QStringList& arguments,
                                   const QString& searchFirst)
{
    // An empty folder would be searched as "/": skip it.
    QString path;
    if (!searchFirst.isEmpty()) {
        path = QStandardPaths::findExecutable(program, {searchFirst});
    }
    if (path.isEmpty()) {
        path = QStandardPaths::findExecutable(program);
    }
    if (path.isEmpty()) {
        return ENOENT;
    }
    QProcess process;
    process.setProgram(path);
    process.setArguments(arguments);
    errno = 0;
    if (!process.startDetached()) {
        return errno != 0 ? errno : ENOEXEC;
    }
    return 0;
}

int twipsToPixels(double twips, double logicalDpi)
{
    // A stored position may hold any number; window systems take 16-bit
    // coordinates, so keep to those instead of overflowing.
    constexpr double kLimit = 32767.0;
    const double pixels = twips * logicalDpi / 1440.0;
    if (!std::isfinite(pixels)) {
        return 0;
    }
    return static_cast<int>(std::lround(std::clamp(pixels, -kLimit, kLimit)));
}

double pixelsToTwips(int pixels, double logicalDpi)
{
    return pixels * 1440.0 / logicalDpi;
}

double logicalDpi()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->logicalDotsPerInch() : 96.0;
}

} // namespace platform

namespace platform {

QRect twipsRect(int left, int top, int width, int height)
{
    const double dpi = logicalDpi();
    return {twipsToPixels(left, dpi), twipsToPixels(top, dpi), twipsToPixels(width, dpi),
            twipsToPixels(height, dpi)};
}

} // namespace platform
