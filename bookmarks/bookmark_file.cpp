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

constexpr std::string_view kUndoMagic{"TSU\x02", 4};
constexpr std::size_t kUndoFixedSize = kUndoMagic.size() + 8 + 2 + 8 + 1;
constexpr std::size_t kUndoMaxSize = kUndoFixedSize + kSearchSize + kUndoHeadSize;

// `width` bytes of value, least significant first.
void putInt(std::string& out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i, value >>= 8)
        out += static_cast<char>(value & 0xff);
}

std::uint64_t takeInt(std::string_view& in, int width)
{
    std::uint64_t u = 0;
    for (int i = width - 1; i >= 0; --i)
        u = (u << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    in.remove_prefix(static_cast<std::size_t>(width));
    return u;
}

// Takes a length of `width` bytes and that many bytes, at most `limit`; empty when
// they are not there.
std::optional<std::string_view> takeBytes(std::string_view& in, int width, std::size_t limit)
{
    if (in.size() < static_cast<std::size_t>(width))
        return std::nullopt;
    const std::uint64_t size = takeInt(in, width);
    if (size > limit || size > in.size())
        return std::nullopt;
    const std::string_view bytes = in.substr(0, static_cast<std::size_t>(size));
    in.remove_prefix(bytes.size());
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

// Whether the file still shows the add the record was made for, or the rollback of
// that add, cut short. The write runs forward from the cut and a rollback puts the
// old bytes back from the end, so from the cut on the file holds the start of the
// write, then old bytes. Its length is the old one; or, once a write has passed the
// old end, up to the new one; or, once a rollback lengthens a file the add had cut
// to length, from the new one on. Anything else means the file was rewritten since.
// A file at its new length holds the whole add, which stays.
bool showsInterruptedAdd(int fd, const UndoRecord& record, off_t length)
{
    const off_t oldLength = record.cut + static_cast<off_t>(record.saved.size());
    const off_t newLength = record.cut + record.written;
    if (length < std::min(oldLength, newLength) || length > std::max(oldLength, newLength) ||
        (length == newLength && newLength != oldLength))
        return false;
    const std::string_view head{record.head};
    std::array<char, std::max(kSearchSize, kUndoHeadSize)> bytes{};
    if (length > oldLength) {
        // Grown past the old end: only the start of the write is known.
        const std::size_t visible =
            std::min(head.size(), static_cast<std::size_t>(length - record.cut));
        return readAll(fd, bytes.data(), visible, record.cut) == 0 &&
               std::string_view(bytes.data(), visible) == head.substr(0, visible);
    }
    const auto size = static_cast<std::size_t>(length - record.cut);
    if (readAll(fd, bytes.data(), size, record.cut) != 0)
        return false;
    const std::string_view found{bytes.data(), size};
    std::size_t written = 0;
    while (written < std::min(size, head.size()) && found[written] == head[written])
        ++written;
    if (written == 0)
        return false;
    // Past the head the written bytes are unknown; the old ones from the write's end on
    // are not.
    if (written == head.size())
        written = std::min(size, static_cast<std::size_t>(record.written));
    return found.substr(written) == std::string_view(record.saved).substr(written, size - written);
}

// Puts back the old bytes and the old length; `overwritten` counts the old bytes the
// write reached. What lies past the old end goes first, and what the add cut off
// comes back first; then the old bytes, from the end backwards and at most a page
// at a time, since a kill stops a write only between pages. So a kill part-way still
// leaves a file that the undo record recognises.
int rollBack(int fd, off_t cut, std::string_view saved, std::size_t overwritten)
{
    const off_t oldLength = cut + static_cast<off_t>(saved.size());
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if (st.st_size > oldLength) {
        if (::ftruncate(fd, oldLength) != 0)
            return errno;
    } else if (st.st_size < oldLength) {
        overwritten = static_cast<std::size_t>(std::max<off_t>(st.st_size - cut, 0));
        if (const int err =
                writeAll(fd, saved.substr(overwritten), cut + static_cast<off_t>(overwritten)))
            return err;
    }
    const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t end = std::min(overwritten, saved.size()); end > 0;) {
        const off_t pageStart = (cut + static_cast<off_t>(end) - 1) / page * page;
        const std::size_t begin = pageStart > cut ? static_cast<std::size_t>(pageStart - cut) : 0;
        if (const int err =
                writeAll(fd, saved.substr(begin, end - begin), cut + static_cast<off_t>(begin)))
            return err;
        end = begin;
    }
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

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether `bytes` holds `tag` (lower case) at `at`, in any letter case.
bool tagAt(std::string_view bytes, std::size_t at, std::string_view tag)
{
    if (bytes.size() - at < tag.size())
        return false;
    for (std::size_t k = 0; k < tag.size(); ++k)
        if (lower(bytes[at + k]) != tag[k])
            return false;
    return true;
}

constexpr std::string_view kListEnd{"</dl>"};

// Where the last whole "</DL>" in `bytes` starts.
std::optional<std::size_t> lastListEnd(std::string_view bytes)
{
    for (std::size_t i = bytes.size() + 1; i-- > kListEnd.size();)
        if (tagAt(bytes, i - kListEnd.size(), kListEnd))
            return i - kListEnd.size();
    return std::nullopt;
}

// Whether `bytes` is nothing but blanks, line ends, NULs and whole `tags`.
bool onlyMarkup(std::string_view bytes, std::initializer_list<std::string_view> tags)
{
    for (std::size_t i = 0; i < bytes.size();) {
        if (std::string_view(" \t\r\n\0", 5).find(bytes[i]) != std::string_view::npos) {
            ++i;
            continue;
        }
        const auto tag = std::find_if(tags.begin(), tags.end(),
                                      [&](std::string_view t) { return tagAt(bytes, i, t); });
        if (tag == tags.end())
            return false;
        i += tag->size();
    }
    return true;
}

// Where an add writes, and whether its entry line has to start a line of its own.
struct Cut {
    off_t at = 0;
    bool newLine = false;
};

// Where an add cuts a file of `length` bytes (at least 11) whose last bytes are `end`:
// the last kSearchSize + 1 of them, or all. Empty when the file does not end in a
// list this program may append to. No other byte of the file counts.
//
// Netscape's files end in exactly the 11 closing bytes that every add takes over, and
// files saved on Linux in "</DL><p>" LF, 9 bytes: the classic overwrite of the last 11
// bytes, from their last whole "</DL>" on, stays wherever it takes nothing but this
// program's tail or closing markup. Other files end in more markup, a script or a cut-off
// title; the entry goes before the list's last "</DL>" when only closing markup follows
// it, and never over anything else. Entries after that "</DL>" are lost to Chromium, so
// a classic cut that would land there (blank lines after the list) takes the "</DL>" too.
std::optional<Cut> findCut(off_t length, std::string_view end)
{
    const off_t classic = length - kCut;
    const std::string_view window = end.substr(end.size() - kTail.size());
    const std::optional<std::size_t> windowTag = lastListEnd(window);
    const std::string_view taken = window.substr(windowTag.value_or(0));
    const bool closing = taken == kTail || onlyMarkup(taken, {kListEnd, "<p>"});

    off_t at = classic + static_cast<off_t>(windowTag.value_or(0));
    if (!closing || (!windowTag && taken != kTail)) {
        const std::string_view searched =
            end.substr(end.size() - std::min(end.size(), kSearchSize));
        const std::optional<std::size_t> tag = lastListEnd(searched);
        if (tag && onlyMarkup(searched.substr(*tag + kListEnd.size()),
                              {"<p>", "<hr>", "</body>", "</html>"}))
            at = length - static_cast<off_t>(searched.size() - *tag);
        else if (!closing)
            return std::nullopt;
    }
    // Chromium skips an entry that does not begin its line.
    const char before = at > 0 ? end[end.size() - static_cast<std::size_t>(length - at) - 1] : '\n';
    return Cut{at, at != classic && before != '\n' && before != '\r'};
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

AddResult invalidFile()
{
    return {AddOutcome::InvalidFile, std::string{kInvalidFile}};
}

// Where the add overwrites the file: the cut and the old bytes from it on.
struct Overwrite {
    Cut cut;
    std::string saved;
};

// One read of the file's end, whatever its size.
int findOverwrite(int fd, off_t length, std::optional<Overwrite>& at)
{
    std::array<char, kSearchSize + 1> buffer{};
    const auto size = static_cast<std::size_t>(std::min<off_t>(length, buffer.size()));
    if (const int err = readAll(fd, buffer.data(), size, length - static_cast<off_t>(size)))
        return err;
    const std::string_view end{buffer.data(), size};
    at.reset();
    if (const std::optional<Cut> cut = findCut(length, end))
        at = Overwrite{*cut,
                       std::string(end.substr(size - static_cast<std::size_t>(length - cut->at)))};
    return 0;
}

// Writes through `file` when the backup step left it open and locked. `entry` is the
// entry line and the tail.
AddResult writeEntry(const std::string& path, Fd& file, const Deadline& deadline,
                     std::string_view entry)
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

    std::optional<Overwrite> at;
    std::string data;
    bool covered = false;
    for (bool undone = false;; undone = true) {
        if (st.st_size >= kCut) {
            if (const int err = findOverwrite(file.get(), st.st_size, at))
                return failed(err);
            if (at) {
                data = at->cut.newLine ? "\r\n" + std::string(entry) : std::string(entry);
                // Where the file system has no room or no user attributes, the add goes
                // on uncovered.
                const std::string record =
                    encodeUndoRecord({at->cut.at, at->saved, static_cast<std::int64_t>(data.size()),
                                      data.substr(0, kUndoHeadSize)});
                covered = ::fsetxattr(file.get(), kUndoAttribute, record.data(), record.size(),
                                      XATTR_CREATE) == 0;
                if (covered || errno != EEXIST || undone)
                    break;
            } else if (undone) {
                return invalidFile();
            }
        } else if (undone) {
            // Fewer than 10 bytes cannot be a bookmark file; 10 leave no byte before the cut.
            return st.st_size < kCut - 1 ? invalidFile() : failed(EINVAL);
        }
        // Only a failed try at making the record, or a file the add cannot take, finds
        // one that an earlier add left (killed, or its file copied with the attribute),
        // so there is no separate look on the way of every add.
        if (const int err = undoInterruptedAdd(file.get(), st))
            return failed(err);
    }

    const off_t pos = at->cut.at;
    const off_t newLength = pos + static_cast<off_t>(data.size());
    std::size_t done = 0;
    int err = writeAll(file.get(), data, pos, &done);
    // No old byte may stay behind the new tail.
    if (err == 0 && st.st_size > newLength && ::ftruncate(file.get(), newLength) != 0)
        err = errno;
    if (err == 0 && ::fsync(file.get()) != 0)
        err = errno;
    if (err != 0) {
        if (rollBack(file.get(), pos, at->saved, done) == 0 && covered)
            ::fremovexattr(file.get(), kUndoAttribute);
        return failed(err);
    }
    if (covered)
        ::fremovexattr(file.get(), kUndoAttribute);
    if (const int closeErr = file.close()) {
        restoreAfterClose(path, newLength, pos, at->saved);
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
    putInt(out, static_cast<std::uint64_t>(record.cut), 8);
    putInt(out, record.saved.size(), 2);
    out += record.saved;
    putInt(out, static_cast<std::uint64_t>(record.written), 8);
    putInt(out, record.head.size(), 1);
    out += record.head;
    return out;
}

std::optional<UndoRecord> decodeUndoRecord(std::string_view in)
{
    if (in.size() < kUndoFixedSize || in.substr(0, kUndoMagic.size()) != kUndoMagic)
        return std::nullopt;
    in.remove_prefix(kUndoMagic.size());
    UndoRecord record;
    record.cut = static_cast<std::int64_t>(takeInt(in, 8));
    const std::optional<std::string_view> saved = takeBytes(in, 2, kSearchSize);
    if (!saved || in.size() < 8 + 1)
        return std::nullopt;
    record.saved = *saved;
    record.written = static_cast<std::int64_t>(takeInt(in, 8));
    const std::optional<std::string_view> head = takeBytes(in, 1, kUndoHeadSize);
    if (!head || !in.empty())
        return std::nullopt;
    record.head = *head;
    // An add always writes more than a tail, and starts with the head.
    const auto limit = std::numeric_limits<off_t>::max();
    if (record.cut < 0 || record.written <= static_cast<std::int64_t>(kTail.size()) ||
        record.written > limit - record.cut ||
        record.cut > limit - static_cast<std::int64_t>(record.saved.size()) ||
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
