#pragma once

// What the program sets up before its application object exists.

#include <functional>
#include <optional>
#include <string>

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
// - With neither display, or with only displays that cannot be opened (no
//   server there, a socket that is gone, an X server that refuses the
//   authorisation), it prints one line on stderr naming each display and why,
//   and gives false: the program ends with status 1 (Qt would abort). The
//   displays are tried only where Qt's default is taken.
// - setIdentity().
bool prepareSession(int argc, const char* const* argv, const char* program);

enum class DisplayKind { X11, Wayland };
// Opens the named display and lets it go again: nothing when that worked,
// else why not, in a few words. An empty X name is DISPLAY's.
using DisplayProbe = std::function<std::optional<std::string>(DisplayKind, const std::string&)>;
bool prepareSession(int argc, const char* const* argv, const char* program,
                    const DisplayProbe& probe);
// The probe prepareSession uses: a real connection.
std::optional<std::string> openDisplay(DisplayKind kind, const std::string& name);

// One desktop identity (kDesktopId) for every window of the program and of
// its help viewer: X11 docks group windows by WM_CLASS, which Qt's xcb
// backend takes from RESOURCE_NAME (instance) and the application name
// (class); Wayland ones by the app ID, which is the desktop file name. A
// screen reader, which would say the application name, hears kAnnouncedName.
void setIdentity();

} // namespace platform
