/*
 * Builds the path of the help file and hands it to a separate viewer process, turning a failed
 * start into a message box.
 */
#include "help_command.h"

#include "bookmark_file.h"
#include "identity.h"
#include "platform.h"

namespace help {

QString helpFilePath(const QString& programFolder)
{
    return programFolder + QLatin1Char('/') + QLatin1String(platform::kHelpFile);
}

void startHelpViewer(platform::Launcher& launcher, platform::MessageBox& messages, QWidget* parent,
                     const QString& helpFile, const QString& programFolder)
{
    const QString viewer = QString::fromLatin1(platform::kViewer);
    // NOLINTNEXTLINE(readability-suspicious-call-argument): the viewer is looked for there first
    const int error = launcher.startDetached(viewer, {helpFile}, programFolder);
    // Zero means the viewer started; other values are error codes that errorReport puts into
    // words, followed by the viewer's name in brackets.
    if (error == 0) {
        return;
    }
    messages.show(parent, QString::fromLocal8Bit(bookmarks::errorReport(error)) +
                              QStringLiteral(" (%1)").arg(viewer));
}

} // namespace help
