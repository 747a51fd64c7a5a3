#include "backup.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

namespace bookmarks::detail {

namespace {

// A copy waiting for its rename over the backup: "bookmark.bak." and six letters or
// digits. The copy's own flock, taken before it has a name and held until it is
// renamed, tells a copy in the making from one whose add was killed.
bool isCopyName(std::string_view name)
{
    constexpr std::size_t kLetters = 6;
    if (name.size() != kBackupName.size() + 1 + kLetters || !name.starts_with(kBackupName) ||
        name[kBackupName.size()] != '.')
        return false;
    return std::all_of(name.end() - kLetters, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// A kill between the link and the rename leaves a whole copy under its temporary name.
// Its lock went with the killed process, so a copy of ours that nobody holds locked is
// such a leftover; the next backup removes it. Best effort: the backup itself is made.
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
            st.st_uid != ::geteuid() || ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Only while the name still leads to the file that was found unlocked.
        struct stat now {};
        if (::fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, now))
            ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// Gives the finished copy a fresh temporary name, since a link cannot replace one,
// then renames it over the backup.
int linkOverBackup(int fd, const std::string& target)
{
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = target + ".XXXXXX";
        std::uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, 0) != sizeof bits)
            bits = static_cast<std::uint64_t>(::getpid()) * 2654435761u +
                   static_cast<std::uint64_t>(attempt);
        for (std::size_t i = temp.size() - 6; i < temp.size(); ++i, bits /= 36)
            temp[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[bits % 36];
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (::rename(temp.c_str(), target.c_str()) == 0) {
            removeLeftoverCopies();
            return 0;
        }
        const int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    return EEXIST;
}

// Copies and flushes; the mode is the bookmark file's, whatever the umask.
int fillCopy(int from, int to, const struct stat& st)
{
    if (::fchmod(to, st.st_mode & 0777) != 0)
        return errno;
    if (const int err = copyContents(from, to, st.st_size))
        return err;
    return ::fsync(to) == 0 ? 0 : errno;
}

// Where the file system has no unnamed files: a named temporary beside the backup,
// removed again on failure (but left behind by a kill).
int copyThroughNamedTemp(int from, const struct stat& st, const std::string& target)
{
    std::string temp = target + ".XXXXXX";
    Fd to{::mkostemp(temp.data(), O_CLOEXEC)};
    if (!to)
        return errno;
    // Held until the rename, so that no other add takes it for a killed one's leftover.
    // Its wait is a fresh one of kLockWaitMs, not what is left of the add's.
    int err = lockFile(to.get(), LOCK_EX, Deadline());
    if (err == 0)
        err = fillCopy(from, to.get(), st);
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    removeLeftoverCopies();
    return to.close();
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
    // Taken while the copy has no name yet, so it is never seen unlocked.
    if (::flock(to.get(), LOCK_EX | LOCK_NB) != 0)
        return errno;
    if (const int err = fillCopy(from, to.get(), st))
        return err;
    return linkOverBackup(to.get(), target);
}

} // namespace

// Refuses a bookmark file that is the backup itself (started in its folder with the
// file called "bookmark.bak", or linked to it): the rename would unlink it under the add.
int backUp(int fd, const struct stat& st)
{
    struct stat target {};
    if (::stat(std::string(kBackupName).c_str(), &target) == 0 && sameFile(st, target))
        return EINVAL;
    return copyToBackup(fd, st);
}

// The add fails at its own open afterwards, but the copy is still made.
int backupReadOnly(const std::string& source, const Deadline& deadline)
{
    Fd from{-1};
    struct stat st {};
    if (const int err = openLocked(source, O_RDONLY, LOCK_SH, deadline, from, st))
        return err;
    return backUp(from.get(), st);
}

} // namespace bookmarks::detail
