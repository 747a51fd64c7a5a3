// Tapstash's own startup, ending as soon as the main window is on screen.

#include "application.h"
#include "shown_report.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[])
{
    return app::run(argc, argv, [] {
        const std::int64_t shownAt = bench::monotonicNs();
        const QMainWindow* window = nullptr;
        for (const QWidget* widget : QApplication::topLevelWidgets())
            if (const auto* main = qobject_cast<const QMainWindow*>(widget);
                main && main->isVisible())
                window = main;
        bench::reportShown(shownAt, window);
        QCoreApplication::exit(0);
    });
}
