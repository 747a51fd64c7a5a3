#pragma once

// The per-user settings store and the rules that turn stored texts into
// option marks and back. The window applies them; no widget code here.

#include "bookmark_file.h"

#include <QHash>
#include <QSettings>
#include <QString>

#include <memory>

namespace settings {

// The eight keys, in the order they are read and written.
namespace key {
inline constexpr QLatin1String BookMarksFile{"BookMarksFile"};
inline constexpr QLatin1String WinX{"WinX"};
inline constexpr QLatin1String WinY{"WinY"};
inline constexpr QLatin1String ReadClipBoard{"ReadClipBoard"};
inline constexpr QLatin1String StartMinimised{"StartMinimised"};
inline constexpr QLatin1String ClearAfterAdd{"ClearAfterAdd"};
inline constexpr QLatin1String ActionAfterAdd{"ActionAfterAdd"};
inline constexpr QLatin1String BackupAction{"BackupAction"};
} // namespace key

// INI file $XDG_CONFIG_HOME/Tapstash/Tapstash.ini; keys sit under [General].
// Only the user's own file is read: no system-wide fallback files. Anything but
// a plain file at that path (a FIFO, a folder; links are followed) is never
// opened: it reads as the fallbacks and cannot be saved to.
class SettingsStore {
public:
    SettingsStore();
    ~SettingsStore();

    // The stored text, or fallback only when the key is absent. A present
    // empty value is an empty text. Values a hand edit turned into something
    // else still come back as text: an unquoted comma list is joined with
    // ", " (the separator the file itself uses between list items), a byte
    // array is read as UTF-8, a value with no text form (say @Rect) is "".
    QString read(const QString& key, const QString& fallback) const;
    void write(const QString& key, const QString& text);

    // Writes pending changes; false when the file could not be written, and
    // then the earlier file is left as it was. Takes the file's lock (the one
    // QSettings takes, "Tapstash.ini.lock") once, waiting at most
    // bookmarks::kLockWaitMs (the core's bound), and holds it until the new
    // file, QSettings' text written beside the file (beside a link's target),
    // read back and flushed, is renamed over it; the folder is flushed after
    // the lock is let go. A save that cannot be checked has failed.
    bool sync();
    QString fileName() const;

private:
    bool openSettings();

    QString m_path;
    // Only once the path names a plain file or nothing. Only read, never written.
    std::unique_ptr<QSettings> m_settings;
    // Texts written since the last good sync, to check the saved file against.
    QHash<QString, QString> m_written;
};

// A switch is on only for exactly "Yes".
bool switchFromText(const QString& text);
QString switchText(bool on);

// What follows a successful add.
enum class AfterAdd { None, Minimise, Close };

// Read side: stored text to value. Only the exact words count; any other text
// is None, or Always for the backup policy (the core's bookmarks::BackupPolicy).
AfterAdd afterAddFromText(const QString& text);
bookmarks::BackupPolicy backupPolicyFromText(const QString& text);

// Write side: the value the check marks stand for as they are at the save,
// then its text. Every set of marks has an answer, also those the menu cannot
// make: Minimise wins over Close, and no backup mark at all is Never.
struct AfterAddMarks {
    bool minimise = false;
    bool close = false;
};
AfterAdd afterAddFromMarks(const AfterAddMarks& marks);
QString afterAddText(AfterAdd action);

struct BackupMarks {
    bool once = false;
    bool always = false;
};
bookmarks::BackupPolicy backupPolicyFromMarks(const BackupMarks& marks);
QString backupPolicyText(bookmarks::BackupPolicy policy);

// Window position in twips as stored: single precision, plain decimal with no
// exponent, no blank and no separators, whatever the locale. Whole values of
// up to seven digits have no point; otherwise the shortest text that reads
// back as the same float. -0 is "0", NaN is "0", an infinity is written as
// the largest finite float of its sign.
QString positionText(float twips);
// Leading blanks (spaces only), optional minus, at least one digit, then
// optionally a point and at least one digit; anything else ends the number,
// and a text with no digit before any point gives 0 (".5" and "-.5" are 0).
// No plus sign, no exponent, ASCII digits only. Out of range gives the largest
// finite float of its sign, a value too small for a float gives 0; -0 is 0.
float parseLeadingNumber(const QString& text);

} // namespace settings
