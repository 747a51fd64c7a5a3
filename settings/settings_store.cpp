#include "settings_store.h"

#include "file_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <chrono>

namespace settings {

namespace {

using namespace bookmarks::detail;

std::string local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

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
    const int err = plainFileAt(local(path), st);
    return err == 0 || err == ENOENT;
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
           std::all_of(missing.cbegin(), missing.cend(), [](const QString& made) {
               return syncFolder(local(QFileInfo(made).path())) == 0;
           });
}

// A lock's removal locks that are there: "<lock>.rmlock", its own ".rmlock"
// and so on, outermost first. Qt goes as deep as it finds stale ones, and a kill
// can leave an inner one whose outer ones it took away.
QStringList removalLocks(const QString& lockPath)
{
    const QFileInfo lock(lockPath);
    const QString suffix = QStringLiteral(".rmlock");
    QStringList names =
        lock.dir().entryList({lock.fileName() + suffix + u'*'},
                             QDir::AllEntries | QDir::System | QDir::Hidden, QDir::NoSort);
    names.removeIf([&](const QString& name) {
        const QString rest = name.sliced(lock.fileName().size());
        return rest.size() % suffix.size() != 0 ||
               rest != suffix.repeated(rest.size() / suffix.size());
    });
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.size() < b.size(); });
    QStringList chain;
    for (const QString& name : std::as_const(names))
        chain.append(lock.dir().filePath(name));
    return chain;
}

// Removes each that is a file or a link; false when one is left (a folder, a
// FIFO: never the save's own, and Qt would wait on it for good).
bool removeLeftovers(const QStringList& paths)
{
    for (const QString& at : paths) {
        const QFileInfo info(at);
        if ((info.isSymLink() || info.isFile()) && !QFile::remove(at))
            return false;
        if (!info.isSymLink() && info.exists() && !info.isFile())
            return false;
    }
    return true;
}

// Qt takes a stale lock away only while it holds "<lock>.rmlock", which it deems
// stale only after 30 s, and that one in turn under its own ".rmlock": one a kill
// left there holds up the lock as long. Those that are stale by the save's
// measure go first, the innermost first; one that is held stays.
void clearStaleRemovalLocks(const QString& lockPath)
{
    QStringList chain = removalLocks(lockPath);
    std::reverse(chain.begin(), chain.end());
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
// respect it), within the core's bound. Qt's own wait doubles its pauses, and
// would notice an empty lock left behind, stale after 2 s, only at 3.1 s. A
// holder that is alive keeps the lock's flock and is never taken over. A folder
// or FIFO there can never be the lock, and Qt reads a FIFO to judge it, for good.
bool takeLock(QLockFile& lock, const QString& lockPath)
{
    // A save holds the lock for milliseconds.
    lock.setStaleLockTime(std::chrono::seconds(2));
    const Deadline deadline;
    for (;;) {
        if (!plainFileOrNone(lockPath))
            return false;
        // Once it is held, no one takes a stale lock away: removal locks a kill
        // left are of no use, and go.
        if (lock.tryLock(0)) {
            (void)removeLeftovers(removalLocks(lockPath));
            return true;
        }
        if (lock.error() != QLockFile::LockFailedError)
            return false;
        clearStaleRemovalLocks(lockPath);
        if (!nap(std::chrono::milliseconds(50), deadline))
            return false;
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

// The one name beside the file under which a save makes the new file, and
// nothing else uses.
QString siblingOf(const QString& target)
{
    const QFileInfo info(target);
    return info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".new");
}

// Removes what a kill left of an earlier save, under the file's lock, so no save
// is at work on it: the new file, and QSettings' by-products of its save of it. Its
// lock (an empty one would hold QSettings up for 30 s, one that is no file for
// good), that lock's removal locks, and QSaveFile's NAME.XXXXXX. False when one
// of these names holds anything but a file or a link.
bool clearSibling(const QString& sibling)
{
    const QFileInfo info(sibling);
    const QDir folder = info.dir();
    static const QRegularExpression temporary(QStringLiteral("\\.[A-Za-z0-9]{6}$"));
    const QStringList temporaries =
        folder.entryList({info.fileName() + QStringLiteral(".??????")},
                         QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : temporaries) {
        if (temporary.match(name).capturedStart() == info.fileName().size())
            QFile::remove(folder.filePath(name));
    }
    const QString lock = sibling + QStringLiteral(".lock");
    return removeLeftovers(QStringList{sibling, lock} + removalLocks(lock));
}

// Whether the file at `path` parses to the texts. QSettings keeps one parse of a
// file per name and process, parsed again only when its size or time stamp
// changed: a fresh stamp makes it read the disk.
bool holdsTexts(const QString& path, const QHash<QString, QString>& texts)
{
    if (stampFile(local(path), freshStamp()) != 0)
        return false;
    const QSettings disk(path, QSettings::IniFormat);
    if (disk.status() == QSettings::AccessError)
        return false;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        if (!disk.contains(it.key()) || textOf(disk.value(it.key())) != it.value())
            return false;
    }
    return true;
}

// QSettings' own save of the texts over a copy of the file as it is now (under
// the lock), so that it keeps what QSettings keeps (keys and sections it does
// not know) and writes the same text, made under the sibling's name and renamed
// over the file once checked and flushed, with the file's mode, owner, group and
// extended attributes. The file itself is left alone until the rename, and on
// failure nothing is left.
bool saveOver(const QString& target, const QHash<QString, QString>& texts)
{
    // Again under the lock: a rename would replace a FIFO.
    struct stat old {};
    const int kind = plainFileAt(local(target), old);
    if (kind != 0 && kind != ENOENT)
        return false;
    const bool existed = kind == 0;
    // QSaveFile saves over a file only where it may write to it.
    if (existed && !QFileInfo(target).isWritable())
        return false;
    const QString sibling = siblingOf(target);
    if (!clearSibling(sibling))
        return false;
    auto removeSibling = qScopeGuard([&] { QFile::remove(sibling); });
    // The copy under a stamp no parse of the sibling's name in this process had.
    if (existed && copyFile(local(target), local(sibling), freshStamp()) != 0)
        return false;
    {
        QSettings writer(sibling, QSettings::IniFormat);
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            writer.setValue(it.key(), it.value());
        writer.sync();
        // A copy that did not parse leaves FormatError: QSettings saves over it all
        // the same, and the check below tells.
        if (writer.status() == QSettings::AccessError)
            return false;
    }
    // QSaveFile's commit does not report a failed last write of a file it kept
    // whole in its buffer: what reached the disk is read back.
    if (!holdsTexts(sibling, texts) ||
        replaceFile(local(sibling), local(target), existed ? &old : nullptr) != 0)
        return false;
    removeSibling.dismiss();
    return true;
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
    if (!saveOver(target, m_written))
        return false;
    lock.unlock();
    // One flush takes the rename to the disk, and the lock's removal with it where
    // both are in one folder. A file that may not be there after a power cut is
    // not saved, though it is in place: the texts stay pending.
    if (syncFolder(local(QFileInfo(target).path())) != 0)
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
