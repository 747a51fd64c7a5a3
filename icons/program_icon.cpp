/*
 * Builds the program's icon from two PNG files in Qt's resource system.
 */
#include "program_icon.h"

namespace icons {

QIcon programIcon()
{
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/tapstash-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/icons/tapstash-32.png"), QSize(32, 32));
    return icon;
}

} // namespace icons
