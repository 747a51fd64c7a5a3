/*
 * Builds large bookmark files on a real disk, hands them to the timed cases and puts them back
 * between adds. The folders are set first, since file paths and the final removal are built from
 * them. A file is generated on its first request, kept open, and shared by later cases that ask
 * for the same folder and size. After each add a case checks the end of the file, then restores
 * it, which rewrites the ending and not the body. Failures in setup or restoring throw, while the
 * two checks report through their return value.
 */
#include "bench_files.h"

#include "bookmark_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace bench {
namespace {

std::string g_workDir;
// Stays empty until setReflinkDir runs; registerCases reads empty as no reflink file system and
// leaves those cases out.
std::string g_reflinkDir;

// Reads errno, so call it straight after the system call that failed, before anything else can
// overwrite it.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void writeAll(int fd, const char* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        // write may take fewer bytes than asked, so the loop moves on by what was taken until
        // nothing is left.
        data += done;
        n -= static_cast<std::size_t>(done);
    }
}

// 128-byte entry-shaped lines whose URL and text are pseudo-random, so no
// layer below (the disk image included) can shortcut the copy.
class LineWriter {
public:
    // Fills exactly n bytes, so a file can reach its size to the byte. For n = 950 it writes seven
    // full lines (896 bytes) and a filler line of 54.
    void fill(char* out, std::size_t n)
    {
        while (n >= kLine) {
            line(out);
            out += kLine;
            n -= kLine;
        }
        if (n > 0) {
            // A short last line: spaces, then the line break.
            std::memset(out, ' ', n);
            out[n - 1] = '\n';
            // A remainder of one byte has room for the line feed alone.
            if (n > 1)
                out[n - 2] = '\r';
        }
    }

private:
    static constexpr std::size_t kLine = 128;
    static constexpr std::string_view kHead{"<DT><A HREF=\"https://example.org/"};
    static constexpr std::string_view kMid{"\" ADD_DATE=\"1700000000\">"};
    static constexpr std::string_view kEnd{"</A>\r\n"};
    static constexpr std::size_t kUrl = 40;
    // What is left of the 128 bytes: 128 - 33 - 40 - 24 - 6 = 25.
    static constexpr std::size_t kText = kLine - kHead.size() - kUrl - kMid.size() - kEnd.size();

    void line(char* out)
    {
        std::memcpy(out, kHead.data(), kHead.size());
        out += kHead.size();
        random(out, kUrl);
        out += kUrl;
        std::memcpy(out, kMid.data(), kMid.size());
        out += kMid.size();
        random(out, kText);
        out += kText;
        std::memcpy(out, kEnd.data(), kEnd.size());
    }

    void random(char* out, std::size_t n)
    {
        // The 64 characters match the 6-bit mask below, so the index can't reach the closing NUL.
        static constexpr char kAlphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        while (n > 0) {
            // xorshift64*: cheap and never repeats within a file.
            m_state ^= m_state >> 12;
            m_state ^= m_state << 25;
            m_state ^= m_state >> 27;
            std::uint64_t bits = m_state * 0x2545F4914F6CDD1DULL;
            // One 64-bit draw gives ten characters of 6 bits, with 4 bits left unused. The
            // 40-character URL takes four draws, the 25-character text three.
            for (int i = 0; i < 10 && n > 0; ++i, --n) {
                *out++ = kAlphabet[bits & 63];
                bits >>= 6;
            }
        }
    }

    // Must not be zero: the shifts and xors would then yield zero forever. The state carries on
    // from line to line, so lines differ, while each new writer starts here and gives the same
    // file again.
    std::uint64_t m_state = 0x9E3779B97F4A7C15ULL;
};

void createBookmarkFile(const std::string& path, off_t size)
{
    static constexpr std::string_view kHeader{
        "<HTML>\r\n<TITLE>Bookmarks</TITLE>\r\n<H1>Bookmarks</H1>\r\n<DL><p>\r\n"};
    const std::size_t total = static_cast<std::size_t>(size);
    // Without this check the unsigned subtraction for the body below would wrap round to a huge
    // length.
    if (total < kHeader.size() + bookmarks::kTail.size())
        throw std::runtime_error("bookmark file too small");

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("create " + path);
    LineWriter lines;
    // 8 MiB is a multiple of the 128-byte line, so a short filler line can occur in the last chunk
    // but not in the middle of the file.
    constexpr std::size_t kChunk = std::size_t{8} << 20;
    std::vector<char> chunk(kChunk);
    writeAll(fd, kHeader.data(), kHeader.size());
    // For a 1 KiB file: 1024 - 63 for the header - 11 for the tail = 950 bytes of lines.
    std::size_t body = total - kHeader.size() - bookmarks::kTail.size();
    while (body > 0) {
        const std::size_t n = std::min(body, kChunk);
        lines.fill(chunk.data(), n);
        writeAll(fd, chunk.data(), n);
        body -= n;
    }
    writeAll(fd, bookmarks::kTail.data(), bookmarks::kTail.size());
    if (::fsync(fd) != 0)
        fail("fsync " + path);
    ::close(fd);
}

// Makes `dir` and gives its absolute path, refusing a folder in memory.
std::string onDisk(const std::string& dir)
{
    // The folder has to exist before statfs can tell what file system it is on.
    std::filesystem::create_directories(dir);
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0)
        fail("statfs " + dir);
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
        throw std::runtime_error(dir + " is in memory; pick a folder on a real disk");
    // Absolute, because the cases change the current folder while they run and a relative path
    // would then point elsewhere.
    return std::filesystem::absolute(dir).string();
}

} // namespace

void setWorkDir(const std::string& dir)
{
    g_workDir = onDisk(dir);
}

const std::string& workDir()
{
    return g_workDir;
}

void setReflinkDir(const std::string& mountPoint)
{
    // A subfolder of its own, so that removeFiles deletes this and not what else the mount point
    // holds.
    g_reflinkDir = onDisk(mountPoint + "/tapstash-bench");
}

const std::string& reflinkDir()
{
    return g_reflinkDir;
}

// Seconds on the monotonic clock, which setting the system time doesn't move; the value means
// something only as a difference between two calls.
double now()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

BookmarkFile::BookmarkFile(std::string path, off_t size) : m_path(std::move(path)), m_size(size)
{
    createBookmarkFile(m_path, m_size);
    m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0)
        fail("open " + m_path);
}

BookmarkFile::~BookmarkFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Puts `ending` where the tail began and cuts the file right after it, which undoes an add whether
// it left the file longer or shorter. It relies on adds leaving the bytes before that point as
// they were. The fsync keeps this write from being flushed as part of the next timed add.
void BookmarkFile::restore(std::string_view ending)
{
    const off_t bodyEnd = m_size - static_cast<off_t>(bookmarks::kTail.size());
    if (::pwrite(m_fd, ending.data(), ending.size(), bodyEnd) !=
            static_cast<ssize_t>(ending.size()) ||
        ::ftruncate(m_fd, bodyEnd + static_cast<off_t>(ending.size())) != 0 || ::fsync(m_fd) != 0)
        fail("restore " + m_path);
}

bool BookmarkFile::grewBy(std::string_view added) const
{
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return false;
    // With 1024 bytes, an 11-byte tail and 150 added bytes, the file must be 1163 long and the
    // added bytes must start at 1013.
    const off_t want =
        m_size - static_cast<off_t>(bookmarks::kTail.size()) + static_cast<off_t>(added.size());
    if (st.st_size != want)
        return false;
    std::string got(added.size(), '\0');
    const off_t at = m_size - static_cast<off_t>(bookmarks::kTail.size());
    return ::pread(m_fd, got.data(), got.size(), at) == static_cast<ssize_t>(got.size()) &&
           got == added;
}

BookmarkFile& bookmarkFile(off_t size, const std::string& folder)
{
    // Holding pointers keeps the returned references valid as the map grows. If building a file
    // throws, its slot stays null and the next request tries again.
    static std::map<std::string, std::unique_ptr<BookmarkFile>> files;
    const std::string path = folder + "/bookmark-" + std::to_string(size) + ".htm";
    auto& slot = files[path];
    if (!slot)
        slot = std::make_unique<BookmarkFile>(path, size);
    return *slot;
}

// Asks the file system for the file's extents and requires those starting below `upTo` to be
// marked shared. For a file of 1 GiB + 1 KiB coreAdd passes 1 GiB, leaving out the last block,
// which the add itself rewrote. On false, `why` holds the reason.
bool sharesBlocksBelow(const std::string& path, std::uint64_t upTo, std::string& why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        why = path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    constexpr unsigned kExtents = 128;
    // The kernel writes the extent entries directly behind the header, so both need one buffer.
    std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    std::uint64_t covered = 0;
    bool last = false;
    why.clear();
    while (!last && why.empty() && covered < upTo) {
        // The structure carries both request and answer, so it is cleared and filled in again for
        // each batch of up to 128 extents.
        std::memset(buffer.data(), 0, buffer.size());
        map->fm_start = covered;
        map->fm_length = FIEMAP_MAX_OFFSET - covered;
        // Flushes the file first, so data still waiting in the page cache has its place on disk
        // before it is reported.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            why = "FIEMAP: " + std::string(std::strerror(errno));
            break;
        }
        if (map->fm_mapped_extents == 0)
            break;
        for (unsigned i = 0; i < map->fm_mapped_extents && why.empty(); ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_logical < upTo && (extent.fe_flags & FIEMAP_EXTENT_SHARED) == 0)
                why = "an extent at byte " + std::to_string(extent.fe_logical) + " is its own";
            // The next batch starts where this extent ends.
            covered = extent.fe_logical + extent.fe_length;
            last = (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
    }
    ::close(fd);
    // Catches a map that stopped early, such as an empty one, which would otherwise pass with no
    // extent looked at.
    if (why.empty() && covered < std::min(upTo, static_cast<std::uint64_t>(st.st_size)))
        why = "only " + std::to_string(covered) + " bytes are mapped";
    return why.empty();
}

void removeFiles()
{
    // Errors go into `ec` and are ignored, so a failed removal doesn't throw.
    std::error_code ec;
    std::filesystem::remove_all(g_workDir, ec);
    if (!g_reflinkDir.empty())
        std::filesystem::remove_all(g_reflinkDir, ec);
}

std::string sizeLabel(off_t size)
{
    // The shift drops the remainder, so 1 GiB + 1 KiB is labelled "1 GiB".
    if (size >= (off_t{1} << 30))
        return std::to_string(size >> 30) + " GiB";
    if (size >= (off_t{1} << 20))
        return std::to_string(size >> 20) + " MiB";
    if (size >= 1024)
        return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

} // namespace bench
