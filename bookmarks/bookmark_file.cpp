#include "bookmark_file.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bookmarks {

namespace {

// The number of bytes each add takes over at the end of the file.
constexpr off_t kCut = static_cast<off_t>(kTail.size());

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

int lockFile(int fd, int operation)
{
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

int writeAll(int fd, std::string_view bytes, off_t pos)
{
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), pos);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        pos += n;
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

// Only a plain file is copied: a FIFO would block the copy, a device like
// /dev/zero would never end it.
int plainFileCheck(int fd, struct stat& st)
{
    if (::fstat(fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return 0;
}

// Copies the open bookmark file beside a temporary name, then renames it over the
// backup, so a failed copy never costs the previous backup and leaves no partial file.
int copyToBackup(int from, const struct stat& st)
{
    const std::string target{kBackupName};
    std::string temp = target + ".XXXXXX";
    Fd to{::mkostemp(temp.data(), O_CLOEXEC)};
    if (!to)
        return errno;
    int err = ::fchmod(to.get(), st.st_mode & 0777) == 0 ? 0 : errno;
    if (err == 0)
        err = copyContents(from, to.get(), st.st_size);
    if (err == 0 && ::fsync(to.get()) != 0)
        err = errno;
    if (err == 0)
        err = to.close();
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0)
        ::unlink(temp.c_str());
    return err;
}

// Checks that the open bookmark file is a plain file, locks it and copies it to
// the backup while the lock is held.
int lockAndBackUp(int fd, int lockOperation)
{
    struct stat st {};
    if (const int err = plainFileCheck(fd, st))
        return err;
    if (const int err = lockFile(fd, lockOperation))
        return err;
    if (::fstat(fd, &st) != 0)
        return errno;
    return copyToBackup(fd, st);
}

// The backup of a file this process may read but not write: the add fails at its
// own open afterwards, but the copy is still made. Shared, so an add by another
// copy of the program is not caught half-way.
int backupReadOnly(const std::string& source)
{
    // Non-blocking, so a FIFO cannot hold the open.
    Fd from{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (!from)
        return errno;
    return lockAndBackUp(from.get(), LOCK_SH);
}

// Opens and locks the bookmark file for the add, then copies it to the backup under
// the same lock, so the backup is the file exactly as this add found it. A missing
// file is not created: there is nothing to back up.
int openWithBackup(const std::string& source, Fd& file)
{
    file.reset(::open(source.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        const int err = errno;
        return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY
                   ? backupReadOnly(source)
                   : err;
    }
    return lockAndBackUp(file.get(), LOCK_EX);
}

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

// Puts back the bytes from pos on and the old length. Best effort: the add has already
// failed, and its own error is the one to report.
void restore(int fd, off_t pos, std::string_view saved, off_t length)
{
    (void)writeAll(fd, saved, pos);
    std::ignore = ::ftruncate(fd, length);
    (void)::fsync(fd);
}

// A failed close may still have left the new bytes in place; undo them unless another
// writer has changed the file since.
void restoreAfterClose(const std::string& path, off_t newLength, off_t pos, std::string_view saved,
                       off_t length)
{
    Fd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
    struct stat st {};
    if (!file || lockFile(file.get(), LOCK_EX) != 0 || ::fstat(file.get(), &st) != 0)
        return;
    if (st.st_size == newLength)
        restore(file.get(), pos, saved, length);
}

AddResult failed(int err)
{
    return {AddOutcome::Failed, errorReport(err)};
}

// Writes through `file` when the backup step left it open and locked.
AddResult writeEntry(const std::string& path, Fd& file, std::string_view data)
{
    if (!file) {
        file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!file)
            return failed(errno);
        // Held until close, and the length taken under it, so two running copies lose
        // no entry.
        if (const int err = lockFile(file.get(), LOCK_EX))
            return failed(err);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return failed(errno);
    // Fewer than 10 bytes cannot be a bookmark file; 10 leave no byte before the cut.
    const off_t length = st.st_size;
    if (length < kCut - 1)
        return {AddOutcome::InvalidFile, std::string{kInvalidFile}};
    if (length == kCut - 1)
        return failed(EINVAL);

    std::array<char, kTail.size()> window{};
    const off_t windowStart = length - kCut;
    if (const int err = readAll(file.get(), window.data(), window.size(), windowStart))
        return failed(err);
    const std::size_t cut = cutIndex({window.data(), window.size()});
    const off_t pos = windowStart + static_cast<off_t>(cut);
    const std::string_view saved{window.data() + cut, window.size() - cut};

    int err = writeAll(file.get(), data, pos);
    if (err == 0 && ::fsync(file.get()) != 0)
        err = errno;
    if (err != 0) {
        restore(file.get(), pos, saved, length);
        return failed(err);
    }
    if (const int closeErr = file.close()) {
        restoreAfterClose(path, pos + static_cast<off_t>(data.size()), pos, saved, length);
        return failed(closeErr);
    }
    return {AddOutcome::Added, {}};
}

AddResult addUnguarded(const AddRequest& request, bool& backedUp, const Clock& clock)
{
    if (request.url.empty())
        return {AddOutcome::NeedUrl, std::string{kNeedUrl}};

    Fd file{-1};
    if ((request.backupOnce && !backedUp) || request.backupAlways) {
        if (const int err = openWithBackup(request.bookmarksFile, file))
            return failed(err);
        backedUp = true;
    }

    const std::optional<std::int32_t> count = addDateCount(clock.now());
    if (!count)
        return failed(EOVERFLOW);

    std::string data = entryLine(request.url, *count, request.description);
    data += kTail;
    return writeEntry(request.bookmarksFile, file, data);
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

std::string errorReport(int errnum)
{
    return "Error #" + std::to_string(errnum) + std::strerror(errnum);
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
