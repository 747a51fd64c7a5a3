#pragma once

// What the program sets up before its application object exists.

namespace platform {

// The name a screen reader announces for the program (and its help viewer).
inline constexpr auto kAnnouncedName = "Tapstash";

// Call first in main(), before the QApplication is built:
// - X11 first, then Wayland: on a Wayland session the program runs through
//   XWayland, where the window is placed where it was and a restore from the
//   minimised state reaches it as a state change (xdg-shell reports neither).
//   A QT_QPA_PLATFORM of the user's, or -platform, still decides.
// - One desktop identity (kDesktopId) for every window of the program and of
//   its help viewer: X11 docks group windows by WM_CLASS, which Qt's xcb
//   backend takes from RESOURCE_NAME (instance) and the application name
//   (class); Wayland ones by the app ID, which is the desktop file name:
//   setIdentity().
void prepareSession();

// The desktop identity above; a screen reader, which would say the
// application name, hears kAnnouncedName.
void setIdentity();

} // namespace platform
