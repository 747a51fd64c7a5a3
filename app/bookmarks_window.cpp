#include "bookmarks_window.h"

#include "about_form.h"
#include "accessible_menu.h"
#include "bookmark_file.h"
#include "fixed_size.h"
#include "help_command.h"
#include "option_texts.h"
#include "path_kind.h"
#include "platform.h"
#include "program_icon.h"
#include "screen_fit.h"
#include "settings_store.h"
#include "twips.h"

#include <QAction>
#include <QActionGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QWindow>
#include <limits>

namespace {

QString plainCaption(const QString& caption)
{
    // Works on a copy, as remove changes the string in place. The result serves only to measure a
    // caption: "E&xit" is measured as "Exit".
    QString text = caption;
    return text.remove(QLatin1Char('&'));
}

} // namespace

BookMarks::BookMarks(const Platform& platform, QWidget* parent)
    : QMainWindow(parent), m_platform(platform)
{
    app::installMenuAccessibility();
    setObjectName(QStringLiteral("BookMarks"));
    setWindowTitle(QStringLiteral("Tapstash"));
    // Fixed border: close and minimise boxes, no maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(icons::programIcon());
    buildMenus();
    buildControls();
    fitFont();
    // Fixed here, before the first show event: a size fixed by the layout at
    // show time makes the stored position count for the client area, not the
    // frame.
    setFixedSize(sizeHint());
    platform::holdFixedSize(this);

    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, &BookMarks::showHelpFile);
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &BookMarks::focusWindowChanged);
}

BookMarks::~BookMarks()
{
    // The About window has no parent to delete it. The pointer is null if it was never opened or
    // has already been destroyed, and deleting null does nothing.
    delete m_about;
}

void BookMarks::buildControls()
{
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    // The client area sets the window's size through sizeHint. A twip is 1/1440 inch, so 6165 by
    // 2145 twips make 411 by 143 pixels at 96 dpi.
    client->setFixedSize(platform::twipsRect(0, 0, 6165, 2145).size());
    setCentralWidget(client);

    m_newBMGroup = new QGroupBox(QStringLiteral("New BookMark"), client);
    m_newBMGroup->setObjectName(QStringLiteral("NewBMGroup"));
    m_newBMGroup->setGeometry(platform::twipsRect(120, 120, 5895, 1095));

    m_newUrlPrompt = new QLabel(QStringLiteral("URL"), m_newBMGroup);
    m_newUrlPrompt->setObjectName(QStringLiteral("NewUrlPrompt"));
    m_newUrlPrompt->setGeometry(platform::twipsRect(120, 240, 735, 255));

    m_newURL = new QLineEdit(m_newBMGroup);
    m_newURL->setObjectName(QStringLiteral("NewURL"));
    m_newURL->setGeometry(platform::twipsRect(1080, 240, 4695, 285));
    // A line edit stops at 32767 characters by default; a longer pasted text would be cut without
    // notice.
    m_newURL->setMaxLength(std::numeric_limits<int>::max());

    m_label1 = new QLabel(QStringLiteral("Description"), m_newBMGroup);
    m_label1->setObjectName(QStringLiteral("Label1"));
    m_label1->setGeometry(platform::twipsRect(120, 600, 855, 255));

    m_newDesc = new QLineEdit(m_newBMGroup);
    m_newDesc->setObjectName(QStringLiteral("NewDesc"));
    m_newDesc->setGeometry(platform::twipsRect(1080, 600, 4695, 285));
    m_newDesc->setMaxLength(std::numeric_limits<int>::max());

    for (QLabel* label : {m_newUrlPrompt, m_label1}) {
        label->setTextFormat(Qt::PlainText);
        label->setFocusPolicy(Qt::NoFocus);
    }
    // Screen readers name each field after its label, not after the frame.
    // The captions have no access key, so nothing else changes.
    m_newUrlPrompt->setBuddy(m_newURL);
    m_label1->setBuddy(m_newDesc);

    // The three buttons share one row and one size, so only the left edge differs.
    auto makeButton = [client](const char* name, const QString& caption, int left) {
        auto* button = new QPushButton(caption, client);
        button->setObjectName(QLatin1String(name));
        button->setGeometry(platform::twipsRect(left, 1440, 975, 615));
        // A focused button takes Enter itself; see keyPressEvent for the rest.
        button->setAutoDefault(true);
        return button;
    };
    m_addButton = makeButton("AddButton", QStringLiteral("A&dd Item"), 360);
    m_clearButton = makeButton("ClearButton", QStringLiteral("&Clear"), 2520);
    m_exitButton = makeButton("ExitButton", QStringLiteral("E&xit"), 4800);

    // Each call puts its second widget after its first, so the calls must follow the chain: Exit,
    // Add, URL, Description, Clear. Since load puts the focus on Exit, the first Tab from there
    // leads to Add.
    setTabOrder(m_exitButton, m_addButton);
    setTabOrder(m_addButton, m_newURL);
    setTabOrder(m_newURL, m_newDesc);
    setTabOrder(m_newDesc, m_clearButton);

    connect(m_addButton, &QPushButton::clicked, this, &BookMarks::addSequence);
    connect(m_clearButton, &QPushButton::clicked, this, &BookMarks::clearSequence);
    connect(m_exitButton, &QPushButton::clicked, this, &BookMarks::exitButtonClicked);
}

// Adds one checkable entry. With a group, the group's policy decides what a click does to the
// other marks; with a null group the entry flips on its own.
QAction* BookMarks::addOption(QMenu* menu, const char* name, const QString& caption,
                              QActionGroup* group)
{
    QAction* item = menu->addAction(caption);
    item->setObjectName(QLatin1String(name));
    item->setCheckable(true);
    if (group != nullptr) {
        group->addAction(item);
    }
    return item;
}

void BookMarks::buildMenus()
{
    QMenu* fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    fileMenu->setObjectName(QStringLiteral("FileMenu"));
    m_exitItem = fileMenu->addAction(QStringLiteral("E&xit"));
    m_exitItem->setObjectName(QStringLiteral("ExitItem"));
    connect(m_exitItem, &QAction::triggered, this, &BookMarks::exitItemClicked);

    QMenu* options = menuBar()->addMenu(QStringLiteral("&Options"));
    options->setObjectName(QStringLiteral("OptionsMenu"));
    // The marks are the options. The switches flip themselves; the after-add
    // group keeps at most one of its marks, the backup group exactly one once
    // LoadSetup has set one. Qt sends triggered for a click only, never for
    // setChecked, so LoadSetup runs no ReadClip.
    m_readClipBoardMenuItem =
        addOption(options, "ReadClipBoardMenuItem", QStringLiteral("&Read Clipboard"));
    // The argument is the mark after the click, so switching the option on fills the URL at once
    // and switching it off leaves the fields alone.
    connect(m_readClipBoardMenuItem, &QAction::triggered, this, [this](bool checked) {
        if (checked) {
            ReadClip();
        }
    });
    m_startMinimisedMenuItem =
        addOption(options, "StartMinimisedMenuItem", QStringLiteral("&Start Minimised"));
    m_clearAfterAddMenuItem =
        addOption(options, "ClearAfterAddMenuItem", QStringLiteral("C&lear After Add"));
    options->addSeparator()->setObjectName(QStringLiteral("Sep1"));

    // A click on the checked item clears it; both may be clear.
    auto* afterAdd = new QActionGroup(this);
    afterAdd->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    m_closeAfterAddMenuItem =
        addOption(options, "CloseAfterAddMenuItem", QStringLiteral("&Close After Add"), afterAdd);
    m_minAfterAddMenuItem =
        addOption(options, "MinAfterAddMenuItem", QStringLiteral("&Minimise After Add"), afterAdd);
    options->addSeparator()->setObjectName(QStringLiteral("Sep2"));

    // A click on the checked item leaves it checked.
    auto* backup = new QActionGroup(this);
    backup->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    m_backupOnceMenuItem =
        addOption(options, "BackupOnceMenuItem", QStringLiteral("Backup &Once"), backup);
    m_backupAlwaysMenuItem =
        addOption(options, "BackupAlwaysMenuItem", QStringLiteral("Backup &Always"), backup);
    m_backupNeverMenuItem =
        addOption(options, "BackupNeverMenuItem", QStringLiteral("Backup &Never"), backup);

    QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    helpMenu->setObjectName(QStringLiteral("HelpMenu"));
    m_contentsMenuItem = helpMenu->addAction(QStringLiteral("&Contents"));
    m_contentsMenuItem->setObjectName(QStringLiteral("ContentsMenuItem"));
    connect(m_contentsMenuItem, &QAction::triggered, this, &BookMarks::showContents);
    m_aboutMenuItem = helpMenu->addAction(QStringLiteral("&About"));
    m_aboutMenuItem->setObjectName(QStringLiteral("AboutMenuItem"));
    connect(m_aboutMenuItem, &QAction::triggered, this, &BookMarks::showAbout);
}

// The boxes were laid out for an 8-point face; take the largest size up to
// that at which every caption shows whole.
void BookMarks::fitFont()
{
    const QList<QWidget*> captioned = {m_newUrlPrompt, m_label1, m_addButton, m_clearButton,
                                       m_exitButton};
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    // Tries 8, 7.5, 7, 6.5 and 6 points. Halves are exact in a double, so 6 is really reached, and
    // if even that is too large the font simply stays at 6.
    for (double size = 8.0; size >= 6.0; size -= 0.5) {
        font.setPointSizeF(size);
        const QFontMetrics metrics(font);
        bool fits = true;
        for (QWidget* widget : captioned) {
            QString caption;
            int room = widget->width();
            if (auto* label = qobject_cast<QLabel*>(widget)) {
                caption = label->text();
            } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
                caption = plainCaption(button->text());
                // At 96 dpi a button is 975 twips or 65 pixels wide, which leaves 57 for its
                // caption.
                room -= 8; // the button's bevel and margins
            }
            // One caption that is too wide or too tall rules the size out for all, as the controls
            // share a single font.
            if (metrics.horizontalAdvance(caption) > room || metrics.height() > widget->height()) {
                fits = false;
            }
        }
        if (fits) {
            break;
        }
    }
    // Set on the client area, the font passes down to the controls in it; the menu bar keeps its
    // own.
    centralWidget()->setFont(font);
}

// ---------------------------------------------------------------- settings

void BookMarks::LoadSetup()
{
    using namespace settings;
    const SettingsStore store;
    const double dpi = platform::logicalDpi();

    m_bookMarksFile = store.read(key::BookMarksFile);
    m_storedWinX = parseLeadingNumber(store.read(key::WinX));
    move(platform::twipsToPixels(m_storedWinX, dpi), y());
    m_storedWinY = parseLeadingNumber(store.read(key::WinY));
    move(x(), platform::twipsToPixels(m_storedWinY, dpi));

    m_readClipBoardMenuItem->setChecked(switchFromText(store.read(key::ReadClipBoard)));
    m_startMinimisedMenuItem->setChecked(switchFromText(store.read(key::StartMinimised)));
    m_clearAfterAddMenuItem->setChecked(switchFromText(store.read(key::ClearAfterAdd)));
    setAfterAdd(afterAddFromText(store.read(key::ActionAfterAdd)));
    setBackupPolicy(backupPolicyFromText(store.read(key::BackupAction)));
}

void BookMarks::SaveSetup()
{
    using namespace settings;
    SettingsStore store;
    const double dpi = platform::logicalDpi();

    store.write(key::BookMarksFile, m_bookMarksFile);
    // The frame's position, minimised or not. Where the window system tells
    // no program where its window is (Wayland), Qt's answer is none of sense:
    // the position stays as it was loaded.
    const bool placed = platform::placesWindows();
    store.write(key::WinX,
                positionText(placed ? static_cast<float>(platform::pixelsToTwips(x(), dpi))
                                    : m_storedWinX));
    store.write(key::WinY,
                positionText(placed ? static_cast<float>(platform::pixelsToTwips(y(), dpi))
                                    : m_storedWinY));
    store.write(key::ReadClipBoard, switchText(m_readClipBoardMenuItem->isChecked()));
    store.write(key::StartMinimised, switchText(m_startMinimisedMenuItem->isChecked()));
    store.write(key::ClearAfterAdd, switchText(m_clearAfterAddMenuItem->isChecked()));
    store.write(key::ActionAfterAdd, afterAddText(afterAdd()));
    store.write(key::BackupAction, backupPolicyText(backupPolicy()));
    if (!store.sync()) {
        m_platform.messages.show(
            this, QStringLiteral("The settings could not be saved to %1").arg(store.fileName()));
    }
}

// ---------------------------------------------------------------- add

bool BookMarks::AddItem()
{
    bookmarks::AddRequest request;
    // The file takes the system's 8-bit encoding (UTF-8 here), unchanged.
    request.url = m_newURL->text().toLocal8Bit().toStdString();
    request.description = m_newDesc->text().toLocal8Bit().toStdString();
    // A path takes the encoding Qt uses for file names, which need not be that of the text fields.
    request.bookmarksFile = QFile::encodeName(m_bookMarksFile).toStdString();
    // The marks are read at each add, so a change in the menu counts from the next item on.
    request.backup = backupPolicy();

    // The request is built anew each time, but m_backedUp belongs to the window and outlives the
    // single add.
    const bookmarks::AddResult result = bookmarks::addItem(request, m_backedUp, m_platform.clock);
    if (!result.added()) {
        m_platform.messages.show(this, QString::fromLocal8Bit(result.message));
    }
    return result.added();
}

void BookMarks::addSequence()
{
    // After a failure the fields keep their text and the window stays open, so the user can
    // correct the entry and try again.
    if (!AddItem()) {
        return;
    }
    if (m_clearAfterAddMenuItem->isChecked()) {
        clearSequence();
    }
    // Closing ends the sequence. The group allows one of the two marks at most, so the minimise
    // step is not lost by returning here.
    if (m_closeAfterAddMenuItem->isChecked()) {
        exitButtonClicked();
        return;
    }
    if (m_minAfterAddMenuItem->isChecked()) {
        // The other state bits are kept. Minimising also reaches changeEvent, so with Read
        // Clipboard on the URL is filled again, even if it has just been cleared above.
        setWindowState(windowState() | Qt::WindowMinimized);
    }
}

void BookMarks::clearSequence()
{
    m_newURL->clear();
    m_newDesc->clear();
    // Puts the cursor where the next entry begins, whether the Clear button or an add led here.
    m_newURL->setFocus();
}

// ---------------------------------------------------------------- clipboard

void BookMarks::ReadClip()
{
    // The option is tested here so that the event handlers can call this without asking.
    if (!m_readClipBoardMenuItem->isChecked()) {
        return;
    }
    const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
    // Whatever was typed is replaced. A clipboard without text, holding a picture for example,
    // empties the field.
    m_newURL->setText(text);
    if (!text.isEmpty()) {
        // The focus goes to the next field to fill in: the description if a URL came in, otherwise
        // the URL itself.
        m_newDesc->setFocus();
    } else {
        m_newURL->setFocus();
    }
}

void BookMarks::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!m_shownOnce) {
        // The first show event counts twice: as the first window-state change
        // and as the first return of the focus window, each a pre-fill.
        m_shownOnce = true;
        ReadClip();
        ReadClip();
        // A position stored on a larger screen (or by an older run under
        // Wayland) may leave the window out of reach on this one.
        platform::keepReachable(this);
    }
}

void BookMarks::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        // Only a change into or out of the minimised state counts; the size
        // is fixed.
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        // The exclusive or keeps the bits that differ. Going from normal to minimised or back
        // leaves the minimised bit set and reads the clipboard; a change in the active bit alone
        // leaves it clear and does nothing.
        if ((change->oldState() ^ windowState()) & Qt::WindowMinimized) {
            ReadClip();
        }
    }
}

// The focus window coming back from the About window counts; coming back
// from another program or from a message box does not.
void BookMarks::focusWindowChanged(QWindow* window)
{
    // Null means that none of the program's windows has the focus. The flag is left as it is, so a
    // move from About to this window still counts if the focus is nowhere in between.
    if (window == nullptr) {
        return;
    }
    if (m_about != nullptr && window == m_about->windowHandle()) {
        m_aboutWasActive = true;
    } else if (window == windowHandle() && m_aboutWasActive) {
        // Cleared first, so each visit to the About window leads to one reading. Since the flag
        // decides, and not the pointer, it also works when closing has destroyed the About window.
        m_aboutWasActive = false;
        ReadClip();
    }
}

// ---------------------------------------------------------------- startup

bool BookMarks::load()
{
    // The application's help file, which F1 opens; "&Contents" builds the
    // same path anew each time.
    m_helpFile = help::helpFilePath(QCoreApplication::applicationDirPath());
    LoadSetup();
    // This focus lasts only while Read Clipboard is off; otherwise ReadClip moves it to a field at
    // the first show.
    m_exitButton->setFocus();

    // Only the state is set here; showAtStart reads it to choose how to show the window.
    if (m_startMinimisedMenuItem->isChecked()) {
        setWindowState(windowState() | Qt::WindowMinimized);
    }
    // An empty path goes straight to the dialog, as does a path with no file. A path that can't be
    // examined ends the startup instead of asking for another file.
    if (!m_bookMarksFile.isEmpty()) {
        switch (platform::examinePath(m_bookMarksFile)) {
        case platform::PathKind::OrdinaryFile:
            return true;
        case platform::PathKind::Unexaminable:
            return startupFailed();
        case platform::PathKind::NoFile:
            break;
        }
    }
    const std::optional<QString> chosen = m_platform.fileDialog.locateBookmarkFile(nullptr);
    if (!chosen) {
        return startupFailed();
    }
    // The chosen path is stored only when SaveSetup runs on the way out.
    m_bookMarksFile = *chosen;
    return true;
}

// Returns false in every case, so load can report and give up in one statement. The message has no
// parent because the main window is not on the screen yet.
bool BookMarks::startupFailed()
{
    m_platform.messages.show(nullptr,
                             QStringLiteral("Netscape's Bookmarks File Has Not Been Found!"));
    return false;
}

void BookMarks::showAtStart()
{
    if (windowState() & Qt::WindowMinimized) {
        showMinimized();
    } else {
        show();
    }
}

// ---------------------------------------------------------------- ways out

void BookMarks::exitButtonClicked()
{
    // Saving comes first because endAtOnce asks for the event loop to stop.
    SaveSetup();
    endAtOnce();
}

void BookMarks::exitItemClicked()
{
    SaveSetup();
    // Hidden only after saving, so a message about a failed save still has a visible window behind
    // it.
    hide();
    endAtOnce();
}

void BookMarks::endAtOnce()
{
    // Set before anything else, so that a close event arriving while the program ends does not
    // save and end a second time.
    m_ended = true;
    if (m_about != nullptr) {
        // The About window is a separate top-level window and would otherwise stay on the screen
        // until it is destroyed.
        m_about->hide();
    }
    Q_EMIT endRequested();
}

void BookMarks::closeEvent(QCloseEvent* event)
{
    // Closing is never refused. If the program is already ending, the settings were saved on the
    // way there.
    event->accept();
    if (m_ended) {
        return;
    }
    SaveSetup();
    // The program ends with its main window, whatever the About window does.
    endAtOnce();
}

void BookMarks::keyPressEvent(QKeyEvent* event)
{
    // Reached when no child took the key: Enter is the default button's,
    // Esc the cancel button's.
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        // Enter on the number pad carries KeypadModifier, so it passes the test above; with Shift,
        // Ctrl or Alt held the keys go to the base class. click runs the same slots as the mouse.
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_addButton->click();
            return;
        case Qt::Key_Escape:
            m_exitButton->click();
            return;
        default:
            break;
        }
    }
    QMainWindow::keyPressEvent(event);
}

// ---------------------------------------------------------------- options

// Each mark of a group stands for one value, both ways. No after-add mark is None;
// no backup mark, a state LoadSetup never leaves, is Never.
settings::AfterAdd BookMarks::afterAdd() const
{
    if (m_minAfterAddMenuItem->isChecked()) {
        return settings::AfterAdd::Minimise;
    }
    if (m_closeAfterAddMenuItem->isChecked()) {
        return settings::AfterAdd::Close;
    }
    return settings::AfterAdd::None;
}

void BookMarks::setAfterAdd(settings::AfterAdd action)
{
    m_minAfterAddMenuItem->setChecked(action == settings::AfterAdd::Minimise);
    m_closeAfterAddMenuItem->setChecked(action == settings::AfterAdd::Close);
}

bookmarks::BackupPolicy BookMarks::backupPolicy() const
{
    using bookmarks::BackupPolicy;
    if (m_backupOnceMenuItem->isChecked()) {
        return BackupPolicy::Once;
    }
    if (m_backupAlwaysMenuItem->isChecked()) {
        return BackupPolicy::Always;
    }
    return BackupPolicy::Never;
}

void BookMarks::setBackupPolicy(bookmarks::BackupPolicy policy)
{
    using bookmarks::BackupPolicy;
    m_backupOnceMenuItem->setChecked(policy == BackupPolicy::Once);
    m_backupAlwaysMenuItem->setChecked(policy == BackupPolicy::Always);
    m_backupNeverMenuItem->setChecked(policy == BackupPolicy::Never);
}

// ---------------------------------------------------------------- help

void BookMarks::showAbout()
{
    // The Close button only hides the About window, so it is shown again as it was. After the
    // close box has destroyed it, the pointer is null and a new one is made.
    if (m_about == nullptr) {
        m_about = new AboutForm();
    }
    m_about->show();
    // show does nothing for a window already open, perhaps behind this one; raising and activating
    // bring it forward.
    m_about->raise();
    m_about->activateWindow();
}

void BookMarks::showContents()
{
    // One folder value serves both for the help file's path and as the place to start the viewer.
    const QString folder = QCoreApplication::applicationDirPath();
    help::startHelpViewer(m_platform.launcher, m_platform.messages, this,
                          help::helpFilePath(folder), folder);
}

void BookMarks::showHelpFile()
{
    // Relies on load having set m_helpFile; only the program's folder is looked up at the time of
    // the call.
    help::startHelpViewer(m_platform.launcher, m_platform.messages, this, m_helpFile,
                          QCoreApplication::applicationDirPath());
}
