#include "fixed_size.h"

#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace platform {

namespace {

// The values Motif window managers and their successors agree on.
constexpr std::uint32_t kFunctionsFlag = 1U << 0;
constexpr std::uint32_t kDecorationsFlag = 1U << 1;
constexpr std::uint32_t kFunctionAll = 1U << 0;
constexpr std::uint32_t kFunctionResize = 1U << 1;
constexpr std::uint32_t kFunctionMaximize = 1U << 4;
constexpr std::uint32_t kDecorationAll = 1U << 0;
constexpr std::uint32_t kDecorationResizeHandles = 1U << 2;
constexpr std::uint32_t kDecorationMaximize = 1U << 6;

// Takes `taken` out of a field; with `all` set the field lists what is taken
// away instead of what is offered.
std::uint32_t without(std::uint32_t field, std::uint32_t all, std::uint32_t taken)
{
    return (field & all) != 0 ? field | taken : field & ~taken;
}

xcb_connection_t* x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return nullptr;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t hintsAtom(xcb_connection_t* connection)
{
    static const xcb_atom_t atom = [connection] {
        constexpr char kName[] = "_MOTIF_WM_HINTS";
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }();
    return atom;
}

// Rewrites the window's hints without resizing, from those Qt wrote.
void writeHints(const QWidget* window)
{
    xcb_connection_t* connection = x11Connection();
    const WId id = window->internalWinId();
    if (connection == nullptr || id == 0) {
        return;
    }
    const xcb_atom_t atom = hintsAtom(connection);
    if (atom == XCB_ATOM_NONE) {
        return;
    }
    const auto xid = static_cast<xcb_window_t>(id);
    MotifHints hints;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, xid, atom, atom, 0, 5), nullptr);
    if (reply != nullptr && reply->format == 32 &&
        xcb_get_property_value_length(reply) == int(sizeof hints)) {
        std::memcpy(&hints, xcb_get_property_value(reply), sizeof hints);
    }
    std::free(reply);
    const MotifHints fixed = withoutResizing(hints);
    if (fixed != hints) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xid, atom, atom, 32, 5, &fixed);
        xcb_flush(connection);
    }
}

class FixedSizeWatch final : public QObject {
public:
    explicit FixedSizeWatch(QWidget* window) : QObject(window), m_window(window)
    {
        window->installEventFilter(this);
        writeHints(window);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window) {
            return false;
        }
        switch (event->type()) {
        // Qt has just created the native window, or set its flags again
        // (which a new parent or new flags do), and is about to map it.
        case QEvent::WinIdChange:
        case QEvent::ParentChange:
        case QEvent::Show:
            writeHints(m_window);
            break;
        // Some window managers maximise from their window menu, or take another
        // program's resize request, whatever the hints: put the window back,
        // once Qt is done with the change that brought it.
        case QEvent::WindowStateChange:
            if (m_window->windowState() & kLarger) {
                QTimer::singleShot(0, this, [this] {
                    m_window->setWindowState(m_window->windowState() & ~kLarger);
                });
            }
            break;
        case QEvent::Resize:
            if (!holdsItsSize()) {
                QTimer::singleShot(0, this, [this] {
                    if (!holdsItsSize() && !(m_window->windowState() & kLarger)) {
                        m_window->resize(m_window->minimumSize());
                    }
                });
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    // The states a window manager may offer whatever the hints (icewm's menu
    // offers full screen).
    static constexpr Qt::WindowStates kLarger = Qt::WindowMaximized | Qt::WindowFullScreen;

    // True also for a window of no fixed size, which is not this watch's to keep.
    bool holdsItsSize() const
    {
        const QSize fixed = m_window->minimumSize();
        return fixed != m_window->maximumSize() || m_window->size() == fixed;
    }

    QWidget* m_window;
};

} // namespace

MotifHints withoutResizing(MotifHints hints)
{
    if ((hints.flags & kFunctionsFlag) == 0) {
        hints.flags |= kFunctionsFlag;
        hints.functions = kFunctionAll;
    }
    if ((hints.flags & kDecorationsFlag) == 0) {
        hints.flags |= kDecorationsFlag;
        hints.decorations = kDecorationAll;
    }
    hints.functions = without(hints.functions, kFunctionAll, kFunctionResize | kFunctionMaximize);
    hints.decorations =
        without(hints.decorations, kDecorationAll, kDecorationResizeHandles | kDecorationMaximize);
    return hints;
}

void holdFixedSize(QWidget* window)
{
    new FixedSizeWatch(window);
}

} // namespace platform
