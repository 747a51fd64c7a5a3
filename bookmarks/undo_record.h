#pragma once

// The undo record: before an add overwrites the end of the file, it notes in the file's
// extended attribute where it cuts, the bytes it overwrites and how its write begins.
// This room owns the record's bytes (a layout a later version reads the same, or not at
// all), tells a file that still shows a killed add from one rewritten since, and puts
// the former back. Everything here runs under the add's lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

namespace bookmarks {

inline constexpr const char* kUndoAttribute = "user.tapstash.undo";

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
// written (8), head length (1), head bytes: 55 bytes for an add that takes over the
// last 11, small enough for ext4 to keep it inside the inode; at most 299. Empty from
// decode for anything else, such as a foreign or cut-short attribute, or version 1.
std::string encodeUndoRecord(const UndoRecord& record);
std::optional<UndoRecord> decodeUndoRecord(std::string_view bytes);

namespace detail {

// Before anything reads the file: puts back the file an add left cut short when it
// was killed, and removes the record; st is then the file's state. On a failed
// rollback the record stays for the next add.
int undoInterruptedAdd(int fd, struct stat& st);

// Notes the record on the file where none is. False where the file system has no
// room or no user attributes for it: the add then goes on uncovered.
bool setUndoRecord(int fd, const UndoRecord& record);
void removeUndoRecord(int fd);

// Puts back the old length and the old bytes from pos on, of which only `overwritten`
// need writing, and flushes; also after the add cut the file to a new length.
int rollBack(int fd, off_t pos, std::string_view saved, std::size_t overwritten);

} // namespace detail

} // namespace bookmarks
