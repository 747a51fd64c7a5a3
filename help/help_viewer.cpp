#include "help_viewer.h"

#include "accessible_factory.h"
#include "screen_fit.h"

#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QShortcut>
#include <QShowEvent>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

HelpViewer::HelpViewer(QWidget* parent) : QWidget(parent, Qt::Window), m_page(new QTextBrowser)
{
    platform::installAccessible("HelpViewer", platform::accessibleWindow);
    setObjectName(QStringLiteral("HelpViewer"));
    setWindowTitle(QStringLiteral("Help"));
    resize(640, 560);

    m_page->setObjectName(QStringLiteral("HelpPage"));
    m_page->setReadOnly(true);
    m_page->setOpenExternalLinks(false);
    m_page->setOpenLinks(false);
    m_page->document()->setDocumentMargin(12);
    connect(m_page, &QTextBrowser::anchorClicked, this, &HelpViewer::followLink);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_page);
    setFocusProxy(m_page);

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
    QWidget::showEvent(event);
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
        m_page->setPlainText(QStringLiteral("The help file %1 could not be opened: %2")
                                 .arg(path, file.errorString()));
    } else if (const QString text = QString::fromUtf8(file.readAll());
               path.endsWith(QStringLiteral(".md"), Qt::CaseInsensitive)) {
        m_page->setMarkdown(text);
    } else {
        m_page->setHtml(text);
    }
    // Named after its document: a screen reader would otherwise have only its
    // role to say of it.
    const QString title = m_page->documentTitle();
    m_page->setAccessibleName(title.isEmpty() ? windowTitle() : title);
}

void HelpViewer::followLink(const QUrl& url)
{
    if (url.isRelative() && url.path().isEmpty() && url.hasFragment()) {
        m_page->scrollToAnchor(url.fragment());
    }
}
