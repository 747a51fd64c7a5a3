#pragma once

// The per-user settings store and the rules that turn stored texts into
// option marks and back. The window applies them; no widget code here.

#include <QSettings>
#include <QString>

namespace settings {

// The eight keys, in the order they are read and written.
namespace key {
inline constexpr auto BookMarksFile = "BookMarksFile";
inline constexpr auto WinX = "WinX";
inline constexpr auto WinY = "WinY";
inline constexpr auto ReadClipBoard = "ReadClipBoard";
inline constexpr auto StartMinimised = "StartMinimised";
inline constexpr auto ClearAfterAdd = "ClearAfterAdd";
inline constexpr auto ActionAfterAdd = "ActionAfterAdd";
inline constexpr auto BackupAction = "BackupAction";
} // namespace key

// INI file $XDG_CONFIG_HOME/Tapstash/Tapstash.ini; keys sit under [General].
class SettingsStore {
public:
    SettingsStore();

    // The stored text, or fallback only when the key is absent.
    QString read(const QString& key, const QString& fallback) const;
    void write(const QString& key, const QString& text);

    // Writes pending changes; false when the file could not be written.
    bool sync();
    QString fileName() const;

private:
    QSettings m_settings;
};

// A switch is on only for exactly "Yes".
bool switchFromText(const QString& text);
QString switchText(bool on);

struct AfterAddMarks {
    bool minimise = false;
    bool close = false;
};
AfterAddMarks actionAfterAddFromText(const QString& text);
QString actionAfterAddText(bool minimise, bool close);

struct BackupMarks {
    bool once = false;
    bool always = false;
    bool never = false;
};
BackupMarks backupActionFromText(const QString& text);
QString backupActionText(bool once, bool always);

// Window position in twips as stored: single precision, at most seven
// significant digits, whole values without a point.
QString positionText(float twips);
// Leading blanks, optional minus, digits, optional point and digits; else 0.
float parseLeadingNumber(const QString& text);

} // namespace settings
