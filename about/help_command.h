#pragma once

#include <QString>

class QWidget;
namespace platform {
class Launcher;
class MessageBox;
} // namespace platform

namespace help {

// The help file beside the program: folder + "/" + platform::kHelpFile, the
// folder text taken as it is.
QString helpFilePath(const QString& programFolder);

// Starts the viewer detached with helpFile as its one argument, looking for it
// in programFolder first. A viewer that cannot be started is reported in one
// message box; nothing is kept of a started one.
void startHelpViewer(platform::Launcher& launcher, platform::MessageBox& messages, QWidget* parent,
                     const QString& helpFile, const QString& programFolder);

} // namespace help
