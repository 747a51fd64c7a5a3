/*
 * Puts the real message box, file dialog and process launcher behind the interfaces the windows
 * use. Both dialogs block in exec until the user closes them, and are destroyed before the call
 * returns. The launcher resolves the program to a path first, so a missing one is reported without
 * starting anything.
 */
#include "platform.h"

#include "locate_dialog.h"
#include "screen_fit.h"

#include <QMessageBox>
#include <QProcess>
#include <QShowEvent>
#include <QStandardPaths>
#include <cerrno>

namespace platform {

namespace {

// A message box that keeps whole on the screen.
class FittedMessageBox final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        // A spontaneous show comes from the window system, such as a restore after minimising, and
        // leaves the box where it is.
        if (!event->spontaneous()) {
            keepOnScreen(this);
        }
    }
};

} // namespace

void QtMessageBox::show(QWidget* parent, const QString& text)
{
    FittedMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kAppTitle), text, QMessageBox::Ok,
                         parent);
    // Messages carry paths and typed text: never let them be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<QString> QtFileDialog::locateBookmarkFile(QWidget* parent)
{
    const std::unique_ptr<LocateDialog> dialog = LocateDialog::create(parent);
    if (dialog->exec() != QDialog::Accepted) {
        return std::nullopt;
    }
    const QStringList chosen = dialog->selectedFiles();
    // An accepted dialog without a selection counts as cancelled, which also keeps first() off an
    // empty list.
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
    // Cleared so that an error left by an earlier call is not taken for this one's.
    errno = 0;
    if (!process.startDetached()) {
        // A failure that leaves errno at 0 must not read as success, so ENOEXEC stands in.
        return errno != 0 ? errno : ENOEXEC;
    }
    return 0;
}

} // namespace platform
