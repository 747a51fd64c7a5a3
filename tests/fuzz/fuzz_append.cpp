// One add on a scratch file: whatever the URL, the description and the file
// hold, the file either stays byte for byte or keeps its start and gains
// exactly one entry line and the tail; the backup is the file as it was.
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

// Where the overwrite starts inside the last 11 bytes: at the last "</DL>" in
// any letter case that lies whole inside them, else at their first byte.
std::size_t keptOfWindow(const std::string& window)
{
    for (std::size_t i = window.size() - 5 + 1; i-- > 0;) {
        std::string tag = window.substr(i, 5);
        for (char& c : tag)
            c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        if (tag == "</dl>")
            return i;
    }
    return 0;
}

// The undo record as the add stores it: "TSU" 1, cut (8 bytes, little-endian),
// saved length (1) and bytes, written (8), head length (1) and bytes.
struct Record {
    std::int64_t cut = 0;
    std::string saved;
    std::int64_t written = 0;
    std::string head;
};

void putInt64(std::string& out, std::int64_t value)
{
    for (int i = 0; i < 8; ++i)
        out += char(std::uint64_t(value) >> (8 * i));
}

std::int64_t getInt64(const std::string& in, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value |= std::uint64_t(std::uint8_t(in[at + i])) << (8 * i);
    return std::int64_t(value);
}

std::string encode(const Record& r)
{
    std::string out("TSU\x01", 4);
    putInt64(out, r.cut);
    out += char(r.saved.size());
    out += r.saved;
    putInt64(out, r.written);
    out += char(r.head.size());
    out += r.head;
    return out;
}

// Whole and well formed: 11 saved bytes at most, more written than that, and the
// first 20 written bytes (all of them when fewer) as the head.
bool decode(const std::string& in, Record& r)
{
    if (in.size() < 4 + 8 + 1 || in.compare(0, 4, std::string("TSU\x01", 4)) != 0)
        return false;
    r.cut = getInt64(in, 4);
    const std::size_t s = std::uint8_t(in[12]);
    if (s > 11 || in.size() < 13 + s + 8 + 1)
        return false;
    r.saved = in.substr(13, s);
    r.written = getInt64(in, 13 + s);
    const std::size_t h = std::uint8_t(in[13 + s + 8]);
    if (in.size() != 13 + s + 8 + 1 + h)
        return false;
    r.head = in.substr(13 + s + 8 + 1);
    return r.cut >= 0 && r.written > 11 && r.written <= INT64_MAX - r.cut &&
           std::int64_t(h) == std::min<std::int64_t>(20, r.written);
}

// Whether `file` is still the add of the record, cut short: its length lies from
// the old length up to (not including) the new one; from the cut on it holds the
// start of the write, then, while that has not passed the old end, the old bytes.
bool shows(const std::string& file, const Record& r)
{
    const std::int64_t length = std::int64_t(file.size());
    const std::int64_t old = r.cut + std::int64_t(r.saved.size());
    if (length < old || length >= r.cut + r.written)
        return false;
    const std::string from = file.substr(std::size_t(r.cut));
    const std::size_t visible = std::min(from.size(), r.head.size());
    if (length > old)
        return from.compare(0, visible, r.head, 0, visible) == 0;
    std::size_t written = 0;
    while (written < visible && from[written] == r.head[written])
        ++written;
    return written > 0 && from.substr(written) == r.saved.substr(written);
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
    std::string recordBytes = input.ConsumeRandomLengthString(64);
    const std::size_t cutFromEnd = input.ConsumeIntegral<std::uint8_t>() % 32;
    const std::size_t savedSize = input.ConsumeIntegralInRange<std::size_t>(0, 11);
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
    char left[128];
    const bool recordLeft = ::getxattr(path.c_str(), kAttribute, left, sizeof left) >= 0;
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
    } else {
        FUZZ_CHECK(result.added() && result.message.empty());
        const std::string line =
            coresupport::entry(url, description.empty() ? "(No Description)" : description);
        const std::size_t kept = length - 11 + keptOfWindow(found.substr(length - 11));
        FUZZ_CHECK(after.size() == kept + line.size() + kTail.size());
        FUZZ_CHECK(after.compare(0, kept, found, 0, kept) == 0);
        FUZZ_CHECK(after.compare(kept, line.size(), line) == 0);
        FUZZ_CHECK(after.compare(kept + line.size(), kTail.size(), kTail) == 0);
    }
    return 0;
}
