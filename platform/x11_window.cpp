/*
 * Asks the X server about a widget's native window, and sets one of its properties, over Qt's own
 * xcb connection. Each entry point needs the connection and a window ID and gives up when either
 * is absent; those that work on a property also get its atom through propertyTarget. A read waits
 * for the server's reply, which has to be freed here, and sizes and positions are divided by the
 * widget's pixel ratio. Only the atoms are kept between calls.
 */
#include "x11_window.h"

#include <QGuiApplication>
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

// The 0 lets the server make an atom for a name it has not met, so XCB_ATOM_NONE here means that
// no reply came.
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
    // Unlike winId(), this does not create a native window as a side effect; it is 0 until there
    // is one.
    const WId id = window->internalWinId();
    if (connection == nullptr || id == 0) {
        return std::nullopt;
    }
    // A failed lookup leaves XCB_ATOM_NONE, so the next call asks again. Each property needs its
    // own `atom`: once filled, it is used whatever `name` says.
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

std::optional<QMargins> x11Frame(const QWidget* window)
{
    static xcb_atom_t atom = XCB_ATOM_NONE;
    const std::optional<PropertyTarget> target = propertyTarget(window, "_NET_FRAME_EXTENTS", atom);
    if (!target) {
        return std::nullopt;
    }
    // The length 4 counts 32-bit units, 16 bytes in all. A property that is absent or of another
    // type comes back without a value and fails the length check.
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(target->connection,
                               xcb_get_property(target->connection, 0, target->window, target->atom,
                                                XCB_ATOM_CARDINAL, 0, 4),
                               nullptr);
    std::optional<QMargins> frame;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 16) {
        // The property's order is left, right, top, bottom, while QMargins takes left, top, right,
        // bottom: hence index 2 before 1.
        const auto* value = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        const qreal ratio = window->devicePixelRatioF();
        // Rounded up so that a border never comes out too thin: 37 device pixels at a ratio of 1.5
        // give 24.67, so 25.
        const auto px = [ratio](uint32_t device) {
            return static_cast<int>(std::ceil(device / ratio));
        };
        // Left, right, top, bottom.
        frame = QMargins(px(value[0]), px(value[2]), px(value[1]), px(value[3]));
    }
    std::free(reply);
    return frame;
}

// Translates the window's own (0, 0) to root coordinates, so frame windows in between do not
// matter. Halves round away from zero: at a ratio of 2, -15 becomes -8.
std::optional<QPoint> x11ClientPosition(const QWidget* window)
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
    const qreal ratio = window->devicePixelRatioF();
    const QPoint position(static_cast<int>(std::lround(reply->dst_x / ratio)),
                          static_cast<int>(std::lround(reply->dst_y / ratio)));
    std::free(reply);
    return position;
}

// Empty only without a target; a property that is unset or of another size gives a default
// MotifHints.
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

// Replaces the whole property, so to change one field, start from what x11MotifHints gives.
void setX11MotifHints(const QWidget* window, const MotifHints& hints)
{
    if (const std::optional<PropertyTarget> target = motifTarget(window)) {
        xcb_change_property(target->connection, XCB_PROP_MODE_REPLACE, target->window, target->atom,
                            target->atom, 32, 5, &hints);
        // xcb only queues the request; unflushed, it could sit in the buffer.
        xcb_flush(target->connection);
    }
}

} // namespace platform
