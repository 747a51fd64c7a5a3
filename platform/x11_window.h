#pragma once

// What the X server itself says of a top-level window, for the screen
// fitting: Qt's own copies can be stale or passing while the window manager
// frames the window; and the frame hints the program writes itself. Each
// gives nothing (or does nothing) when the program does not run on X11 or the
// window has no native window yet.

#include <QMargins>
#include <QPoint>
#include <cstdint>
#include <optional>

class QWidget;

namespace platform {

// Whether the program runs on X11 (not offscreen, not Wayland).
bool onX11();

// The window's _NET_FRAME_EXTENTS, in device-independent pixels rounded up;
// nothing until the window manager has set them. Qt's own copy is read once
// per configure event and can stay at none when it was read before the window
// manager had framed the window.
std::optional<QMargins> x11Frame(const QWidget* window);

// The frame from the window manager's own window around the client, for a
// window manager that sets no _NET_FRAME_EXTENTS (i3, weston), its top-left
// corner as x11NotePlaced found; in device-independent pixels rounded up, and
// nothing while the window is not reparented.
std::optional<QMargins> x11ManagerFrame(const QWidget* window);

// Where the X server has the client area's top-left corner on the screen, in
// device-independent pixels. Qt's copy can pass through the position inside
// the frame while the window manager reparents the window, which would read as
// a window off the screen.
std::optional<QPoint> x11ClientPosition(const QWidget* window);

// Where the frame's top-left corner stands on the screen, in device-independent
// pixels: taken from the X server's client position and frame extents, both
// in device pixels, and converted once, so that it is exactly the position
// the program would ask for to put the frame there. Nothing until the window
// manager has framed the window (or where there is no window manager).
std::optional<QPoint> x11FramePosition(const QWidget* window);

// Notes where the window manager has put the window that the program asked,
// once placed, to have its frame at `asked` (device-independent pixels), for a
// window manager that sets no _NET_FRAME_EXTENTS: its own window around the
// client may reach further than the frame a position refers to (weston's
// includes a shadow), and the frame position is read by what was seen here.
void x11NotePlaced(QWidget* window, QPoint asked);

// Whether an X event (Qt's native event) tells of the window's geometry or
// of its _NET_WM_STATE: a configure notify or that property's change.
bool x11IsGeometryEvent(const QWidget* window, const void* event);

// How the X window stands: whether the window manager has it maximised (in
// one direction or both) or full screen, whether it or the window manager's
// frame around it is larger than the window's fixed size, and where its
// client area is, in device pixels. A window manager may move and resize its
// frame in one request and the window inside it only later, so that for a
// moment the window has moved at its own size and only the frame shows what
// is under way.
struct X11Standing {
    bool larger = false;
    bool grown = false;
    bool frameGrown = false;
    QPoint client;

    bool enlarged() const { return larger || grown || frameGrown; }
};
std::optional<X11Standing> x11Standing(const QWidget* window);
// Asks the window manager, as the window's own request, to take back a
// maximise or full screen. Both requests give the request's sequence number
// (none when nothing was sent): the window manager's answer comes in an
// event at that number or later.
std::optional<std::uint32_t> x11RemoveLarger(const QWidget* window);
// Configures the X window back to its fixed size with its client area at
// `client` (device pixels), by the window's own gravity against the frame
// extents the window manager declares.
std::optional<std::uint32_t> x11ConfigureClient(const QWidget* window, QPoint client);
// Whether an X event came after the request of `sequence` (the X server
// numbers each event by the last request of the program's it has carried out).
bool x11EventAfter(const void* event, std::uint32_t sequence);

// The _MOTIF_WM_HINTS property, the one a window manager reads for the
// functions and decorations a window offers.
struct MotifHints {
    std::uint32_t flags = 0;
    std::uint32_t functions = 0;
    std::uint32_t decorations = 0;
    std::int32_t inputMode = 0;
    std::uint32_t status = 0;

    friend bool operator==(const MotifHints&, const MotifHints&) = default;
};

// The window's hints; no flags (the window manager's defaults) when it has
// none.
std::optional<MotifHints> x11MotifHints(const QWidget* window);
void setX11MotifHints(const QWidget* window, const MotifHints& hints);

} // namespace platform
