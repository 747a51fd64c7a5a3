/*
 * Picks a display that opens before Qt starts, and gives the process its desktop and accessibility
 * identity. prepareSession collects the X and Wayland names, tries each through a probe, and
 * passes the first that works to Qt through QT_QPA_PLATFORM; failures are gathered into one line
 * on stderr. The default probe makes a real connection: through libxcb, with stderr captured for
 * the server's reason, or on the Wayland socket. State passes to Qt through the environment and
 * the application's static names, so this has to run before the application object is built.
 */
#include "session.h"

#include "accessible_factory.h"
#include "command_line.h"
#include "identity.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QGuiApplication>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

// The application as a screen reader meets it, under its own name rather
// than the desktop ID.
class AnnouncedApplication final : public QAccessibleApplication {
public:
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? QString::fromLatin1(kAnnouncedName)
                                      : QAccessibleApplication::text(t);
    }
};

// Gives nullptr for every object but the application instance itself, so no other object is
// announced under this name.
QAccessibleInterface* announcedApplication(QObject* object)
{
    return object != nullptr && object == QCoreApplication::instance() ? new AnnouncedApplication
                                                                       : nullptr;
}

// Holds what is written to stderr meanwhile: libxcb writes an X server's
// reason for refusing a connection there, which belongs in the one line.
class StderrCapture {
public:
    StderrCapture()
    {
        (void)std::fflush(stderr);
        // Non-blocking at both ends: nothing reads the pipe until take(), so a writer that filled
        // it would otherwise hang, and a read of an empty pipe returns at once.
        if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_pipe[0] = m_pipe[1] = -1;
            return;
        }
        m_saved = ::dup(STDERR_FILENO);
        // When either step fails, restore() closes the write end too, and take() then finds an
        // empty pipe and gives an empty string.
        if (m_saved < 0 || ::dup2(m_pipe[1], STDERR_FILENO) < 0) {
            restore();
        }
    }
    ~StderrCapture()
    {
        restore();
        if (m_pipe[0] >= 0) {
            ::close(m_pipe[0]);
        }
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written, trailing white space left off; stderr is back.
    std::string take()
    {
        // Both copies of the write end, the pipe's own and the one standing in as stderr, are
        // closed before reading, so the loop ends at the end of the data.
        restore();
        std::string said;
        char buffer[512];
        ssize_t got = 0;
        while (m_pipe[0] >= 0 && (got = ::read(m_pipe[0], buffer, sizeof buffer)) > 0) {
            said.append(buffer, std::size_t(got));
        }
        // The cast matters: isspace is undefined for a negative char, which a byte above 127 may
        // be.
        while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back())) != 0) {
            said.pop_back();
        }
        return said;
    }

private:
    // Runs from the constructor's failure path, take() and the destructor; each descriptor becomes
    // -1 once closed, so a repeated call does nothing.
    void restore()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
        if (m_pipe[1] >= 0) {
            ::close(m_pipe[1]);
            m_pipe[1] = -1;
        }
    }

    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
};

std::optional<std::string> openX11(const std::string& name)
{
    StderrCapture capture;
    // A null name makes libxcb read DISPLAY itself. The result is never null: a failed connection
    // is an object that carries the error, to be read before xcb_disconnect releases it.
    xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    const std::string said = capture.take();
    switch (error) {
    case 0:
        return std::nullopt;
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "not a display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "the X server has no such screen";
    default:
        // A refused authorisation comes with the server's reason.
        return said.empty() ? std::string("no X server answers there")
                            : "the X server refused: " + said;
    }
}

// The name must not be empty, since front() is read at once; prepareSession skips empty names.
std::optional<std::string> openWayland(const std::string& name)
{
    std::string path = name;
    // A relative name is resolved as Wayland clients do: wayland-0 with a runtime directory of
    // /run/user/1000 gives /run/user/1000/wayland-0.
    if (name.front() != '/') {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty()) {
            return "XDG_RUNTIME_DIR is not set";
        }
        path = runtime.toStdString() + '/' + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof address.sun_path) {
        return "the socket's path is too long";
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::strerror(errno); // NOLINT(concurrency-mt-unsafe): per thread in glibc
    }
    const bool open =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (open) {
        return std::nullopt;
    }
    return path + ": " + std::strerror(error); // NOLINT(concurrency-mt-unsafe): per thread in glibc
}

} // namespace

std::optional<std::string> openDisplay(DisplayKind kind, const std::string& name)
{
    return kind == DisplayKind::X11 ? openX11(name) : openWayland(name);
}

bool prepareSession(int argc, const char* const* argv, const char* program)
{
    return prepareSession(argc, argv, program, openDisplay);
}

bool prepareSession(int argc, const char* const* argv, const char* program,
                    const DisplayProbe& probe)
{
    // Qt treats an empty value as unset too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        !cli::qtOptionValue(argc, argv, "platform")) {
        // A -display option replaces DISPLAY even when its value is empty; then only Wayland is
        // left to try.
        const std::optional<std::string_view> option = cli::qtOptionValue(argc, argv, "display");
        const std::string x11 = option ? std::string(*option) : qgetenv("DISPLAY").toStdString();
        const std::string wayland = qgetenv("WAYLAND_DISPLAY").toStdString();
        if (x11.empty() && wayland.empty()) {
            (void)std::fprintf(stderr,
                               "%s: no display to open a window on: neither DISPLAY nor "
                               "WAYLAND_DISPLAY is set\n",
                               program);
            return false;
        }
        // Qt aborts, with lines of advice that do not fit, when none opens.
        struct Candidate {
            DisplayKind kind;
            const std::string& name;
            const char* platform;
            const char* what;
        };
        // The order is the preference. Qt reads the semicolon as a list of fallbacks, so after a
        // successful X probe it can still turn to Wayland if its xcb plugin does not load.
        const Candidate candidates[] = {
            {DisplayKind::X11, x11, "xcb;wayland", "the X display "},
            {DisplayKind::Wayland, wayland, "wayland", "the Wayland display "}};
        std::string failed;
        for (const Candidate& candidate : candidates) {
            if (candidate.name.empty()) {
                continue;
            }
            const std::optional<std::string> why = probe(candidate.kind, candidate.name);
            if (!why) {
                qputenv("QT_QPA_PLATFORM", candidate.platform);
                setIdentity();
                return true;
            }
            // Two failures read, for example, "the X display :0: no X server answers there, nor
            // the Wayland display wayland-0: XDG_RUNTIME_DIR is not set".
            failed +=
                (failed.empty() ? "" : ", nor ") + (candidate.what + candidate.name + ": " + *why);
        }
        (void)std::fprintf(stderr, "%s: cannot open %s\n", program, failed.c_str());
        return false;
    }
    // The platform was chosen explicitly, so no display is probed.
    setIdentity();
    return true;
}

void setIdentity()
{
    // A RESOURCE_NAME the user has already set is kept; the application name and desktop file name
    // are set regardless.
    if (qEnvironmentVariableIsEmpty("RESOURCE_NAME")) {
        qputenv("RESOURCE_NAME", kDesktopId);
    }
    QCoreApplication::setApplicationName(QString::fromLatin1(kDesktopId));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopId));
    installAccessible("QApplication", announcedApplication);
}

} // namespace platform
