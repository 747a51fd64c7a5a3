#include "twips.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace platform {

int twipsToPixels(double twips, double logicalDpi)
{
    // A stored position may hold any number; window systems take 16-bit
    // coordinates, so keep to those instead of overflowing.
    constexpr double kLimit = 32767.0;
    const double pixels = twips * logicalDpi / 1440.0;
    if (!std::isfinite(pixels)) {
        return 0;
    }
    return static_cast<int>(std::lround(std::clamp(pixels, -kLimit, kLimit)));
}

double pixelsToTwips(int pixels, double logicalDpi)
{
    return pixels * 1440.0 / logicalDpi;
}

double logicalDpi()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->logicalDotsPerInch() : 96.0;
}

QRect twipsRect(int left, int top, int width, int height)
{
    const double dpi = logicalDpi();
    return {twipsToPixels(left, dpi), twipsToPixels(top, dpi), twipsToPixels(width, dpi),
            twipsToPixels(height, dpi)};
}

} // namespace platform
