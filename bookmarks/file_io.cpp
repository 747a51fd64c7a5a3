#include "file_io.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>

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

// Each extended attribute of `from` that this process may read, given to `to` where it
// may be set; one it may not (a security label, say) stays behind.
void copyExtendedAttributes(int from, int to)
{
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0)
        return;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = ::flistxattr(from, names.data(), names.size());
    if (listed <= 0)
        return;
    names.resize(static_cast<std::size_t>(listed));
    std::string value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        const ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0)
            continue;
        value.resize(static_cast<std::size_t>(length));
        const ssize_t read = ::fgetxattr(from, name, value.data(), value.size());
        if (read >= 0)
            (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(read), 0);
    }
}

long long msecs(const timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Now, or the millisecond after `earlier` where the clock has not passed it (a file
// saved twice within one tick of the clock that stamps files, or stamped ahead).
int stampAfter(int fd, const timespec* earlier)
{
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    struct stat st {};
    if (::futimens(fd, now) != 0 || ::fstat(fd, &st) != 0)
        return errno;
    if (earlier == nullptr || msecs(st.st_mtim) > msecs(*earlier))
        return 0;
    const long long later = msecs(*earlier) + 1;
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(later / 1000), static_cast<long>(later % 1000) * 1'000'000}};
    return ::futimens(fd, times) == 0 ? 0 : errno;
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

int plainFileAt(const std::string& path, struct stat& st)
{
    if (::stat(path.c_str(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return 0;
}

int syncFolder(const std::string& folder)
{
    Fd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd)
        return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

timespec freshStamp()
{
    static std::atomic<time_t> stamps = 0;
    return {++stamps, 0};
}

int stampFile(const std::string& path, timespec stamp)
{
    const timespec times[2] = {{0, UTIME_OMIT}, stamp};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int copyFile(const std::string& from, const std::string& to, timespec stamp)
{
    Fd source{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (!source)
        return errno;
    struct stat st {};
    if (const int err = plainFileCheck(source.get(), st))
        return err;
    Fd copy{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!copy)
        return errno;
    const timespec times[2] = {{0, UTIME_OMIT}, stamp};
    int err = copyContents(source.get(), copy.get(), st.st_size);
    if (err == 0 && ::futimens(copy.get(), times) != 0)
        err = errno;
    if (const int closed = copy.close(); err == 0)
        err = closed;
    if (err != 0)
        ::unlink(to.c_str());
    return err;
}

int replaceFile(const std::string& fresh, const std::string& target, const struct stat* old)
{
    Fd file{::open(fresh.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (!file)
        return errno;
    if (old != nullptr) {
        Fd from{::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
        if (from)
            copyExtendedAttributes(from.get(), file.get());
        // The owner only where this process may give it; the group where it is one of
        // this user's. The mode last: a change of owner clears the set-id bits.
        // Where neither may be given, they are the saving user's, as with any save.
        if (::fchown(file.get(), old->st_uid, old->st_gid) != 0)
            (void)!::fchown(file.get(), static_cast<uid_t>(-1), old->st_gid);
        (void)::fchmod(file.get(), old->st_mode & 07777);
    }
    if (const int err = stampAfter(file.get(), old != nullptr ? &old->st_mtim : nullptr))
        return err;
    if (::fsync(file.get()) != 0)
        return errno;
    if (const int err = file.close())
        return err;
    return ::rename(fresh.c_str(), target.c_str()) == 0 ? 0 : errno;
}

} // namespace bookmarks::detail
