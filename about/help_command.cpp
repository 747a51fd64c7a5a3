#include "help_command.h"

#include "platform.h"

#include <cstring>

namespace help {

QString helpFilePath(const QString& programFolder)
{
    return programFolder + QStringLiteral("/tapstash.hlp");
}

void startHelpViewer(platform::Launcher& launcher, platform::MessageBox& messages, QWidget* parent,
                     const QString& helpFile, const QString& programFolder)
{
    const QString viewer = QString::fromLatin1(kViewer);
    const int error = launcher.startDetached(viewer, {helpFile}, programFolder);
    if (error == 0) {
        return;
    }
    messages.show(parent, QStringLiteral("Error #%1%2 (%3)")
                              .arg(QString::number(error),
                                   QString::fromLocal8Bit(std::strerror(error)), viewer));
}

} // namespace help
