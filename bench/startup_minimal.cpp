// The baseline for startup: a Qt Widgets program that shows one empty window
// and ends as soon as it is on screen.

#include "shown_report.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setObjectName("emptyWindow");
    window.show();
    QTimer::singleShot(0, &window, [] {
        bench::reportShown(bench::monotonicNs());
        QCoreApplication::exit(0);
    });
    return app.exec();
}
