#include "help_viewer.h"

#include <QFile>
#include <QFileInfo>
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
