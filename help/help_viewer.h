#pragma once

#include <QWidget>

class QTextBrowser;
class QUrl;

// The help viewer's one window: a read-only page showing one help file. The
// window is a window to a screen reader too (a frame named after its title),
// and the page gives its text by line and word; Tab moves from link to link
// and Enter follows one.
class HelpViewer : public QWidget {
    Q_OBJECT
public:
    explicit HelpViewer(QWidget* parent = nullptr);

    // Shows the file as HTML, or as Markdown when its name ends in ".md".
    // A file that cannot be read is reported in the window as plain text.
    void showFile(const QString& path);

    // Links move within the page only; nothing is fetched or started.
    void followLink(const QUrl& url);

    QTextBrowser* page() const { return m_page; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTextBrowser* m_page;
};
