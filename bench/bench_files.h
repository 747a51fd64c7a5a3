#pragma once

// Bookmark files for the benchmarks: real bytes of bookmark-shaped lines ending
// in a tail, written once per run in a folder on the build's own disk.

#include "bookmark_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace bench {

// The folder holding every file the run writes. Refuses a tmpfs folder: an
// flush to memory would make every write look free.
void setWorkDir(const std::string& dir);
const std::string& workDir();

// Monotonic clock in seconds.
double now();

// A bookmark file of exactly `size` bytes, created on first use and kept until
// the process ends. Each case that adds to it puts it back with restore().
class BookmarkFile {
public:
    BookmarkFile(std::string path, off_t size);
    ~BookmarkFile();
    BookmarkFile(const BookmarkFile&) = delete;
    BookmarkFile& operator=(const BookmarkFile&) = delete;

    const std::string& path() const { return m_path; }
    off_t size() const { return m_size; }

    // Cuts the file back to its original length and bytes, flushed, so the next
    // timed add starts from the same state with nothing left dirty. With another
    // `ending`, the file ends in that instead of the tail.
    void restore(std::string_view ending = bookmarks::kTail);

    // True when the file has grown by exactly `added` bytes and ends in a tail.
    bool grewBy(std::string_view added) const;

private:
    std::string m_path;
    off_t m_size = 0;
    int m_fd = -1;
};

// A folder of the run's own on a file system with reflinks, inside `mountPoint`,
// for the backup row that lets the kernel share the blocks; empty when none.
void setReflinkDir(const std::string& mountPoint);
const std::string& reflinkDir();

// A bookmark file of `size` bytes in `folder` (the work folder or the reflink one).
BookmarkFile& bookmarkFile(off_t size, const std::string& folder = workDir());

// True when every block of the file at `path` that starts before byte `upTo` is
// shared with another file (a reflink copy took none of its own there). `why`
// says what was found otherwise.
bool sharesBlocksBelow(const std::string& path, std::uint64_t upTo, std::string& why);

// Deletes everything the run wrote.
void removeFiles();

// "1 KiB", "64 MiB", ...
std::string sizeLabel(off_t size);

} // namespace bench
