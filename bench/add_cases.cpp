#include "add_cases.h"

#include "bench_files.h"
#include "bookmark_file.h"
#include "fixed_clock.h"
#include "undo_record.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {
namespace {

constexpr off_t KiB = 1024;
constexpr off_t MiB = 1024 * KiB;
constexpr off_t GiB = 1024 * MiB;

constexpr const char* kUrl = "https://www.example.org/articles/2024/05/a-page-worth-keeping.html";
constexpr const char* kDescription = "A page worth keeping";

// What the searched case's file ends in instead of the tail: the list's end, then
// more closing markup than an add writes, so that the add looks for the "</DL>"
// and cuts the file to length.
const std::string kLongClosing =
    "</DL><p>\r\n</BODY>\r\n" + std::string(200, ' ') + "\r\n</HTML>\r\n";

// A fixed reading keeps the entry line the same length in every iteration.
const bookmarks::FixedClock g_clock({2024, 5, 17, 10, 30, 0});

std::map<std::string, std::vector<double>> g_samples;

// Each timed add goes to Google Benchmark and to the case's own list: the table
// takes the median over every add, which one slow flush cannot move.
void record(benchmark::State& state, std::vector<double>* samples, double elapsed)
{
    state.SetIterationTime(elapsed);
    samples->push_back(elapsed);
}

// The bytes every add writes at L - 11: the entry line, then the tail.
std::string addedBytes()
{
    const auto count = bookmarks::addDateCount(g_clock.now());
    return bookmarks::entryLine(kUrl, count.value_or(0), kDescription) +
           std::string(bookmarks::kTail);
}

bool writeAllAt(int fd, const char* data, std::size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t done = ::pwrite(fd, data, n, at);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += done;
        n -= static_cast<std::size_t>(done);
        at += done;
    }
    return true;
}

bool readAllAt(int fd, char* data, std::size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t done = ::pread(fd, data, n, at);
        if (done <= 0) {
            if (done < 0 && errno == EINTR)
                continue;
            return false;
        }
        data += done;
        n -= static_cast<std::size_t>(done);
        at += done;
    }
    return true;
}

std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Each case checks its first add really landed, so a broken write path shows
// as an error instead of a fast time.
bool checkFirst(benchmark::State& state, const BookmarkFile& file, const std::string& added,
                bool& checked)
{
    if (checked)
        return true;
    checked = true;
    if (file.grewBy(added))
        return true;
    state.SkipWithError("the add did not leave the entry line and tail at the end");
    return false;
}

// Times one add per iteration. Each add must leave `added` at the end of the
// file (checked on the first one); the file is put back outside the timing.
// `add` gives an error text, empty when it worked.
template <typename Add>
void timeAdds(benchmark::State& state, std::vector<double>* samples, BookmarkFile& file,
              const std::string& added, bool syncEach, Add add,
              std::string_view ending = bookmarks::kTail)
{
    ::sync();
    bool checked = false;
    for (auto _ : state) {
        if (syncEach)
            ::sync();
        const double start = now();
        const std::string error = add();
        const double elapsed = now() - start;
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        if (!checkFirst(state, file, added, checked))
            break;
        record(state, samples, elapsed);
        file.restore(ending);
    }
}

// Enters a folder for one case and goes back to the one before: the core
// writes its backup to the current folder.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string& folder)
        : m_before(std::filesystem::current_path()), m_entered(::chdir(folder.c_str()) == 0)
    {
    }
    ~WorkingFolder()
    {
        std::error_code ignored;
        std::filesystem::current_path(m_before, ignored);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    bool entered() const { return m_entered; }

private:
    std::filesystem::path m_before;
    bool m_entered;
};

struct CoreAdd {
    off_t size = 0;
    bool always = false;
    std::string folder; // holds the bookmark file and, as the current folder, the backup
    bool syncEach = false;
    bool backupMustShare = false;               // the backup must be a reflink of the file
    std::string_view ending = bookmarks::kTail; // what the file ends in before each add
};

void coreAdd(benchmark::State& state, std::vector<double>* samples, const CoreAdd& how)
{
    const WorkingFolder inside(how.folder);
    if (!inside.entered()) {
        state.SkipWithError(errnoText(("cannot enter " + how.folder).c_str()).c_str());
        return;
    }
    BookmarkFile& file = bookmarkFile(how.size, how.folder);
    bookmarks::AddRequest request;
    request.url = kUrl;
    request.description = kDescription;
    request.bookmarksFile = file.path();
    request.backup = how.always ? bookmarks::BackupPolicy::Always : bookmarks::BackupPolicy::Never;
    bool backedUp = false;

    if (how.always && ::access("bookmark.bak", F_OK) != 0) {
        // The first backup of a run also has no old copy to replace; do it
        // untimed so every timed one does the same work.
        bookmarks::addItem(request, backedUp, g_clock);
        // The add itself has just rewritten the block (4 KiB, XFS's) it wrote
        // into, which the backup no longer shares; every block before it must be.
        const auto written = static_cast<std::uint64_t>(how.size) - bookmarks::kTail.size();
        std::string why;
        if (how.backupMustShare &&
            !sharesBlocksBelow("bookmark.bak", written & ~std::uint64_t{4095}, why)) {
            // Gone again, so every later repetition checks and fails the same way.
            ::unlink("bookmark.bak");
            file.restore();
            state.SkipWithError(("the backup is no reflink: " + why).c_str());
            return;
        }
        file.restore();
    }
    file.restore(how.ending);
    timeAdds(
        state, samples, file, addedBytes(), how.syncEach,
        [&] {
            const bookmarks::AddResult result = bookmarks::addItem(request, backedUp, g_clock);
            return result.added() ? std::string() : "the add failed: " + result.message;
        },
        how.ending);
    // The other cases take the same file with its tail.
    file.restore();
}

// The core's steps up to the write, without the flush: what the add costs the
// CPU and the page cache.
void addNoFlush(benchmark::State& state, std::vector<double>* samples, off_t size)
{
    BookmarkFile& file = bookmarkFile(size);
    const std::string path = file.path();
    timeAdds(state, samples, file, addedBytes(), false, [&] {
        const auto count = bookmarks::addDateCount(g_clock.now());
        std::string bytes = bookmarks::entryLine(kUrl, count.value_or(0), kDescription);
        bytes += bookmarks::kTail;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        struct stat st {};
        // As much of the end as the core reads to find its cut, and of the head for
        // the charset it declares.
        char last[bookmarks::kSearchSize + 1];
        char head[bookmarks::kHeadSize];
        struct statfs fs {};
        ok = ok && ::fstat(fd, &st) == 0 && ::fstatfs(fd, &fs) == 0 &&
             st.st_size >= off_t{sizeof head} &&
             readAllAt(fd, last, sizeof last, st.st_size - off_t{sizeof last}) &&
             readAllAt(fd, head, sizeof head, 0) &&
             writeAllAt(fd, bytes.data(), bytes.size(), st.st_size - 11);
        if (fd >= 0)
            ::close(fd);
        return ok ? std::string() : errnoText("add without flush");
    });
}

// The floors for one add, on a file already open: the same bytes at the same offset,
// one pwrite and a flush. With `recordFirst`, a write the size of the add's undo
// record and its flush go before them: the floor of an update that survives a power
// cut in place. That write puts the file's own first bytes back, so the file ends as
// the add leaves it.
void rawWrite(benchmark::State& state, std::vector<double>* samples, off_t size, bool recordFirst)
{
    BookmarkFile& file = bookmarkFile(size);
    const std::string added = addedBytes();
    const int fd = ::open(file.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError(errnoText("open").c_str());
        return;
    }
    const off_t at = size - static_cast<off_t>(bookmarks::kTail.size());
    std::string start;
    if (recordFirst) {
        start.resize(
            bookmarks::encodeUndoRecord(
                bookmarks::makeUndoRecord(at, bookmarks::kTail, added, ::sysconf(_SC_PAGESIZE)))
                .size());
        if (!readAllAt(fd, start.data(), start.size(), 0)) {
            ::close(fd);
            state.SkipWithError(errnoText("pread").c_str());
            return;
        }
    }
    timeAdds(state, samples, file, added, false, [&] {
        const bool ok = (start.empty() ||
                         (writeAllAt(fd, start.data(), start.size(), 0) && ::fsync(fd) == 0)) &&
                        writeAllAt(fd, added.data(), added.size(), at) && ::fsync(fd) == 0;
        return ok ? std::string() : errnoText("pwrite");
    });
    ::close(fd);
}

// What a script or an editor does: read the whole file, insert the entry line
// before the last 11 bytes, write everything back in place and flush.
void rewriteWhole(benchmark::State& state, std::vector<double>* samples, off_t size)
{
    BookmarkFile& file = bookmarkFile(size);
    const std::string added = addedBytes();
    const std::string path = file.path();
    timeAdds(state, samples, file, added, size >= 64 * MiB, [&] {
        bool ok = false;
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (in >= 0 && ::fstat(in, &st) == 0 && st.st_size >= 11) {
            const std::size_t keep = static_cast<std::size_t>(st.st_size) - 11;
            const std::size_t total = keep + added.size();
            std::unique_ptr<char[]> text(new char[total]);
            ok = readAllAt(in, text.get(), keep, 0);
            ::close(in);
            std::memcpy(text.get() + keep, added.data(), added.size());
            const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ok = ok && out >= 0 && writeAllAt(out, text.get(), total, 0) && ::fsync(out) == 0;
            if (out >= 0)
                ::close(out);
        } else if (in >= 0) {
            ::close(in);
        }
        return ok ? std::string() : errnoText("rewrite");
    });
}

// The copy a user makes by hand: /bin/cp as its own process, then a flush of
// the copy, since the core flushes its backup before putting it in place.
bool runCp(const std::string& from, const std::string& to)
{
    const char* argv[] = {"/bin/cp", from.c_str(), to.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return flushed;
}

void cpCopy(benchmark::State& state, std::vector<double>* samples, off_t size)
{
    BookmarkFile& file = bookmarkFile(size);
    const std::string copy = workDir() + "/cp-copy.htm";
    if (::access(copy.c_str(), F_OK) != 0 && !runCp(file.path(), copy)) {
        state.SkipWithError("cp failed");
        return;
    }
    for (auto _ : state) {
        ::sync();
        const double start = now();
        const bool ok = runCp(file.path(), copy);
        const double elapsed = now() - start;
        if (!ok) {
            state.SkipWithError("cp failed");
            break;
        }
        record(state, samples, elapsed);
    }
}

std::string named(const char* what, off_t size)
{
    return std::string(what) + "/" + std::to_string(size);
}

} // namespace

std::string addName(off_t size)
{
    return named("add", size);
}
std::string searchedAddName(off_t size)
{
    return named("add_searched", size);
}
std::string noFlushName(off_t size)
{
    return named("add_no_flush", size);
}
std::string rawWriteName(off_t size)
{
    return named("raw_pwrite_fsync", size);
}
std::string journaledWriteName(off_t size)
{
    return named("two_pwrite_fsync", size);
}
std::string rewriteName(off_t size)
{
    return named("rewrite_whole", size);
}
std::string alwaysName(off_t size)
{
    return named("add_backup_always", size);
}
std::string cpName(off_t size)
{
    return named("cp_and_fsync", size);
}
std::string reflinkAlwaysName(off_t size)
{
    return named("reflink_add_backup_always", size);
}
std::string reflinkNeverName(off_t size)
{
    return named("reflink_add_backup_never", size);
}

// Every file ends 1 KiB into its last 4 KiB block, as the 1 KiB one does, so no
// add has to start a new block and only the length differs between the cases.
const std::vector<off_t>& addSizes()
{
    static const std::vector<off_t> sizes{1 * KiB, 1 * MiB + 1 * KiB, 64 * MiB + 1 * KiB,
                                          1 * GiB + 1 * KiB};
    return sizes;
}

// The largest add size, so the run writes one 1 GiB file, not two.
off_t backupSize()
{
    return addSizes().back();
}

const std::vector<double>& samples(const std::string& name)
{
    return g_samples[name];
}

void registerCases()
{
    auto shape = [](benchmark::internal::Benchmark* b, int iterations, int repetitions) {
        b->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(iterations)
            ->Repetitions(repetitions)
            ->ReportAggregatesOnly(true);
    };
    auto add = [](const std::string& name, auto fn, auto... args) {
        return benchmark::RegisterBenchmark(name.c_str(), fn, &g_samples[name], args...);
    };
    for (const off_t size : addSizes()) {
        shape(add(addName(size), coreAdd, CoreAdd{.size = size, .folder = workDir()}), 50, 30);
        shape(add(searchedAddName(size), coreAdd,
                  CoreAdd{.size = size, .folder = workDir(), .ending = kLongClosing}),
              50, 30);
        shape(add(noFlushName(size), addNoFlush, size), 200, 30);
        shape(add(rawWriteName(size), rawWrite, size, false), 50, 30);
        shape(add(journaledWriteName(size), rawWrite, size, true), 50, 30);
        // The whole-file rewrite of 1 GiB takes seconds; a few are enough.
        if (size >= GiB)
            shape(add(rewriteName(size), rewriteWhole, size), 1, 5);
        else if (size >= 64 * MiB)
            shape(add(rewriteName(size), rewriteWhole, size), 2, 8);
        else
            shape(add(rewriteName(size), rewriteWhole, size), size >= MiB ? 10 : 40, 20);
    }
    const CoreAdd always{
        .size = backupSize(), .always = true, .folder = workDir(), .syncEach = true};
    shape(add(alwaysName(backupSize()), coreAdd, always), 1, 9);
    shape(add(cpName(backupSize()), cpCopy, backupSize()), 1, 9);
    if (!reflinkDir().empty()) {
        // Both flushed to the disk before each add, so neither inherits the other's writes.
        CoreAdd reflinked = always;
        reflinked.folder = reflinkDir();
        reflinked.backupMustShare = true;
        CoreAdd never = reflinked;
        never.always = false;
        never.backupMustShare = false;
        shape(add(reflinkAlwaysName(backupSize()), coreAdd, reflinked), 20, 10);
        shape(add(reflinkNeverName(backupSize()), coreAdd, never), 20, 10);
    }
}

} // namespace bench
