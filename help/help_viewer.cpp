#include "help_viewer.h"

#include "screen_fit.h"

#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QShortcut>
#include <QShowEvent>
#include <QUrl>

HelpViewer::HelpViewer(QWidget* parent) : QTextBrowser(parent)
{
    setObjectName(QStringLiteral("HelpViewer"));
    setReadOnly(true);
    setOpenExternalLinks(false);
    setOpenLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &HelpViewer::followLink);
    setWindowTitle(QStringLiteral("Help"));
    document()->setDocumentMargin(12);
    resize(640, 560);

    // A viewer closes the way viewers do: Esc, Ctrl+W, Ctrl+Q.
    for (const QKeySequence& key :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W),
          QKeySequence(Qt::CTRL | Qt::Key_Q)}) {
        auto* shortcut = new QShortcut(key, this);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
}

void HelpViewer::showEvent(QShowEvent* event)
{
    QTextBrowser::showEvent(event);
    // Its first size is taller than a small screen at a large scale.
    if (!event->spontaneous()) {
        platform::keepOnScreen(this);
    }
}

void HelpViewer::showFile(const QString& path)
{
    setWindowTitle(QFileInfo(path).fileName() + QStringLiteral(" - Help"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setPlainText(QStringLiteral("The help file %1 could not be opened: %2")
                         .arg(path, file.errorString()));
        return;
    }
    const QString text = QString::fromUtf8(file.readAll());
    if (path.endsWith(QStringLiteral(".md"), Qt::CaseInsensitive)) {
        setMarkdown(text);
    } else {
        setHtml(text);
    }
}

void HelpViewer::followLink(const QUrl& url)
{
    if (url.isRelative() && url.path().isEmpty() && url.hasFragment()) {
        scrollToAnchor(url.fragment());
    }
}
