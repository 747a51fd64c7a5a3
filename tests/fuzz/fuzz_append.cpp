// One add on a scratch file: whatever the URL, the description and the file
// hold, the add either keeps everything before its cut, takes only this
// program's tail or closing markup, and ends the file with one entry line and
// the tail, or fails and leaves the file byte for byte. Where it cuts follows
// the rule below, and the backup is the file as it was.
// The file may carry an undo record, hostile or well formed: the add puts the
// file back first only when the record is whole and the file still shows the
// add it describes, and no record is left afterwards.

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
// may take, what may follow the "</dl>" the search finds, and anything an add takes.
const std::regex kClassicMarkup(R"(^(?:[ \t\r\n\x00]|</dl>|<p>)*$)");
const std::regex kSearched(R"(</dl>(?:[ \t\r\n\x00]|<p>|<hr>|</body>|</html>)*$)");
const std::regex kTakeable(R"(^(?:</dl>)?(?:[ \t\r\n\x00]|</dl>|<p>|<hr>|</body>|</html>)*$)");

struct Cut {
    std::size_t at = 0;
    bool newLine = false;
};

// Where the add must cut a file of 11 bytes or more, or nowhere. The classic cut
// in the last 11 bytes, at their last whole "</dl>", where it takes this
// program's tail or closing markup; otherwise, or where that markup holds no
// "</dl>", the last "</dl>" in the last 256 bytes that only closing markup
// follows; the classic cut again when there is none and it took markup only.
std::optional<Cut> expectedCut(const std::string& file)
{
    const std::size_t length = file.size();
    const std::string window = lowered(file.substr(length - 11));
    const std::size_t tag = window.rfind("</dl>");
    const std::size_t classic = length - 11;
    std::size_t at = classic + (tag == std::string::npos ? 0 : tag);
    const std::string taken = file.substr(at);
    const bool own = taken == kTail;
    const bool closing = own || std::regex_match(lowered(taken), kClassicMarkup);
    if (!closing || (tag == std::string::npos && !own)) {
        const std::size_t from = length - std::min<std::size_t>(length, 256);
        const std::string end = lowered(file.substr(from));
        std::smatch match;
        if (std::regex_search(end, match, kSearched))
            at = from + std::size_t(match.position(0));
        else if (!closing)
            return std::nullopt;
    }
    const bool newLine = at != classic && at > 0 && file[at - 1] != '\n' && file[at - 1] != '\r';
    return Cut{at, newLine};
}

// The undo record as the add stores it: "TSU" 2, cut (8 bytes, little-endian),
// saved length (2) and bytes, written (8), head length (1) and bytes.
struct Record {
    std::int64_t cut = 0;
    std::string saved;
    std::int64_t written = 0;
    std::string head;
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

std::string encode(const Record& r)
{
    std::string out("TSU\x02", 4);
    putInt(out, std::uint64_t(r.cut), 8);
    putInt(out, r.saved.size(), 2);
    out += r.saved;
    putInt(out, std::uint64_t(r.written), 8);
    putInt(out, r.head.size(), 1);
    out += r.head;
    return out;
}

// Whole and well formed: 256 saved bytes at most, more than a tail written, and
// the first 20 written bytes (all of them when fewer) as the head.
bool decode(const std::string& in, Record& r)
{
    if (in.size() < 4 + 8 + 2 || in.compare(0, 4, std::string("TSU\x02", 4)) != 0)
        return false;
    r.cut = std::int64_t(getInt(in, 4, 8));
    const std::size_t s = getInt(in, 12, 2);
    if (s > 256 || in.size() < 14 + s + 8 + 1)
        return false;
    r.saved = in.substr(14, s);
    r.written = std::int64_t(getInt(in, 14 + s, 8));
    const std::size_t h = std::uint8_t(in[14 + s + 8]);
    if (in.size() != 14 + s + 8 + 1 + h)
        return false;
    r.head = in.substr(14 + s + 8 + 1);
    return r.cut >= 0 && r.written > 11 && r.written <= INT64_MAX - r.cut &&
           r.cut <= INT64_MAX - std::int64_t(s) &&
           std::int64_t(h) == std::min<std::int64_t>(20, r.written);
}

// Whether `file` is still the add of the record, or its rollback, cut short:
// from the cut on the start of the write, then old bytes; its length the old one,
// or between it and the new one (the new one itself only when they are equal).
// Past the head the written bytes are unknown, the old ones behind the write not.
bool shows(const std::string& file, const Record& r)
{
    const std::int64_t length = std::int64_t(file.size());
    const std::int64_t old = r.cut + std::int64_t(r.saved.size());
    const std::int64_t now = r.cut + r.written;
    if (length < std::min(old, now) || length > std::max(old, now) || (length == now && now != old))
        return false;
    const std::string from = file.substr(std::size_t(r.cut));
    if (length > old)
        return from.compare(0, std::min(from.size(), r.head.size()), r.head, 0,
                            std::min(from.size(), r.head.size())) == 0;
    std::size_t written = 0;
    while (written < std::min(from.size(), r.head.size()) && from[written] == r.head[written])
        ++written;
    if (written == 0)
        return false;
    if (written == r.head.size())
        written = std::min(from.size(), std::size_t(r.written));
    return from.substr(written) == r.saved.substr(written, from.size() - written);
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
    const int recordKind = input.ConsumeIntegralInRange(0, 2); // none, any bytes, built
    std::string recordBytes = input.ConsumeRandomLengthString(320);
    const std::size_t cutFromEnd = input.ConsumeIntegralInRange<std::size_t>(0, 300);
    const std::size_t savedSize = input.ConsumeIntegralInRange<std::size_t>(0, 256);
    const std::int64_t written = input.ConsumeIntegralInRange<std::int64_t>(0, 400);
    const std::string url = input.ConsumeRandomLengthString(4096);
    const std::string description = input.ConsumeRandomLengthString(4096);
    const std::string original = input.ConsumeRemainingBytesAsString();

    const std::string path = folder.bookmarkFile();
    const std::string backup = folder.backupFile();
    // A new file each time: one truncated in place would keep the record an earlier
    // input left on it.
    ::unlink(path.c_str());
    put(path, original);
    put(backup, kPrevious);

    // A record built from the fuzzer's bytes lies near the end of the file, where
    // the add would have cut, so that it can match.
    if (recordKind == 2) {
        Record built;
        built.cut = std::int64_t(original.size() - std::min(cutFromEnd, original.size()));
        built.saved = recordBytes.substr(0, savedSize);
        built.written = written;
        built.head = recordBytes.substr(std::min(recordBytes.size(), savedSize),
                                        std::size_t(std::min<std::int64_t>(20, written)));
        recordBytes = encode(built);
    }
    const bool planted = recordKind != 0 && ::setxattr(path.c_str(), kAttribute, recordBytes.data(),
                                                       recordBytes.size(), 0) == 0;
    // The file as the add should find it, once it has dealt with the record.
    Record record;
    const std::string found =
        planted && !url.empty() && decode(recordBytes, record) && shows(original, record)
            ? original.substr(0, std::size_t(record.cut)) + record.saved
            : original;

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
        FUZZ_CHECK(taken == kTail || std::regex_match(lowered(taken), kTakeable));
        const std::string line =
            std::string(cut->newLine ? "\r\n" : "") +
            coresupport::entry(url, description.empty() ? "(No Description)" : description);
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
