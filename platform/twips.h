#pragma once

// The windows are laid out in twips, 1/1440 inch, as the design gives them;
// the conversion uses the screen's logical DPI (15 twips a pixel at 96 DPI).

#include <QRect>

namespace platform {

int twipsToPixels(double twips, double logicalDpi);
double pixelsToTwips(int pixels, double logicalDpi);
// The logical DPI of the primary screen (96 when there is none).
double logicalDpi();
// A rectangle given in twips, in pixels at the primary screen's DPI.
QRect twipsRect(int left, int top, int width, int height);

} // namespace platform
