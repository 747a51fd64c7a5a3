// winhelp: shows the help file named by its one argument.
#include "command_line.h"
#include "help_viewer.h"
#include "session.h"

#include <QApplication>
#include <QFile>
#include <QIcon>

int main(int argc, char* argv[])
{
    // The command line is settled before Qt looks for a display.
    std::string file;
    if (const auto answered = cli::answerWinhelp(argc, argv, file)) {
        return *answered;
    }
    platform::prepareSession();
    QApplication app(argc, argv);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/tapstash-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/tapstash-32.png"), QSize(32, 32));
    QApplication::setWindowIcon(icon);

    HelpViewer viewer;
    viewer.showFile(QFile::decodeName(file.c_str()));
    viewer.show();
    viewer.raise();
    viewer.activateWindow();
    return QApplication::exec();
}
