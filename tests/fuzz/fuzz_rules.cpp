// The option rules: any stored text gives the value only its exact word may
// give, and a value written and read again stays the same. The rules are
// stated here as tables and code units, apart from the store's own compares.

#include "fuzz_check.h"
#include "option_texts.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using bookmarks::BackupPolicy;
using namespace settings;

// The text is the word, unit for unit: no case folding, no trimming, nothing
// that a normalising compare might add.
bool isWord(const QString& text, std::u16string_view word)
{
    if (std::size_t(text.size()) != word.size())
        return false;
    const ushort* units = text.utf16();
    for (std::size_t i = 0; i < word.size(); ++i)
        if (units[i] != word[i])
            return false;
    return true;
}

void checkText(const QString& text)
{
    const bool on = switchFromText(text);
    FUZZ_CHECK(on == isWord(text, u"Yes"));
    FUZZ_CHECK(switchFromText(switchText(on)) == on);

    const AfterAdd after = afterAddFromText(text);
    const AfterAdd afterWanted = isWord(text, u"Min")     ? AfterAdd::Minimise
                                 : isWord(text, u"Close") ? AfterAdd::Close
                                                          : AfterAdd::None;
    FUZZ_CHECK(after == afterWanted);
    FUZZ_CHECK(afterAddFromText(afterAddText(after)) == after);

    const BackupPolicy backup = backupPolicyFromText(text);
    const BackupPolicy backupWanted = isWord(text, u"Once")    ? BackupPolicy::Once
                                      : isWord(text, u"Never") ? BackupPolicy::Never
                                                               : BackupPolicy::Always;
    FUZZ_CHECK(backup == backupWanted);
    FUZZ_CHECK(backupPolicyFromText(backupPolicyText(backup)) == backup);
}

// Each exact word with the input behind it and before it: the input alone
// rarely comes near a word, and a word with anything more is no word.
void checkAroundWords(const QString& text)
{
    checkText(text);
    for (const char* word : {"Yes", "No", "Min", "Close", "None", "Once", "Always", "Never"}) {
        checkText(QLatin1String(word) + text);
        checkText(text + QLatin1String(word));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    checkAroundWords(QString::fromUtf8(bytes, static_cast<qsizetype>(size)));
    checkText(QString::fromLatin1(bytes, static_cast<qsizetype>(size)));
    std::vector<char16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * 2);
    checkText(QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size())));
    return 0;
}
