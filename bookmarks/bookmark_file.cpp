#include "bookmark_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace bookmarks {

namespace {

// The number of bytes each add takes over at the end of the file.
constexpr off_t kCut = static_cast<off_t>(kTail.size());

// How often an add opens the file again at once when it was replaced while the add
// waited; after that it pauses between tries.
constexpr int kQuickReopens = 3;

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

// One add's whole wait for locks; a peer that never lets go cannot freeze the window.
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

// `done` counts the bytes that reached the file, also when the write fails part-way.
int writeAll(int fd, std::string_view bytes, off_t pos, std::size_t* done = nullptr)
{
    std::size_t dummy = 0;
    std::size_t& count = done != nullptr ? *done : dummy;
    count = 0;
    while (count < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + count, bytes.size() - count,
                                   pos + static_cast<off_t>(count));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        count += static_cast<std::size_t>(n);
    }
    return 0;
}

// 0 when all of buffer was filled from pos; a file that ends early counts as an I/O error.
int readAll(int fd, char* buffer, std::size_t size, off_t pos)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, buffer, size, pos);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        buffer += n;
        size -= static_cast<std::size_t>(n);
        pos += n;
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

// Only a plain file is copied or written: a FIFO would block, a device like
// /dev/zero would never end a copy.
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

// Opens the file at path and locks it. A program that replaces the file by rename
// (an editor, a sync tool) may do so while this one waits for the lock; then the
// lock is on a file no longer at the path, so open the new one, for as long as the
// wait allows. st is the file's state under the lock.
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

// ---------------------------------------------------------------- undo record

constexpr std::string_view kUndoMagic{"TSU\x01", 4};
constexpr std::size_t kUndoFixedSize = kUndoMagic.size() + 8 + 1 + 8 + 1;
constexpr std::size_t kUndoMaxSize = kUndoFixedSize + kTail.size() + kUndoHeadSize;

void putInt64(std::string& out, std::int64_t value)
{
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i, u >>= 8)
        out += static_cast<char>(u & 0xff);
}

std::int64_t takeInt64(std::string_view& in)
{
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i)
        u = (u << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    in.remove_prefix(8);
    return static_cast<std::int64_t>(u);
}

// Takes a length byte and that many bytes, at most `limit`; empty when they are not there.
std::optional<std::string_view> takeBytes(std::string_view& in, std::size_t limit)
{
    if (in.empty())
        return std::nullopt;
    const auto size = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    if (size > limit || size > in.size())
        return std::nullopt;
    const std::string_view bytes = in.substr(0, size);
    in.remove_prefix(size);
    return bytes;
}

// Reads the record an interrupted add left; a foreign or broken one is removed here.
std::optional<UndoRecord> takeUndoRecord(int fd)
{
    std::array<char, kUndoMaxSize + 1> buffer{};
    const ssize_t n = ::fgetxattr(fd, kUndoAttribute, buffer.data(), buffer.size());
    if (n < 0 && errno != ERANGE)
        return std::nullopt; // none, or no attributes here
    std::optional<UndoRecord> record;
    if (n >= 0)
        record = decodeUndoRecord({buffer.data(), static_cast<std::size_t>(n)});
    if (!record)
        ::fremovexattr(fd, kUndoAttribute);
    return record;
}

// Whether the file still shows the add the record was made for, cut short: its length
// lies between the old and the new one, and from the cut on it holds the start of the
// write, followed, while the write has not yet passed the old end, by the old bytes.
// Anything else means the file was rewritten since.
bool showsInterruptedAdd(int fd, const UndoRecord& record, off_t length)
{
    const off_t oldLength = record.cut + static_cast<off_t>(record.saved.size());
    if (length < oldLength || length >= record.cut + record.written)
        return false;
    const std::size_t visible = static_cast<std::size_t>(
        std::min<off_t>(length - record.cut, static_cast<off_t>(record.head.size())));
    std::array<char, std::max(kTail.size(), kUndoHeadSize)> bytes{};
    if (readAll(fd, bytes.data(), visible, record.cut) != 0)
        return false;
    const std::string_view found{bytes.data(), visible};
    if (length > oldLength)
        return found == std::string_view(record.head).substr(0, visible);
    // The old length: some of the old bytes are overwritten, the rest are still there.
    std::size_t written = 0;
    while (written < visible && found[written] == record.head[written])
        ++written;
    return written > 0 && found.substr(written) == std::string_view(record.saved).substr(written);
}

// Puts back the old length and the old bytes from pos on, of which only `overwritten`
// need writing. Shrinks first, so that a kill part-way still leaves a file that the
// undo record recognises.
int rollBack(int fd, off_t pos, std::string_view saved, std::size_t overwritten)
{
    if (::ftruncate(fd, pos + static_cast<off_t>(saved.size())) != 0)
        return errno;
    if (const int err = writeAll(fd, saved.substr(0, overwritten), pos))
        return err;
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Under the lock, before anything reads the file: puts back the file an add left cut
// short when it was killed. On a failed rollback the record stays for the next add.
int undoInterruptedAdd(int fd, struct stat& st)
{
    const std::optional<UndoRecord> record = takeUndoRecord(fd);
    if (!record)
        return 0;
    if (showsInterruptedAdd(fd, *record, st.st_size)) {
        if (const int err = rollBack(fd, record->cut, record->saved, record->saved.size()))
            return err;
        if (::fstat(fd, &st) != 0)
            return errno;
    }
    ::fremovexattr(fd, kUndoAttribute);
    return 0;
}

// ---------------------------------------------------------------- backup

// A copy waiting for its rename over the backup: "bookmark.bak." and six letters or
// digits. The copy's own flock, taken before it has a name and held until it is
// renamed, tells a copy in the making from one whose add was killed.
bool isCopyName(std::string_view name)
{
    constexpr std::size_t kLetters = 6;
    if (name.size() != kBackupName.size() + 1 + kLetters || !name.starts_with(kBackupName) ||
        name[kBackupName.size()] != '.')
        return false;
    return std::all_of(name.end() - kLetters, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A kill between the link and the rename leaves a whole copy under its temporary name.
// Its lock went with the killed process, so a copy of ours that nobody holds locked is
// such a leftover; the next backup removes it. Best effort: the backup itself is made.
void removeLeftoverCopies()
{
    DIR* dir = ::opendir(".");
    if (dir == nullptr)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isCopyName(entry->d_name))
            continue;
        Fd copy{::openat(dirFd, entry->d_name,
                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
        struct stat st {};
        if (!copy || ::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Only while the name still leads to the file that was found unlocked.
        struct stat now {};
        if (::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, now))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// Gives the finished copy a fresh temporary name, since a link cannot replace one,
// then renames it over the backup.
int linkOverBackup(int fd, const std::string& target)
{
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = target + ".XXXXXX";
        std::uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, 0) != sizeof bits)
            bits = static_cast<std::uint64_t>(::getpid()) * 2654435761u +
                   static_cast<std::uint64_t>(attempt);
        for (std::size_t i = temp.size() - 6; i < temp.size(); ++i, bits /= 36)
            temp[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[bits % 36];
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (::rename(temp.c_str(), target.c_str()) == 0) {
            removeLeftoverCopies();
            return 0;
        }
        const int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    return EEXIST;
}

// Copies and flushes; the mode is the bookmark file's, whatever the umask.
int fillCopy(int from, int to, const struct stat& st)
{
    if (::fchmod(to, st.st_mode & 0777) != 0)
        return errno;
    if (const int err = copyContents(from, to, st.st_size))
        return err;
    return ::fsync(to) == 0 ? 0 : errno;
}

// Where the file system has no unnamed files: a named temporary beside the backup,
// removed again on failure (but left behind by a kill).
int copyThroughNamedTemp(int from, const struct stat& st, const std::string& target)
{
    std::string temp = target + ".XXXXXX";
    Fd to{::mkostemp(temp.data(), O_CLOEXEC)};
    if (!to)
        return errno;
    // Held until the rename, so that no other add takes it for a killed one's leftover.
    int err = lockFile(to.get(), LOCK_EX, Deadline());
    if (err == 0)
        err = fillCopy(from, to.get(), st);
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    removeLeftoverCopies();
    return to.close();
}

// Copies the open bookmark file into an unnamed file in the working folder, which gets
// a name only once it is whole, then renames it over the backup: a failed copy never
// costs the previous backup, and a killed one leaves nothing behind.
int copyToBackup(int from, const struct stat& st)
{
    const std::string target{kBackupName};
    Fd to{::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
    if (!to) {
        // What the kernel answers where the file system cannot make unnamed files.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return copyThroughNamedTemp(from, st, target);
        return errno;
    }
    // Taken while the copy has no name yet, so it is never seen unlocked.
    if (::flock(to.get(), LOCK_EX | LOCK_NB) != 0)
        return errno;
    if (const int err = fillCopy(from, to.get(), st))
        return err;
    return linkOverBackup(to.get(), target);
}

// Refuses a bookmark file that is the backup itself (started in its folder with the
// file called "bookmark.bak", or linked to it): the rename would unlink it under the add.
int backUp(int fd, const struct stat& st)
{
    struct stat target {};
    if (::stat(std::string(kBackupName).c_str(), &target) == 0 && sameFile(st, target))
        return EINVAL;
    return copyToBackup(fd, st);
}

// The backup of a file this process may read but not write: the add fails at its
// own open afterwards, but the copy is still made. Shared, so an add by another
// copy of the program is not caught half-way.
int backupReadOnly(const std::string& source, const Deadline& deadline)
{
    Fd from{-1};
    struct stat st {};
    if (const int err = openLocked(source, O_RDONLY, LOCK_SH, deadline, from, st))
        return err;
    return backUp(from.get(), st);
}

// Opens and locks the bookmark file for the add, then copies it to the backup under
// the same lock, so the backup is the file exactly as this add found it. A missing
// file is not created: there is nothing to back up.
int openWithBackup(const std::string& source, const Deadline& deadline, Fd& file)
{
    struct stat st {};
    if (const int err = openLocked(source, O_RDWR, LOCK_EX, deadline, file, st)) {
        file.reset(-1);
        return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY
                   ? backupReadOnly(source, deadline)
                   : err;
    }
    if (const int err = undoInterruptedAdd(file.get(), st))
        return err;
    return backUp(file.get(), st);
}

// ---------------------------------------------------------------- add

// Where in the last 11 bytes the overwrite starts. Files saved on Linux end in
// "</DL><p>" LF, 9 bytes, so a plain cut would take the end of the last bookmark with it;
// starting at the last closing tag that lies whole inside the window keeps that bookmark.
std::size_t cutIndex(std::string_view window)
{
    constexpr std::string_view tag{"</dl>"};
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = window.size() - tag.size() + 1; i-- > 0;) {
        bool match = true;
        for (std::size_t k = 0; k < tag.size() && match; ++k)
            match = lower(window[i + k]) == tag[k];
        if (match)
            return i;
    }
    return 0;
}

// A failed close may still have left the new bytes in place; undo them unless another
// writer has changed the file since.
void restoreAfterClose(const std::string& path, off_t newLength, off_t pos, std::string_view saved)
{
    Fd file{-1};
    struct stat st {};
    if (openLocked(path, O_RDWR, LOCK_EX, Deadline(), file, st) == 0 && st.st_size == newLength)
        (void)rollBack(file.get(), pos, saved, saved.size());
}

AddResult failed(int err)
{
    return {AddOutcome::Failed, errorReport(err)};
}

// Where the add overwrites the file: the cut and the old bytes from it on.
struct Overwrite {
    off_t pos = 0;
    std::array<char, kTail.size()> window{};
    std::size_t cut = 0;

    std::string_view saved() const { return {window.data() + cut, window.size() - cut}; }
};

int findOverwrite(int fd, off_t length, Overwrite& at)
{
    const off_t windowStart = length - kCut;
    if (const int err = readAll(fd, at.window.data(), at.window.size(), windowStart))
        return err;
    at.cut = cutIndex({at.window.data(), at.window.size()});
    at.pos = windowStart + static_cast<off_t>(at.cut);
    return 0;
}

// Writes through `file` when the backup step left it open and locked.
AddResult writeEntry(const std::string& path, Fd& file, const Deadline& deadline,
                     std::string_view data)
{
    struct stat st {};
    if (!file) {
        // Held until close, and the length taken under it, so two running copies lose
        // no entry.
        if (const int err = openLocked(path, O_RDWR | O_CREAT, LOCK_EX, deadline, file, st))
            return failed(err);
    } else if (::fstat(file.get(), &st) != 0) {
        return failed(errno);
    }

    Overwrite at;
    bool covered = false;
    for (bool undone = false;; undone = true) {
        if (st.st_size >= kCut) {
            if (const int err = findOverwrite(file.get(), st.st_size, at))
                return failed(err);
            // Where the file system has no room or no user attributes, the add goes
            // on uncovered.
            const std::string record = encodeUndoRecord(
                {at.pos, std::string(at.saved()), static_cast<std::int64_t>(data.size()),
                 std::string(data.substr(0, kUndoHeadSize))});
            covered = ::fsetxattr(file.get(), kUndoAttribute, record.data(), record.size(),
                                  XATTR_CREATE) == 0;
            if (covered || errno != EEXIST || undone)
                break;
        } else if (undone) {
            // Fewer than 10 bytes cannot be a bookmark file; 10 leave no byte before the cut.
            if (st.st_size < kCut - 1)
                return {AddOutcome::InvalidFile, std::string{kInvalidFile}};
            return failed(EINVAL);
        }
        // Only a failed try at making the record finds one that an earlier add left
        // (killed, or its file copied with the attribute), so there is no separate look
        // on the way of every add; a file too short for an add is looked at anyway.
        if (const int err = undoInterruptedAdd(file.get(), st))
            return failed(err);
    }

    std::size_t done = 0;
    int err = writeAll(file.get(), data, at.pos, &done);
    if (err == 0 && ::fsync(file.get()) != 0)
        err = errno;
    if (err != 0) {
        if (rollBack(file.get(), at.pos, at.saved(), done) == 0 && covered)
            ::fremovexattr(file.get(), kUndoAttribute);
        return failed(err);
    }
    if (covered)
        ::fremovexattr(file.get(), kUndoAttribute);
    if (const int closeErr = file.close()) {
        restoreAfterClose(path, at.pos + static_cast<off_t>(data.size()), at.pos, at.saved());
        return failed(closeErr);
    }
    return {AddOutcome::Added, {}};
}

AddResult addUnguarded(const AddRequest& request, bool& backedUp, const Clock& clock)
{
    if (request.url.empty())
        return {AddOutcome::NeedUrl, std::string{kNeedUrl}};

    const Deadline deadline;
    Fd file{-1};
    if ((request.backupOnce && !backedUp) || request.backupAlways) {
        if (const int err = openWithBackup(request.bookmarksFile, deadline, file))
            return failed(err);
        backedUp = true;
    }

    const std::optional<std::int32_t> count = addDateCount(clock.now());
    if (!count)
        return failed(EOVERFLOW);

    std::string data = entryLine(request.url, *count, request.description);
    data += kTail;
    return writeEntry(request.bookmarksFile, file, deadline, data);
}

// Days from 1970-01-01 on the proleptic Gregorian calendar (the usual days-from-civil
// reckoning in 400-year eras).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

LocalTime SystemClock::now() const
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        // A time the calendar cannot hold: make the count fail rather than invent a date.
        LocalTime out;
        out.year = std::numeric_limits<int>::max();
        return out;
    }
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<std::int32_t> addDateCount(const LocalTime& t)
{
    const std::int64_t count = daysFromCivil(t.year, t.month, t.day) * 86400 +
                               std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 +
                               t.second - 3600;
    if (count < std::numeric_limits<std::int32_t>::min() ||
        count > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(count);
}

std::string entryLine(std::string_view url, std::int32_t addDate, std::string_view description)
{
    std::string line{"    <DT><A HREF=\""};
    line += url;
    line += "\" ADD_DATE=\"";
    line += std::to_string(addDate);
    line += "\" LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">";
    line += description.empty() ? kNoDescription : description;
    line += "</A>\r\r\n";
    return line;
}

std::string encodeUndoRecord(const UndoRecord& record)
{
    std::string out{kUndoMagic};
    putInt64(out, record.cut);
    out += static_cast<char>(record.saved.size());
    out += record.saved;
    putInt64(out, record.written);
    out += static_cast<char>(record.head.size());
    out += record.head;
    return out;
}

std::optional<UndoRecord> decodeUndoRecord(std::string_view in)
{
    if (in.size() < kUndoFixedSize || in.substr(0, kUndoMagic.size()) != kUndoMagic)
        return std::nullopt;
    in.remove_prefix(kUndoMagic.size());
    UndoRecord record;
    record.cut = takeInt64(in);
    const std::optional<std::string_view> saved = takeBytes(in, kTail.size());
    if (!saved || in.size() < 8 + 1)
        return std::nullopt;
    record.saved = *saved;
    record.written = takeInt64(in);
    const std::optional<std::string_view> head = takeBytes(in, kUndoHeadSize);
    if (!head || !in.empty())
        return std::nullopt;
    record.head = *head;
    // An add always writes more than the 11 bytes it takes over, and starts with the head.
    const auto limit = std::numeric_limits<off_t>::max();
    if (record.cut < 0 || record.written <= static_cast<std::int64_t>(kTail.size()) ||
        record.written > limit - record.cut ||
        record.head.size() != static_cast<std::size_t>(std::min<std::int64_t>(
                                  static_cast<std::int64_t>(kUndoHeadSize), record.written)))
        return std::nullopt;
    return record;
}

std::string errorReport(int errnum, std::string_view text)
{
    return "Error #" + std::to_string(errnum) + std::string(text);
}

std::string errorReport(int errnum)
{
    return errorReport(errnum, std::strerror(errnum));
}

AddResult addItem(const AddRequest& request, bool& backedUp, const Clock& clock)
{
    try {
        try {
            return addUnguarded(request, backedUp, clock);
        } catch (const std::bad_alloc&) {
            return failed(ENOMEM);
        } catch (const std::length_error&) {
            return failed(ENOMEM);
        } catch (...) {
            return failed(EIO);
        }
    } catch (...) {
        // Not even the report could be built.
        return {AddOutcome::Failed, {}};
    }
}

} // namespace bookmarks
