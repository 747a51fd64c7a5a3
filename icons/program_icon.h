#pragma once

#include <QIcon>

namespace icons {

// The 16 and 32 pixel drawings, each shown at its own size, unscaled.
QIcon programIcon();

} // namespace icons
