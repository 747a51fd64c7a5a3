#pragma once

// Ways to make the file system fail on purpose: another user's rights, a full
// disk and a cap on file size. Tests run as root, which file modes do not stop.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace faults {

inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Runs the scope with the effective ids of "nobody", so that file modes count.
// The saved ids stay root's, which lets the destructor take them back.
class AsNobody {
public:
    AsNobody()
    {
        const passwd* user = ::getpwnam("nobody");
        const group* grp = ::getgrnam("nogroup");
        const uid_t uid = user != nullptr ? user->pw_uid : 65534;
        const gid_t gid = grp != nullptr ? grp->gr_gid : 65534;
        m_active = ::getuid() == 0 && ::setgroups(0, nullptr) == 0 && ::setegid(gid) == 0 &&
                   ::seteuid(uid) == 0;
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
    ~AsNobody()
    {
        const gid_t root = 0;
        (void)!::seteuid(0);
        (void)!::setegid(0);
        (void)!::setgroups(1, &root);
    }
    // False when the ids could not be changed (not running as root).
    bool active() const { return m_active && ::geteuid() != 0; }

private:
    bool m_active = false;
};

// Caps the size of files this process writes, with SIGXFSZ ignored.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit capped{limit, m_old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// A tiny tmpfs over an existing folder, unmounted again on destruction; or
// another memory file system, such as ramfs, which keeps no user attributes.
class SmallDisk {
public:
    SmallDisk(const QString& folder, const char* options = "size=64k,mode=0777",
              const char* type = "tmpfs")
        : m_folder(QFile::encodeName(folder)), m_type(type)
    {
        m_mounted = ::mount(type, m_folder.constData(), type, 0, options) == 0;
        m_error = m_mounted ? 0 : errno;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QByteArray why() const { return "cannot mount a " + m_type + ": " + std::strerror(m_error); }

    // Takes every free block with one file; true once the disk reports full.
    static bool fill(const QString& filler)
    {
        const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return false;
        const QByteArray chunk(4096, 'f');
        while (::write(fd, chunk.constData(), std::size_t(chunk.size())) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    QByteArray m_folder;
    QByteArray m_type;
    bool m_mounted = false;
    int m_error = 0;
};

} // namespace faults
