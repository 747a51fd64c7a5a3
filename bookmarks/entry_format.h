#pragma once

// The bytes an add writes and where they go: the entry line with its ADD_DATE count,
// the tail that ends the file after every add, and the cut in the file's last bytes
// from which they overwrite, or none. Plain functions of bytes and a clock reading: no
// file here.

#include <cstddef>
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

// The 11 bytes that end the file after every add: "<DL><p>" CR CR LF NUL.
inline constexpr std::string_view kTail{"<DL><p>\r\r\n\0", 11};
inline constexpr std::string_view kNoDescription{"(No Description)"};

// Seconds from 1970-01-01 01:00:00 to the reading, counted on the calendar with
// no time-zone arithmetic. Empty when the count leaves the signed 32-bit range.
std::optional<std::int32_t> addDateCount(const LocalTime& t);

// One entry line; an empty description is replaced by "(No Description)".
std::string entryLine(std::string_view url, std::int32_t addDate, std::string_view description);

// How far from the end of the file an add looks for the list's closing "</DL>"
// when the classic cut would take more than closing markup: one read of that
// much (and the byte before), whatever the file's size.
inline constexpr std::size_t kSearchSize = 256;
// Where the file ends in padding (blanks, line ends, NULs) that this first read
// cannot see past, one more read of this much of the file's end looks for the list
// before it; padding longer than that is refused. An add saves at most this many
// old bytes, and at most kSearchSize of them before the padding.
inline constexpr std::size_t kPaddedSearchSize = std::size_t{64} * 1024;

// How much of the file's start an add reads for the charset its head declares.
inline constexpr std::size_t kHeadSize = 1024;

// The iconv name of the charset that a META element in `head` (the file's first
// kHeadSize bytes) declares, as browsers read the label; empty for UTF-8, for a
// label with no mapping and where nothing is declared.
std::string declaredCharset(std::string_view head);

// UTF-8 `text` in the charset `iconvName` (empty: unchanged); a character the
// charset cannot hold goes as a numeric character reference such as "&#8364;".
std::string inCharset(std::string_view text, const std::string& iconvName);

namespace detail {

// The file's last bytes that the classic cut takes over, at most: a shorter file
// takes no add.
inline constexpr std::size_t kWindowSize = kTail.size();

// Where an add writes, and whether its entry line has to start a line of its own.
struct Cut {
    std::int64_t at = 0;
    bool newLine = false;

    bool operator==(const Cut&) const = default;
};

// Blanks, line ends and NULs: what may pad a file after its list.
bool isPadding(char c);

// Where an add cuts a file of `length` bytes (at least kWindowSize) whose last
// bytes are `end`: the last kSearchSize + 1 of them, or all, or the last
// kPaddedSearchSize when `readMore` asked for them. Empty when the file does not
// end in a list this program may append to. No other byte counts.
std::optional<Cut> findCut(std::int64_t length, std::string_view end, bool* readMore = nullptr);

} // namespace detail

} // namespace bookmarks
