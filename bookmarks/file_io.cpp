#include "file_io.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>

namespace bookmarks::detail {

namespace {

// How often an add opens the file again at once when it was replaced while the add
// waited; after that it pauses between tries.
constexpr int kQuickReopens = 3;

// Repeats `step` (one pread or pwrite from `done` bytes on) until `size` bytes have
// moved, counting them in `done`; a step that moves nothing is an I/O error.
template <typename Step> int whole(std::size_t size, std::size_t& done, Step step)
{
    done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// For file systems without copy_file_range; continues from the current offsets.
int copyByReading(int from, int to)
{
    std::array<char, 64 * 1024> buffer;
    off_t out = ::lseek(to, 0, SEEK_CUR);
    if (out < 0)
        return errno;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        if (const int err = writeAll(to, {buffer.data(), static_cast<std::size_t>(n)}, out))
            return err;
        out += n;
    }
}

} // namespace

bool nap(std::chrono::milliseconds pause, const Deadline& deadline)
{
    const auto left = deadline.left();
    if (left <= left.zero())
        return false;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<decltype(left)>(pause, left))
            .count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::nanosleep(&ts, nullptr);
    return true;
}

// Polls a non-blocking flock, since a blocking one cannot be given a time limit. The
// naps stay short: a peer that only adds one entry lets go within milliseconds.
int lockFile(int fd, int operation, const Deadline& deadline)
{
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if (!nap(pause, deadline))
            return EWOULDBLOCK;
        pause = std::chrono::milliseconds(2);
    }
}

int writeAll(int fd, std::string_view bytes, off_t pos, std::size_t* done)
{
    std::size_t dummy = 0;
    return whole(bytes.size(), done != nullptr ? *done : dummy, [&](std::size_t at) {
        return ::pwrite(fd, bytes.data() + at, bytes.size() - at, pos + static_cast<off_t>(at));
    });
}

int readAll(int fd, char* buffer, std::size_t size, off_t pos)
{
    std::size_t done = 0;
    return whole(size, done, [&](std::size_t at) {
        return ::pread(fd, buffer + at, size - at, pos + static_cast<off_t>(at));
    });
}

// Lets the kernel move the bytes, so large files copy at the speed of cp.
int copyContents(int from, int to, off_t expectedSize)
{
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    bool copiedAny = false;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kChunk, 0);
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        // Some file systems report 0 instead of refusing; trust that only once bytes moved.
        if (n == 0)
            return copiedAny || expectedSize == 0 ? 0 : copyByReading(from, to);
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)
            return copyByReading(from, to);
        return errno;
    }
}

int plainFileCheck(int fd, struct stat& st)
{
    if (::fstat(fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return 0;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int separateReader(int fd, Fd& reader)
{
    struct statfs fs {};
    constexpr decltype(fs.f_type) kFuseMagic = 0x65735546;
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != kFuseMagic)
        return 0;
    reader.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return reader ? 0 : errno;
}

int openLocked(const std::string& path, int flags, int lockOperation, const Deadline& deadline,
               Fd& file, struct stat& st)
{
    // Non-blocking, so a FIFO cannot hold the open; no terminal becomes ours.
    flags |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 1;; ++attempt) {
        file.reset(::open(path.c_str(), flags, 0666));
        if (!file)
            return errno;
        if (const int err = lockFile(file.get(), lockOperation, deadline))
            return err;
        if (const int err = plainFileCheck(file.get(), st))
            return err;
        struct stat atPath {};
        if (::stat(path.c_str(), &atPath) == 0 && sameFile(st, atPath))
            return 0;
        // Past the first few, a file replaced without regard to the lock is not
        // chased at full speed.
        if (attempt > kQuickReopens ? !nap(std::chrono::milliseconds(1), deadline)
                                    : deadline.left() <= deadline.left().zero()) {
            file.reset(-1);
            return EAGAIN;
        }
    }
}

} // namespace bookmarks::detail
