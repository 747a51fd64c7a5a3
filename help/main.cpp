// winhelp: shows the help file named by its one argument.
#include "help_viewer.h"
#include "session.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    platform::prepareSession();
    QApplication app(argc, argv);
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/tapstash-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/tapstash-32.png"), QSize(32, 32));
    QApplication::setWindowIcon(icon);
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
