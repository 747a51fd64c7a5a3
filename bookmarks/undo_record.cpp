#include "undo_record.h"

#include "entry_format.h"
#include "file_io.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <limits>

#include <sys/xattr.h>
#include <unistd.h>

namespace bookmarks {

namespace {

constexpr std::string_view kUndoMagic{"TSU\x04", 4};
// Version 3 held the old bytes whole; its records, left by a kill under the version
// before this one, still describe their add.
constexpr std::string_view kUndoMagicV3{"TSU\x03", 4};
// Pages from 512 bytes to 64 KiB: every page size Linux has on the machines it runs on.
constexpr int kMinPageShift = 9;
constexpr int kMaxPageShift = 16;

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

// 7 bits a byte, least significant first, the top bit set on all but the last: a cut
// and a length take two to five bytes, which keeps the usual record inside an ext4 inode.
void putVarint(std::string& out, std::uint64_t value)
{
    for (; value >= 0x80; value >>= 7)
        out += static_cast<char>((value & 0x7f) | 0x80);
    out += static_cast<char>(value);
}

// Empty for a number cut short, longer than it need be, or past what an off_t holds.
std::optional<std::int64_t> takeVarint(std::string_view& in)
{
    std::uint64_t value = 0;
    for (int shift = 0; shift < 63 && !in.empty(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in.front());
        in.remove_prefix(1);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) {
            if ((byte == 0 && shift > 0) || value > std::uint64_t{INT64_MAX})
                return std::nullopt;
            return static_cast<std::int64_t>(value);
        }
    }
    return std::nullopt;
}

// How many pieces a write of `written` bytes from `cut` on has: the stretches between
// the file's multiples of `page`.
std::uint64_t pieceCount(std::int64_t cut, std::int64_t written, std::int64_t page)
{
    return static_cast<std::uint64_t>((cut + written - 1) / page - cut / page + 1);
}

// Where the piece that starts `at` bytes after the cut ends, counted from the cut.
std::int64_t pieceEnd(const UndoRecord& record, std::int64_t at, std::int64_t end)
{
    const std::int64_t page = std::int64_t{1} << record.pageShift;
    return std::min(end, at + (page - (record.cut + at) % page));
}

// Whether the write's bytes in `found` (the file's bytes `at` bytes from the cut on)
// are its own. `pieceStop` is where the write's own piece ends: a digest vouches for a
// whole piece, and for the piece that the old end cuts short.
bool showsWrite(const UndoRecord& record, std::size_t index, std::int64_t at,
                std::int64_t pieceStop, std::string_view found)
{
    const std::int64_t writeStop =
        std::min(at + static_cast<std::int64_t>(found.size()), record.written);
    if (at >= writeStop)
        return true;
    const std::uint64_t digest =
        pieceDigest(found.substr(0, static_cast<std::size_t>(writeStop - at)));
    if (writeStop == std::min(pieceStop, record.written))
        return digest == record.digests[index];
    return writeStop == std::min(static_cast<std::int64_t>(record.saved.size()), record.written) &&
           digest == record.oldEndDigest;
}

// Whether the bytes `found` at `at` (from the cut) are the new ones: the write, and past
// its end the old bytes that a cut to length has not yet taken away.
bool showsNew(const UndoRecord& record, std::size_t index, std::int64_t at, std::int64_t pieceStop,
              std::string_view found)
{
    const std::int64_t stop = at + static_cast<std::int64_t>(found.size());
    if (!showsWrite(record, index, at, pieceStop, found))
        return false;
    if (stop <= record.written)
        return true;
    // The write pads the old bytes past its end with NULs; a rollback that grows the
    // file again puts the old bytes there.
    const auto from = static_cast<std::size_t>(std::max(at, record.written));
    const std::string_view past = found.substr(from - static_cast<std::size_t>(at));
    return past ==
               std::string_view(record.saved).substr(from, static_cast<std::size_t>(stop) - from) ||
           past.find_first_not_of('\0') == std::string_view::npos;
}

// Whether `found` is the piece that holds the end of a write shorter than the old bytes
// as a power cut leaves it at the old length: the write, then zeros. The cut to length
// zeroes the rest of that page, and the page can reach the disk before the new length.
bool showsZeroedTail(const UndoRecord& record, std::size_t index, std::int64_t at,
                     std::int64_t pieceStop, std::string_view found)
{
    const std::int64_t stop = at + static_cast<std::int64_t>(found.size());
    if (at >= record.written || stop <= record.written)
        return false; // not the piece that holds the write's end
    return showsWrite(record, index, at, pieceStop, found) &&
           found.find_first_not_of('\0', static_cast<std::size_t>(record.written - at)) ==
               std::string_view::npos;
}

// Whether the bytes `found` at `at` are the old ones.
bool showsOld(const UndoRecord& record, std::int64_t at, std::string_view found)
{
    return static_cast<std::size_t>(at) + found.size() <= record.saved.size() &&
           found ==
               std::string_view(record.saved).substr(static_cast<std::size_t>(at), found.size());
}

// How many of the old bytes the record holds as they are: all where they fit, else
// those before their trailing padding, which it keeps as runs of one byte and their
// lengths, so that up to kPaddedSearchSize of it fits an attribute.
std::size_t paddingStart(std::string_view saved)
{
    if (saved.size() <= kUndoSavedMax)
        return saved.size();
    std::size_t at = saved.size();
    while (at > 0 && detail::isPadding(saved[at - 1]))
        --at;
    return at;
}

// Reads the record an earlier add left; a foreign, broken or older one is removed here.
std::optional<UndoRecord> takeUndoRecord(int fd)
{
    const ssize_t size = ::fgetxattr(fd, kUndoAttribute, nullptr, 0);
    if (size < 0)
        return std::nullopt; // none, or no attributes here
    std::optional<UndoRecord> record;
    if (static_cast<std::size_t>(size) <= kUndoRecordMax) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::fgetxattr(fd, kUndoAttribute, bytes.data(), bytes.size());
        if (n >= 0)
            record =
                decodeUndoRecord(std::string_view(bytes).substr(0, static_cast<std::size_t>(n)));
    }
    if (!record)
        ::fremovexattr(fd, kUndoAttribute);
    return record;
}

// Sets the record and flushes it, so that it is on the disk before any old byte gives
// way: the attribute is metadata, which fdatasync need not carry. `covered` stays false
// where the file system keeps no record or has no room for it; a failed flush fails the
// add before anything is written.
int noteRecord(int fd, const UndoRecord& record, bool& covered)
{
    covered = false;
    if (record.saved.empty() || paddingStart(record.saved) > kUndoSavedMax ||
        record.saved.size() > kPaddedSearchSize)
        return 0; // no record of this layout could describe the add
    const std::string bytes = encodeUndoRecord(record);
    if (bytes.size() > kUndoRecordMax ||
        ::fsetxattr(fd, kUndoAttribute, bytes.data(), bytes.size(), XATTR_CREATE) != 0)
        return 0;
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::fremovexattr(fd, kUndoAttribute);
        return err;
    }
    covered = true;
    return 0;
}

} // namespace

std::uint64_t pieceDigest(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

// Where the piece that holds the byte before `at` starts.
std::int64_t pieceStart(const UndoRecord& record, std::int64_t at)
{
    const std::int64_t page = std::int64_t{1} << record.pageShift;
    return std::max<std::int64_t>(0, (record.cut + at - 1) / page * page - record.cut);
}

UndoRecord makeUndoRecord(std::int64_t cut, std::string_view saved, std::string_view data,
                          std::int64_t pageSize)
{
    UndoRecord record;
    record.cut = cut;
    record.pageShift = std::countr_zero(static_cast<std::uint64_t>(pageSize));
    record.saved = saved;
    record.written = static_cast<std::int64_t>(data.size());
    const auto oldEnd = std::min(saved.size(), data.size());
    const auto from =
        static_cast<std::size_t>(pieceStart(record, static_cast<std::int64_t>(oldEnd)));
    record.oldEndDigest = pieceDigest(data.substr(from, oldEnd - from));
    for (std::int64_t at = 0; at < record.written;) {
        const std::int64_t stop = pieceEnd(record, at, record.written);
        record.digests.push_back(pieceDigest(
            data.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(stop - at))));
        at = stop;
    }
    return record;
}

std::string encodeUndoRecord(const UndoRecord& record)
{
    std::string out{kUndoMagic};
    putVarint(out, static_cast<std::uint64_t>(record.cut));
    putInt(out, static_cast<std::uint64_t>(record.pageShift), 1);
    const std::size_t padding = paddingStart(record.saved);
    putVarint(out, padding);
    out.append(record.saved, 0, padding);
    std::string runs;
    std::size_t count = 0;
    for (std::size_t at = padding; at < record.saved.size(); ++count) {
        std::size_t stop = at;
        while (stop < record.saved.size() && record.saved[stop] == record.saved[at])
            ++stop;
        putVarint(runs, stop - at);
        runs += record.saved[at];
        at = stop;
    }
    putVarint(out, count);
    out += runs;
    putVarint(out, static_cast<std::uint64_t>(record.written));
    putInt(out, record.oldEndDigest, 8);
    for (const std::uint64_t digest : record.digests)
        putInt(out, digest, 8);
    return out;
}

std::optional<UndoRecord> decodeUndoRecord(std::string_view in)
{
    const bool v3 = in.starts_with(kUndoMagicV3);
    if (!v3 && !in.starts_with(kUndoMagic))
        return std::nullopt;
    in.remove_prefix(kUndoMagic.size());
    UndoRecord record;
    const std::optional<std::int64_t> cut = takeVarint(in);
    if (!cut || in.empty())
        return std::nullopt;
    record.cut = *cut;
    record.pageShift = static_cast<int>(takeInt(in, 1));
    const std::optional<std::int64_t> headSize = takeVarint(in);
    if (!headSize || *headSize > static_cast<std::int64_t>(kUndoSavedMax) ||
        static_cast<std::size_t>(*headSize) > in.size())
        return std::nullopt;
    record.saved = in.substr(0, static_cast<std::size_t>(*headSize));
    in.remove_prefix(record.saved.size());
    if (!v3) {
        // The padding's runs: each a length and a padding byte other than the last
        // run's, the whole within what one add may take.
        const std::optional<std::int64_t> runs = takeVarint(in);
        if (!runs || (*runs > 0 && !record.saved.empty() && detail::isPadding(record.saved.back())))
            return std::nullopt;
        for (std::int64_t run = 0; run < *runs; ++run) {
            const std::optional<std::int64_t> length = takeVarint(in);
            if (!length || *length < 1 || in.empty() || !detail::isPadding(in.front()) ||
                (run > 0 && in.front() == record.saved.back()) ||
                *length > static_cast<std::int64_t>(kPaddedSearchSize - record.saved.size()))
                return std::nullopt;
            record.saved.append(static_cast<std::size_t>(*length), in.front());
            in.remove_prefix(1);
        }
    }
    const auto savedSize = static_cast<std::int64_t>(record.saved.size());
    if (savedSize < 1)
        return std::nullopt;
    const std::optional<std::int64_t> written = takeVarint(in);
    if (!written || in.size() < 8)
        return std::nullopt;
    record.written = *written;
    record.oldEndDigest = takeInt(in, 8);

    // Only what an add could have noted: a write, both ends inside what a file may
    // hold, pages of a size Linux has, a digest for each piece.
    const std::int64_t limit = std::numeric_limits<off_t>::max();
    if (record.pageShift < kMinPageShift || record.pageShift > kMaxPageShift ||
        record.written < 1 || record.written > limit - record.cut ||
        record.cut > limit - savedSize || in.size() % 8 != 0 ||
        in.size() / 8 !=
            pieceCount(record.cut, record.written, std::int64_t{1} << record.pageShift))
        return std::nullopt;
    while (!in.empty())
        record.digests.push_back(takeInt(in, 8));
    // Where the old end falls on a page boundary, its digest is that piece's own.
    const std::int64_t oldEnd = std::min(savedSize, record.written);
    const std::int64_t from = pieceStart(record, oldEnd);
    if (pieceEnd(record, from, record.written) == oldEnd &&
        record.digests[static_cast<std::size_t>(
            pieceCount(record.cut, from + 1, std::int64_t{1} << record.pageShift) - 1)] !=
            record.oldEndDigest)
        return std::nullopt;
    return record;
}

namespace detail {

UndoVerdict judgeFile(int fd, const UndoRecord& record, off_t length)
{
    const auto saved = static_cast<std::int64_t>(record.saved.size());
    const std::int64_t found = length - record.cut;
    const std::int64_t end = std::max(saved, record.written);
    if (found < std::min(saved, record.written) || found > end)
        return UndoVerdict::Unrelated;
    // A write stops, and a file system's length moves on, only at a page boundary.
    const std::int64_t page = std::int64_t{1} << record.pageShift;
    if (found != saved && found != record.written && length % page != 0)
        return UndoVerdict::Unrelated;

    // From the cut on: new pieces, then old ones; the write runs forward and a rollback
    // puts the old bytes back from the end.
    std::string bytes;
    bool allNew = true;
    std::size_t index = 0;
    for (std::int64_t at = 0; at < found; ++index) {
        const std::int64_t stop = pieceEnd(record, at, end);
        bytes.resize(static_cast<std::size_t>(std::min(stop, found) - at));
        if (readAll(fd, bytes.data(), bytes.size(), record.cut + at) != 0)
            return UndoVerdict::Unrelated;
        if (!(allNew && showsNew(record, index, at, stop, bytes))) {
            if (!showsOld(record, at, bytes) &&
                !(allNew && found == saved && showsZeroedTail(record, index, at, stop, bytes)))
                return UndoVerdict::Unrelated;
            allNew = false;
        }
        at = stop;
    }
    return found == record.written && allNew ? UndoVerdict::Added : UndoVerdict::Interrupted;
}

int undoInterruptedAdd(int fd, struct stat& st)
{
    const std::optional<UndoRecord> record = takeUndoRecord(fd);
    if (!record)
        return 0;
    if (judgeFile(fd, *record, st.st_size) == UndoVerdict::Interrupted) {
        if (const int err = rollBack(fd, record->cut, record->saved))
            return err;
        if (::fstat(fd, &st) != 0)
            return errno;
    }
    ::fremovexattr(fd, kUndoAttribute);
    return 0;
}

// Two flushes, as a rollback journal takes: the record's, then the new bytes'. The
// record's removal is not flushed: a power cut that keeps it leaves it on the whole new
// file, which the next add tells apart and keeps.
int overwriteUnderRecord(int fd, off_t cut, std::string_view saved, std::string_view data)
{
    bool covered = false;
    if (const int err =
            noteRecord(fd, makeUndoRecord(cut, saved, data, ::sysconf(_SC_PAGESIZE)), covered))
        return err;
    // Where the old bytes are the longer, the same write covers the rest of them with
    // NULs: a kill before the cut to length then leaves this program's tail followed by
    // NULs, which the next add takes for its tail, rather than old markup behind it.
    int err =
        saved.size() > data.size()
            ? writeAll(fd, std::string(data) + std::string(saved.size() - data.size(), '\0'), cut)
            : writeAll(fd, data, cut);
    if (err == 0 && saved.size() > data.size() &&
        ::ftruncate(fd, cut + static_cast<off_t>(data.size())) != 0)
        err = errno;
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (err != 0) {
        if (rollBack(fd, cut, saved) == 0 && covered)
            ::fremovexattr(fd, kUndoAttribute);
        return err;
    }
    if (covered)
        ::fremovexattr(fd, kUndoAttribute);
    return 0;
}

// A longer file is cut to the old length first; a shorter one grows again by one
// write of the old bytes from its end on. The rest of the old bytes go back from the
// end towards the cut, a page at a time: a kill stops a write only at a page boundary,
// so at every moment the file is new pieces followed by old ones, which the record
// still recognises.
int rollBack(int fd, off_t cut, std::string_view saved)
{
    const off_t oldLength = cut + static_cast<off_t>(saved.size());
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    std::size_t end = saved.size();
    if (st.st_size > oldLength) {
        if (::ftruncate(fd, oldLength) != 0)
            return errno;
    } else if (st.st_size < oldLength) {
        end = static_cast<std::size_t>(std::max<off_t>(st.st_size - cut, 0));
        if (const int err = writeAll(fd, saved.substr(end), cut + static_cast<off_t>(end)))
            return err;
    }
    const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    while (end > 0) {
        const off_t pageStart = (cut + static_cast<off_t>(end) - 1) / page * page;
        const std::size_t begin = pageStart > cut ? static_cast<std::size_t>(pageStart - cut) : 0;
        if (const int err =
                writeAll(fd, saved.substr(begin, end - begin), cut + static_cast<off_t>(begin)))
            return err;
        end = begin;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace detail

} // namespace bookmarks
