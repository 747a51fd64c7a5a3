#include "backup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace bookmarks::detail {

namespace {

constexpr std::size_t kNameLetters = 6;
constexpr std::size_t kCopyNameSize = kBackupName.size() + 1 + kNameLetters;

// The names this program gives its copies: "bookmark.bak." and six letters or digits.
bool isCopyName(std::string_view name)
{
    if (name.size() != kCopyNameSize || !name.starts_with(kBackupName) ||
        name[kBackupName.size()] != '.')
        return false;
    return std::all_of(name.end() - kNameLetters, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A fresh temporary name beside the backup.
std::string copyName(int attempt)
{
    std::string name = std::string(kBackupName) + ".XXXXXX";
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != sizeof bits)
        bits = static_cast<std::uint64_t>(::getpid()) * 2654435761u +
               static_cast<std::uint64_t>(attempt);
    for (std::size_t i = name.size() - kNameLetters; i < name.size(); ++i, bits /= 36)
        name[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[bits % 36];
    return name;
}

// Marks the copy as ours under the name it has or is about to get. Best effort: where
// the file system keeps no user attributes the copy goes unmarked, and what a kill
// leaves of it stays, since nothing else can tell it from a file of the user's.
void markCopy(int fd, const std::string& name)
{
    (void)::fsetxattr(fd, kCopyMark, name.data(), name.size(), 0);
}

bool markedAs(int fd, std::string_view name)
{
    // One byte more than a name, so that a longer mark never matches.
    std::array<char, kCopyNameSize + 1> mark{};
    const ssize_t n = ::fgetxattr(fd, kCopyMark, mark.data(), mark.size());
    return n == static_cast<ssize_t>(name.size()) &&
           std::string_view(mark.data(), name.size()) == name;
}

// Removes what kills left: a plain file of this user's whose mark holds the name it
// still has and whose lock nobody holds (a copy keeps its lock from before its mark
// until its rename). The name alone proves nothing: a user's "bookmark.bak.200101",
// a renamed former backup (its mark went at its rename) or a file held open stays.
// Best effort: the backup itself is made.
void removeLeftoverCopies()
{
    DIR* dir = ::opendir(".");
    if (dir == nullptr)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!isCopyName(entry->d_name))
            continue;
        Fd copy{::openat(dirFd, entry->d_name,
                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
        struct stat st {};
        if (!copy || ::fstat(copy.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || !markedAs(copy.get(), entry->d_name) ||
            ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Only while the name still leads to the file that was found unlocked.
        struct stat now {};
        if (::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, now))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// Takes the rename to the disk: until the folder is flushed, a power cut may undo it.
// A file system that cannot flush a folder, or a folder this user may not read, keeps
// the rename as it can; any other failure means the backup may not survive a power
// cut, and the add does not build on it.
int flushWorkingFolder()
{
    Fd folder{::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!folder)
        return errno == EACCES ? 0 : errno;
    if (::fsync(folder.get()) == 0)
        return 0;
    const int err = errno;
    return err == EINVAL || err == EROFS || err == EOPNOTSUPP || err == ENOSYS ? 0 : err;
}

// The copy has just been renamed over the backup. Its mark goes after the rename: a
// kill in between leaves a backup whose mark names another file, which the sweep
// never matches, where the other order would leave an unmarked copy nothing removes.
// A mark that cannot be removed is as harmless.
int settleBackup(int fd)
{
    (void)::fremovexattr(fd, kCopyMark);
    const int err = flushWorkingFolder();
    removeLeftoverCopies();
    return err;
}

// Links the finished copy in under its marked temporary name (a link cannot replace
// a file), then renames it over the backup. A name taken meanwhile gives a fresh one,
// and the mark follows it.
int linkOverBackup(int fd, std::string temp, const std::string& target)
{
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno != EEXIST)
                return errno;
            temp = copyName(attempt);
            markCopy(fd, temp);
            continue;
        }
        if (::rename(temp.c_str(), target.c_str()) == 0)
            return settleBackup(fd);
        const int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    return EEXIST;
}

// Copies and flushes; the mode is the bookmark file's, whatever the umask. A file
// system that keeps no modes (FAT through FUSE answers ENOSYS, the kernel's vfat may
// answer EPERM) gives the copy the mode it gives every file, as a copy by cp would.
int fillCopy(int from, int to, const struct stat& st)
{
    if (::fchmod(to, st.st_mode & 0777) != 0 && errno != ENOSYS && errno != EPERM &&
        errno != EOPNOTSUPP)
        return errno;
    if (const int err = copyContents(from, to, st.st_size))
        return err;
    return ::fsync(to) == 0 ? 0 : errno;
}

// Where the file system has no unnamed files: a named temporary beside the backup,
// removed again on failure. A kill leaves it, marked, for the next backup to remove.
int copyThroughNamedTemp(int from, const struct stat& st, const std::string& target)
{
    std::string temp = target + ".XXXXXX";
    Fd to{::mkostemp(temp.data(), O_CLOEXEC)};
    if (!to)
        return errno;
    // Locked before it is marked and until the rename, so that no other add takes it
    // for a killed one's leftover. Its wait is a fresh one of kLockWaitMs, not what is
    // left of the add's.
    int err = lockFile(to.get(), LOCK_EX, Deadline());
    if (err == 0) {
        markCopy(to.get(), temp);
        err = fillCopy(from, to.get(), st);
    }
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    err = settleBackup(to.get());
    const int closeErr = to.close();
    return err != 0 ? err : closeErr;
}

// Copies the open bookmark file into an unnamed file in the working folder, which gets
// a name only once it is whole, then renames it over the backup: a failed copy never
// costs the previous backup, and a killed one leaves nothing behind.
int copyToBackup(int from, const struct stat& st)
{
    const std::string target{kBackupName};
    Fd to{::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
    if (!to) {
        // What the kernel answers where the file system cannot make unnamed files.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return copyThroughNamedTemp(from, st, target);
        return errno;
    }
    // Taken while the copy has no name yet, so it is never seen unlocked. The mark
    // comes before the mode: setting it takes write permission, which the mode of
    // a read-only bookmark file would leave no one but root.
    if (::flock(to.get(), LOCK_EX | LOCK_NB) != 0)
        return errno;
    std::string temp = copyName(0);
    markCopy(to.get(), temp);
    if (const int err = fillCopy(from, to.get(), st))
        return err;
    return linkOverBackup(to.get(), std::move(temp), target);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether `folder` is the working folder: a fresh name made here is found there. Where
// a file system gives each spelling of a path an inode number of its own (exFAT through
// FUSE), comparing inode numbers misses, but a lookup through another spelling finds
// the name. Where no name can be made here, the inode numbers are all there is.
bool isWorkingFolder(const std::string& folder)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            ".tapstash-probe-" + copyName(attempt).substr(kBackupName.size() + 1);
        Fd probe{::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (!probe) {
            if (errno == EEXIST)
                continue;
            break;
        }
        struct stat seen {};
        std::string seenPath = folder;
        seenPath += '/';
        seenPath += name;
        const bool found = ::lstat(seenPath.c_str(), &seen) == 0;
        ::unlink(name.c_str());
        return found;
    }
    struct stat there {};
    struct stat here {};
    return ::stat(folder.c_str(), &there) == 0 && ::stat(".", &here) == 0 && sameFile(there, here);
}

// The bookmark file in the working folder under "bookmark.bak" in other letters: where
// the file system ignores case, the rename would replace it.
bool namedAsBackupHere(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    if (!equalsIgnoringCase(name, kBackupName))
        return false;
    return isWorkingFolder(slash == std::string::npos ? "."
                           : slash == 0               ? "/"
                                                      : path.substr(0, slash));
}

} // namespace

// Refuses a bookmark file that is the backup itself (started in its folder with the
// file called "bookmark.bak", in any letters, or linked to it): the rename would unlink
// it under the add. Where two spellings of one file still slip through (a layer of an
// overlay, a file system that ignores case), the open file has lost its name after the
// rename: the backup then holds its bytes under that name, and nothing is written.
int backUp(const std::string& source, int fd, const struct stat& st)
{
    struct stat target {};
    if ((::stat(std::string(kBackupName).c_str(), &target) == 0 && sameFile(st, target)) ||
        namedAsBackupHere(source))
        return EINVAL;
    Fd reader{-1};
    if (const int err = separateReader(fd, reader))
        return err;
    if (const int err = copyToBackup(reader ? reader.get() : fd, st))
        return err;
    reader.reset(-1);
    struct stat after {};
    if (::fstat(fd, &after) != 0)
        return errno;
    return after.st_nlink > 0 ? 0 : EINVAL;
}

// The add fails at its own open afterwards, but the copy is still made.
int backupReadOnly(const std::string& source, const Deadline& deadline)
{
    Fd from{-1};
    struct stat st {};
    if (const int err = openLocked(source, O_RDONLY, LOCK_SH, deadline, from, st))
        return err;
    return backUp(source, from.get(), st);
}

} // namespace bookmarks::detail
