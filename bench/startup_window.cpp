// The baseline for startup: a plain Qt Widgets program that shows the same kind
// of window as Tapstash's (a menu bar with three menus, a group box, two labels,
// two fields and three buttons, at the same font and size) and ends as soon as
// it is on screen. What Tapstash takes beyond it is its own start-up work.

#include "shown_report.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cmath>

namespace {

// The layout is in twips (1/1440 inch), as Tapstash's is.
QRect twips(int left, int top, int width, int height)
{
    const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInch();
    const auto px = [dpi](int t) { return static_cast<int>(std::lround(t * dpi / 1440.0)); };
    return {px(left), px(top), px(width), px(height)};
}

void addMenus(QMenuBar* bar)
{
    bar->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("E&xit"));

    QMenu* options = bar->addMenu(QStringLiteral("&Options"));
    const auto option = [options](const char* caption) {
        options->addAction(QLatin1String(caption))->setCheckable(true);
    };
    option("&Read Clipboard");
    option("&Start Minimised");
    option("C&lear After Add");
    options->addSeparator();
    option("&Close After Add");
    option("&Minimise After Add");
    options->addSeparator();
    option("Backup &Once");
    option("Backup &Always");
    option("Backup &Never");

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->addAction(QStringLiteral("&Contents"));
    help->addAction(QStringLiteral("&About"));
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setObjectName(QStringLiteral("sameKindOfWindow"));
    window.setWindowTitle(QStringLiteral("Tapstash"));
    addMenus(window.menuBar());

    auto* client = new QWidget(&window);
    client->setFixedSize(twips(0, 0, 6165, 2145).size());
    window.setCentralWidget(client);
    auto* group = new QGroupBox(QStringLiteral("New BookMark"), client);
    group->setGeometry(twips(120, 120, 5895, 1095));
    (new QLabel(QStringLiteral("URL"), group))->setGeometry(twips(120, 240, 735, 255));
    (new QLineEdit(group))->setGeometry(twips(1080, 240, 4695, 285));
    (new QLabel(QStringLiteral("Description"), group))->setGeometry(twips(120, 600, 855, 255));
    (new QLineEdit(group))->setGeometry(twips(1080, 600, 4695, 285));
    (new QPushButton(QStringLiteral("A&dd Item"), client))->setGeometry(twips(360, 1440, 975, 615));
    (new QPushButton(QStringLiteral("&Clear"), client))->setGeometry(twips(2520, 1440, 975, 615));
    (new QPushButton(QStringLiteral("E&xit"), client))->setGeometry(twips(4800, 1440, 975, 615));

    // Tapstash's face, at the size it settles on with DejaVu Sans (the sans
    // serif face setup-deps.sh installs): the largest up to 8 pt at which its
    // captions fit. The harness checks that the two windows agree.
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(7.5);
    client->setFont(font);
    window.setFixedSize(window.sizeHint());

    window.show();
    QTimer::singleShot(0, &window, [&window] {
        bench::reportShown(bench::monotonicNs(), &window);
        QCoreApplication::exit(0);
    });
    return app.exec();
}
