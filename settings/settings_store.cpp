#include "settings_store.h"

#include "lock_wait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLatin1String>
#include <QLockFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace settings {

namespace {

QString textOf(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QStringList:
        return value.toStringList().join(QLatin1String(", "));
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    default:
        return value.canConvert<QString>() ? value.toString() : QString();
    }
}

// A plain file (links followed) or nothing: what QSettings may open. It would
// wait for good reading a FIFO, and for its lock file to become a file.
bool plainFileOrNone(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        return S_ISREG(st.st_mode);
    return errno == ENOENT;
}

// The whole file, opened so that nothing but a plain file is read.
std::optional<QByteArray> contents(const QString& path)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// Whether the bytes parse to the texts. QSettings keeps one parsed copy of a file
// per name and process, parsed again only when its size or time stamp changed, so
// the bytes go to a fresh one in an in-memory file under a time stamp no earlier
// check had. Needs no writable folder, which a full disk may not have.
bool holdsTexts(const QByteArray& bytes, const QHash<QString, QString>& texts)
{
    const int fd = ::memfd_create("tapstash-check", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    static std::atomic<time_t> checks = 0;
    const timespec stamp{++checks, 0};
    const timespec times[2] = {stamp, stamp};
    if (::write(fd, bytes.constData(), std::size_t(bytes.size())) != bytes.size() ||
        ::futimens(fd, times) != 0)
        return false;
    const QSettings disk(QStringLiteral("/proc/self/fd/%1").arg(fd), QSettings::IniFormat);
    if (disk.status() == QSettings::AccessError)
        return false;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        if (!disk.contains(it.key()) || textOf(disk.value(it.key())) != it.value())
            return false;
    }
    return true;
}

// Flushes a folder's entries: a name made in it, or renamed into it, survives a
// power cut only then.
bool syncFolder(const QString& folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// QDir::mkpath, with each folder it makes flushed into its parent.
bool makeFolder(const QString& folder)
{
    QStringList missing;
    for (QString at = QDir::cleanPath(folder); !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            break;
        at = parent;
    }
    return QDir().mkpath(folder) &&
           std::all_of(missing.cbegin(), missing.cend(),
                       [](const QString& made) { return syncFolder(QFileInfo(made).path()); });
}

// Qt takes a stale lock away only while it holds "<lock>.rmlock", which it deems
// stale only after 30 s, and that one in turn under its own ".rmlock": one a kill
// left there holds up the lock as long. Those that are stale by the save's
// measure go first, the innermost first; one that is held stays.
void clearStaleRemovalLocks(const QString& lockPath)
{
    QStringList chain;
    for (QString at = lockPath + QStringLiteral(".rmlock");
         chain.size() < 8 && QFileInfo(at).exists(); at += QStringLiteral(".rmlock"))
        chain.prepend(at);
    for (const QString& at : std::as_const(chain)) {
        if (!plainFileOrNone(at))
            return;
        QLockFile removal(at);
        removal.setStaleLockTime(std::chrono::seconds(2));
        if (removal.tryLock(0))
            removal.unlock();
    }
}

// The file's lock, as QSettings takes it (so other Tapstash and QSettings users
// respect it), within the one bound for the whole save. Qt's own wait doubles its
// pauses, and would notice an empty lock left behind, stale after 2 s, only at
// 3.1 s. A holder that is alive keeps the lock's flock and is never taken over.
// A folder or FIFO there can never be the lock, and Qt reads a FIFO to judge it,
// for good.
bool takeLock(QLockFile& lock, const QString& lockPath)
{
    // A save holds the lock for milliseconds.
    lock.setStaleLockTime(std::chrono::seconds(2));
    const QDeadlineTimer deadline(bookmarks::kLockWaitMs);
    for (;;) {
        if (!plainFileOrNone(lockPath))
            return false;
        if (lock.tryLock(0))
            return true;
        if (lock.error() != QLockFile::LockFailedError || deadline.hasExpired())
            return false;
        clearStaleRemovalLocks(lockPath);
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            std::chrono::milliseconds(50), deadline.remainingTimeAsDuration()));
    }
}

// A private folder beside the file for a save's copy, marked as this program's
// own (its name in the attribute user.tapstash.scratch) and locked (flock) for as
// long as the save uses it, so that one a kill left behind can be told apart:
// marked and unlocked. The mark comes after the lock, and the lock goes only with
// the folder. Where the file system keeps no user attributes, nothing is marked
// and nothing is ever removed but by its own save.
const char* const kScratchMark = "user.tapstash.scratch";
const QLatin1String kScratchPrefix(".Tapstash.ini.");

class Scratch {
public:
    explicit Scratch(const QString& folder)
        : m_path(QFile::encodeName(folder + kScratchPrefix + QStringLiteral("XXXXXX")))
    {
        if (::mkdtemp(m_path.data()) == nullptr) {
            m_path.clear();
            return;
        }
        m_fd = ::open(m_path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            const QByteArray name = QFile::encodeName(QFileInfo(path()).fileName());
            (void)::fsetxattr(m_fd, kScratchMark, name.constData(), std::size_t(name.size()), 0);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch()
    {
        if (!m_path.isEmpty())
            QDir(path()).removeRecursively();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool made() const { return m_fd >= 0; }
    QString path() const { return QFile::decodeName(m_path); }

private:
    QByteArray m_path;
    int m_fd = -1;
};

// Removes the folders of saves a kill cut short: a folder of this user's, in
// `folder`, whose mark is its own name and whose lock nobody holds.
void removeLeftoverScratch(const QString& folder)
{
    const QStringList names =
        QDir(folder).entryList({kScratchPrefix + QStringLiteral("??????")},
                               QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QString path = folder + u'/' + name;
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        const QByteArray expected = QFile::encodeName(name);
        std::array<char, 64> mark{};
        struct stat st {};
        if (::fgetxattr(fd, kScratchMark, mark.data(), mark.size()) == expected.size() &&
            QByteArrayView(mark.data(), expected.size()) == expected && ::fstat(fd, &st) == 0 &&
            st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            QDir(path).removeRecursively();
        ::close(fd);
    }
}

// Where the file's bytes are: a link (dotfiles kept elsewhere) leads to its
// target, even one that does not exist yet, as QSaveFile finds it. The new file
// goes there, so the link stays a link.
QString bytesPath(const QString& path)
{
    QFileInfo info(path);
    for (int depth = 0; depth < 128 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    return info.isSymLink() ? path : info.absoluteFilePath();
}

// A new file holding `bytes`, with `mode` where the file system keeps modes
// (QSaveFile gives its file the mode the same way, and goes on without).
bool writeNewFile(const QString& path, const QByteArray& bytes, mode_t mode)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    (void)::fchmod(fd, mode);
    bool written = true;
    for (qsizetype done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        written = n > 0 || (n < 0 && errno == EINTR);
        done += std::max<ssize_t>(n, 0);
    }
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

qint64 msecs(const timespec& t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Flushes the file's bytes. QSettings takes a file of the same size and time
// stamp, to the millisecond, for one it parsed before (in this process or in
// another program), so the new file is stamped later than the old one.
bool flushFile(const QString& path, const std::optional<timespec>& old)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (old && msecs(st.st_mtim) <= msecs(*old)) {
        const qint64 later = msecs(*old) + 1;
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {time_t(later / 1000), (later % 1000) * 1'000'000}};
        if (::futimens(fd, times) != 0)
            return false;
    }
    return ::fsync(fd) == 0;
}

// The new file, in the private folder `scratch` beside the file, for the caller to
// rename over it: QSettings' own save, made under a second name of the file as it
// is now (under the lock), so it keeps what QSettings keeps (keys and sections it
// does not know), writes the same text and gives the same mode; the file itself
// is left alone. The name is one no QSettings in this process had: Qt keeps parsed
// files per name. Checked by reading it back, and flushed; nothing on failure.
std::optional<QString> writeReplacement(const QString& scratch, const QString& path,
                                        const QHash<QString, QString>& texts)
{
    struct stat old {};
    const QByteArray pathName = QFile::encodeName(path);
    const bool existed = ::stat(pathName.constData(), &old) == 0;
    static std::atomic<unsigned> saves = 0;
    const QString copy = scratch + QStringLiteral("/%1.ini").arg(++saves);
    if (existed && ::link(pathName.constData(), QFile::encodeName(copy).constData()) != 0) {
        // No second name to be had (FAT, some FUSE file systems, a file at its
        // most links): a copy, with the mode. QSaveFile saves over a file only
        // where it may write to it.
        const std::optional<QByteArray> earlier = contents(path);
        if (!earlier || ::access(pathName.constData(), W_OK) != 0 ||
            !writeNewFile(copy, *earlier, old.st_mode & 0777))
            return std::nullopt;
    }
    {
        QSettings writer(copy, QSettings::IniFormat);
        writer.setAtomicSyncRequired(true);
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            writer.setValue(it.key(), it.value());
        writer.sync();
        // A copy that did not parse leaves FormatError: QSettings saves over it all
        // the same, and the check below tells.
        if (writer.status() == QSettings::AccessError)
            return std::nullopt;
    }
    const std::optional<QByteArray> saved = contents(copy);
    if (!saved || !holdsTexts(*saved, texts) ||
        !flushFile(copy, existed ? std::optional<timespec>(old.st_mtim) : std::nullopt))
        return std::nullopt;
    return copy;
}

} // namespace

SettingsStore::SettingsStore()
    : m_path(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
             QStringLiteral("/Tapstash/Tapstash.ini"))
{
    openSettings();
}

SettingsStore::~SettingsStore() = default;

bool SettingsStore::openSettings()
{
    if (!plainFileOrNone(m_path))
        return false;
    if (!m_settings)
        m_settings = std::make_unique<QSettings>(m_path, QSettings::IniFormat);
    return true;
}

QString SettingsStore::read(const QString& key, const QString& fallback) const
{
    if (const auto written = m_written.constFind(key); written != m_written.cend())
        return *written;
    if (!m_settings || !m_settings->contains(key))
        return fallback;
    return textOf(m_settings->value(key));
}

QString SettingsStore::read(const Setting& setting) const
{
    return read(setting.key, setting.fallback);
}

// Kept here until the save, which writes them through a copy: the store's own
// QSettings only reads, so it never takes the lock (Qt's wait for it has no bound)
// and has nothing to write when it is destroyed.
void SettingsStore::write(const QString& key, const QString& text)
{
    m_written.insert(key, text);
}

// QSettings cannot be given a bound for its lock, and a lock let go of between a
// bounded wait and QSettings' own can be taken by another program in the gap:
// so the store takes the lock itself, once, and holds it while QSettings writes
// a copy that is renamed over the file.
bool SettingsStore::sync()
{
    if (!openSettings())
        return m_written.isEmpty();
    if (m_written.isEmpty())
        return true;
    const QString path = fileName();
    // The lock goes in the folder first.
    if (!makeFolder(QFileInfo(path).path()))
        return false;
    const QString lockPath = path + QStringLiteral(".lock");
    QLockFile lock(lockPath);
    if (!takeLock(lock, lockPath))
        return false;
    const QString target = bytesPath(path);
    const QString folder = QFileInfo(target).path();
    // Again under the lock: a rename would replace a FIFO.
    if (!plainFileOrNone(target))
        return false;
    removeLeftoverScratch(folder);
    {
        const Scratch scratch(folder + u'/');
        if (!scratch.made())
            return false;
        const std::optional<QString> copy = writeReplacement(scratch.path(), target, m_written);
        if (!copy || ::rename(QFile::encodeName(*copy).constData(),
                              QFile::encodeName(target).constData()) != 0)
            return false;
    }
    lock.unlock();
    // One flush takes the rename to the disk, and the lock's removal with it where
    // both are in one folder. A file that may not be there after a power cut is
    // not saved, though it is in place: the texts stay pending.
    if (!syncFolder(folder))
        return false;
    m_written.clear();
    // Parsed again, from the new file.
    m_settings->sync();
    return true;
}

QString SettingsStore::fileName() const
{
    return m_path;
}

} // namespace settings
