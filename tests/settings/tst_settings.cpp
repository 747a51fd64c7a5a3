// The rules that turn stored texts into option values and positions, and back.

#include "option_texts.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTest>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cstdint>
#include <limits>

using bookmarks::BackupPolicy;
using namespace settings;

namespace {

// QCOMPARE on floats is fuzzy; positions must come back bit for bit.
std::uint32_t bits(float value)
{
    // Plain == treats 0.0f and -0.0f as equal, but their patterns are 0x00000000 and 0x80000000,
    // so comparing patterns also catches a lost or stray sign on zero.
    return std::bit_cast<std::uint32_t>(value);
}

} // namespace

// Qt Test runs each private slot as a test, in the order declared. A slot whose name ends in _data
// is not a test of its own: it fills the table for the slot named without that ending, which then
// runs once per row. initTestCase is called once before all of them, so the locale it sets holds
// for every test.
class TestSettingsRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void switchFromText_data();
    void switchFromText();
    void switchText();

    void afterAddFromText_data();
    void afterAddFromText();
    void afterAddText_data();
    void afterAddText();

    void backupPolicyFromText_data();
    void backupPolicyFromText();
    void backupPolicyText_data();
    void backupPolicyText();

    void positionText_data();
    void positionText();
    void positionRoundTrip_data();
    void positionRoundTrip();
    void positionRoundTripSweep();
    void parseLeadingNumber_data();
    void parseLeadingNumber();
};

void TestSettingsRules::initTestCase()
{
    // The window runs under the user's locale; a comma decimal separator
    // must not leak into the stored positions or their parse.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // QLocale's default governs Qt's own conversions, while this call governs the C library's,
    // such as strtof and printf. Under German rules 0.5 would be written "0,5", and
    // parseLeadingNumber stops at a comma, so the fraction would be lost.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
}

void TestSettingsRules::switchFromText_data()
{
    // Column names and types must match the QFETCH calls in the test slot, and each row streams
    // its values in column order.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("on");
    QTest::newRow("Yes") << "Yes" << true;
    QTest::newRow("No") << "No" << false;
    // The match is exact: a change of case or one extra blank turns the option off, just as an
    // empty text does.
    QTest::newRow("lower case") << "yes" << false;
    QTest::newRow("upper case") << "YES" << false;
    QTest::newRow("trailing blank") << "Yes " << false;
    QTest::newRow("leading blank") << " Yes" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("other word") << "True" << false;
}

void TestSettingsRules::switchFromText()
{
    QFETCH(QString, text);
    QFETCH(bool, on);
    // The settings:: prefix is required here and in the other tests. Inside a member function the
    // bare name would find the test slot of the same name, which takes no arguments, before the
    // namespace's function.
    QCOMPARE(settings::switchFromText(text), on);
}

void TestSettingsRules::switchText()
{
    QCOMPARE(settings::switchText(true), QStringLiteral("Yes"));
    QCOMPARE(settings::switchText(false), QStringLiteral("No"));
}

void TestSettingsRules::afterAddFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<AfterAdd>("action");
    QTest::newRow("Min") << "Min" << AfterAdd::Minimise;
    QTest::newRow("Close") << "Close" << AfterAdd::Close;
    QTest::newRow("None") << "None" << AfterAdd::None;
    // Any text that isn't exactly "Min" or "Close" gives None, so an unknown text and a stored
    // "None" can't be told apart after reading.
    QTest::newRow("empty") << "" << AfterAdd::None;
    QTest::newRow("min lower case") << "min" << AfterAdd::None;
    QTest::newRow("MIN upper case") << "MIN" << AfterAdd::None;
    QTest::newRow("Min trailing blank") << "Min " << AfterAdd::None;
    QTest::newRow("close lower case") << "close" << AfterAdd::None;
    QTest::newRow("Close trailing blank") << "Close " << AfterAdd::None;
    QTest::newRow("Close leading blank") << " Close" << AfterAdd::None;
    // The stored word is "Min", not the enumerator's name, so the full word falls back to None.
    QTest::newRow("other word") << "Minimise" << AfterAdd::None;
}

void TestSettingsRules::afterAddFromText()
{
    QFETCH(QString, text);
    QFETCH(AfterAdd, action);
    QCOMPARE(settings::afterAddFromText(text), action);
}

void TestSettingsRules::afterAddText_data()
{
    QTest::addColumn<AfterAdd>("action");
    QTest::addColumn<QString>("text");
    // Each text written here is one that afterAddFromText reads back as the same action; changing
    // a spelling on one side alone would turn a saved choice into None.
    QTest::newRow("minimise") << AfterAdd::Minimise << "Min";
    QTest::newRow("close") << AfterAdd::Close << "Close";
    QTest::newRow("none") << AfterAdd::None << "None";
}

void TestSettingsRules::afterAddText()
{
    QFETCH(AfterAdd, action);
    QFETCH(QString, text);
    QCOMPARE(settings::afterAddText(action), text);
}

void TestSettingsRules::backupPolicyFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<BackupPolicy>("policy");
    QTest::newRow("Once") << "Once" << BackupPolicy::Once;
    QTest::newRow("Never") << "Never" << BackupPolicy::Never;
    QTest::newRow("Always") << "Always" << BackupPolicy::Always;
    // The fallback here is Always, so a text that can't be recognised still leads to backups:
    // "never" in lower case gives Always, not Never.
    QTest::newRow("empty") << "" << BackupPolicy::Always;
    QTest::newRow("once lower case") << "once" << BackupPolicy::Always;
    QTest::newRow("ONCE upper case") << "ONCE" << BackupPolicy::Always;
    QTest::newRow("Once trailing blank") << "Once " << BackupPolicy::Always;
    QTest::newRow("never lower case") << "never" << BackupPolicy::Always;
    QTest::newRow("Never trailing blank") << "Never " << BackupPolicy::Always;
    QTest::newRow("Never leading blank") << " Never" << BackupPolicy::Always;
    QTest::newRow("other word") << "Sometimes" << BackupPolicy::Always;
}

void TestSettingsRules::backupPolicyFromText()
{
    QFETCH(QString, text);
    QFETCH(BackupPolicy, policy);
    QCOMPARE(settings::backupPolicyFromText(text), policy);
}

void TestSettingsRules::backupPolicyText_data()
{
    QTest::addColumn<BackupPolicy>("policy");
    QTest::addColumn<QString>("text");
    QTest::newRow("once") << BackupPolicy::Once << "Once";
    QTest::newRow("always") << BackupPolicy::Always << "Always";
    QTest::newRow("never") << BackupPolicy::Never << "Never";
}

void TestSettingsRules::backupPolicyText()
{
    QFETCH(BackupPolicy, policy);
    QFETCH(QString, text);
    QCOMPARE(settings::backupPolicyText(policy), text);
}

void TestSettingsRules::positionText_data()
{
    QTest::addColumn<float>("twips");
    QTest::addColumn<QString>("text");
    QTest::newRow("960") << 960.0f << "960";
    QTest::newRow("-60") << -60.0f << "-60";
    QTest::newRow("zero") << 0.0f << "0";
    // The sign of zero is dropped in the text. Minus zero therefore can't come back bit for bit,
    // and it is left out of the round trip table.
    QTest::newRow("negative zero") << -0.0f << "0";
    QTest::newRow("seven digits") << 1234567.0f << "1234567";
    QTest::newRow("seven digits negative") << -9999999.0f << "-9999999";
    QTest::newRow("eight digits") << 12345678.0f << "12345678";
    // Large values must be written out in full. An exponent form such as "1e+10" would be read
    // back as 1, because parseLeadingNumber stops at the letter.
    QTest::newRow("ten digits") << 1e10f << "10000000000";
    QTest::newRow("half") << 0.5f << "0.5";
    QTest::newRow("negative quarter") << -0.25f << "-0.25";
    QTest::newRow("thousandth") << 1e-3f << "0.001";
    // The float nearest to 0.1 is really about 0.10000000149. The text is the short form that
    // still reads back as the same float, not the exact expansion.
    QTest::newRow("tenth") << 0.1f << "0.1";
    QTest::newRow("fraction over thousand") << 1234.5f << "1234.5";
    // These 39 digits are the exact value of FLT_MAX. The infinities are clamped to the same text
    // with their sign, and NaN becomes "0", so the stored text is a plain number for them too.
    QTest::newRow("FLT_MAX") << FLT_MAX << "340282346638528859811704183484516925440";
    QTest::newRow("infinity") << std::numeric_limits<float>::infinity()
                              << "340282346638528859811704183484516925440";
    QTest::newRow("minus infinity")
        << -std::numeric_limits<float>::infinity() << "-340282346638528859811704183484516925440";
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << "0";
}

void TestSettingsRules::positionText()
{
    QFETCH(float, twips);
    QFETCH(QString, text);
    QCOMPARE(settings::positionText(twips), text);
}

void TestSettingsRules::positionRoundTrip_data()
{
    QTest::addColumn<float>("twips");
    QTest::newRow("960") << 960.0f;
    QTest::newRow("-60") << -60.0f;
    QTest::newRow("zero") << 0.0f;
    QTest::newRow("1234567") << 1234567.0f;
    QTest::newRow("12345678") << 12345678.0f;
    // Floats of this size are 8 apart, so the literal is held as 123456792. The round trip has to
    // preserve that float, not the digits in the source.
    QTest::newRow("not exactly 123456789") << 123456789.0f;
    QTest::newRow("0.5") << 0.5f;
    QTest::newRow("-0.25") << -0.25f;
    QTest::newRow("1e-3") << 1e-3f;
    QTest::newRow("one third") << 1.0f / 3.0f;
    // Just below 2^23 floats are 0.5 apart, so this value uses the full 24-bit precision and needs
    // all eight digits.
    QTest::newRow("eight digits and a half") << 8388607.5f;
    QTest::newRow("1e20") << 1e20f;
    QTest::newRow("-3e38") << -3e38f;
    QTest::newRow("FLT_MAX") << FLT_MAX;
    QTest::newRow("-FLT_MAX") << -FLT_MAX;
    QTest::newRow("FLT_MIN") << FLT_MIN;
    // This is about 1.4e-45, so its plain decimal text has 44 zeros after the point before the
    // first other digit.
    QTest::newRow("smallest subnormal") << std::numeric_limits<float>::denorm_min();
}

void TestSettingsRules::positionRoundTrip()
{
    QFETCH(float, twips);
    const QString text = settings::positionText(twips);
    // The form is checked apart from the value because the parser is more lenient than the writer
    // should be: "5." reads back as 5 but fails this pattern. Exponents, commas and a plus sign
    // fail it as well.
    static const QRegularExpression plainDecimal(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?$"));
    QVERIFY2(plainDecimal.match(text).hasMatch(), qPrintable(text));
    QCOMPARE(bits(settings::parseLeadingNumber(text)), bits(twips));
}

void TestSettingsRules::positionRoundTripSweep()
{
    // Every finite float magnitude range, both signs, sampled by bit pattern.
    const std::uint32_t largestFinite = bits(FLT_MAX);
    // Patterns of positive floats rise with their value, from 1, the smallest subnormal, to
    // FLT_MAX; beyond that lie infinity and the NaNs. Starting at 1 skips zero, whose negative
    // would lose its sign. The odd step varies the low mantissa bits, which a step of 4096 would
    // leave fixed, and gives about 2049 samples per exponent.
    for (std::uint32_t pattern = 1; pattern <= largestFinite; pattern += 4093) {
        for (const std::uint32_t sign : {0u, 0x80000000u}) {
            const float twips = std::bit_cast<float>(pattern | sign);
            const QString text = settings::positionText(twips);
            // QFAIL returns from the slot, so the sweep stops at the first mismatch. Nine
            // significant digits are enough to tell any two floats apart in the message.
            if (bits(settings::parseLeadingNumber(text)) != bits(twips))
                QFAIL(qPrintable(QStringLiteral("%1 came back as %2")
                                     .arg(text)
                                     .arg(double(settings::parseLeadingNumber(text)), 0, 'g', 9)));
        }
    }
}

void TestSettingsRules::parseLeadingNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<float>("number");
    // Each string holds 1048576 characters. They show that the length of a digit run neither
    // breaks the parse nor changes its rules: huge values are clamped, and leading or trailing
    // zeros don't affect the number.
    const QString manyNines(1 << 20, u'9');
    const QString manyZeros(1 << 20, u'0');
    QTest::newRow("960") << "960" << 960.0f;
    QTest::newRow("-60") << "-60" << -60.0f;
    QTest::newRow("leading blanks") << "   960" << 960.0f;
    QTest::newRow("leading blank and minus") << " -60" << -60.0f;
    QTest::newRow("fraction") << "-12.75" << -12.75f;
    QTest::newRow("digits then letters") << "12abc" << 12.0f;
    QTest::newRow("letters") << "abc" << 0.0f;
    QTest::newRow("empty") << "" << 0.0f;
    QTest::newRow("blanks only") << "   " << 0.0f;
    QTest::newRow("minus only") << "-" << 0.0f;
    QTest::newRow("second point ends it") << "1.5.3" << 1.5f;
    QTest::newRow("point without digits after") << "5." << 5.0f;
    // A digit must come before the point, so nothing is read here and the result is 0, although
    // "5." is accepted as 5.
    QTest::newRow("point without digits before") << ".5" << 0.0f;
    QTest::newRow("minus point") << "-.5" << 0.0f;
    QTest::newRow("blank after minus") << "- 5" << 0.0f;
    QTest::newRow("plus sign") << "+5" << 0.0f;
    QTest::newRow("exponent not read") << "1e5" << 1.0f;
    QTest::newRow("comma ends it") << "1,5" << 1.0f;
    QTest::newRow("blank inside ends it") << "7 8" << 7.0f;
    QTest::newRow("tab is not a blank") << "\t7" << 0.0f;
    QTest::newRow("leading zeros") << "00012" << 12.0f;
    // Results are compared by bits, so this row demands positive zero. The same holds for "-.5"
    // and for negative values too small for a float.
    QTest::newRow("negative zero") << "-0" << 0.0f;
    // U+0663 is a digit to Unicode, and QChar::isDigit accepts it, but only 0 to 9 count here.
    QTest::newRow("non-ASCII digit") << QString(QChar(0x0663)) << 0.0f;
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
    // one with the even mantissa.
    QTest::newRow("rounds to nearest float") << "16777217" << 16777216.0f;
    // The text stands for 1e50. Overflow stops at the largest finite float instead of becoming
    // infinity, the same limit positionText applies when writing.
    QTest::newRow("too large") << QStringLiteral("1") + QString(50, u'0') << FLT_MAX;
    QTest::newRow("too large negative") << QStringLiteral("-1") + QString(50, u'0') << -FLT_MAX;
    QTest::newRow("too small") << QStringLiteral("0.") + QString(60, u'0') + QStringLiteral("1")
                               << 0.0f;
    QTest::newRow("too small negative")
        << QStringLiteral("-0.") + QString(60, u'0') + QStringLiteral("1") << 0.0f;
    QTest::newRow("MiB of nines") << manyNines << FLT_MAX;
    QTest::newRow("MiB of zeros then 5") << manyZeros + QStringLiteral("5") << 5.0f;
    QTest::newRow("MiB of zero decimals") << QStringLiteral("12345.") + manyZeros << 12345.0f;
    QTest::newRow("MiB of decimals underflow")
        << QStringLiteral("0.") + manyZeros + QStringLiteral("1") << 0.0f;
}

void TestSettingsRules::parseLeadingNumber()
{
    QFETCH(QString, text);
    QFETCH(float, number);
    QCOMPARE(bits(settings::parseLeadingNumber(text)), bits(number));
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSettingsRules)
#include "tst_settings.moc"
