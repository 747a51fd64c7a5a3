/*
 * Sorts a path by what stat reports; after a failure, errno tells an absent path from one that
 * cannot be examined.
 */
#include "path_kind.h"

#include <QFile>
#include <cerrno>

#include <sys/stat.h>

namespace platform {

PathKind examinePath(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        return S_ISREG(st.st_mode) ? PathKind::OrdinaryFile : PathKind::NoFile;
    }
    return errno == ENOENT || errno == ENOTDIR ? PathKind::NoFile : PathKind::Unexaminable;
}

} // namespace platform
