// The option rules: any stored text gives the value only its exact word may
// give, and a value written and read again stays the same.

#include "fuzz_check.h"
#include "option_texts.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using bookmarks::BackupPolicy;
using namespace settings;

void checkText(const QString& text)
{
    const bool on = switchFromText(text);
    FUZZ_CHECK(on == (text == QLatin1String("Yes")));
    FUZZ_CHECK(switchFromText(switchText(on)) == on);

    const AfterAdd after = afterAddFromText(text);
    FUZZ_CHECK((after == AfterAdd::Minimise) == (text == QLatin1String("Min")));
    FUZZ_CHECK((after == AfterAdd::Close) == (text == QLatin1String("Close")));
    const QString afterText = afterAddText(after);
    FUZZ_CHECK(afterAddFromText(afterText) == after);

    const BackupPolicy backup = backupPolicyFromText(text);
    FUZZ_CHECK((backup == BackupPolicy::Once) == (text == QLatin1String("Once")));
    FUZZ_CHECK((backup == BackupPolicy::Never) == (text == QLatin1String("Never")));
    const QString backupText = backupPolicyText(backup);
    FUZZ_CHECK(backupPolicyFromText(backupText) == backup);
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
    return 0;
}
