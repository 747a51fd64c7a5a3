// The option rules: any stored text gives a consistent set of marks, and the
// marks written and read again stay the same.

#include "fuzz_check.h"
#include "settings_store.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace settings;

void checkText(const QString& text)
{
    const bool on = switchFromText(text);
    FUZZ_CHECK(on == (text == QLatin1String("Yes")));
    FUZZ_CHECK(switchFromText(switchText(on)) == on);

    const AfterAddMarks after = actionAfterAddFromText(text);
    FUZZ_CHECK(!(after.minimise && after.close));
    FUZZ_CHECK(after.minimise == (text == QLatin1String("Min")));
    FUZZ_CHECK(after.close == (text == QLatin1String("Close")));
    const QString afterText = actionAfterAddText(after.minimise, after.close);
    const AfterAddMarks afterAgain = actionAfterAddFromText(afterText);
    FUZZ_CHECK(afterAgain.minimise == after.minimise && afterAgain.close == after.close);
    FUZZ_CHECK(actionAfterAddText(afterAgain.minimise, afterAgain.close) == afterText);

    const BackupMarks backup = backupActionFromText(text);
    FUZZ_CHECK(int(backup.once) + int(backup.always) + int(backup.never) == 1);
    FUZZ_CHECK(backup.once == (text == QLatin1String("Once")));
    FUZZ_CHECK(backup.never == (text == QLatin1String("Never")));
    const QString backupText = backupActionText(backup.once, backup.always);
    const BackupMarks backupAgain = backupActionFromText(backupText);
    FUZZ_CHECK(backupAgain.once == backup.once && backupAgain.always == backup.always &&
               backupAgain.never == backup.never);
    FUZZ_CHECK(backupActionText(backupAgain.once, backupAgain.always) == backupText);
}

// Marks as a click might leave them, both after-add marks included.
void checkMarks(std::uint8_t bits)
{
    const bool minimise = bits & 1;
    const bool close = bits & 2;
    const QString after = actionAfterAddText(minimise, close);
    FUZZ_CHECK(after == QLatin1String(minimise ? "Min" : close ? "Close" : "None"));
    const AfterAddMarks read = actionAfterAddFromText(after);
    FUZZ_CHECK(read.minimise == minimise && read.close == (close && !minimise));

    const bool once = bits & 4;
    const bool always = bits & 8;
    const QString backup = backupActionText(once, always);
    FUZZ_CHECK(backup == QLatin1String(once ? "Once" : always ? "Always" : "Never"));
    const BackupMarks marks = backupActionFromText(backup);
    FUZZ_CHECK(marks.once == once && marks.always == (always && !once) &&
               marks.never == (!once && !always));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    checkText(QString::fromUtf8(bytes, static_cast<qsizetype>(size)));
    checkText(QString::fromLatin1(bytes, static_cast<qsizetype>(size)));
    std::vector<char16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * 2);
    checkText(QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size())));
    if (size > 0)
        checkMarks(data[0]);
    return 0;
}
