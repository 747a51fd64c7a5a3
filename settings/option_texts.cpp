#include "option_texts.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>

namespace settings {

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

bool switchFromText(const QString& text)
{
    return text == word::Yes;
}

QString switchText(bool on)
{
    return on ? word::Yes : word::No;
}

AfterAdd afterAddFromText(const QString& text)
{
    if (text == word::Min)
        return AfterAdd::Minimise;
    if (text == word::Close)
        return AfterAdd::Close;
    return AfterAdd::None;
}

// The policy is the core's; the store only has its words.
using bookmarks::BackupPolicy;

BackupPolicy backupPolicyFromText(const QString& text)
{
    if (text == word::Once)
        return BackupPolicy::Once;
    if (text == word::Never)
        return BackupPolicy::Never;
    return BackupPolicy::Always;
}

QString afterAddText(AfterAdd action)
{
    switch (action) {
    case AfterAdd::Minimise:
        return word::Min;
    case AfterAdd::Close:
        return word::Close;
    case AfterAdd::None:
        break;
    }
    return word::None;
}

QString backupPolicyText(BackupPolicy policy)
{
    switch (policy) {
    case BackupPolicy::Once:
        return word::Once;
    case BackupPolicy::Never:
        return word::Never;
    case BackupPolicy::Always:
        break;
    }
    return word::Always;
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
