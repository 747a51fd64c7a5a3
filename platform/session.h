#pragma once

// What the program sets up before its application object exists.

namespace platform {

// The name a screen reader announces for the program (and its help viewer).
inline constexpr auto kAnnouncedName = "Tapstash";

// Call first in main(), before the QApplication is built. program names the
// program in the one line it may print.
// - The window system, where neither QT_QPA_PLATFORM nor -platform chooses
//   one: X11 first, then Wayland, where an X display is named (DISPLAY, or
//   -display); on a Wayland session the program then runs through XWayland,
//   where the window is placed where it was and a restore from the minimised
//   state reaches it as a state change (xdg-shell reports neither). Wayland
//   alone where only WAYLAND_DISPLAY is set, so that Qt does not complain
//   about X first.
// - With neither display, it prints one line on stderr saying so and gives
//   false: the program ends with status 1 (Qt would abort).
// - setIdentity().
bool prepareSession(int argc, const char* const* argv, const char* program);

// One desktop identity (kDesktopId) for every window of the program and of
// its help viewer: X11 docks group windows by WM_CLASS, which Qt's xcb
// backend takes from RESOURCE_NAME (instance) and the application name
// (class); Wayland ones by the app ID, which is the desktop file name. A
// screen reader, which would say the application name, hears kAnnouncedName.
void setIdentity();

} // namespace platform
