#include "settings_store.h"

#include <QFile>
#include <QLatin1String>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include <sys/stat.h>

namespace settings {

namespace {

const QLatin1String kYes("Yes");
const QLatin1String kMin("Min");
const QLatin1String kClose("Close");
const QLatin1String kOnce("Once");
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

std::optional<QByteArray> contents(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Qt keeps one parsed copy of a file per path and process; a link under
// another name makes a fresh QSettings parse what is on the disk.
bool holdsTexts(const QString& path, const QHash<QString, QString>& texts)
{
    const QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("check.ini"));
    if (!dir.isValid() || !QFile::link(path, link))
        return true; // no way to look: trust the save
    const QSettings disk(link, QSettings::IniFormat);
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

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

SettingsStore::SettingsStore()
    : m_settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Tapstash"),
                 QStringLiteral("Tapstash"))
{
    m_settings.setFallbacksEnabled(false);
    // Never fall back to rewriting the file in place: a write that fails
    // halfway would leave a truncated file.
    m_settings.setAtomicSyncRequired(true);
}

QString SettingsStore::read(const QString& key, const QString& fallback) const
{
    if (!m_settings.contains(key))
        return fallback;
    return textOf(m_settings.value(key));
}

void SettingsStore::write(const QString& key, const QString& text)
{
    m_settings.setValue(key, text);
    m_written.insert(key, text);
}

bool SettingsStore::sync()
{
    const QString path = fileName();
    if (m_written.isEmpty()) {
        m_settings.sync();
        return true;
    }
    const FileId before = fileId(path);
    const std::optional<QByteArray> earlier = contents(path);
    // After a failed sync Qt may count these as saved; set them again.
    for (auto it = m_written.cbegin(); it != m_written.cend(); ++it)
        m_settings.setValue(it.key(), it.value());
    m_settings.sync();
    // A file that did not parse, or an earlier failed sync, leaves the status
    // set for good, hiding the outcome of this one; a saved file is a new file
    // (it is replaced whole), so that counts too.
    const FileId after = fileId(path);
    const bool replaced = after && after != before;
    if (m_settings.status() != QSettings::NoError && !replaced)
        return false;
    // Qt replaces the file even when writing it failed (a full disk, say) and
    // reports no error, so read it back; on a mismatch put the earlier file back.
    if (!holdsTexts(path, m_written)) {
        if (replaced)
            restore(path, before.has_value(), earlier);
        return false;
    }
    m_written.clear();
    return true;
}

QString SettingsStore::fileName() const
{
    return m_settings.fileName();
}

bool switchFromText(const QString& text)
{
    return text == kYes;
}

QString switchText(bool on)
{
    return on ? QStringLiteral("Yes") : QStringLiteral("No");
}

AfterAddMarks actionAfterAddFromText(const QString& text)
{
    if (text == kMin)
        return {.minimise = true, .close = false};
    if (text == kClose)
        return {.minimise = false, .close = true};
    return {};
}

QString actionAfterAddText(bool minimise, bool close)
{
    if (minimise)
        return QStringLiteral("Min");
    if (close)
        return QStringLiteral("Close");
    return QStringLiteral("None");
}

BackupMarks backupActionFromText(const QString& text)
{
    if (text == kOnce)
        return {.once = true, .always = false, .never = false};
    if (text == kNever)
        return {.once = false, .always = false, .never = true};
    return {.once = false, .always = true, .never = false};
}

QString backupActionText(bool once, bool always)
{
    if (once)
        return QStringLiteral("Once");
    if (always)
        return QStringLiteral("Always");
    return QStringLiteral("Never");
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
