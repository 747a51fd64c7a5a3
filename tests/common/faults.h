#pragma once

// Ways to make the file system fail on purpose: another user's rights, a full
// disk, a cap on file size and a power cut. Tests run as root, which file modes
// do not stop.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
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

// A tool's path; root's PATH may leave out the sbin folders.
inline QString locateTool(const char* tool)
{
    const QString name = QString::fromLatin1(tool);
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(
                                 name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                           : found;
}

// A tiny tmpfs over an existing folder, unmounted again on destruction; or
// another file system that needs no device: ramfs, which keeps no user
// attributes, or an overlay (options "lowerdir=...,upperdir=...,workdir=..."),
// where a file of the upper layer has two spellings with two inode numbers.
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

// An XFS image loop-mounted on a fresh folder, whose power a test can cut: `cut`
// stops the file system at once, so that what it had not flushed is lost as in
// a power cut (xfs_io's shutdown without -f), and unmounts it; `shutDown` alone
// stops it while another process is at work on it; `remount` mounts it again as
// the next start would, replaying its log.
//
// The image (300 MiB, the least mkfs.xfs takes; sparse, so it costs a few MiB)
// and the mount point sit in a folder of a unique name under `scratch`, so that
// tests running at the same time never share one. The mounts are made in a mount
// namespace of the calling thread's own (which its child processes inherit), so
// they go with the process however it ends, a watchdog's abort included; the
// destructor unmounts, goes back to the namespace it came from and deletes the
// image. Needs root, xfsprogs and a free loop device: without them mounted() is
// false and why() says what was missing, for a skip.
class PowerCutXfs {
public:
    explicit PowerCutXfs(const QString& scratch = QDir::tempPath())
        : m_dir(scratch + QStringLiteral("/power-cut-XXXXXX"))
    {
        if (::getuid() != 0) {
            m_why = "needs root to mount an XFS image";
            return;
        }
        for (const char* tool : {"mkfs.xfs", "mount", "umount"}) {
            if (locate(tool).isEmpty()) {
                m_why = QByteArray(tool) + " is missing (xfsprogs, mount)";
                return;
            }
        }
        if (!m_dir.isValid()) {
            m_why = "cannot make a scratch folder under " + QFile::encodeName(scratch);
            return;
        }
        m_image = m_dir.filePath(QStringLiteral("xfs.img"));
        m_path = m_dir.filePath(QStringLiteral("mnt"));
        if (!QDir().mkpath(m_path)) {
            m_why = "cannot make the mount point";
            return;
        }
        QFile image(m_image);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(300LL << 20)) {
            m_why = "cannot make a 300 MiB image: " + image.errorString().toUtf8();
            return;
        }
        image.close();
        if (!run("mkfs.xfs", {QStringLiteral("-q"), m_image}))
            return;
        m_namespace = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (m_namespace < 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            m_why = QByteArray("cannot make a mount namespace: ") + std::strerror(errno);
            return;
        }
        remount();
    }
    PowerCutXfs(const PowerCutXfs&) = delete;
    PowerCutXfs& operator=(const PowerCutXfs&) = delete;
    ~PowerCutXfs()
    {
        if (m_mounted && !run("umount", {m_path}))
            run("umount", {QStringLiteral("-l"), m_path});
        if (m_namespace >= 0) {
            (void)!::setns(m_namespace, CLONE_NEWNS);
            ::close(m_namespace);
        }
    }

    bool mounted() const { return m_mounted; }
    QByteArray why() const { return m_why; }
    // The root of the mounted file system.
    QString path() const { return m_path; }

    // Stops the file system at once: what it had not flushed is lost, and every call
    // on it fails from then on. A test may cut the power in the middle of another
    // process's work this way, then `cut` once that process has ended.
    bool shutDown()
    {
        if (!m_mounted)
            return false;
        if (m_down)
            return true;
        const int fd =
            ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::uint32_t flags = kNoLogFlush;
        m_down = fd >= 0 && ::ioctl(fd, kGoingDown, &flags) == 0;
        if (!m_down)
            m_why = QByteArray("cannot shut the file system down: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return m_down;
    }

    bool cut()
    {
        if (!shutDown())
            return false;
        m_mounted = !run("umount", {m_path});
        if (m_mounted)
            return false;
        m_down = false;
        return released();
    }

    bool remount()
    {
        if (!m_mounted)
            m_mounted =
                run("mount", {QStringLiteral("-o"), QStringLiteral("loop"), m_image, m_path});
        return m_mounted;
    }

private:
    // xfs_io's "shutdown" without -f: XFS_IOC_GOINGDOWN, the log not flushed
    // (xfs/xfs_fs.h, which only the XFS development package installs).
    static constexpr unsigned long kGoingDown = _IOR('X', 125, std::uint32_t);
    static constexpr std::uint32_t kNoLogFlush = 2;

    // The kernel lets go of a shut-down file system a moment after its unmount, and
    // only then clears the loop device that "mount -o loop" set up; a mount before
    // that takes up the shut-down one again, and every read of it fails.
    bool released()
    {
        const QByteArray image = QFile::encodeName(QFileInfo(m_image).canonicalFilePath());
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            bool attached = false;
            const QDir blocks(QStringLiteral("/sys/block"));
            for (const QString& loop :
                 blocks.entryList({QStringLiteral("loop*")}, QDir::AllEntries | QDir::System)) {
                QFile backing(blocks.filePath(loop) + QStringLiteral("/loop/backing_file"));
                attached = attached || (backing.open(QIODevice::ReadOnly) &&
                                        backing.readAll().trimmed() == image);
            }
            if (!attached)
                return true;
            if (waited.elapsed() > 10000) {
                m_why = "the loop device of " + image + " stays after the unmount";
                return false;
            }
            ::usleep(10000);
        }
    }

    static QString locate(const char* tool) { return locateTool(tool); }

    // Keeps what a failing tool said, for why().
    bool run(const char* tool, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(locate(tool), arguments);
        if (!process.waitForStarted()) {
            m_why = QByteArray(tool) + ": " + process.errorString().toUtf8();
            return false;
        }
        const bool ok = process.waitForFinished(60000) &&
                        process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ok) {
            process.kill();
            process.waitForFinished();
            m_why = QByteArray(tool) + " " + QFile::encodeName(arguments.join(u' ')) +
                    " failed: " + process.readAll().trimmed();
        }
        return ok;
    }

    QTemporaryDir m_dir;
    QString m_image;
    QString m_path;
    int m_namespace = -1;
    bool m_mounted = false;
    bool m_down = false;
    QByteArray m_why;
};

// A FAT or exFAT image of 16 MiB mounted through FUSE on a fresh folder under
// `scratch`, as a USB stick is: FAT through fusefat (no modes: fchmod answers
// ENOSYS), exFAT through exfat-fuse on a loop device (each spelling of a path gets
// an inode number of its own). Neither keeps user attributes or unnamed files. The
// destructor unmounts (lazily, should a test's working folder still be inside),
// lets go of the loop device and deletes the image. Without root, /dev/fuse or the
// tools, mounted() is false and why() says what was missing, for a skip.
class FuseDisk {
public:
    enum Kind { Fat, ExFat };

    explicit FuseDisk(Kind kind, const QString& scratch = QDir::tempPath())
        : m_dir(scratch + QStringLiteral("/fuse-disk-XXXXXX"))
    {
        const char* mkfs = kind == Fat ? "mkfs.vfat" : "mkfs.exfat";
        const char* driver = kind == Fat ? "fusefat" : "mount.exfat-fuse";
        for (const char* tool : {mkfs, driver, "fusermount"}) {
            if (locate(tool).isEmpty()) {
                m_why = QByteArray(tool) + " is missing (dosfstools, fusefat, exfat-fuse, "
                                           "exfatprogs, fuse)";
                return;
            }
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            m_why = "no usable /dev/fuse";
            return;
        }
        if (kind == ExFat && ::getuid() != 0) {
            m_why = "needs root for the loop device of exfat-fuse";
            return;
        }
        if (!m_dir.isValid()) {
            m_why = "cannot make a scratch folder under " + QFile::encodeName(scratch);
            return;
        }
        const QString image = m_dir.filePath(QStringLiteral("disk.img"));
        m_path = m_dir.filePath(QStringLiteral("mnt"));
        QFile file(image);
        if (!QDir().mkpath(m_path) || !file.open(QIODevice::WriteOnly) || !file.resize(16 << 20)) {
            m_why = "cannot make the image";
            return;
        }
        file.close();
        if (!run(mkfs, {image}))
            return;
        QString device = image;
        if (kind == ExFat) {
            // exfat-fuse as root wants a block device.
            QByteArray out;
            if (!run("losetup", {QStringLiteral("-f"), QStringLiteral("--show"), image}, &out))
                return;
            m_loop = QString::fromLocal8Bit(out.trimmed());
            device = m_loop;
        }
        m_mounted = run(driver, kind == Fat ? QStringList{QStringLiteral("-o"),
                                                          QStringLiteral("rw+"), device, m_path}
                                            : QStringList{device, m_path});
    }
    FuseDisk(const FuseDisk&) = delete;
    FuseDisk& operator=(const FuseDisk&) = delete;
    ~FuseDisk()
    {
        if (m_mounted && !run("fusermount", {QStringLiteral("-u"), m_path}))
            run("fusermount", {QStringLiteral("-u"), QStringLiteral("-z"), m_path});
        if (!m_loop.isEmpty())
            run("losetup", {QStringLiteral("-d"), m_loop});
    }

    bool mounted() const { return m_mounted; }
    QByteArray why() const { return m_why; }
    // The root of the mounted file system.
    QString path() const { return m_path; }

private:
    static QString locate(const char* tool) { return locateTool(tool); }

    // A FUSE driver stays behind as a daemon, holding what it was given as output:
    // it gets none, so that it never writes into a closed pipe.
    bool run(const char* tool, const QStringList& arguments, QByteArray* out = nullptr)
    {
        QProcess process;
        if (out == nullptr) {
            process.setStandardOutputFile(QProcess::nullDevice());
            process.setStandardErrorFile(QProcess::nullDevice());
        }
        process.start(locate(tool), arguments);
        const bool ok = process.waitForStarted() && process.waitForFinished(60000) &&
                        process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (out != nullptr)
            *out = process.readAllStandardOutput();
        if (!ok) {
            process.kill();
            process.waitForFinished();
            m_why = QByteArray(tool) + " " + QFile::encodeName(arguments.join(u' ')) + " failed";
        }
        return ok;
    }

    QTemporaryDir m_dir;
    QString m_path;
    QString m_loop;
    bool m_mounted = false;
    QByteArray m_why;
};

} // namespace faults
