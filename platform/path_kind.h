#pragma once

#include <QString>

namespace platform {

// What stands at a path, links followed.
enum class PathKind {
    OrdinaryFile,
    // Nothing there (no such file, or a part of the path is no folder), or
    // something that is no ordinary file: a folder, a device, a FIFO.
    NoFile,
    // The path cannot be examined at all: a name too long, a loop of links,
    // a folder on the way that may not be searched, an I/O error.
    Unexaminable,
};
PathKind examinePath(const QString& path);

} // namespace platform
