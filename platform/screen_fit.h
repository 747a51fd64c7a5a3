#pragma once

// Keeping the program's windows whole on the screen, whatever the scale.

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace platform {

// Where a window whose frame (title bar and borders included) is `frame` goes
// so that all of it lies inside `area`: the nearest such position to where it
// is. A frame larger than the area keeps its top-left corner, and so its
// title bar, inside.
QPoint nearestWholePosition(const QRect& frame, const QRect& area);

// Fits a top-level window to the available geometry of its screen: a first
// size that is too large shrinks (down to the window's minimum size), and the
// window moves to the nearest position at which it is whole; a window that is
// whole already stays where it is. Call at the end of showEvent. Until the
// window manager has framed the window its frame is taken from another shown
// window of the program; the window is fitted again once its own is known.
void keepOnScreen(QWidget* window);

// Where a window goes whose frame, `frame` around a client area of `size`,
// was asked to stand with its top-left corner at `stored`, on screens whose
// available geometries are `areas` (the primary first): at `stored`, to the
// pixel, partly off the screens included, while at least half of it lies on
// them and some of its title bar does (the top row, with no frame); else at
// the nearest position at which it is whole on the screen it overlaps most,
// the primary when it overlaps none.
QPoint reachablePosition(QPoint stored, const QList<QRect>& areas, const QMargins& frame,
                         QSize size);

// Keeps a window the program placed within reach (reachablePosition) once
// the window manager has framed it, from where it was placed; a window shown
// minimised is placed when it is first restored. Call at the end of its first
// showEvent. Nothing where the window system places the windows itself
// (placesWindows).
void keepReachable(QWidget* window);

// Where the window's frame stands, as the position to ask for to put it
// there again: the X server's own account where there is one (Qt's rounds
// the frame and the client area each on their own at a fractional or large
// scale, a pixel off), else Qt's.
QPoint framePosition(const QWidget* window);

// Whether a program places its windows and is told where they are: so under
// X11, not under Wayland, where a window's position is the compositor's and
// Qt reports none of sense.
bool placesWindows();

} // namespace platform
