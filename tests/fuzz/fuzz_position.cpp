// The stored window position: any text parses without a crash to what the
// leading-number rule says, and every text written reads back as its float.

#include "fuzz_check.h"
#include "option_texts.h"

#include <QRegularExpression>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool digit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The leading number as a pattern: blanks, an optional minus, digits, then a
// point and digits only together. Any unit beyond ASCII (a lone surrogate
// too) becomes a DEL first: none can be part of the number, and the pattern
// then only ever sees valid text. Empty when there is no number.
QByteArray leadingNumber(const QString& text)
{
    QString ascii = text;
    for (QChar& c : ascii)
        if (c.unicode() > 0x7f)
            c = QChar(u'\x7f');
    static const QRegularExpression number(QStringLiteral("^ *(-?[0-9]+(?:\\.[0-9]+)?)"));
    return number.match(ascii).captured(1).toLatin1();
}

bool sameFloat(float a, float b)
{
    return a == b && std::signbit(a) == std::signbit(b);
}

void checkText(const QString& text)
{
    const float value = settings::parseLeadingNumber(text);
    FUZZ_CHECK(std::isfinite(value));
    FUZZ_CHECK(!(value == 0.0f && std::signbit(value)));

    // glibc's strtof, in the C locale, as an independent reading.
    const QByteArray number = leadingNumber(text);
    if (number.isEmpty()) {
        FUZZ_CHECK(value == 0.0f);
    } else {
        errno = 0;
        const float expected = std::strtof(number.constData(), nullptr);
        if (std::isinf(expected))
            FUZZ_CHECK(sameFloat(value, std::copysign(FLT_MAX, expected)));
        else if (std::fabs(expected) < FLT_MIN)
            FUZZ_CHECK(value == expected || value == 0.0f); // too small: 0 is allowed
        else
            FUZZ_CHECK(value == expected);
    }

    // Whatever was read is written so that it reads back the same.
    const QString written = settings::positionText(value);
    FUZZ_CHECK(!written.isEmpty() && written.size() <= 64);
    for (QChar c : written)
        FUZZ_CHECK(digit(c) || c == u'-' || c == u'.');
    FUZZ_CHECK(sameFloat(settings::parseLeadingNumber(written), value));
    if (std::fabs(value) < 1e7f && value == std::trunc(value))
        FUZZ_CHECK(!written.contains(u'.'));
}

void checkFloat(float value)
{
    const QString written = settings::positionText(value);
    const float back = settings::parseLeadingNumber(written);
    if (std::isnan(value))
        FUZZ_CHECK(written == QLatin1String("0"));
    else if (std::isinf(value))
        FUZZ_CHECK(sameFloat(back, std::copysign(FLT_MAX, value)));
    else if (value == 0.0f)
        FUZZ_CHECK(written == QLatin1String("0"));
    else
        FUZZ_CHECK(sameFloat(back, value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    // As a hand-edited file gives it, and as raw UTF-16 with any surrogates.
    checkText(QString::fromUtf8(bytes, static_cast<qsizetype>(size)));
    std::vector<char16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * 2);
    checkText(QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size())));
    if (size >= sizeof(float)) {
        float value = 0;
        std::memcpy(&value, data, sizeof value);
        checkFloat(value);
    }
    return 0;
}
