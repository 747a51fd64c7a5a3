#include "settings_store.h"

#include "lock_wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLatin1String>
#include <QLockFile>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

#include <array>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings {

namespace {

const QLatin1String kYes("Yes");
const QLatin1String kNo("No");
const QLatin1String kMin("Min");
const QLatin1String kClose("Close");
const QLatin1String kNone("None");
const QLatin1String kOnce("Once");
const QLatin1String kAlways("Always");
const QLatin1String kNever("Never");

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

using FileId = std::optional<std::pair<dev_t, ino_t>>;

FileId fileId(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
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

void restore(const QString& path, bool existed, const std::optional<QByteArray>& earlier)
{
    if (!existed) {
        QFile::remove(path);
        return;
    }
    if (!earlier)
        return;
    QSaveFile file(path);
    // Flush before commit: commit does not report a failed final flush.
    if (file.open(QIODevice::WriteOnly) && file.write(*earlier) == earlier->size() && file.flush())
        file.commit();
}

// QSettings waits for its lock file without limit, and for 30 s on an empty one
// that looks fresh, so the lock is tried here first, with a bound and a short
// stale time, and let go before QSettings takes it (one this process held would
// cost it those 30 s). A folder or FIFO there can never be the lock.
bool lockCanBeHad(const QString& path)
{
    const QString lockPath = path + QStringLiteral(".lock");
    if (!plainFileOrNone(lockPath))
        return false;
    QLockFile probe(lockPath);
    // A save holds the lock for milliseconds.
    probe.setStaleLockTime(std::chrono::seconds(2));
    if (!probe.tryLock(std::chrono::milliseconds(bookmarks::kLockWaitMs)))
        return false;
    probe.unlock();
    return true;
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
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
    if (!m_settings) {
        m_settings = std::make_unique<QSettings>(m_path, QSettings::IniFormat);
        // Never fall back to rewriting the file in place: a write that fails
        // halfway would leave a truncated file.
        m_settings->setAtomicSyncRequired(true);
    }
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

// Kept here until the save: QSettings writes what it holds when it is destroyed,
// and would wait there for good on a lock that cannot be had.
void SettingsStore::write(const QString& key, const QString& text)
{
    m_written.insert(key, text);
}

bool SettingsStore::sync()
{
    const QString path = fileName();
    const QString folder = QFileInfo(path).path();
    if (!openSettings())
        return m_written.isEmpty();
    if (m_written.isEmpty()) {
        // What an earlier failed save left with QSettings goes now, if it can.
        if (QFileInfo(folder).isDir() && lockCanBeHad(path))
            m_settings->sync();
        return true;
    }
    // QSettings creates the folder itself, but the lock goes in it first.
    if (!QDir().mkpath(folder) || !lockCanBeHad(path))
        return false;
    const FileId before = fileId(path);
    const std::optional<QByteArray> earlier = contents(path);
    // Set again each time: after a failed sync Qt may count them as saved.
    for (auto it = m_written.cbegin(); it != m_written.cend(); ++it)
        m_settings->setValue(it.key(), it.value());
    m_settings->sync();
    // A file that did not parse, or an earlier failed sync, leaves the status
    // set for good, hiding the outcome of this one; a saved file is a new file
    // (it is replaced whole), so that counts too.
    const FileId after = fileId(path);
    const bool replaced = after && after != before;
    if (m_settings->status() != QSettings::NoError && !replaced)
        return false;
    // Qt replaces the file even when writing it failed (a full disk, say) and
    // reports no error, so read it back; on a mismatch, or when it cannot be
    // read, put the earlier file back.
    const std::optional<QByteArray> saved = contents(path);
    if (!saved || !holdsTexts(*saved, m_written)) {
        if (replaced)
            restore(path, before.has_value(), earlier);
        return false;
    }
    m_written.clear();
    return true;
}

QString SettingsStore::fileName() const
{
    return m_path;
}

bool switchFromText(const QString& text)
{
    return text == kYes;
}

QString switchText(bool on)
{
    return on ? kYes : kNo;
}

AfterAdd afterAddFromText(const QString& text)
{
    if (text == kMin)
        return AfterAdd::Minimise;
    if (text == kClose)
        return AfterAdd::Close;
    return AfterAdd::None;
}

// The policy is the core's; the store only has its words.
using bookmarks::BackupPolicy;

BackupPolicy backupPolicyFromText(const QString& text)
{
    if (text == kOnce)
        return BackupPolicy::Once;
    if (text == kNever)
        return BackupPolicy::Never;
    return BackupPolicy::Always;
}

AfterAdd afterAddFromMarks(const AfterAddMarks& marks)
{
    if (marks.minimise)
        return AfterAdd::Minimise;
    if (marks.close)
        return AfterAdd::Close;
    return AfterAdd::None;
}

QString afterAddText(AfterAdd action)
{
    switch (action) {
    case AfterAdd::Minimise:
        return kMin;
    case AfterAdd::Close:
        return kClose;
    case AfterAdd::None:
        break;
    }
    return kNone;
}

BackupPolicy backupPolicyFromMarks(const BackupMarks& marks)
{
    if (marks.once)
        return BackupPolicy::Once;
    if (marks.always)
        return BackupPolicy::Always;
    return BackupPolicy::Never;
}

QString backupPolicyText(BackupPolicy policy)
{
    switch (policy) {
    case BackupPolicy::Once:
        return kOnce;
    case BackupPolicy::Never:
        return kNever;
    case BackupPolicy::Always:
        break;
    }
    return kAlways;
}

QString positionText(float twips)
{
    if (std::isnan(twips))
        return QStringLiteral("0");
    if (std::isinf(twips))
        twips = std::copysign(FLT_MAX, twips);
    if (twips == 0.0f)
        twips = 0.0f; // no "-0"
    // Shortest fixed-point text that reads back as the same float; unlike
    // printf it ignores the C locale, which QApplication sets from the user's.
    // The longest is -FLT_MAX at 40 characters or the smallest subnormal at 47.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), twips,
                                      std::chars_format::fixed);
    Q_ASSERT(result.ec == std::errc());
    return QString::fromLatin1(buffer.data(), result.ptr - buffer.data());
}

float parseLeadingNumber(const QString& text)
{
    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size && text[i] == u' ')
        ++i;
    const qsizetype start = i;
    const bool negative = i < size && text[i] == u'-';
    if (negative)
        ++i;
    const qsizetype wholeStart = i;
    bool wholeNonZero = false;
    while (i < size && isDigit(text[i])) {
        wholeNonZero = wholeNonZero || text[i] != u'0';
        ++i;
    }
    if (i == wholeStart)
        return 0.0f;
    if (i + 1 < size && text[i] == u'.' && isDigit(text[i + 1])) {
        i += 2;
        while (i < size && isDigit(text[i]))
            ++i;
    }
    // Straight from decimal to float: going through double would round twice
    // and could miss the float a position text was written from.
    const QByteArray number = text.sliced(start, i - start).toLatin1();
    float value = 0.0f;
    const auto result = std::from_chars(number.constData(), number.constData() + number.size(),
                                        value, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range) {
        if (!wholeNonZero)
            return 0.0f;
        return negative ? -FLT_MAX : FLT_MAX;
    }
    if (value == 0.0f)
        return 0.0f; // no -0
    return value;
}

} // namespace settings
