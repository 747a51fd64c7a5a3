#include "locate_dialog.h"

#include "screen_fit.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QShowEvent>

namespace platform {

std::unique_ptr<LocateDialog> LocateDialog::create(QWidget* parent)
{
    // A platform theme's dialog helper is made, and sets up its toolkit's
    // files, as soon as a QFileDialog is built, before any option could say
    // no to it.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    // Qt's dialog reads and writes its history and visited folders in
    // QSettings(UserScope, "QtProject"), the native format, which nothing
    // else here uses: point that at a folder that cannot exist, so that the
    // dialog starts as designed and leaves no file behind.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
    return std::unique_ptr<LocateDialog>(new LocateDialog(parent));
}

LocateDialog::LocateDialog(QWidget* parent)
    : QFileDialog(parent, QStringLiteral("Please Locate Netscape's Bookmark File"),
                  QStringLiteral("/"), QStringLiteral("BookMarks File (bookmark.htm)"))
{
    setOption(QFileDialog::DontUseNativeDialog);
    // Linux file names differ by case: "BOOKMARK.HTM" is another file.
    setFilter(filter() | QDir::CaseSensitive);
    setFileMode(QFileDialog::AnyFile);
    setAcceptMode(QFileDialog::AcceptOpen);
    selectFile(QStringLiteral("bookmark.htm"));
}

void LocateDialog::showEvent(QShowEvent* event)
{
    QFileDialog::showEvent(event);
    if (!event->spontaneous()) {
        keepOnScreen(this);
    }
}

} // namespace platform
