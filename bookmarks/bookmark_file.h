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

// "Error #" + errno + strerror text, with no separator.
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
// fresh tail. Never throws; a failure leaves the bookmark file as it was.
AddResult addItem(const AddRequest& request, bool& backedUp, const Clock& clock);

} // namespace bookmarks
