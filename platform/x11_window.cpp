#include "x11_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVariant>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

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

// The first screen's root window; none without a connection.
xcb_window_t rootWindow(xcb_connection_t* connection)
{
    const xcb_screen_t* screen =
        connection != nullptr ? xcb_setup_roots_iterator(xcb_get_setup(connection)).data : nullptr;
    return screen != nullptr ? screen->root : xcb_window_t{XCB_WINDOW_NONE};
}

// Qt scales about the screen's origin, which it keeps unscaled.
QPoint screenOrigin(const QWidget* window)
{
    const QScreen* screen = window->screen();
    return screen != nullptr ? screen->geometry().topLeft() : QPoint();
}

std::optional<PropertyTarget> motifTarget(const QWidget* window)
{
    static xcb_atom_t atom = XCB_ATOM_NONE;
    return propertyTarget(window, "_MOTIF_WM_HINTS", atom);
}

} // namespace

bool onX11()
{
    return x11Connection() != nullptr;
}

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
    const xcb_window_t root = rootWindow(connection);
    if (root == XCB_WINDOW_NONE || id == 0) {
        return std::nullopt;
    }
    xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
        connection,
        xcb_translate_coordinates(connection, static_cast<xcb_window_t>(id), root, 0, 0), nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const QPoint position(reply->dst_x, reply->dst_y);
    std::free(reply);
    return position;
}

QMargins logicalFrame(const QWidget* window, const QMargins& device)
{
    const qreal ratio = window->devicePixelRatioF();
    const auto px = [ratio](int pixels) { return static_cast<int>(std::ceil(pixels / ratio)); };
    return QMargins(px(device.left()), px(device.top()), px(device.right()), px(device.bottom()));
}

} // namespace

std::optional<QMargins> x11Frame(const QWidget* window)
{
    const std::optional<QMargins> device = deviceFrame(window);
    if (!device) {
        return std::nullopt;
    }
    return logicalFrame(window, *device);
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

namespace {

// The window manager's own window below the root that holds the window (its
// frame), or the window itself while it is not reparented.
xcb_window_t topWindow(xcb_connection_t* connection, xcb_window_t child)
{
    xcb_window_t top = child;
    // Bounded: window managers nest a window a few levels deep.
    for (int depth = 0; depth < 8; ++depth) {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, top), nullptr);
        if (tree == nullptr) {
            break;
        }
        const bool atRoot = tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (atRoot) {
            break;
        }
        top = parent;
    }
    return top;
}

// The frame around the window from the window manager's own window, for
// window managers that set no _NET_FRAME_EXTENTS (i3); nothing while the
// window is not reparented.
std::optional<QMargins> ancestorFrame(const QWidget* window, QPoint client)
{
    xcb_connection_t* connection = x11Connection();
    const auto child = static_cast<xcb_window_t>(window->internalWinId());
    const xcb_window_t top = topWindow(connection, child);
    if (top == child) {
        return std::nullopt;
    }
    xcb_get_geometry_reply_t* outer =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, top), nullptr);
    xcb_get_geometry_reply_t* inner =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, child), nullptr);
    std::optional<QMargins> frame;
    if (outer != nullptr && inner != nullptr) {
        const int left = client.x() - outer->x;
        const int topEdge = client.y() - outer->y;
        frame = QMargins(left, topEdge, outer->width - inner->width - left,
                         outer->height - inner->height - topEdge);
    }
    std::free(outer);
    std::free(inner);
    return frame;
}

// Where a window manager without _NET_FRAME_EXTENTS put the client area
// from the frame position the program asked for, in device pixels, once
// learnt (x11NotePlaced).
constexpr auto kPlacedOffset = "tapstashPlacedOffset";

// The frame that a position asked for refers to, in device pixels: the
// window manager's extents; or, where it sets none, its own window around the
// client, with the top-left corner where the window manager has been seen to
// put a window asked for (weston's window includes an unseen shadow that a
// position asked for leaves out).
std::optional<QMargins> referenceFrame(const QWidget* window, QPoint client)
{
    if (std::optional<QMargins> frame = deviceFrame(window)) {
        return frame;
    }
    std::optional<QMargins> frame = ancestorFrame(window, client);
    const QVariant placed = window->property(kPlacedOffset);
    if (frame && placed.canConvert<QPoint>()) {
        const QPoint offset = placed.toPoint();
        frame->setLeft(offset.x());
        frame->setTop(offset.y());
    }
    return frame;
}

} // namespace

std::optional<QMargins> x11ManagerFrame(const QWidget* window)
{
    const std::optional<QPoint> client = deviceClientPosition(window);
    const std::optional<QMargins> device =
        client ? referenceFrame(window, *client) : std::optional<QMargins>();
    if (!device) {
        return std::nullopt;
    }
    return logicalFrame(window, *device);
}

void x11NotePlaced(QWidget* window, QPoint asked)
{
    const std::optional<QPoint> client = deviceClientPosition(window);
    if (!client || deviceFrame(window)) {
        return;
    }
    const std::optional<QMargins> frame = ancestorFrame(window, *client);
    if (!frame) {
        return;
    }
    const qreal ratio = window->devicePixelRatioF();
    const QPoint origin = screenOrigin(window);
    const QPoint at = asked - origin;
    const QPoint device = origin + QPoint(static_cast<int>(std::lround(at.x() * ratio)),
                                          static_cast<int>(std::lround(at.y() * ratio)));
    const QPoint offset = *client - device;
    // Only a window put inside the window manager's own window, where it was
    // asked to be; one placed elsewhere tells nothing.
    if (offset.x() >= 0 && offset.y() >= 0 && offset.x() <= frame->left() &&
        offset.y() <= frame->top()) {
        window->setProperty(kPlacedOffset, offset);
    }
}

std::optional<QPoint> x11FramePosition(const QWidget* window)
{
    const std::optional<QPoint> client = deviceClientPosition(window);
    if (!client) {
        return std::nullopt;
    }
    const std::optional<QMargins> frame = referenceFrame(window, *client);
    if (!frame) {
        return std::nullopt;
    }
    const qreal ratio = window->devicePixelRatioF();
    const QPoint origin = screenOrigin(window);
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

namespace {

// The window's _NET_WM_STATE atoms that make it larger than it is.
std::vector<xcb_atom_t> largerStates(xcb_connection_t* connection, xcb_window_t window)
{
    static xcb_atom_t state = XCB_ATOM_NONE;
    static xcb_atom_t larger[3] = {XCB_ATOM_NONE, XCB_ATOM_NONE, XCB_ATOM_NONE};
    if (state == XCB_ATOM_NONE) {
        state = internAtom(connection, "_NET_WM_STATE");
        larger[0] = internAtom(connection, "_NET_WM_STATE_MAXIMIZED_VERT");
        larger[1] = internAtom(connection, "_NET_WM_STATE_MAXIMIZED_HORZ");
        larger[2] = internAtom(connection, "_NET_WM_STATE_FULLSCREEN");
    }
    std::vector<xcb_atom_t> found;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 32), nullptr);
    if (reply != nullptr && reply->format == 32) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        for (int i = 0; i < count; ++i) {
            if (std::find(std::begin(larger), std::end(larger), atoms[i]) != std::end(larger)) {
                found.push_back(atoms[i]);
            }
        }
    }
    std::free(reply);
    return found;
}

std::optional<std::uint32_t> removeStates(xcb_connection_t* connection, xcb_window_t root,
                                          xcb_window_t window,
                                          const std::vector<xcb_atom_t>& states)
{
    std::optional<std::uint32_t> sent;
    static xcb_atom_t state = XCB_ATOM_NONE;
    if (state == XCB_ATOM_NONE) {
        state = internAtom(connection, "_NET_WM_STATE");
    }
    constexpr std::uint32_t kRemove = 0;
    constexpr std::uint32_t kFromApplication = 1;
    for (std::size_t i = 0; i < states.size(); i += 2) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = state;
        message.data.data32[0] = kRemove;
        message.data.data32[1] = states[i];
        message.data.data32[2] = i + 1 < states.size() ? states[i + 1] : 0;
        message.data.data32[3] = kFromApplication;
        sent = xcb_send_event(connection, 0, root,
                              XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                  XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                              reinterpret_cast<const char*>(&message))
                   .sequence;
    }
    return sent;
}

} // namespace

bool x11IsGeometryEvent(const QWidget* window, const void* event)
{
    const auto* generic = static_cast<const xcb_generic_event_t*>(event);
    const int type = generic->response_type & 0x7f;
    if (type != XCB_CONFIGURE_NOTIFY && type != XCB_PROPERTY_NOTIFY) {
        return false;
    }
    const WId id = window->internalWinId();
    xcb_connection_t* connection = x11Connection();
    if (id == 0 || connection == nullptr) {
        return false;
    }
    if (type == XCB_CONFIGURE_NOTIFY) {
        return static_cast<const xcb_configure_notify_event_t*>(event)->window == id;
    }
    // Qt writes other properties at every key press (the user time).
    static const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const auto* changed = static_cast<const xcb_property_notify_event_t*>(event);
    return changed->window == id && changed->atom == state;
}

namespace {

constexpr int kFrameSlack = 2;

QSize fixedDeviceSize(const QWidget* window)
{
    const qreal ratio = window->devicePixelRatioF();
    return {static_cast<int>(std::lround(window->minimumWidth() * ratio)),
            static_cast<int>(std::lround(window->minimumHeight() * ratio))};
}

} // namespace

std::optional<X11Standing> x11Standing(const QWidget* window)
{
    xcb_connection_t* connection = x11Connection();
    const WId id = window->internalWinId();
    if (connection == nullptr || id == 0) {
        return std::nullopt;
    }
    const auto xid = static_cast<xcb_window_t>(id);
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, xid), nullptr);
    const std::optional<QPoint> client = deviceClientPosition(window);
    if (geometry == nullptr || !client) {
        std::free(geometry);
        return std::nullopt;
    }
    X11Standing standing;
    standing.larger = !largerStates(connection, xid).empty();
    // A pixel of rounding aside (i3 takes one off at a fractional scale).
    const QSize fixed = fixedDeviceSize(window);
    standing.grown = geometry->width > fixed.width() + 1 || geometry->height > fixed.height() + 1;
    standing.client = *client;
    std::free(geometry);
    // The frame's outer size against the window's with the frame extents the
    // window manager gives (a pixel each way aside, for a border it takes off
    // a maximised window); without extents (i3) the frame is measured from
    // itself and cannot tell.
    const xcb_window_t top = topWindow(connection, xid);
    const std::optional<QMargins> extents = deviceFrame(window);
    if (top != xid && extents) {
        xcb_get_geometry_reply_t* frame =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, top), nullptr);
        if (frame != nullptr) {
            const int border = 2 * frame->border_width;
            const QSize framed = fixed.grownBy(*extents) + QSize(kFrameSlack, kFrameSlack);
            standing.frameGrown =
                frame->width + border > framed.width() || frame->height + border > framed.height();
        }
        std::free(frame);
    }
    return standing;
}

std::optional<std::uint32_t> x11RemoveLarger(const QWidget* window)
{
    xcb_connection_t* connection = x11Connection();
    const WId id = window->internalWinId();
    const xcb_window_t root = rootWindow(connection);
    if (root == XCB_WINDOW_NONE || id == 0) {
        return std::nullopt;
    }
    const auto xid = static_cast<xcb_window_t>(id);
    const std::optional<std::uint32_t> sent =
        removeStates(connection, root, xid, largerStates(connection, xid));
    xcb_flush(connection);
    return sent;
}

namespace {

// Whether the window's WM_NORMAL_HINTS ask for static gravity, under which the
// window manager takes a configure's position as the client area's; under
// any other (Qt writes north-west once the program has moved the window by
// its frame) it is the frame's.
bool staticGravity(xcb_connection_t* connection, xcb_window_t window)
{
    constexpr std::uint32_t kWinGravityFlag = 1U << 9;
    constexpr std::uint32_t kStaticGravity = 10;
    constexpr int kFlags = 0;
    constexpr int kGravity = 17;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, XCB_ATOM_WM_NORMAL_HINTS,
                                                XCB_ATOM_WM_SIZE_HINTS, 0, kGravity + 1),
                               nullptr);
    bool found = false;
    if (reply != nullptr && reply->format == 32 &&
        xcb_get_property_value_length(reply) >= (kGravity + 1) * 4) {
        const auto* value = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        found = (value[kFlags] & kWinGravityFlag) != 0 && value[kGravity] == kStaticGravity;
    }
    std::free(reply);
    return found;
}

} // namespace

std::optional<std::uint32_t> x11ConfigureClient(const QWidget* window, QPoint client)
{
    xcb_connection_t* connection = x11Connection();
    const WId id = window->internalWinId();
    if (connection == nullptr || id == 0) {
        return std::nullopt;
    }
    const auto xid = static_cast<xcb_window_t>(id);
    QPoint asked = client;
    // Only a frame the window manager declares is the gravity's reference: one
    // that declares none (i3) takes the position as the client area's.
    if (!staticGravity(connection, xid)) {
        if (const std::optional<QMargins> frame = deviceFrame(window)) {
            asked -= QPoint(frame->left(), frame->top());
        }
    }
    const QSize fixed = fixedDeviceSize(window);
    const std::uint32_t values[] = {
        static_cast<std::uint32_t>(asked.x()), static_cast<std::uint32_t>(asked.y()),
        static_cast<std::uint32_t>(fixed.width()), static_cast<std::uint32_t>(fixed.height())};
    const std::uint32_t sent =
        xcb_configure_window(connection, xid,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values)
            .sequence;
    xcb_flush(connection);
    return sent;
}

bool x11EventAfter(const void* event, std::uint32_t sequence)
{
    // Numbers wrap: the difference tells which came first.
    const std::uint32_t at = static_cast<const xcb_generic_event_t*>(event)->full_sequence;
    return static_cast<std::int32_t>(at - sequence) >= 0;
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
