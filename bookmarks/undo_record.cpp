#include "undo_record.h"

#include "entry_format.h"
#include "file_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <sys/xattr.h>

namespace bookmarks {

namespace {

constexpr std::string_view kUndoMagic{"TSU\x01", 4};
constexpr std::size_t kUndoFixedSize = kUndoMagic.size() + 8 + 1 + 8 + 1;
// The saved bytes are the window's from the cut on.
constexpr std::size_t kUndoMaxSize = kUndoFixedSize + detail::kWindowSize + kUndoHeadSize;

void putInt64(std::string& out, std::int64_t value)
{
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i, u >>= 8)
        out += static_cast<char>(u & 0xff);
}

std::int64_t takeInt64(std::string_view& in)
{
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i)
        u = (u << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    in.remove_prefix(8);
    return static_cast<std::int64_t>(u);
}

// Takes a length byte and that many bytes, at most `limit`; empty when they are not there.
std::optional<std::string_view> takeBytes(std::string_view& in, std::size_t limit)
{
    if (in.empty())
        return std::nullopt;
    const auto size = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    if (size > limit || size > in.size())
        return std::nullopt;
    const std::string_view bytes = in.substr(0, size);
    in.remove_prefix(size);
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

// Whether the file still shows the add the record was made for, cut short: its length
// lies between the old and the new one, and from the cut on it holds the start of the
// write, followed, while the write has not yet passed the old end, by the old bytes.
// Anything else means the file was rewritten since.
bool showsInterruptedAdd(int fd, const UndoRecord& record, off_t length)
{
    const off_t oldLength = record.cut + static_cast<off_t>(record.saved.size());
    if (length < oldLength || length >= record.cut + record.written)
        return false;
    const std::size_t visible = static_cast<std::size_t>(
        std::min<off_t>(length - record.cut, static_cast<off_t>(record.head.size())));
    std::array<char, std::max(detail::kWindowSize, kUndoHeadSize)> bytes{};
    if (detail::readAll(fd, bytes.data(), visible, record.cut) != 0)
        return false;
    const std::string_view found{bytes.data(), visible};
    if (length > oldLength)
        return found == std::string_view(record.head).substr(0, visible);
    // The old length: some of the old bytes are overwritten, the rest are still there.
    std::size_t written = 0;
    while (written < visible && found[written] == record.head[written])
        ++written;
    return written > 0 && found.substr(written) == std::string_view(record.saved).substr(written);
}

} // namespace

std::string encodeUndoRecord(const UndoRecord& record)
{
    std::string out{kUndoMagic};
    putInt64(out, record.cut);
    out += static_cast<char>(record.saved.size());
    out += record.saved;
    putInt64(out, record.written);
    out += static_cast<char>(record.head.size());
    out += record.head;
    return out;
}

std::optional<UndoRecord> decodeUndoRecord(std::string_view in)
{
    if (in.size() < kUndoFixedSize || in.substr(0, kUndoMagic.size()) != kUndoMagic)
        return std::nullopt;
    in.remove_prefix(kUndoMagic.size());
    UndoRecord record;
    record.cut = takeInt64(in);
    const std::optional<std::string_view> saved = takeBytes(in, detail::kWindowSize);
    if (!saved || in.size() < 8 + 1)
        return std::nullopt;
    record.saved = *saved;
    record.written = takeInt64(in);
    const std::optional<std::string_view> head = takeBytes(in, kUndoHeadSize);
    if (!head || !in.empty())
        return std::nullopt;
    record.head = *head;
    // An add always writes more than the bytes it takes over, and starts with the head.
    const auto limit = std::numeric_limits<off_t>::max();
    if (record.cut < 0 || record.written <= static_cast<std::int64_t>(detail::kWindowSize) ||
        record.written > limit - record.cut ||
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

// Shrinks first, so that a kill part-way still leaves a file that the undo record
// recognises.
int rollBack(int fd, off_t pos, std::string_view saved, std::size_t overwritten)
{
    if (::ftruncate(fd, pos + static_cast<off_t>(saved.size())) != 0)
        return errno;
    if (const int err = writeAll(fd, saved.substr(0, overwritten), pos))
        return err;
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace detail

} // namespace bookmarks
