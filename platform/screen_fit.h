#pragma once

// Keeping the program's windows whole on the screen, whatever the scale.

#include <QPoint>
#include <QRect>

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

} // namespace platform
