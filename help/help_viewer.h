#pragma once

#include <QTextBrowser>

class QUrl;

// The help viewer's one window: a read-only page showing one help file.
class HelpViewer : public QTextBrowser {
    Q_OBJECT
public:
    explicit HelpViewer(QWidget* parent = nullptr);

    // Shows the file as HTML, or as Markdown when its name ends in ".md".
    // A file that cannot be read is reported in the window as plain text.
    void showFile(const QString& path);

    // Links move within the page only; nothing is fetched or started.
    void followLink(const QUrl& url);

protected:
    void showEvent(QShowEvent* event) override;
};
