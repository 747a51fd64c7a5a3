#pragma once

// Appending one entry to a browser's HTML bookmark file: addItem, the backup policy it
// follows, its outcome, and every "Error #" text. addItem never throws, and a failure
// leaves the bookmark file as it was, except that a missing file is created empty (when
// no backup is due) and then refused as invalid. Plain C++: no Qt in the core, so it can
// be tested and benchmarked on its own. Its rooms: file_io, entry_format, undo_record,
// backup.

#include "backup_policy.h"
#include "entry_format.h"
#include "lock_wait.h"

#include <string>
#include <string_view>

namespace bookmarks {

// Seam for the clock so tests can pick any reading.
class Clock {
public:
    virtual ~Clock() = default;
    virtual LocalTime now() const = 0;
};

// The system's local time, to the whole second.
class SystemClock final : public Clock {
public:
    LocalTime now() const override;
};

inline constexpr std::string_view kNeedUrl{"Need a URL to add!"};
inline constexpr std::string_view kInvalidFile{"Invalid Bookmark File!"};

// The one form of every "Error #" message: the number and the text with no
// separator. Without a text, the system's own for errnum (strerror).
std::string errorReport(int errnum, std::string_view text);
std::string errorReport(int errnum);

struct AddRequest {
    std::string url;         // bytes as they go to the file (UTF-8 on Linux)
    std::string description; // likewise
    std::string bookmarksFile;
    BackupPolicy backup = BackupPolicy::Never;
};

enum class AddOutcome {
    Added,
    NeedUrl,     // "Need a URL to add!"
    InvalidFile, // "Invalid Bookmark File!"
    Failed,      // the error report
};

struct AddResult {
    AddOutcome outcome = AddOutcome::Failed;
    std::string message; // the one message to show; empty when added

    bool added() const { return outcome == AddOutcome::Added; }
};

// Makes the backup copy when the policy asks for one (setting backedUp once it
// has succeeded), then overwrites the end of the file with the entry line and a
// fresh tail: the last 11 bytes when they are this program's tail or closing
// markup, else from the list's last "</DL>" near the end (entry_format.h). A file
// that ends in neither is refused as invalid. Never throws; a failure leaves the
// bookmark file as it was, except that a missing one is created empty when no backup is
// due. A file this process may read but not write is still copied to the backup when
// one is due; the add then fails at its open.
//
// The file is held under an exclusive flock from the open to the close; the add's
// wait for its locks is bounded (kLockWaitMs). Before overwriting, the add keeps an
// undo record in the file's extended attribute (undo_record.h), flushed before the
// write and removed once the write's fsync has returned, so the next add can put back
// a file that a kill or a power cut left part-way through an add.
AddResult addItem(const AddRequest& request, bool& backedUp, const Clock& clock);

} // namespace bookmarks
