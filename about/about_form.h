#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// The About window: a top-level window with the program's name and release,
// the maker's notice and a "&Close" button that hides it. Closing it with the
// close box destroys it (WA_DeleteOnClose); the main window keeps a QPointer.
class AboutForm : public QWidget {
    Q_OBJECT
public:
    explicit AboutForm(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QLabel* m_title = nullptr;
    QLabel* m_notice = nullptr;
    QLabel* m_description = nullptr;
    QPushButton* m_close = nullptr;
};
