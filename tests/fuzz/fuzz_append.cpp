// One add on a scratch file: whatever the URL, the description and the file
// hold, the add either keeps everything before its cut, takes only this
// program's tail or closing markup, and ends the file with one entry line and
// the tail, or fails and leaves the file byte for byte. Where it cuts follows
// the rule below, and the backup is the file as it was.
// The file may carry an undo record, hostile, of an earlier layout or well
// formed: the add puts the file back first only when the record is whole and the
// file is in a state the add it describes could have left, and no record is left
// afterwards.

#include "bookmark_file.h"
#include "core_fixture.h"
#include "fixed_clock.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using bookmarks::BackupPolicy;
using coresupport::kTail;

const std::string kPrevious("previous backup");

// The scratch folders for the whole run, on tmpfs when there is one: the add syncs
// the file each time.
const coresupport::ScratchFolder& scratch()
{
    static const coresupport::ScratchFolder folder(::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                                                   : "/tmp");
    FUZZ_CHECK(folder.valid());
    return folder;
}

void put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

std::string get(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int entriesIn(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    FUZZ_CHECK(dir != nullptr);
    int count = 0;
    while (const dirent* e = ::readdir(dir))
        count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(dir);
    return count;
}

std::string lowered(std::string text)
{
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return text;
}

// Blanks, line ends, NULs and closing tags, lower case: what the classic overwrite
// may take, what may follow the "</dl>" the search finds (whole comments too), and
// anything an add takes.
#define PADDING R"([ \t\r\n\x00])"
#define COMMENT R"(<!(?=--)(?:(?!-->)[\s\S])*-->)"
const std::regex kClassicMarkup("^(?:" PADDING "|</dl>|<p>)*$");
const std::regex kSearched("</dl>(?:" PADDING "|<p>|<hr>|</body>|</html>|" COMMENT ")*$");
const std::regex kTakeable("^(?:</dl>)?(?:" PADDING "|</dl>|<p>|<hr>|</body>|</html>|" COMMENT
                           ")*$");
// The closing markup and whole comments that end a text, whatever comes before.
const std::regex kClosingSuffix("(?:" PADDING "|<p>|<hr>|</body>|</html>|" COMMENT ")*$");
#undef PADDING
#undef COMMENT

// The longer read past padding, and what it keeps before the padding.
constexpr std::size_t kPaddedRead = 64 * 1024;
constexpr std::size_t kNearEnd = 257;

bool padding(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

struct Cut {
    std::size_t at = 0;
    bool newLine = false;
};

// Whether `at` lies inside a comment as HTML pairs them: each "<!--" opens one
// that the first "-->" from its third byte on closes ("<!-->" is a whole one), the
// text's start outside any.
bool insideComment(const std::string& text, std::size_t at)
{
    for (std::size_t from = 0;;) {
        const std::size_t open = text.find("<!--", from);
        if (open == std::string::npos || open >= at)
            return false;
        const std::size_t close = text.find("-->", open + 2);
        if (close == std::string::npos || close + 3 > at)
            return true;
        from = close + 3;
    }
}

// The cut in a file of 11 bytes or more by its last 256 bytes alone, and whether it is
// at the list's end or this program's tail (`atList`). The classic cut in the last 11
// bytes, at their last whole "</dl>", where it takes this program's tail or closing
// markup; otherwise, or where that markup holds no "</dl>", the last "</dl>" in the
// last 256 bytes that stands outside any comment and that only closing markup and
// whole comments follow; the classic cut again when there is none and it took markup
// only.
std::optional<Cut> cutNearEnd(const std::string& file, bool& atList)
{
    const std::size_t length = file.size();
    const std::string window = lowered(file.substr(length - 11));
    const std::size_t tag = window.rfind("</dl>");
    const std::size_t classic = length - 11;
    std::size_t at = classic + (tag == std::string::npos ? 0 : tag);
    const std::string taken = file.substr(at);
    const bool own = taken == kTail;
    const bool closing = own || std::regex_match(lowered(taken), kClassicMarkup);
    atList = closing && (tag != std::string::npos || own);
    if (!atList) {
        const std::size_t from = length - std::min<std::size_t>(length, 256);
        const std::string end = lowered(file.substr(from));
        std::smatch match;
        // A "</dl>" inside a comment is no list's end.
        if (std::regex_search(end, match, kSearched) &&
            !insideComment(end, std::size_t(match.position(0)))) {
            at = from + std::size_t(match.position(0));
            atList = true;
        } else if (!closing) {
            return std::nullopt;
        } else {
            // A comment that ends here but starts before the last 256 bytes: refused.
            std::regex_search(end, match, kClosingSuffix);
            if (end.substr(0, std::size_t(match.position(0))).ends_with("-->"))
                return std::nullopt;
        }
    }
    const bool newLine = at != classic && at > 0 && file[at - 1] != '\n' && file[at - 1] != '\r';
    return Cut{at, newLine};
}

// Where the add must cut a file of 11 bytes or more, or nowhere: by its last 256
// bytes; where that finds no list end and the file ends in padding, by the file
// without that padding (up to 64 KiB of it; more is refused), where only the list's
// end or this program's tail will do. The tail followed by padding is the tail.
std::optional<Cut> expectedCut(const std::string& file)
{
    bool atList = false;
    const std::optional<Cut> near = cutNearEnd(file, atList);
    if (atList || !padding(file.back()))
        return near;
    std::size_t pad = 0;
    while (pad < file.size() && padding(file[file.size() - 1 - pad]))
        ++pad;
    if (file.size() > kPaddedRead && pad > kPaddedRead - kNearEnd)
        return std::nullopt;
    std::size_t kept = file.size() - pad;
    if (kept >= 7 && file.compare(kept - 7, 7, kTail.substr(0, 7)) == 0 &&
        file.compare(kept, 4, kTail.substr(7)) == 0)
        kept += 4;
    if (kept < 11)
        return near;
    const std::optional<Cut> inside = cutNearEnd(file.substr(0, kept), atList);
    return atList ? inside : std::nullopt;
}

// The undo record as the add stores it: "TSU" 4, the cut (a varint: 7 bits a byte,
// least significant first, the top bit on all but the last), the page shift (1), the
// saved length (a varint) and bytes, the count of runs of padding that follow them (a
// varint: 0 where the saved bytes are 256 or fewer) and each run's length (a varint)
// and byte, the write's length (a varint), the digest (8,
// little-endian) of the write's bytes from the start of the piece holding the old
// end's last byte to the old end (or the write's end), and the digest of each piece
// of the write between the file's page boundaries. The digests are FNV-1a, 64 bits.
struct Record {
    std::int64_t cut = 0;
    int shift = 12;
    std::string saved;
    std::int64_t written = 0;
    std::uint64_t oldEnd = 0;
    std::vector<std::uint64_t> digests;
};

void putInt(std::string& out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out += char(value >> (8 * i));
}

std::uint64_t getInt(const std::string& in, std::size_t at, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value |= std::uint64_t(std::uint8_t(in[at + std::size_t(i)])) << (8 * i);
    return value;
}

void putVarint(std::string& out, std::uint64_t value)
{
    while (value >= 0x80) {
        out += char(0x80 | (value & 0x7f));
        value >>= 7;
    }
    out += char(value);
}

// At most 9 bytes, no more than the number needs, and within an int64_t.
bool getVarint(const std::string& in, std::size_t& at, std::int64_t& value)
{
    std::uint64_t u = 0;
    for (int i = 0; i < 9 && at < in.size(); ++i) {
        const std::uint8_t byte = std::uint8_t(in[at++]);
        u |= std::uint64_t(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            value = std::int64_t(u);
            return !(byte == 0 && i > 0) && u <= std::uint64_t(INT64_MAX);
        }
    }
    return false;
}

std::uint64_t fnv(const std::string& bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : bytes)
        hash = (hash ^ std::uint8_t(c)) * 0x100000001b3u;
    return hash;
}

std::int64_t pageOf(const Record& r)
{
    return std::int64_t{1} << r.shift;
}

bool aligned(const Record& r, std::int64_t at)
{
    return (r.cut + at) % pageOf(r) == 0;
}

// Where the write's pieces start, from the cut on, below `limit`, then `limit`.
std::vector<std::int64_t> pieceBounds(const Record& r, std::int64_t limit)
{
    std::vector<std::int64_t> bounds{0};
    for (std::int64_t at = pageOf(r) - r.cut % pageOf(r); at < limit; at += pageOf(r))
        bounds.push_back(at);
    bounds.push_back(limit);
    return bounds;
}

std::int64_t oldEndStop(const Record& r)
{
    return std::min(std::int64_t(r.saved.size()), r.written);
}

// Where the piece that holds the old end's last byte starts.
std::int64_t oldEndStart(const Record& r)
{
    const std::vector<std::int64_t> bounds = pieceBounds(r, oldEndStop(r));
    return bounds[bounds.size() - 2];
}

// The record of writing `write` over what follows `cut` in `file`.
Record build(const std::string& file, std::int64_t cut, const std::string& write, int shift)
{
    Record r;
    r.cut = cut;
    r.shift = shift;
    r.saved = file.substr(std::size_t(cut));
    r.written = std::int64_t(write.size());
    const std::int64_t from = oldEndStart(r);
    r.oldEnd = fnv(write.substr(std::size_t(from), std::size_t(oldEndStop(r) - from)));
    const std::vector<std::int64_t> bounds = pieceBounds(r, r.written);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        r.digests.push_back(
            fnv(write.substr(std::size_t(bounds[i]), std::size_t(bounds[i + 1] - bounds[i]))));
    return r;
}

std::string encode(const Record& r)
{
    std::string out("TSU\x04", 4);
    putVarint(out, std::uint64_t(r.cut));
    putInt(out, std::uint64_t(r.shift), 1);
    putVarint(out, r.saved.size());
    out += r.saved;
    putVarint(out, 0);
    putVarint(out, std::uint64_t(r.written));
    putInt(out, r.oldEnd, 8);
    for (const std::uint64_t d : r.digests)
        putInt(out, d, 8);
    return out;
}

// The layouts of versions 1 and 2, which the add must drop without touching the file:
// "TSU" and the version, cut (8), saved length (1 or 2) and bytes, written (8), head
// length (1) and the write's first 20 bytes.
std::string encodeEarlier(int version, const Record& r, const std::string& write)
{
    std::string out("TSU", 3);
    out += char(version);
    putInt(out, std::uint64_t(r.cut), 8);
    const std::string saved = version == 1 ? r.saved.substr(0, 11) : r.saved;
    putInt(out, saved.size(), version);
    out += saved;
    putInt(out, std::uint64_t(r.written), 8);
    out += char(std::min<std::size_t>(write.size(), 20));
    out += write.substr(0, 20);
    return out;
}

// Whole and well formed, of version 3 (no runs) or 4: pages of 512 bytes to 64 KiB, up
// to 256 saved bytes, then runs of padding other than the last (each of 1 or more, a
// byte other than the run's before it, where the saved bytes do not end in padding),
// 1 to 64 KiB in all, a write, both ends inside what a file may hold, a digest for
// each piece, and where the old end falls on a page boundary its digest that piece's.
bool decode(const std::string& in, Record& r)
{
    const bool v3 = in.compare(0, 4, std::string("TSU\x03", 4)) == 0;
    if (!v3 && in.compare(0, 4, std::string("TSU\x04", 4)) != 0)
        return false;
    std::size_t at = 4;
    std::int64_t saved = 0;
    if (!getVarint(in, at, r.cut) || at >= in.size())
        return false;
    r.shift = std::uint8_t(in[at++]);
    if (!getVarint(in, at, saved) || saved < 0 || saved > 256 ||
        in.size() - at < std::size_t(saved))
        return false;
    r.saved = in.substr(at, std::size_t(saved));
    at += std::size_t(saved);
    std::int64_t runs = 0;
    if (!v3 &&
        (!getVarint(in, at, runs) || (runs > 0 && !r.saved.empty() && padding(r.saved.back()))))
        return false;
    for (std::int64_t i = 0; i < runs; ++i) {
        std::int64_t run = 0;
        if (!getVarint(in, at, run) || run < 1 || at >= in.size() || !padding(in[at]) ||
            (i > 0 && in[at] == r.saved.back()) || run > std::int64_t(kPaddedRead - r.saved.size()))
            return false;
        r.saved.append(std::size_t(run), in[at++]);
    }
    saved = std::int64_t(r.saved.size());
    if (saved < 1)
        return false;
    if (!getVarint(in, at, r.written) || in.size() - at < 8)
        return false;
    r.oldEnd = getInt(in, at, 8);
    at += 8;
    if (r.shift < 9 || r.shift > 16 || r.written < 1 || r.written > INT64_MAX - r.cut ||
        r.cut > INT64_MAX - saved)
        return false;
    const std::uint64_t pieces =
        std::uint64_t((r.cut + r.written - 1) / pageOf(r) - r.cut / pageOf(r) + 1);
    if ((in.size() - at) % 8 != 0 || (in.size() - at) / 8 != pieces)
        return false;
    r.digests.clear();
    for (; at < in.size(); at += 8)
        r.digests.push_back(getInt(in, at, 8));
    const std::int64_t stop = oldEndStop(r);
    return !(aligned(r, stop) || stop == r.written) ||
           r.digests[pieceBounds(r, stop).size() - 2] == r.oldEnd;
}

enum class Verdict { Interrupted, Added, Unrelated };

// How far the new bytes reach, and whether the old bytes in the page that holds the
// end of a write shorter than them are zeros: what the cut to length leaves there.
struct Shape {
    std::int64_t length = 0;
    std::int64_t k = 0;
    bool zeroed = false;
};

// The end of the piece that holds the write's last byte, within the old bytes.
std::int64_t writeEndPiece(const Record& r)
{
    const std::int64_t boundary = ((r.cut + r.written - 1) / pageOf(r) + 1) * pageOf(r) - r.cut;
    return std::min(boundary, std::int64_t(r.saved.size()));
}

// The file from the cut on in `shape`: the first `k` bytes the new ones (the write, then
// past its end the old bytes, or zeros), the rest the old ones.
std::string state(const Record& r, const std::string& write, const Shape& shape)
{
    std::string out;
    for (std::int64_t x = 0; x < shape.length; ++x)
        out += x < shape.k && x < r.written  ? write[std::size_t(x)]
               : x < shape.k && shape.zeroed ? '\0'
                                             : r.saved[std::size_t(x)];
    return out;
}

// The lengths an interrupted add leaves (the old and the new length, and the page
// boundaries between), and for each where the new bytes may give way to the old ones
// (at a page boundary, and only within the old length); and, for a write shorter than
// the old bytes, the old length with zeros after the write up to its page's end.
std::vector<Shape> shapes(const Record& r, std::int64_t only = -1)
{
    const std::int64_t s = std::int64_t(r.saved.size());
    std::vector<Shape> out;
    const std::int64_t first = only >= 0 ? only : std::min(s, r.written);
    const std::int64_t last = only >= 0 ? only : std::max(s, r.written);
    for (std::int64_t length = first; length <= last; ++length) {
        if (length < std::min(s, r.written) || length > std::max(s, r.written) ||
            (length != s && length != r.written && !aligned(r, length)))
            continue;
        for (std::int64_t k = length; k >= 0; --k)
            if (k == length || (length <= s && (k == 0 || aligned(r, k))))
                out.push_back({length, k, false});
        // The write's NULs over the old bytes, up to a page boundary or the old end.
        if (length == s && r.written < s)
            for (std::int64_t k = s; k >= writeEndPiece(r); --k)
                if (k == s || k == writeEndPiece(r) || aligned(r, k))
                    out.push_back({length, k, true});
    }
    return out;
}

// Whether the file's bytes `from` the cut on are in `shape`: the new ones told by the
// record's digests (of a whole piece, or of the piece the old end cuts short) and, past
// the write's end, the saved bytes or zeros; the rest the saved ones.
bool matches(const std::string& from, const Record& r, const Shape& shape)
{
    const std::int64_t length = std::int64_t(from.size());
    const std::vector<std::int64_t> bounds = pieceBounds(r, length);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::int64_t a = bounds[i];
        const std::int64_t b = bounds[i + 1];
        const std::int64_t w = std::min(b, r.written);
        if (a < shape.k && a < r.written) {
            const std::uint64_t digest = fnv(from.substr(std::size_t(a), std::size_t(w - a)));
            const bool whole = aligned(r, w) || w == r.written;
            if (!(whole ? digest == r.digests[i] : w == oldEndStop(r) && digest == r.oldEnd))
                return false;
        }
        // Past the write's end the new bytes are the saved ones or zeros: the write pads
        // the old bytes with NULs, a rollback puts them back, and a power cut keeps each
        // page or loses it.
        const std::int64_t old = std::max(a, a < shape.k ? w : a);
        bool saved = true;
        bool zeros = a < shape.k;
        for (std::int64_t x = old; x < b; ++x) {
            saved = saved && from[std::size_t(x)] == r.saved[std::size_t(x)];
            zeros = zeros && from[std::size_t(x)] == '\0';
        }
        if (!saved && !zeros)
            return false;
    }
    return true;
}

// What the add should make of `file` under record `r`.
Verdict judge(const std::string& file, const Record& r)
{
    if (std::int64_t(file.size()) < r.cut)
        return Verdict::Unrelated;
    const std::string from = file.substr(std::size_t(r.cut));
    for (const Shape& shape : shapes(r, std::int64_t(from.size())))
        if (matches(from, r, shape))
            return !shape.zeroed && shape.k == shape.length && shape.length == r.written
                       ? Verdict::Added
                       : Verdict::Interrupted;
    return Verdict::Unrelated;
}

constexpr const char* kAttribute = "user.tapstash.undo";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const coresupport::ScratchFolder& folder = scratch();
    FuzzedDataProvider input(data, size);
    constexpr BackupPolicy kPolicies[] = {BackupPolicy::Never, BackupPolicy::Once,
                                          BackupPolicy::Always};
    const BackupPolicy policy = kPolicies[input.ConsumeIntegralInRange(0, 2)];
    const bool backedUpBefore = input.ConsumeBool();
    // None, any bytes, one built for a state of the file, one in an earlier layout.
    const int recordKind = input.ConsumeIntegralInRange(0, 3);
    std::string recordBytes = input.ConsumeRandomLengthString(320);
    const std::size_t cutFromEnd = input.ConsumeIntegralInRange<std::size_t>(1, 256);
    const int shift = input.ConsumeIntegralInRange(9, 12);
    const std::string write = input.ConsumeRandomLengthString(3000);
    const std::size_t shapeIndex = input.ConsumeIntegral<std::uint16_t>();
    const int change = input.ConsumeIntegralInRange(0, 3); // none, a byte, one less, one more
    const std::size_t changeAt = input.ConsumeIntegral<std::uint16_t>();
    const std::string url = input.ConsumeRandomLengthString(4096);
    const std::string description = input.ConsumeRandomLengthString(4096);
    std::string original = input.ConsumeRemainingBytesAsString();

    const std::string path = folder.bookmarkFile();
    const std::string backup = folder.backupFile();
    // A new file each time: one truncated in place would keep the record an earlier
    // input left on it.
    ::unlink(path.c_str());
    // A record built for the file at a cut near its end, and the file left in one of the
    // states an interrupted add could leave, perhaps changed since.
    Record built;
    const bool fromState =
        (recordKind == 2 || recordKind == 3) && !original.empty() && !write.empty();
    if (fromState) {
        const std::int64_t cut =
            std::int64_t(original.size() - std::min(cutFromEnd, original.size()));
        built = build(original, cut, write, shift);
        const std::vector<Shape> all = shapes(built);
        std::string file = original.substr(0, std::size_t(cut)) +
                           state(built, write, all[shapeIndex % all.size()]);
        if (change == 1 && !file.empty())
            file[changeAt % file.size()] ^= 0x20;
        else if (change == 2 && !file.empty())
            file.pop_back();
        else if (change == 3)
            file += char(changeAt);
        recordBytes = recordKind == 2 ? encode(built) : encodeEarlier(1 + shift % 2, built, write);
        original = file;
    }
    put(path, original);
    put(backup, kPrevious);
    const bool planted = recordKind != 0 && ::setxattr(path.c_str(), kAttribute, recordBytes.data(),
                                                       recordBytes.size(), 0) == 0;
    // The file as the add should find it, once it has dealt with the record.
    Record record;
    std::string found = original;
    if (planted && !url.empty() && decode(recordBytes, record) &&
        judge(original, record) == Verdict::Interrupted)
        found = original.substr(0, std::size_t(record.cut)) + record.saved;

    bool backedUp = backedUpBefore;
    const bookmarks::AddResult result = bookmarks::addItem(folder.request(url, description, policy),
                                                           backedUp, bookmarks::FixedClock());

    const std::string after = get(path);
    // No temporary left behind, beside the file or the backup.
    FUZZ_CHECK(entriesIn(folder.profile()) == 1 && entriesIn(folder.work()) == 1);
    const bool recordLeft = ::getxattr(path.c_str(), kAttribute, nullptr, 0) >= 0;
    FUZZ_CHECK(recordLeft == (planted && url.empty()));
    if (url.empty()) {
        FUZZ_CHECK(result.outcome == bookmarks::AddOutcome::NeedUrl);
        FUZZ_CHECK(result.message == "Need a URL to add!");
        FUZZ_CHECK(after == original && get(backup) == kPrevious);
        FUZZ_CHECK(backedUp == backedUpBefore);
        return 0;
    }

    const bool copied =
        policy == BackupPolicy::Always || (policy == BackupPolicy::Once && !backedUpBefore);
    FUZZ_CHECK(get(backup) == (copied ? found : kPrevious));
    FUZZ_CHECK(backedUp == (backedUpBefore || copied));

    const std::size_t length = found.size();
    if (length < 10) {
        FUZZ_CHECK(result.outcome == bookmarks::AddOutcome::InvalidFile);
        FUZZ_CHECK(result.message == "Invalid Bookmark File!");
        FUZZ_CHECK(after == found);
    } else if (length == 10) {
        FUZZ_CHECK(result.outcome == bookmarks::AddOutcome::Failed);
        FUZZ_CHECK(result.message == "Error #22Invalid argument");
        FUZZ_CHECK(after == found);
    } else if (const std::optional<Cut> cut = expectedCut(found)) {
        FUZZ_CHECK(result.added() && result.message.empty());
        // Whatever the rule, an add takes nothing but markup.
        const std::string taken = found.substr(cut->at);
        FUZZ_CHECK(
            (taken.starts_with(kTail) && std::all_of(taken.begin() + 11, taken.end(), padding)) ||
            std::regex_match(lowered(taken), kTakeable));
        // The texts in the charset the head declares: that mapping has its own table of
        // cases; here it only has to reach the entry whole.
        const std::string charset = bookmarks::declaredCharset(found.substr(0, 1024));
        const std::string text = bookmarks::inCharset(description, charset);
        const std::string line = std::string(cut->newLine ? "\r\n" : "") +
                                 coresupport::entry(bookmarks::inCharset(url, charset),
                                                    text.empty() ? "(No Description)" : text);
        FUZZ_CHECK(after.size() == cut->at + line.size() + kTail.size());
        FUZZ_CHECK(after.compare(0, cut->at, found, 0, cut->at) == 0);
        FUZZ_CHECK(after.compare(cut->at, line.size(), line) == 0);
        FUZZ_CHECK(after.compare(cut->at + line.size(), kTail.size(), kTail) == 0);
    } else {
        FUZZ_CHECK(result.outcome == bookmarks::AddOutcome::InvalidFile);
        FUZZ_CHECK(result.message == "Invalid Bookmark File!");
        FUZZ_CHECK(after == found);
    }
    return 0;
}
