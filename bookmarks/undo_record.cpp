#include "undo_record.h"

#include "entry_format.h"
#include "file_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <sys/xattr.h>
#include <unistd.h>

namespace bookmarks {

namespace {

constexpr std::string_view kUndoMagic{"TSU\x02", 4};
constexpr std::size_t kUndoFixedSize = kUndoMagic.size() + 8 + 2 + 8 + 1;
// The saved bytes are at most those the search reads from the cut on.
constexpr std::size_t kUndoMaxSize = kUndoFixedSize + kSearchSize + kUndoHeadSize;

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

// Takes a length of `width` bytes and that many bytes, at most `limit`; empty when
// they are not there.
std::optional<std::string_view> takeBytes(std::string_view& in, int width, std::size_t limit)
{
    if (in.size() < static_cast<std::size_t>(width))
        return std::nullopt;
    const std::uint64_t size = takeInt(in, width);
    if (size > limit || size > in.size())
        return std::nullopt;
    const std::string_view bytes = in.substr(0, static_cast<std::size_t>(size));
    in.remove_prefix(bytes.size());
    return bytes;
}

// Reads the record an interrupted add left; a foreign or broken one is removed here.
std::optional<UndoRecord> takeUndoRecord(int fd)
{
    std::array<char, kUndoMaxSize + 1> buffer{};
    const ssize_t n = ::fgetxattr(fd, kUndoAttribute, buffer.data(), buffer.size());
    if (n < 0 && errno != ERANGE)
        return std::nullopt; // none, or no attributes here
    std::optional<UndoRecord> record;
    if (n >= 0)
        record = decodeUndoRecord({buffer.data(), static_cast<std::size_t>(n)});
    if (!record)
        ::fremovexattr(fd, kUndoAttribute);
    return record;
}

// Whether the file still shows the add the record was made for, or the rollback of
// that add, cut short. The write runs forward from the cut and a rollback puts the
// old bytes back from the end, so from the cut on the file holds the start of the
// write, then old bytes. Its length is the old one; or, once a write has passed the
// old end, up to the new one; or, once a rollback lengthens a file the add had cut
// to length, from the new one on. Anything else means the file was rewritten since.
// A file at its new length holds the whole add, which stays.
bool showsInterruptedAdd(int fd, const UndoRecord& record, off_t length)
{
    const off_t oldLength = record.cut + static_cast<off_t>(record.saved.size());
    const off_t newLength = record.cut + record.written;
    if (length < std::min(oldLength, newLength) || length > std::max(oldLength, newLength) ||
        (length == newLength && newLength != oldLength))
        return false;
    const std::string_view head{record.head};
    std::array<char, std::max(kSearchSize, kUndoHeadSize)> bytes{};
    if (length > oldLength) {
        // Grown past the old end: only the start of the write is known.
        const std::size_t visible =
            std::min(head.size(), static_cast<std::size_t>(length - record.cut));
        return detail::readAll(fd, bytes.data(), visible, record.cut) == 0 &&
               std::string_view(bytes.data(), visible) == head.substr(0, visible);
    }
    const auto size = static_cast<std::size_t>(length - record.cut);
    if (detail::readAll(fd, bytes.data(), size, record.cut) != 0)
        return false;
    const std::string_view found{bytes.data(), size};
    std::size_t written = 0;
    while (written < std::min(size, head.size()) && found[written] == head[written])
        ++written;
    if (written == 0)
        return false;
    // Past the head the written bytes are unknown; the old ones from the write's end on
    // are not.
    if (written == head.size())
        written = std::min(size, static_cast<std::size_t>(record.written));
    return found.substr(written) == std::string_view(record.saved).substr(written, size - written);
}

} // namespace

std::string encodeUndoRecord(const UndoRecord& record)
{
    std::string out{kUndoMagic};
    putInt(out, static_cast<std::uint64_t>(record.cut), 8);
    putInt(out, record.saved.size(), 2);
    out += record.saved;
    putInt(out, static_cast<std::uint64_t>(record.written), 8);
    putInt(out, record.head.size(), 1);
    out += record.head;
    return out;
}

std::optional<UndoRecord> decodeUndoRecord(std::string_view in)
{
    if (in.size() < kUndoFixedSize || in.substr(0, kUndoMagic.size()) != kUndoMagic)
        return std::nullopt;
    in.remove_prefix(kUndoMagic.size());
    UndoRecord record;
    record.cut = static_cast<std::int64_t>(takeInt(in, 8));
    const std::optional<std::string_view> saved = takeBytes(in, 2, kSearchSize);
    if (!saved || in.size() < 8 + 1)
        return std::nullopt;
    record.saved = *saved;
    record.written = static_cast<std::int64_t>(takeInt(in, 8));
    const std::optional<std::string_view> head = takeBytes(in, 1, kUndoHeadSize);
    if (!head || !in.empty())
        return std::nullopt;
    record.head = *head;
    // An add always writes more than a tail, and starts with the head.
    const auto limit = std::numeric_limits<off_t>::max();
    if (record.cut < 0 || record.written <= static_cast<std::int64_t>(kTail.size()) ||
        record.written > limit - record.cut ||
        record.cut > limit - static_cast<std::int64_t>(record.saved.size()) ||
        record.head.size() != static_cast<std::size_t>(std::min<std::int64_t>(
                                  static_cast<std::int64_t>(kUndoHeadSize), record.written)))
        return std::nullopt;
    return record;
}

namespace detail {

int undoInterruptedAdd(int fd, struct stat& st)
{
    const std::optional<UndoRecord> record = takeUndoRecord(fd);
    if (!record)
        return 0;
    if (showsInterruptedAdd(fd, *record, st.st_size)) {
        if (const int err = rollBack(fd, record->cut, record->saved, record->saved.size()))
            return err;
        if (::fstat(fd, &st) != 0)
            return errno;
    }
    removeUndoRecord(fd);
    return 0;
}

bool setUndoRecord(int fd, const UndoRecord& record)
{
    const std::string bytes = encodeUndoRecord(record);
    return ::fsetxattr(fd, kUndoAttribute, bytes.data(), bytes.size(), XATTR_CREATE) == 0;
}

void removeUndoRecord(int fd)
{
    ::fremovexattr(fd, kUndoAttribute);
}

// What the add wrote past the old end goes first, and what it cut off comes back
// first; then the old bytes, from the end backwards and at most a page at a time,
// since a kill stops a write only between pages. So a kill part-way still leaves a
// file that the undo record recognises.
int rollBack(int fd, off_t pos, std::string_view saved, std::size_t overwritten)
{
    const off_t oldLength = pos + static_cast<off_t>(saved.size());
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if (st.st_size > oldLength) {
        if (::ftruncate(fd, oldLength) != 0)
            return errno;
    } else if (st.st_size < oldLength) {
        overwritten = static_cast<std::size_t>(std::max<off_t>(st.st_size - pos, 0));
        if (const int err =
                writeAll(fd, saved.substr(overwritten), pos + static_cast<off_t>(overwritten)))
            return err;
    }
    const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t end = std::min(overwritten, saved.size()); end > 0;) {
        const off_t pageStart = (pos + static_cast<off_t>(end) - 1) / page * page;
        const std::size_t begin = pageStart > pos ? static_cast<std::size_t>(pageStart - pos) : 0;
        if (const int err =
                writeAll(fd, saved.substr(begin, end - begin), pos + static_cast<off_t>(begin)))
            return err;
        end = begin;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace detail

} // namespace bookmarks
