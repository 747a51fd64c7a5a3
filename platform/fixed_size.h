#pragma once

// Windows of a fixed size, on every window manager: no resize handles, no
// maximise button and no maximise entry in the window menu.

#include "x11_window.h"

class QWidget;

namespace platform {

// The hints with neither resizing nor maximising among the functions nor
// among the decorations, everything else as it was. Hints that leave the
// functions or the decorations to the window manager (no flag for them)
// offer every one; a field with its "all" bit lists those taken away.
MotifHints withoutResizing(MotifHints hints);

// Keeps the window's size fixed against the window manager. Qt's xcb backend
// offers resizing to every framed window whatever its size hints, and writes
// its own hints when it creates the window and when its flags change; the
// program writes them again, without resizing, once Qt has, before the window
// is mapped. A maximise or full screen (Qt's own Wayland decorations always
// paint the button; some window managers' menus offer them anyway), and a
// resize another program asks of the window manager, are undone at once.
void holdFixedSize(QWidget* window);

} // namespace platform
