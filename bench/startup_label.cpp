// A second startup reference: one window showing one word of text, so Qt sets up
// its fonts before the window is shown, as any window with a caption must.

#include "shown_report.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("URL"));
    window.setObjectName("labelWindow");
    window.show();
    QTimer::singleShot(0, &window, [] {
        bench::reportShown(bench::monotonicNs());
        QCoreApplication::exit(0);
    });
    return app.exec();
}
