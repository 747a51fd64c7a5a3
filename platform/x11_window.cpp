#include "x11_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <xcb/xcb.h>

namespace platform {

namespace {

// The X connection, when the program runs on X11; other platforms (offscreen
// among them) may offer the interface too.
xcb_connection_t* x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return nullptr;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return found;
}

// The connection, the window and a property's atom, when all three are there.
struct PropertyTarget {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t atom = XCB_ATOM_NONE;
};

// `atom` keeps the atom once the server has named it: it stays the same for the
// life of the connection.
std::optional<PropertyTarget> propertyTarget(const QWidget* window, std::string_view name,
                                             xcb_atom_t& atom)
{
    xcb_connection_t* connection = x11Connection();
    const WId id = window->internalWinId();
    if (connection == nullptr || id == 0) {
        return std::nullopt;
    }
    if (atom == XCB_ATOM_NONE) {
        atom = internAtom(connection, name);
    }
    if (atom == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    return PropertyTarget{connection, static_cast<xcb_window_t>(id), atom};
}

std::optional<PropertyTarget> motifTarget(const QWidget* window)
{
    static xcb_atom_t atom = XCB_ATOM_NONE;
    return propertyTarget(window, "_MOTIF_WM_HINTS", atom);
}

} // namespace

namespace {

// _NET_FRAME_EXTENTS in device pixels: left, right, top, bottom.
std::optional<QMargins> deviceFrame(const QWidget* window)
{
    static xcb_atom_t atom = XCB_ATOM_NONE;
    const std::optional<PropertyTarget> target = propertyTarget(window, "_NET_FRAME_EXTENTS", atom);
    if (!target) {
        return std::nullopt;
    }
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(target->connection,
                               xcb_get_property(target->connection, 0, target->window, target->atom,
                                                XCB_ATOM_CARDINAL, 0, 4),
                               nullptr);
    std::optional<QMargins> frame;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
        const auto* value = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        frame = QMargins(int(value[0]), int(value[2]), int(value[1]), int(value[3]));
    }
    std::free(reply);
    return frame;
}

// The client area's top-left corner on the screen, in device pixels.
std::optional<QPoint> deviceClientPosition(const QWidget* window)
{
    xcb_connection_t* connection = x11Connection();
    const WId id = window->internalWinId();
    const xcb_screen_t* screen =
        connection != nullptr ? xcb_setup_roots_iterator(xcb_get_setup(connection)).data : nullptr;
    if (screen == nullptr || id == 0) {
        return std::nullopt;
    }
    xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
        connection,
        xcb_translate_coordinates(connection, static_cast<xcb_window_t>(id), screen->root, 0, 0),
        nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const QPoint position(reply->dst_x, reply->dst_y);
    std::free(reply);
    return position;
}

} // namespace

std::optional<QMargins> x11Frame(const QWidget* window)
{
    const std::optional<QMargins> device = deviceFrame(window);
    if (!device) {
        return std::nullopt;
    }
    const qreal ratio = window->devicePixelRatioF();
    const auto px = [ratio](int pixels) { return static_cast<int>(std::ceil(pixels / ratio)); };
    return QMargins(px(device->left()), px(device->top()), px(device->right()),
                    px(device->bottom()));
}

std::optional<QPoint> x11ClientPosition(const QWidget* window)
{
    const std::optional<QPoint> device = deviceClientPosition(window);
    if (!device) {
        return std::nullopt;
    }
    const qreal ratio = window->devicePixelRatioF();
    return QPoint(static_cast<int>(std::lround(device->x() / ratio)),
                  static_cast<int>(std::lround(device->y() / ratio)));
}

std::optional<QPoint> x11FramePosition(const QWidget* window)
{
    const std::optional<QMargins> frame = deviceFrame(window);
    const std::optional<QPoint> client = deviceClientPosition(window);
    if (!frame || !client) {
        return std::nullopt;
    }
    // Qt scales about the screen's origin, which it keeps unscaled.
    const qreal ratio = window->devicePixelRatioF();
    const QScreen* screen = window->screen();
    const QPoint origin = screen != nullptr ? screen->geometry().topLeft() : QPoint();
    const QPoint device = *client - QPoint(frame->left(), frame->top()) - origin;
    const QPoint qt = window->pos() - origin;
    const QPoint qtMargins = window->geometry().topLeft() - window->pos();
    const auto scaled = [ratio](double logical) {
        return static_cast<int>(std::lround(logical * ratio));
    };
    // The position that, asked for again, puts the frame where it stands. A
    // window manager that takes the position asked for puts the frame there,
    // scaled and rounded; one that places a new window as it likes leaves it
    // to Qt's move once framed, which puts the client area at the position
    // plus Qt's frame margins, scaled and rounded. Qt's own answer fits only
    // the second; the nearest position fits the first.
    const auto axis = [&](int at, int asked, int qtMargin, int border) {
        const int nearest = static_cast<int>(std::lround(at / ratio));
        if (scaled(nearest) == at) {
            return nearest;
        }
        if (scaled(asked) == at || scaled(asked + qtMargin) - border == at) {
            return asked;
        }
        return nearest;
    };
    return origin + QPoint(axis(device.x(), qt.x(), qtMargins.x(), frame->left()),
                           axis(device.y(), qt.y(), qtMargins.y(), frame->top()));
}

bool x11MoveFrame(const QWidget* window, QPoint position)
{
    xcb_connection_t* connection = x11Connection();
    const WId id = window->internalWinId();
    const xcb_screen_t* screen =
        connection != nullptr ? xcb_setup_roots_iterator(xcb_get_setup(connection)).data : nullptr;
    static xcb_atom_t atom = XCB_ATOM_NONE;
    if (screen == nullptr || id == 0) {
        return false;
    }
    if (atom == XCB_ATOM_NONE) {
        atom = internAtom(connection, "_NET_MOVERESIZE_WINDOW");
    }
    const qreal ratio = window->devicePixelRatioF();
    const QScreen* at = window->screen();
    const QPoint origin = at != nullptr ? at->geometry().topLeft() : QPoint();
    const QPoint device =
        origin + QPoint(static_cast<int>(std::lround((position - origin).x() * ratio)),
                        static_cast<int>(std::lround((position - origin).y() * ratio)));
    // North-west gravity: the position is the frame's; x and y given; sent
    // by an application.
    constexpr std::uint32_t kNorthWest = 1;
    constexpr std::uint32_t kXAndY = (1U << 8) | (1U << 9);
    constexpr std::uint32_t kFromApplication = 1U << 12;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(id);
    message.type = atom;
    message.data.data32[0] = kNorthWest | kXAndY | kFromApplication;
    message.data.data32[1] = static_cast<std::uint32_t>(device.x());
    message.data.data32[2] = static_cast<std::uint32_t>(device.y());
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    return true;
}

std::optional<MotifHints> x11MotifHints(const QWidget* window)
{
    const std::optional<PropertyTarget> target = motifTarget(window);
    if (!target) {
        return std::nullopt;
    }
    MotifHints hints;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        target->connection,
        xcb_get_property(target->connection, 0, target->window, target->atom, target->atom, 0, 5),
        nullptr);
    if (reply != nullptr && reply->format == 32 &&
        xcb_get_property_value_length(reply) == int(sizeof hints)) {
        std::memcpy(&hints, xcb_get_property_value(reply), sizeof hints);
    }
    std::free(reply);
    return hints;
}

void setX11MotifHints(const QWidget* window, const MotifHints& hints)
{
    if (const std::optional<PropertyTarget> target = motifTarget(window)) {
        xcb_change_property(target->connection, XCB_PROP_MODE_REPLACE, target->window, target->atom,
                            target->atom, 32, 5, &hints);
        xcb_flush(target->connection);
    }
}

} // namespace platform
