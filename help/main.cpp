// winhelp: shows the help file named by its one argument.
#include "help_viewer.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);

    HelpViewer viewer;
    if (arguments.size() == 1) {
        viewer.showFile(arguments.first());
    } else {
        viewer.showUsage();
    }
    viewer.show();
    viewer.raise();
    viewer.activateWindow();
    return QApplication::exec();
}
