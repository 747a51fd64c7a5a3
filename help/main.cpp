// winhelp: shows the help file named by its one argument.
#include "command_line.h"
#include "help_viewer.h"
#include "identity.h"
#include "program_icon.h"
#include "session.h"

#include <QApplication>
#include <QFile>

int main(int argc, char* argv[])
{
    // The command line is settled before Qt looks for a display.
    std::string file;
    if (const auto answered = cli::answerWinhelp(argc, argv, file)) {
        return *answered;
    }
    if (!platform::prepareSession(argc, argv, platform::kViewer)) {
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setWindowIcon(icons::programIcon());

    HelpViewer viewer;
    viewer.showFile(QFile::decodeName(file.c_str()));
    viewer.show();
    viewer.raise();
    viewer.activateWindow();
    return QApplication::exec();
}
