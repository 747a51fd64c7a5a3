#pragma once

// The undo record: before an add overwrites the end of the file, it notes in the file's
// extended attribute where it cuts, the old bytes from there on and digests of what it
// writes, and flushes the note before the first old byte gives way (where the file
// system keeps no such note, the add goes on without). This room owns the record's
// bytes (a layout a later version reads the same, or not at all), the add's overwrite
// under it, telling a file that an interrupted add left from any other, and putting the
// former back. Everything here runs under the add's lock.
//
// What an interrupted add can leave, from the cut on, when it writes W over the old
// bytes S. The kernel copies a write page by page, so a kill stops it only at a page
// boundary of the file; a power cut keeps or loses the new length and the pages over
// the old bytes (on XFS nothing else was seen). So the file holds W's first pieces (the
// stretches between page boundaries) and then S's own bytes up to the old end, at the
// old length: a kill before W passed the old end, a power cut that lost the new length,
// or a rollback cut short, which puts S back from the end. Or it holds W's first pieces
// alone, up to a page boundary between the old and the new length: a kill after that.
// Where W is the shorter, the same write covers the rest of S with NULs, so W and NULs
// stand at the old length until the file is cut to length (also after a power cut,
// which may keep any of those pages or lose it, and since the cut zeroes the rest of
// the page that holds the new end); while a rollback grows the file again, the rest
// of S follows W. Only such a file is put back; one that holds all of W is the new file and
// stays; anything else was written since, and is left alone. Either way the record
// goes, unless putting the file back fails.

#include "entry_format.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace bookmarks {

inline constexpr const char* kUndoAttribute = "user.tapstash.undo";

// The old bytes an add may take over before the file's trailing padding: from its
// cut, near the end, on. The padding after them (up to kPaddedSearchSize in all) is
// kept as runs.
inline constexpr std::size_t kUndoSavedMax = kSearchSize;
// The most one attribute may hold on Linux; a larger record is not set and the add goes
// on uncovered. ext4 has room for far less (its attributes share the inode's spare room
// and one block) and refuses a record that does not fit.
inline constexpr std::size_t kUndoRecordMax = 65536;

// What an add is about to overwrite, as kept in kUndoAttribute. The file was
// `cut + saved.size()` bytes long; the add writes `written` bytes from `cut` on and
// ends the file right behind them. The write's pieces are the stretches between the
// file's multiples of `1 << pageShift`; `digests` holds pieceDigest of each, and
// `oldEndDigest` that of the write's bytes from the start of the piece that holds the
// old end's last byte up to the old end (or the write's end, when that comes first):
// what a power cut that loses the new length leaves of that piece.
struct UndoRecord {
    std::int64_t cut = 0;
    int pageShift = 12;
    std::string saved;
    std::int64_t written = 0;
    std::uint64_t oldEndDigest = 0;
    std::vector<std::uint64_t> digests;

    bool operator==(const UndoRecord&) const = default;
};

// FNV-1a, 64 bits. The record has to tell the add's own bytes from what an editor or a
// browser wrote since, not hold against someone who forges a match on purpose (who
// could as well edit the file), so a small, well-known hash does, with no dependency.
std::uint64_t pieceDigest(std::string_view bytes);

// The record of writing `data` over `saved` from `cut` on, with pieces of `pageSize`.
UndoRecord makeUndoRecord(std::int64_t cut, std::string_view saved, std::string_view data,
                          std::int64_t pageSize);

// "TSU" and version 4, then the cut (a varint: 7 bits a byte, least significant first,
// the top bit set on all but the last), the page shift (1 byte), the length (a varint)
// and the bytes of the saved bytes before their trailing padding, the count of the
// padding's runs (a varint) and each run's length (a varint) and byte, the write's
// length (a varint), the old end's digest and the pieces' digests (8 bytes each,
// little-endian, as many as the write has pieces). Version 3, the same without the
// runs and with all saved bytes, is still read.
// An add to a file that ends in the tail notes about 40 bytes, which ext4 keeps inside
// the inode; a record of more than about 56 bytes (more old bytes, or a write over more
// pages) takes a block of its own, which costs that add about 0.1 ms. Empty from
// decode for anything else:
// a foreign or cut-short attribute, one of versions 1 and 2 (which told an interrupted
// add by the start of its write alone), or fields that no add could have given.
std::string encodeUndoRecord(const UndoRecord& record);
std::optional<UndoRecord> decodeUndoRecord(std::string_view in);

// What a file whose length is `length` shows of the add a record describes.
enum class UndoVerdict {
    Interrupted, // a state the add or its rollback may have left: put the old bytes back
    Added,       // the whole new file: keep it
    Unrelated,   // written since, or no state of this add: leave it alone
};

namespace detail {

// Reads the bytes from the cut on, a piece at a time: never more than the record's
// own write or saved bytes.
UndoVerdict judgeFile(int fd, const UndoRecord& record, off_t length);

// Before anything reads the file: puts back the file an add left interrupted (killed,
// or cut off by a power failure), and removes the record; st is then the file's state.
// On a failed rollback the record stays for the next add.
int undoInterruptedAdd(int fd, struct stat& st);

// The add's overwrite: `data` from `cut` on, over the old bytes `saved`, and the file
// ends right behind it (cut to that length where the old bytes were the longer). Where
// the file system keeps the record, it is set and flushed first, and removed once the
// new bytes are flushed; elsewhere the add goes on uncovered. A failed write or flush
// of the new bytes puts the old ones back; its errno is the result.
int overwriteUnderRecord(int fd, off_t cut, std::string_view saved, std::string_view data);

// Puts back the old length and the old bytes from `cut` on, and flushes.
int rollBack(int fd, off_t cut, std::string_view saved);

} // namespace detail

} // namespace bookmarks
