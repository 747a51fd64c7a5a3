#pragma once

// The backup: "bookmark.bak" in the working folder becomes a whole, flushed copy of the
// bookmark file, or stays what it was. A copy gets a name only once it is whole where
// the file system allows, carries a mark of its own temporary name and holds its own
// lock until its rename, so what a kill leaves is told from a copy in the making and
// from the user's files, and removed by the next backup. A bookmark file that is the
// backup itself, or would be replaced by it, is refused.

#include "file_io.h"

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace bookmarks {

inline constexpr std::string_view kBackupName{"bookmark.bak"};

namespace detail {

// The extended attribute that marks a copy as this program's own: it holds the
// temporary name the copy was given, and goes once the copy is the backup.
inline constexpr const char* kCopyMark = "user.tapstash.copy";

// Copies the open file at `source`, whose state is st, over the backup. The caller holds
// the file's lock, so the copy is the file exactly as the caller found it.
int backUp(const std::string& source, int fd, const struct stat& st);

// The backup of a file this process may read but not write, under a shared lock of
// its own, so an add by another copy of the program is not caught half-way.
int backupReadOnly(const std::string& source, const Deadline& deadline);

} // namespace detail

} // namespace bookmarks
