// One add on a scratch file: whatever the URL, the description and the file
// hold, the file either stays byte for byte or keeps its start and gains
// exactly one entry line and the tail; the backup is the file as it was.

#include "bookmark_file.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace {

class FixedClock final : public bookmarks::Clock {
public:
    bookmarks::LocalTime now() const override { return {2000, 1, 1, 0, 0, 0}; }
};

const std::string kTail("<DL><p>\r\r\n\0", 11);
const std::string kPrevious("previous backup");

// A scratch folder, also the working folder where the backup lands. tmpfs
// when there is one: the add syncs the file each time. Removed at exit.
char scratchFolder[64];

void removeScratch()
{
    for (const char* name : {"/bm.html", "/bookmark.bak"})
        ::unlink((std::string(scratchFolder) + name).c_str());
    ::rmdir(scratchFolder);
}

const char* scratch()
{
    if (scratchFolder[0] == '\0') {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(scratchFolder, sizeof scratchFolder, "%s/tapstash-fuzz-XXXXXX", base);
        FUZZ_CHECK(::mkdtemp(scratchFolder) != nullptr);
        FUZZ_CHECK(::chdir(scratchFolder) == 0);
        std::atexit(removeScratch);
    }
    return scratchFolder;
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string folder = scratch();
    FuzzedDataProvider input(data, size);
    const int policy = input.ConsumeIntegralInRange(0, 2); // never, once, always
    const bool backedUpBefore = input.ConsumeBool();
    const std::string url = input.ConsumeRandomLengthString(4096);
    const std::string description = input.ConsumeRandomLengthString(4096);
    const std::string original = input.ConsumeRemainingBytesAsString();

    const std::string path = folder + "/bm.html";
    const std::string backup = folder + "/bookmark.bak";
    put(path, original);
    put(backup, kPrevious);

    bookmarks::AddRequest request;
    request.url = url;
    request.description = description;
    request.bookmarksFile = path;
    request.backupOnce = policy == 1;
    request.backupAlways = policy == 2;
    bool backedUp = backedUpBefore;
    const bookmarks::AddResult result = bookmarks::addItem(request, backedUp, FixedClock());

    const std::string after = get(path);
    FUZZ_CHECK(entriesIn(folder) == 2); // no temporary left behind
    if (url.empty()) {
        FUZZ_CHECK(result.outcome == bookmarks::AddOutcome::NeedUrl);
        FUZZ_CHECK(result.message == "Need a URL to add!");
        FUZZ_CHECK(after == original && get(backup) == kPrevious);
        FUZZ_CHECK(backedUp == backedUpBefore);
        return 0;
    }

    const bool copied = policy == 2 || (policy == 1 && !backedUpBefore);
    FUZZ_CHECK(get(backup) == (copied ? original : kPrevious));
    FUZZ_CHECK(backedUp == (backedUpBefore || copied));

    const std::size_t length = original.size();
    if (length < 10) {
        FUZZ_CHECK(result.outcome == bookmarks::AddOutcome::InvalidFile);
        FUZZ_CHECK(result.message == "Invalid Bookmark File!");
        FUZZ_CHECK(after == original);
    } else if (length == 10) {
        FUZZ_CHECK(result.outcome == bookmarks::AddOutcome::Failed);
        FUZZ_CHECK(result.message == "Error #22Invalid argument");
        FUZZ_CHECK(after == original);
    } else {
        FUZZ_CHECK(result.added() && result.message.empty());
        const std::string line =
            "    <DT><A HREF=\"" + url +
            "\" ADD_DATE=\"946681200\" LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">" +
            (description.empty() ? std::string("(No Description)") : description) + "</A>\r\r\n";
        const std::size_t kept = length - 11 + keptOfWindow(original.substr(length - 11));
        FUZZ_CHECK(after.size() == kept + line.size() + kTail.size());
        FUZZ_CHECK(after.compare(0, kept, original, 0, kept) == 0);
        FUZZ_CHECK(after.compare(kept, line.size(), line) == 0);
        FUZZ_CHECK(after.compare(kept + line.size(), kTail.size(), kTail) == 0);
    }
    return 0;
}
