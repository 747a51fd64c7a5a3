/*
 * Starts the program and keeps exceptions out of Qt's event loop. run prepares the session before
 * the application object exists, then builds the window, loads it, shows it and enters the loop.
 * Events pass through notify, which turns an escaped exception into a message box.
 */
#include "application.h"

#include "bookmark_file.h"
#include "bookmarks_window.h"
#include "platform.h"
#include "session.h"

#include <QTimer>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace app {

Application::Application(int& argc, char** argv, platform::MessageBox& messages)
    : QApplication(argc, argv), m_messages(messages)
{
}

bool Application::notify(QObject* receiver, QEvent* event)
{
    // system_error and bad_alloc derive from std::exception, so they must be caught before it to
    // keep their own codes.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::system_error& error) {
        report(bookmarks::errorReport(error.code().value(), error.code().message()));
    } catch (const std::bad_alloc&) {
        report(bookmarks::errorReport(ENOMEM));
    } catch (const std::exception& error) {
        report(bookmarks::errorReport(EIO, error.what()));
    } catch (...) {
        report(bookmarks::errorReport(EIO));
    }
    return false;
}

void Application::report(const std::string& message)
{
    m_messages.show(activeWindow(), QString::fromStdString(message));
}

int run(int& argc, char** argv, std::function<void()> onShown)
{
    if (!platform::prepareSession(argc, argv, "tapstash")) {
        return 1;
    }
    // Declared before application, which holds a reference to it, and so destroyed after it.
    platform::QtMessageBox messages;
    Application application(argc, argv, messages);
    platform::QtFileDialog fileDialog;
    platform::ProcessLauncher launcher;
    const bookmarks::SystemClock clock;
    BookMarks window({messages, fileDialog, launcher, clock});
    // The About window and dialogs carry the program's icon too.
    QApplication::setWindowIcon(window.windowIcon());
    QObject::connect(&window, &BookMarks::endRequested, &application,
                     [] { QCoreApplication::exit(0); });

    if (!window.load()) {
        return 1;
    }
    window.showAtStart();
    if (onShown) {
        // The zero timer fires only once exec is handling events.
        QTimer::singleShot(0, &application, std::move(onShown));
    }
    return QApplication::exec();
}

} // namespace app
