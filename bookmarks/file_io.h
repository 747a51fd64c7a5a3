#pragma once

// File descriptors for the core. Every function that can fail gives 0 or an errno, and
// none throws; a wait for a lock ends by its Deadline; a read or write either moves
// every byte or fails; and openLocked ends holding the lock on the plain file that is at
// the path.

#include "lock_wait.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <ctime>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace bookmarks::detail {

// Owns one file descriptor; close() reports the error a plain destructor would lose.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

    // 0 or the errno of the failed close. Linux frees the descriptor either way.
    int close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd = -1;
};

// A wait of kLockWaitMs from its start, shared by every lock it is handed to; a peer
// that never lets go cannot freeze the window.
class Deadline {
public:
    Deadline() : m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs)) {}
    std::chrono::steady_clock::duration left() const
    {
        return m_end - std::chrono::steady_clock::now();
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

// Sleeps for `pause`, or what is left of the wait when that is less; false once
// nothing is left.
bool nap(std::chrono::milliseconds pause, const Deadline& deadline);

// flock(operation) within the deadline; EWOULDBLOCK once it has passed.
int lockFile(int fd, int operation, const Deadline& deadline);

// `done` counts the bytes that reached the file, also when the write fails part-way.
int writeAll(int fd, std::string_view bytes, off_t pos, std::size_t* done = nullptr);

// 0 when all of buffer was filled from pos; a file that ends early counts as an I/O error.
int readAll(int fd, char* buffer, std::size_t size, off_t pos);

// Copies from the current offset of `from` to the end, at the kernel's speed where the
// file systems allow (copy_file_range), else by reading and writing.
int copyContents(int from, int to, off_t expectedSize);

// Only a plain file is copied or written: a FIFO would block, a device like
// /dev/zero would never end a copy. st is the file's state.
int plainFileCheck(int fd, struct stat& st);

bool sameFile(const struct stat& a, const struct stat& b);

// Opens the file at path and locks it. A program that replaces the file by rename
// (an editor, a sync tool) may do so while this one waits for the lock; then the
// lock is on a file no longer at the path, so open the new one, for as long as the
// wait allows. st is the file's state under the lock.
int openLocked(const std::string& path, int flags, int lockOperation, const Deadline& deadline,
               Fd& file, struct stat& st);

// Whole files replaced by a rename (the settings save).

// 0 for a plain file at path (links followed), ENOENT for nothing there, else the
// errno of the look or EINVAL (EISDIR for a folder) for anything but a plain file.
// st is what is there.
int plainFileAt(const std::string& path, struct stat& st);

// Flushes a folder's entries: a name made or renamed in it survives a power cut only then.
int syncFolder(const std::string& folder);

// A time stamp no earlier call in this process gave, long past: for a file that a cache
// keyed by size and time stamp must not take for one it saw before.
timespec freshStamp();
int stampFile(const std::string& path, timespec stamp);

// A new file at `to` (nothing may be there), with the bytes of the plain file `from`,
// its owner's only, stamped `stamp`.
int copyFile(const std::string& from, const std::string& to, timespec stamp);

// Renames `fresh` over `target`, flushed first and stamped now. Where `old` is the
// target's state (nothing there otherwise), `fresh` first takes what the target had, as
// far as this process may give it: its extended attributes (an ACL among them), owner
// and group, and mode; and a time stamp later than the target's, to the millisecond,
// so that a reader that goes by size and time stamp sees the change.
int replaceFile(const std::string& fresh, const std::string& target, const struct stat* old);

} // namespace bookmarks::detail
