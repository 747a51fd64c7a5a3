#pragma once

// Appending one entry to a browser's HTML bookmark file. Plain C++: no Qt here,
// so the core can be tested and benchmarked on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bookmarks {

// A reading of the local wall clock, as localtime_r gives it (month 1-12).
struct LocalTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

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

// The 11 bytes that end the file after every add: "<DL><p>" CR CR LF NUL.
inline constexpr std::string_view kTail{"<DL><p>\r\r\n\0", 11};
inline constexpr std::string_view kNoDescription{"(No Description)"};
inline constexpr std::string_view kBackupName{"bookmark.bak"};
inline constexpr std::string_view kNeedUrl{"Need a URL to add!"};
inline constexpr std::string_view kInvalidFile{"Invalid Bookmark File!"};

// Seconds from 1970-01-01 01:00:00 to the reading, counted on the calendar with
// no time-zone arithmetic. Empty when the count leaves the signed 32-bit range.
std::optional<std::int32_t> addDateCount(const LocalTime& t);

// One entry line; an empty description is replaced by "(No Description)".
std::string entryLine(std::string_view url, std::int32_t addDate, std::string_view description);

// The one form of every "Error #" message: the number and the text with no
// separator. Without a text, the system's own for errnum (strerror).
std::string errorReport(int errnum, std::string_view text);
std::string errorReport(int errnum);

struct AddRequest {
    std::string url;         // bytes as they go to the file (UTF-8 on Linux)
    std::string description; // likewise
    std::string bookmarksFile;
    bool backupOnce = false;   // "Backup Once" checked
    bool backupAlways = false; // "Backup Always" checked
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
// markup, else from the list's last "</DL>" near the end. A file that ends in
// neither is refused as invalid. Never throws; a failure leaves the bookmark file
// as it was.
//
// The file is held under an exclusive flock from the open to the close; the wait
// for it is bounded (kLockWait). Before overwriting, the add keeps an undo record
// in the file's extended attribute kUndoAttribute, removed once its fsync has
// returned, so the next add can put back a file that a killed add left cut short.
AddResult addItem(const AddRequest& request, bool& backedUp, const Clock& clock);

inline constexpr int kLockWaitMs = 5000;
inline constexpr const char* kUndoAttribute = "user.tapstash.undo";

// How far from the end of the file an add looks for the list's closing "</DL>"
// when the last 11 bytes are not closing markup. One read of that much, whatever
// the file's size.
inline constexpr std::size_t kSearchSize = 256;

// What an add is about to overwrite, as kept in kUndoAttribute. The file was
// `cut + saved.size()` bytes long; the add writes `written` bytes from `cut` on, of
// which `head` are the first, and ends the file after them.
struct UndoRecord {
    std::int64_t cut = 0;
    std::string saved; // the old bytes from the cut to the end, at most kSearchSize
    std::int64_t written = 0;
    std::string head; // at most kUndoHeadSize bytes

    bool operator==(const UndoRecord&) const = default;
};
inline constexpr std::size_t kUndoHeadSize = 20;

// "TSU" and version 2, cut (8 bytes, little-endian), saved length (2), saved bytes,
// written (8), head length (1), head bytes: 55 bytes for an add that takes over
// the last 11, small enough for ext4 to keep it inside the inode; at most 299.
// Empty from decode for anything else, such as a foreign or cut-short attribute.
std::string encodeUndoRecord(const UndoRecord& record);
std::optional<UndoRecord> decodeUndoRecord(std::string_view bytes);

} // namespace bookmarks
