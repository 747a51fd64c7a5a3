#include "bookmark_file.h"

#include "backup.h"
#include "file_io.h"
#include "undo_record.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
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

// Where the add overwrites the file: the cut and the old bytes from it on.
struct Overwrite {
    off_t pos = 0;
    std::array<char, kWindowSize> window{};
    std::size_t cut = 0;

    std::string_view saved() const { return {window.data() + cut, window.size() - cut}; }
};

int findOverwrite(int fd, off_t length, Overwrite& at)
{
    const off_t windowStart = length - static_cast<off_t>(kWindowSize);
    if (const int err = readAll(fd, at.window.data(), at.window.size(), windowStart))
        return err;
    at.cut = cutIndex({at.window.data(), at.window.size()});
    at.pos = windowStart + static_cast<off_t>(at.cut);
    return 0;
}

// A failed close may still have left the new bytes in place; undo them unless another
// writer has changed the file since. The wait for the lock is a fresh one: the add's
// may be spent, and this is what lets a failed close be undone at all.
void restoreAfterClose(const std::string& path, off_t newLength, off_t pos, std::string_view saved)
{
    Fd file{-1};
    struct stat st {};
    if (openLocked(path, O_RDWR, LOCK_EX, Deadline(), file, st) == 0 && st.st_size == newLength)
        (void)rollBack(file.get(), pos, saved, saved.size());
}

// The file from its lock to its close: an undo record an earlier add left is dealt
// with once, then the length is checked, the cut found and the record of this add
// set, then the write, its flush and the close. Writes through `file` when the backup
// step left it open and locked (and had dealt with the record).
AddResult writeEntry(const std::string& path, Fd& file, const Deadline& deadline,
                     std::string_view data)
{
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
        return {AddOutcome::InvalidFile, std::string{kInvalidFile}};
    if (st.st_size < window)
        return failed(EINVAL);

    Overwrite at;
    if (const int err = findOverwrite(file.get(), st.st_size, at))
        return failed(err);
    const bool covered = setUndoRecord(file.get(), {at.pos, std::string(at.saved()),
                                                    static_cast<std::int64_t>(data.size()),
                                                    std::string(data.substr(0, kUndoHeadSize))});

    std::size_t done = 0;
    int err = writeAll(file.get(), data, at.pos, &done);
    if (err == 0 && ::fsync(file.get()) != 0)
        err = errno;
    if (err != 0) {
        if (rollBack(file.get(), at.pos, at.saved(), done) == 0 && covered)
            removeUndoRecord(file.get());
        return failed(err);
    }
    if (covered)
        removeUndoRecord(file.get());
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
    if (request.backup == BackupPolicy::Always ||
        (request.backup == BackupPolicy::Once && !backedUp)) {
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
