#pragma once

// What the X server itself says of a top-level window, for the screen
// fitting: Qt's own copies can be stale or passing while the window manager
// frames the window. Each gives nothing when the program does not run on X11
// or the window has no native window yet.

#include <QMargins>
#include <QPoint>
#include <optional>

class QWidget;

namespace platform {

// The window's _NET_FRAME_EXTENTS, in device-independent pixels rounded up;
// nothing until the window manager has set them. Qt's own copy is read once
// per configure event and can stay at none when it was read before the window
// manager had framed the window.
std::optional<QMargins> x11Frame(const QWidget* window);

// Where the X server has the client area's top-left corner on the screen, in
// device-independent pixels. Qt's copy can pass through the position inside
// the frame while the window manager reparents the window, which would read as
// a window off the screen.
std::optional<QPoint> x11ClientPosition(const QWidget* window);

} // namespace platform
