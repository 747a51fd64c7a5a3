// Tapstash's own startup, ending as soon as the main window is on screen.

#include "application.h"
#include "shown_report.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    return app::run(argc, argv, [] {
        bench::reportShown();
        QCoreApplication::exit(0);
    });
}
