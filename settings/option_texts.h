#pragma once

// What the settings file holds for each option: its key, the text read when the
// key is absent, and the words that stand for each value. The store reads and
// writes texts; the window turns them into marks and a position.

#include "backup_policy.h"

#include <QLatin1String>
#include <QString>

namespace settings {

// The words of the options' texts.
namespace word {
inline constexpr QLatin1String Yes{"Yes"};
inline constexpr QLatin1String No{"No"};
inline constexpr QLatin1String Min{"Min"};
inline constexpr QLatin1String Close{"Close"};
inline constexpr QLatin1String None{"None"};
inline constexpr QLatin1String Once{"Once"};
inline constexpr QLatin1String Always{"Always"};
inline constexpr QLatin1String Never{"Never"};
} // namespace word

// A key under [General] and the text that stands for it when it is absent.
struct Setting {
    QLatin1String key;
    QLatin1String fallback;

    // Where a key alone is wanted.
    // NOLINTNEXTLINE(google-explicit-constructor): a key is used where Qt takes its name
    operator QString() const { return key; }
};

// The eight settings, in the order they are read and written.
namespace key {
inline constexpr Setting BookMarksFile{QLatin1String("BookMarksFile"), QLatin1String("")};
inline constexpr Setting WinX{QLatin1String("WinX"), QLatin1String("")};
inline constexpr Setting WinY{QLatin1String("WinY"), QLatin1String("")};
inline constexpr Setting ReadClipBoard{QLatin1String("ReadClipBoard"), word::Yes};
inline constexpr Setting StartMinimised{QLatin1String("StartMinimised"), word::No};
inline constexpr Setting ClearAfterAdd{QLatin1String("ClearAfterAdd"), word::No};
inline constexpr Setting ActionAfterAdd{QLatin1String("ActionAfterAdd"), QLatin1String("")};
inline constexpr Setting BackupAction{QLatin1String("BackupAction"), word::Always};
} // namespace key

// All of them, in that order: what a save writes.
inline constexpr Setting kSettings[] = {
    key::BookMarksFile,  key::WinX,          key::WinY,           key::ReadClipBoard,
    key::StartMinimised, key::ClearAfterAdd, key::ActionAfterAdd, key::BackupAction,
};

// A switch is on only for exactly "Yes".
bool switchFromText(const QString& text);
QString switchText(bool on);

// What follows a successful add.
enum class AfterAdd { None, Minimise, Close };

// Stored text to value: only the exact words count; any other text is None, or
// Always for the backup policy.
AfterAdd afterAddFromText(const QString& text);
bookmarks::BackupPolicy backupPolicyFromText(const QString& text);

// Value to stored text.
QString afterAddText(AfterAdd action);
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
