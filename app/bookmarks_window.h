#pragma once

#include "about_form.h"

#include <QMainWindow>
#include <QPointer>

class QAction;
class QActionGroup;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QWindow;

namespace bookmarks {
class Clock;
enum class BackupPolicy;
} // namespace bookmarks
namespace settings {
enum class AfterAdd;
}
namespace platform {
class FileDialog;
class Launcher;
class MessageBox;
} // namespace platform

// The platform pieces the window talks to; app::run hands in the real ones.
struct Platform {
    platform::MessageBox& messages;
    platform::FileDialog& fileDialog;
    platform::Launcher& launcher;
    const bookmarks::Clock& clock;
};

// The main window. Everything after startup happens in its event handlers and
// the slots of its buttons and menu items.
class BookMarks : public QMainWindow {
    Q_OBJECT
public:
    explicit BookMarks(const Platform& platform, QWidget* parent = nullptr);
    ~BookMarks() override;

    void LoadSetup();
    void SaveSetup();
    bool AddItem();
    void ReadClip();

    // Startup, before the window is first shown: help file, settings, start
    // minimised, locate the bookmark file. False when the file was not
    // located: the message has been shown and the program must end without
    // saving or showing the window.
    bool load();
    // The first show, in the window state load() left.
    void showAtStart();

    QString bookMarksFile() const { return m_bookMarksFile; }
    QString helpFile() const { return m_helpFile; }
    bool backedUp() const { return m_backedUp; }
    AboutForm* aboutForm() const { return m_about; }

Q_SIGNALS:
    // The program is to end at once, with no close event for any window.
    void endRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildControls();
    void buildMenus();
    void fitFont();
    void addSequence();
    void clearSequence();
    void exitButtonClicked();
    void exitItemClicked();
    void endAtOnce();
    // The startup failure handler: the message; the caller ends the program.
    bool startupFailed();
    // What the marks stand for right now, and the marks for a value.
    settings::AfterAdd afterAdd() const;
    void setAfterAdd(settings::AfterAdd action);
    bookmarks::BackupPolicy backupPolicy() const;
    void setBackupPolicy(bookmarks::BackupPolicy policy);
    void showAbout();
    void showContents();
    void showHelpFile();
    void focusWindowChanged(QWindow* window);
    QAction* addOption(QMenu* menu, const char* name, const QString& caption,
                       QActionGroup* group = nullptr);

    Platform m_platform;
    QString m_bookMarksFile;
    // The stored position, in twips, as LoadSetup read it: what SaveSetup
    // keeps where the window's own position is unknown.
    float m_storedWinX = 0;
    float m_storedWinY = 0;
    QString m_helpFile;
    bool m_backedUp = false;
    bool m_shownOnce = false;
    bool m_ended = false;
    bool m_aboutWasActive = false;
    QPointer<AboutForm> m_about;

    QGroupBox* m_newBMGroup = nullptr;
    QLabel* m_newUrlPrompt = nullptr;
    QLineEdit* m_newURL = nullptr;
    QLabel* m_label1 = nullptr;
    QLineEdit* m_newDesc = nullptr;
    QPushButton* m_addButton = nullptr;
    QPushButton* m_clearButton = nullptr;
    QPushButton* m_exitButton = nullptr;

    QAction* m_exitItem = nullptr;
    QAction* m_readClipBoardMenuItem = nullptr;
    QAction* m_startMinimisedMenuItem = nullptr;
    QAction* m_clearAfterAddMenuItem = nullptr;
    QAction* m_closeAfterAddMenuItem = nullptr;
    QAction* m_minAfterAddMenuItem = nullptr;
    QAction* m_backupOnceMenuItem = nullptr;
    QAction* m_backupAlwaysMenuItem = nullptr;
    QAction* m_backupNeverMenuItem = nullptr;
    QAction* m_contentsMenuItem = nullptr;
    QAction* m_aboutMenuItem = nullptr;
};
