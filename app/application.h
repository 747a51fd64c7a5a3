#pragma once

#include <QApplication>
#include <functional>

namespace platform {
class MessageBox;
}

namespace app {

// Anything that escapes a handler ends here: one "Error #" report, and the
// program goes on.
class Application final : public QApplication {
public:
    Application(int& argc, char** argv, platform::MessageBox& messages);
    bool notify(QObject* receiver, QEvent* event) override;

private:
    void report(const std::string& message);

    platform::MessageBox& m_messages;
};

// Runs the program: the application object, the startup of the main window and
// the event loop. onShown, when set, is called once the main window has been
// shown (the startup benchmark stops there). Gives the process's exit code.
int run(int& argc, char** argv, std::function<void()> onShown = {});

} // namespace app
