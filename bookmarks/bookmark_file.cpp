#include "bookmark_file.h"

#include "backup.h"
#include "file_io.h"
#include "undo_record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bookmarks {

namespace {

using namespace detail;

AddResult failed(int err)
{
    return {AddOutcome::Failed, errorReport(err)};
}

// Opens and locks the bookmark file for the add, puts back an add that a kill cut
// short, then copies the file to the backup under the same lock, so the backup is the
// file exactly as this add found it. A missing file is not created: there is nothing
// to back up.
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
    return backUp(source, file.get(), st);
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

// One read of the file's end, whatever its size, and one more where it ends in
// padding; `at` stays empty when the file does not end in a list the add may take.
int findOverwrite(int fd, off_t length, std::optional<Overwrite>& at)
{
    std::string buffer(kSearchSize + 1, '\0');
    for (bool readMore = true; readMore;) {
        readMore = false;
        const auto size =
            static_cast<std::size_t>(std::min(length, static_cast<off_t>(buffer.size())));
        if (const int err = readAll(fd, buffer.data(), size, length - static_cast<off_t>(size)))
            return err;
        const std::string_view end{buffer.data(), size};
        const bool firstRead = buffer.size() == kSearchSize + 1;
        if (const std::optional<Cut> cut = findCut(length, end, firstRead ? &readMore : nullptr))
            at = Overwrite{
                *cut, std::string(end.substr(size - static_cast<std::size_t>(length - cut->at)))};
        if (readMore)
            buffer.resize(kPaddedSearchSize);
    }
    return 0;
}

// The charset the file's head declares, for the entry's texts.
int readCharset(int fd, off_t length, std::string& charset)
{
    std::array<char, kHeadSize> head{};
    const auto size = static_cast<std::size_t>(std::min<off_t>(length, head.size()));
    if (const int err = readAll(fd, head.data(), size, 0))
        return err;
    charset = declaredCharset({head.data(), size});
    return 0;
}

// A failed close may still have left the new bytes in place; undo them while the file
// still has the length the add gave it (a length is all that is checked here). The wait
// for the lock is a fresh one: the add's may be spent, and this is what lets a failed
// close be undone at all.
void restoreAfterClose(const std::string& path, off_t newLength, off_t pos, std::string_view saved)
{
    Fd file{-1};
    struct stat st {};
    if (openLocked(path, O_RDWR, LOCK_EX, Deadline(), file, st) == 0 && st.st_size == newLength)
        (void)rollBack(file.get(), pos, saved);
}

// The file from its lock to its close: an undo record an earlier add left is dealt
// with once, then the length is checked, the cut found, the overwrite made under this
// add's own record (the write, the cut to length, the flush) and the file closed.
// Writes through `file` when the backup step left it open and locked (and had dealt
// with the record). The entry line takes the URL and the description in the charset
// the file's head declares.
AddResult writeEntry(const AddRequest& request, std::int32_t count, Fd& file,
                     const Deadline& deadline)
{
    const std::string& path = request.bookmarksFile;
    struct stat st {};
    if (!file) {
        // Held until close, and the length taken under it, so two running copies lose
        // no entry.
        if (const int err = openLocked(path, O_RDWR | O_CREAT, LOCK_EX, deadline, file, st))
            return failed(err);
        if (const int err = undoInterruptedAdd(file.get(), st))
            return failed(err);
    } else if (::fstat(file.get(), &st) != 0) {
        return failed(errno);
    }

    // Fewer than 10 bytes cannot be a bookmark file; 10 leave no byte before the cut.
    const auto window = static_cast<off_t>(kWindowSize);
    if (st.st_size < window - 1)
        return invalidFile();
    if (st.st_size < window)
        return failed(EINVAL);

    Fd reader{-1};
    if (const int err = separateReader(file.get(), reader))
        return failed(err);
    const int readFd = reader ? reader.get() : file.get();
    std::optional<Overwrite> at;
    if (const int err = findOverwrite(readFd, st.st_size, at))
        return failed(err);
    if (!at)
        return invalidFile();
    std::string charset;
    if (const int err = readCharset(readFd, st.st_size, charset))
        return failed(err);
    reader.reset(-1);
    std::string data = at->cut.newLine ? "\r\n" : "";
    data +=
        entryLine(inCharset(request.url, charset), count, inCharset(request.description, charset));
    data += kTail;
    const off_t pos = at->cut.at;
    if (const int err = overwriteUnderRecord(file.get(), pos, at->saved, data))
        return failed(err);
    if (const int closeErr = file.close()) {
        restoreAfterClose(path, pos + static_cast<off_t>(data.size()), pos, at->saved);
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
    if (request.backup == BackupPolicy::Always ||
        (request.backup == BackupPolicy::Once && !backedUp)) {
        if (const int err = openWithBackup(request.bookmarksFile, deadline, file))
            return failed(err);
        backedUp = true;
    }

    const std::optional<std::int32_t> count = addDateCount(clock.now());
    if (!count)
        return failed(EOVERFLOW);

    return writeEntry(request, *count, file, deadline);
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

std::string errorReport(int errnum, std::string_view text)
{
    return "Error #" + std::to_string(errnum) + std::string(text);
}

std::string errorReport(int errnum)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps its buffer per thread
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
