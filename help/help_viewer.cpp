#include "help_viewer.h"

#include "accessible_factory.h"
#include "screen_fit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

namespace {

// The page as a screen reader should meet it: a document it reads by line at
// the caret, the caret and the selection (a link reached by Tab is selected)
// told as they move. Qt's own interface for a read-only page is a label's.
class HelpPageInterface final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit HelpPageInterface(QTextBrowser* page) : QAccessibleWidget(page, QAccessible::Document)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this)
                                                  : QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    // The page's text as the caret counts it: one character a paragraph's end.
    QString text(int startOffset, int endOffset) const override
    {
        return plain().mid(startOffset, endOffset - startOffset);
    }
    QString text(QAccessible::Text t) const override { return QAccessibleWidget::text(t); }
    int characterCount() const override { return document()->characterCount() - 1; }

    int cursorPosition() const override { return page()->textCursor().position(); }
    void setCursorPosition(int position) override
    {
        QTextCursor cursor = page()->textCursor();
        cursor.setPosition(clamped(position));
        page()->setTextCursor(cursor);
    }

    int selectionCount() const override { return page()->textCursor().hasSelection() ? 1 : 0; }
    void selection(int index, int* startOffset, int* endOffset) const override
    {
        const QTextCursor cursor = page()->textCursor();
        const bool any = index == 0 && cursor.hasSelection();
        *startOffset = any ? cursor.selectionStart() : 0;
        *endOffset = any ? cursor.selectionEnd() : 0;
    }
    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int) override
    {
        QTextCursor cursor = page()->textCursor();
        cursor.clearSelection();
        page()->setTextCursor(cursor);
    }
    void setSelection(int, int startOffset, int endOffset) override
    {
        QTextCursor cursor = page()->textCursor();
        cursor.setPosition(clamped(startOffset));
        cursor.setPosition(clamped(endOffset), QTextCursor::KeepAnchor);
        page()->setTextCursor(cursor);
    }

    // Lines as they stand on the screen, which Down moves the caret through.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                         int* endOffset) const override
    {
        if (boundary != QAccessible::LineBoundary) {
            return QAccessibleTextInterface::textAtOffset(offset, boundary, startOffset, endOffset);
        }
        lineAt(clamped(offset), startOffset, endOffset);
        return text(*startOffset, *endOffset);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                             int* endOffset) const override
    {
        if (boundary != QAccessible::LineBoundary) {
            return QAccessibleTextInterface::textBeforeOffset(offset, boundary, startOffset,
                                                              endOffset);
        }
        int start = 0;
        int end = 0;
        lineAt(clamped(offset), &start, &end);
        if (start == 0) {
            *startOffset = *endOffset = 0;
            return {};
        }
        lineAt(start - 1, startOffset, endOffset);
        return text(*startOffset, *endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                            int* endOffset) const override
    {
        if (boundary != QAccessible::LineBoundary) {
            return QAccessibleTextInterface::textAfterOffset(offset, boundary, startOffset,
                                                             endOffset);
        }
        int start = 0;
        int end = 0;
        lineAt(clamped(offset), &start, &end);
        if (end >= characterCount()) {
            *startOffset = *endOffset = characterCount();
            return {};
        }
        lineAt(end + (plain().at(end) == QLatin1Char('\n') ? 1 : 0), startOffset, endOffset);
        return text(*startOffset, *endOffset);
    }

    QRect characterRect(int offset) const override
    {
        QTextCursor cursor(document());
        cursor.setPosition(clamped(offset));
        const QRect place = page()->cursorRect(cursor);
        return QRect(page()->viewport()->mapToGlobal(place.topLeft()), place.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        const QPoint inside = page()->viewport()->mapFromGlobal(point);
        return page()->viewport()->rect().contains(inside)
                   ? page()->cursorForPosition(inside).position()
                   : -1;
    }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        QTextCursor cursor(document());
        cursor.setPosition(clamped(startIndex));
        cursor.setPosition(clamped(endIndex), QTextCursor::KeepAnchor);
        page()->setTextCursor(cursor);
        page()->ensureCursorVisible();
    }
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    QTextBrowser* page() const { return static_cast<QTextBrowser*>(widget()); }
    QTextDocument* document() const { return page()->document(); }
    QString plain() const
    {
        QString text = document()->toRawText();
        // Paragraph and line separators count as one character each, as here.
        text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        text.replace(QChar::LineSeparator, QLatin1Char('\n'));
        return text.left(characterCount());
    }
    int clamped(int offset) const { return std::clamp(offset, 0, characterCount()); }

    // The screen line that holds `offset`, its end before a paragraph's end.
    void lineAt(int offset, int* startOffset, int* endOffset) const
    {
        const QTextBlock block = document()->findBlock(offset);
        const QTextLayout* layout = block.layout();
        const int inBlock = offset - block.position();
        const QTextLine line =
            layout != nullptr ? layout->lineForTextPosition(inBlock) : QTextLine();
        if (!line.isValid()) {
            *startOffset = block.position();
            *endOffset = block.position() + block.length() - 1;
            return;
        }
        *startOffset = block.position() + line.textStart();
        *endOffset = block.position() + line.textStart() + line.textLength();
    }
};

QAccessibleInterface* accessiblePage(QObject* object)
{
    auto* page = qobject_cast<QTextBrowser*>(object);
    return page != nullptr && page->objectName() == QLatin1String("HelpPage")
               ? new HelpPageInterface(page)
               : nullptr;
}

// Tab and Shift+Tab select the next link with no signal of Qt's: told once
// the page has handled the key.
class TabWatch final : public QObject {
public:
    TabWatch(QObject* parent, std::function<void()> tell) : QObject(parent), m_tell(std::move(tell))
    {
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
                QTimer::singleShot(0, this, [this] { m_tell(); });
            }
        }
        return false;
    }

private:
    std::function<void()> m_tell;
};

// Tells a screen reader where the caret and the selection went. A link that
// Tab reaches is selected with no selection change of Qt's own.
void announceCaret(QTextBrowser* page)
{
    const auto tell = [page] {
        if (!QAccessible::isActive()) {
            return;
        }
        const QTextCursor cursor = page->textCursor();
        if (cursor.hasSelection()) {
            QAccessibleTextSelectionEvent selected(page, cursor.selectionStart(),
                                                   cursor.selectionEnd());
            QAccessible::updateAccessibility(&selected);
        }
        QAccessibleTextCursorEvent moved(page, cursor.position());
        QAccessible::updateAccessibility(&moved);
    };
    QObject::connect(page, &QTextBrowser::cursorPositionChanged, page, tell);
    QObject::connect(page, &QTextBrowser::selectionChanged, page, tell);
    page->installEventFilter(new TabWatch(page, tell));
}

} // namespace

HelpViewer::HelpViewer(QWidget* parent) : QWidget(parent, Qt::Window), m_page(new QTextBrowser)
{
    platform::installAccessible("HelpViewer", platform::accessibleWindow);
    platform::installAccessible("QTextBrowser", accessiblePage);
    setObjectName(QStringLiteral("HelpViewer"));
    setWindowTitle(QStringLiteral("Help"));
    resize(640, 560);

    m_page->setObjectName(QStringLiteral("HelpPage"));
    m_page->setReadOnly(true);
    m_page->setOpenExternalLinks(false);
    m_page->setOpenLinks(false);
    // A caret the keys move, so that Down reads the next line; Tab still
    // goes from link to link and Enter follows one.
    m_page->setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::TextSelectableByKeyboard);
    announceCaret(m_page);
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
