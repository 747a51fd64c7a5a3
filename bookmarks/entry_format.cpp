#include "entry_format.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include <iconv.h>

namespace bookmarks {

namespace {

// Days from 1970-01-01 on the proleptic Gregorian calendar (the usual days-from-civil
// reckoning in 400-year eras).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

std::optional<std::int32_t> addDateCount(const LocalTime& t)
{
    const std::int64_t count = daysFromCivil(t.year, t.month, t.day) * 86400 +
                               std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 +
                               t.second - 3600;
    if (count < std::numeric_limits<std::int32_t>::min() ||
        count > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(count);
}

std::string entryLine(std::string_view url, std::int32_t addDate, std::string_view description)
{
    std::string line{"    <DT><A HREF=\""};
    line += url;
    line += "\" ADD_DATE=\"";
    line += std::to_string(addDate);
    line += "\" LAST_VISIT=\"0\" LAST_MODIFIED=\"0\">";
    line += description.empty() ? kNoDescription : description;
    line += "</A>\r\r\n";
    return line;
}

namespace {

// The WHATWG Encoding Standard's labels, each with the name glibc's iconv knows the
// charset by. UTF-16 labels mean UTF-8 in a META element, as browsers read them.
struct CharsetLabel {
    std::string_view label;
    const char* iconvName;
};

constexpr const char* kUtf8 = "";
constexpr CharsetLabel kCharsetLabels[] = {
    {"unicode-1-1-utf-8", kUtf8},
    {"unicode11utf8", kUtf8},
    {"unicode20utf8", kUtf8},
    {"utf-8", kUtf8},
    {"utf8", kUtf8},
    {"x-unicode20utf8", kUtf8},
    {"csunicode", kUtf8},
    {"iso-10646-ucs-2", kUtf8},
    {"ucs-2", kUtf8},
    {"unicode", kUtf8},
    {"unicodefeff", kUtf8},
    {"utf-16", kUtf8},
    {"utf-16le", kUtf8},
    {"unicodefffe", kUtf8},
    {"utf-16be", kUtf8},
    {"866", "IBM866"},
    {"cp866", "IBM866"},
    {"csibm866", "IBM866"},
    {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso88592", "ISO-8859-2"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso88593", "ISO-8859-3"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso88594", "ISO-8859-4"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso88597", "ISO-8859-7"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso88598", "ISO-8859-8"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso885910", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"},
    {"iso_8859-15", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"csmacintosh", "MACINTOSH"},
    {"mac", "MACINTOSH"},
    {"macintosh", "MACINTOSH"},
    {"x-mac-roman", "MACINTOSH"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"x-mac-ukrainian", "MAC-CYRILLIC"},
    {"dos-874", "CP874"},
    {"iso-8859-11", "CP874"},
    {"iso8859-11", "CP874"},
    {"iso885911", "CP874"},
    {"tis-620", "CP874"},
    {"windows-874", "CP874"},
    {"cp1250", "WINDOWS-1250"},
    {"windows-1250", "WINDOWS-1250"},
    {"x-cp1250", "WINDOWS-1250"},
    {"cp1251", "WINDOWS-1251"},
    {"windows-1251", "WINDOWS-1251"},
    {"x-cp1251", "WINDOWS-1251"},
    {"ansi_x3.4-1968", "WINDOWS-1252"},
    {"ascii", "WINDOWS-1252"},
    {"cp1252", "WINDOWS-1252"},
    {"cp819", "WINDOWS-1252"},
    {"csisolatin1", "WINDOWS-1252"},
    {"ibm819", "WINDOWS-1252"},
    {"iso-8859-1", "WINDOWS-1252"},
    {"iso-ir-100", "WINDOWS-1252"},
    {"iso8859-1", "WINDOWS-1252"},
    {"iso88591", "WINDOWS-1252"},
    {"iso_8859-1", "WINDOWS-1252"},
    {"iso_8859-1:1987", "WINDOWS-1252"},
    {"l1", "WINDOWS-1252"},
    {"latin1", "WINDOWS-1252"},
    {"us-ascii", "WINDOWS-1252"},
    {"windows-1252", "WINDOWS-1252"},
    {"x-cp1252", "WINDOWS-1252"},
    {"cp1253", "WINDOWS-1253"},
    {"windows-1253", "WINDOWS-1253"},
    {"x-cp1253", "WINDOWS-1253"},
    {"cp1254", "WINDOWS-1254"},
    {"csisolatin5", "WINDOWS-1254"},
    {"iso-8859-9", "WINDOWS-1254"},
    {"iso-ir-148", "WINDOWS-1254"},
    {"iso8859-9", "WINDOWS-1254"},
    {"iso88599", "WINDOWS-1254"},
    {"iso_8859-9", "WINDOWS-1254"},
    {"iso_8859-9:1989", "WINDOWS-1254"},
    {"l5", "WINDOWS-1254"},
    {"latin5", "WINDOWS-1254"},
    {"windows-1254", "WINDOWS-1254"},
    {"x-cp1254", "WINDOWS-1254"},
    {"cp1255", "WINDOWS-1255"},
    {"windows-1255", "WINDOWS-1255"},
    {"x-cp1255", "WINDOWS-1255"},
    {"cp1256", "WINDOWS-1256"},
    {"windows-1256", "WINDOWS-1256"},
    {"x-cp1256", "WINDOWS-1256"},
    {"cp1257", "WINDOWS-1257"},
    {"windows-1257", "WINDOWS-1257"},
    {"x-cp1257", "WINDOWS-1257"},
    {"cp1258", "WINDOWS-1258"},
    {"windows-1258", "WINDOWS-1258"},
    {"x-cp1258", "WINDOWS-1258"},
    {"chinese", "GBK"},
    {"csgb2312", "GBK"},
    {"csiso58gb231280", "GBK"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"iso-ir-58", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"},
    {"big5-hkscs", "BIG5-HKSCS"},
    {"cn-big5", "BIG5-HKSCS"},
    {"csbig5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "CP932"},
    {"ms932", "CP932"},
    {"ms_kanji", "CP932"},
    {"shift-jis", "CP932"},
    {"shift_jis", "CP932"},
    {"sjis", "CP932"},
    {"windows-31j", "CP932"},
    {"x-sjis", "CP932"},
    {"cseuckr", "CP949"},
    {"csksc56011987", "CP949"},
    {"euc-kr", "CP949"},
    {"iso-ir-149", "CP949"},
    {"korean", "CP949"},
    {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601-1989", "CP949"},
    {"ksc5601", "CP949"},
    {"ksc_5601", "CP949"},
    {"windows-949", "CP949"},
};

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

// The label after the first "charset=" in one META element's bytes, as the HTML
// standard reads it from a content attribute: quotes around it or not.
std::string_view charsetLabel(std::string_view element)
{
    const std::string lower = lowered(element);
    std::size_t at = lower.find("charset");
    while (at != std::string::npos) {
        std::size_t i = at + 7;
        while (i < element.size() && isAsciiSpace(element[i]))
            ++i;
        if (i < element.size() && element[i] == '=') {
            ++i;
            while (i < element.size() && isAsciiSpace(element[i]))
                ++i;
            const char quote = i < element.size() && (element[i] == '"' || element[i] == '\'')
                                   ? element[i++]
                                   : '\0';
            std::size_t stop = i;
            while (stop < element.size() && element[stop] != quote && element[stop] != '"' &&
                   element[stop] != '\'' && element[stop] != ';' && element[stop] != '>' &&
                   !isAsciiSpace(element[stop]))
                ++stop;
            return element.substr(i, stop - i);
        }
        at = lower.find("charset", at + 7);
    }
    return {};
}

// One UTF-8 character's code point and length at the start of `text`; length 0 when
// the bytes are no such character.
std::pair<char32_t, std::size_t> codePoint(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const std::size_t size = lead < 0x80       ? 1
                             : lead >> 5 == 6  ? 2
                             : lead >> 4 == 14 ? 3
                             : lead >> 3 == 30 ? 4
                                               : 0;
    if (size == 0 || text.size() < size)
        return {0, 0};
    char32_t value = size == 1 ? char32_t{lead} : char32_t{lead} & (0x7fu >> size);
    for (std::size_t i = 1; i < size; ++i) {
        if (byte(i) >> 6 != 2)
            return {0, 0};
        value = (value << 6) | (byte(i) & 0x3f);
    }
    return {value, size};
}

} // namespace

std::string declaredCharset(std::string_view head)
{
    head = head.substr(0, kHeadSize);
    const std::string lower = lowered(head);
    for (std::size_t at = lower.find("<meta"); at != std::string::npos;
         at = lower.find("<meta", at + 5)) {
        const std::size_t close = lower.find('>', at);
        const std::string_view element =
            head.substr(at, close == std::string::npos ? std::string::npos : close - at);
        const std::string_view label = charsetLabel(element);
        if (label.empty())
            continue;
        const std::string key = lowered(label);
        for (const CharsetLabel& known : kCharsetLabels)
            if (known.label == key)
                return known.iconvName;
        return {}; // a label browsers do not know: UTF-8, as without one
    }
    return {};
}

std::string inCharset(std::string_view text, const std::string& iconvName)
{
    if (iconvName.empty() || text.empty())
        return std::string(text);
    iconv_t cd = ::iconv_open(iconvName.c_str(), "UTF-8");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's own failure value
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string(text);
    std::string out;
    std::array<char, 256> buffer{};
    const auto flush = [&](char** in, std::size_t* inLeft) {
        char* to = buffer.data();
        std::size_t room = buffer.size();
        const std::size_t done = ::iconv(cd, in, inLeft, &to, &room);
        out.append(buffer.data(), buffer.size() - room);
        return done;
    };
    char* in = const_cast<char*>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        if (flush(&in, &left) != static_cast<std::size_t>(-1) || errno == E2BIG)
            continue;
        // A character the charset cannot hold, or bytes that are no UTF-8: the
        // former as a reference browsers read, the latter as they are.
        flush(nullptr, nullptr); // back to the charset's initial state
        const auto [value, size] = codePoint({in, left});
        if (size == 0) {
            out += *in;
            ++in;
            --left;
        } else {
            out += "&#" + std::to_string(static_cast<std::uint32_t>(value)) + ';';
            in += size;
            left -= size;
        }
    }
    flush(nullptr, nullptr);
    ::iconv_close(cd);
    return out;
}

namespace detail {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether `bytes` holds `tag` (lower case) at `at`, in any letter case.
bool tagAt(std::string_view bytes, std::size_t at, std::string_view tag)
{
    if (bytes.size() - at < tag.size())
        return false;
    for (std::size_t k = 0; k < tag.size(); ++k)
        if (lower(bytes[at + k]) != tag[k])
            return false;
    return true;
}

constexpr std::string_view kListEnd{"</dl>"};
constexpr std::string_view kCommentOpen{"<!--"};
constexpr std::string_view kCommentClose{"-->"};

// Where the last whole "</DL>" in `bytes` starts.
std::optional<std::size_t> lastListEnd(std::string_view bytes)
{
    for (std::size_t i = bytes.size() + 1; i-- > kListEnd.size();)
        if (tagAt(bytes, i - kListEnd.size(), kListEnd))
            return i - kListEnd.size();
    return std::nullopt;
}

// Whether `bytes` ends in `tag` (lower case), in any letter case.
bool endsInTag(std::string_view bytes, std::string_view tag)
{
    return bytes.size() >= tag.size() && tagAt(bytes, bytes.size() - tag.size(), tag);
}

// Whether `bytes` is nothing but blanks, line ends, NULs and whole `tags`.
bool onlyMarkup(std::string_view bytes, std::initializer_list<std::string_view> tags)
{
    for (std::size_t i = 0; i < bytes.size();) {
        if (isPadding(bytes[i])) {
            ++i;
            continue;
        }
        const auto tag = std::find_if(tags.begin(), tags.end(),
                                      [&](std::string_view t) { return tagAt(bytes, i, t); });
        if (tag == tags.end())
            return false;
        i += tag->size();
    }
    return true;
}

// The comments in `bytes` as HTML pairs them from its start: a "<!--" opens one,
// which the first "-->" from its third byte on closes ("<!-->" is a whole one), or
// the end of the file. Each as its start and its end; an open one ends at npos.
std::vector<std::pair<std::size_t, std::size_t>> comments(std::string_view bytes)
{
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t from = 0;;) {
        const std::size_t open = bytes.find(kCommentOpen, from);
        if (open == std::string_view::npos)
            return found;
        const std::size_t close = bytes.find(kCommentClose, open + 2);
        if (close == std::string_view::npos) {
            found.emplace_back(open, std::string_view::npos);
            return found;
        }
        found.emplace_back(open, close + kCommentClose.size());
        from = close + kCommentClose.size();
    }
}

// Where the list's "</DL>" starts in `bytes` with only closing markup after it:
// padding, "<p>", "<HR>", "</BODY>", "</HTML>" and whole comments, read from the end,
// so that a "</DL>" inside a comment, or after one never closed, is none. `tooLong`
// when a "-->" closes no comment that starts in `bytes`.
std::optional<std::size_t> listEndBeforeMarkup(std::string_view bytes, bool& tooLong)
{
    const std::vector<std::pair<std::size_t, std::size_t>> spans = comments(bytes);
    const auto inComment = [&](std::size_t at) {
        return std::ranges::any_of(
            spans, [at](const auto& span) { return span.first <= at && at < span.second; });
    };
    std::size_t end = bytes.size();
    while (end > 0) {
        const std::string_view head = bytes.substr(0, end);
        if (isPadding(head.back())) {
            --end;
        } else if (endsInTag(head, kCommentClose)) {
            const auto span = std::ranges::find_if(
                spans, [end](const auto& comment) { return comment.second == end; });
            if (span == spans.end()) {
                tooLong = true;
                return std::nullopt;
            }
            end = span->first;
        } else if (endsInTag(head, kListEnd)) {
            if (inComment(end - kListEnd.size()))
                return std::nullopt;
            return end - kListEnd.size();
        } else {
            static constexpr std::array<std::string_view, 4> kClosing{"<p>", "<hr>", "</body>",
                                                                      "</html>"};
            const auto tag = std::ranges::find_if(
                kClosing, [&](std::string_view t) { return endsInTag(head, t); });
            if (tag == kClosing.end())
                return std::nullopt;
            end -= tag->size();
        }
    }
    return std::nullopt;
}

// The cut within the last kSearchSize + 1 bytes, `end`, of a file of `length`
// bytes. `atList` when it is at the list's "</DL>" or this program's tail rather
// than the classic one over closing markup alone. Empty when nothing may cut.
std::optional<Cut> cutNearEnd(std::int64_t length, std::string_view end, bool& atList)
{
    const std::int64_t classic = length - static_cast<std::int64_t>(kWindowSize);
    const std::string_view window = end.substr(end.size() - kWindowSize);
    const std::optional<std::size_t> windowTag = lastListEnd(window);
    const std::string_view taken = window.substr(windowTag.value_or(0));
    const bool closing = taken == kTail || onlyMarkup(taken, {kListEnd, "<p>"});

    std::int64_t at = classic + static_cast<std::int64_t>(windowTag.value_or(0));
    atList = closing && (windowTag || taken == kTail);
    if (!atList) {
        const std::string_view searched =
            end.substr(end.size() - std::min(end.size(), kSearchSize));
        bool tooLong = false;
        const std::optional<std::size_t> tag = listEndBeforeMarkup(searched, tooLong);
        if (tooLong)
            return std::nullopt;
        if (tag) {
            at = length - static_cast<std::int64_t>(searched.size() - *tag);
            atList = true;
        } else if (!closing) {
            return std::nullopt;
        }
    }
    // Chromium skips an entry that does not begin its line.
    const char before = at > 0 ? end[end.size() - static_cast<std::size_t>(length - at) - 1] : '\n';
    return Cut{at, at != classic && before != '\n' && before != '\r'};
}

} // namespace

bool isPadding(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

// Netscape's files end in exactly the 11 closing bytes that every add takes over, and
// files saved on Linux in "</DL><p>" LF, 9 bytes: the classic overwrite of the last 11
// bytes, from their last whole "</DL>" on, stays wherever it takes nothing but this
// program's tail or closing markup. Other files end in more markup, a comment, a script
// or a cut-off title; the entry goes before the list's last "</DL>" when only closing
// markup follows it, and never over anything else. Entries after that "</DL>" are lost
// to Chromium, so a classic cut that would land there (blank lines after the list)
// takes the "</DL>" too, also past more padding than the first read holds (a crash or
// a careless tool leaves NULs or blanks), and this program's tail followed by NULs (an
// add killed before it cut the file to length) is its tail.
std::optional<Cut> findCut(std::int64_t length, std::string_view end, bool* readMore)
{
    const std::size_t nearEnd = std::min(end.size(), kSearchSize + 1);
    bool atList = false;
    const std::optional<Cut> near = cutNearEnd(length, end.substr(end.size() - nearEnd), atList);
    if (atList || !isPadding(end.back()))
        return near;
    std::size_t padding = 0;
    while (padding < end.size() && isPadding(end[end.size() - 1 - padding]))
        ++padding;
    const auto readSize = static_cast<std::int64_t>(end.size());
    if (readSize < length && end.size() - padding < kSearchSize + 1) {
        if (readMore != nullptr && end.size() < kPaddedSearchSize)
            *readMore = true;
        return std::nullopt; // more to read, or padding past what one read may skip
    }
    std::size_t kept = end.size() - padding;
    // This program's tail: "<DL><p>", then the padding it ends in.
    const std::size_t tagSize = kTail.size() - 4;
    if (kept >= tagSize && end.substr(kept - tagSize, tagSize) == kTail.substr(0, tagSize) &&
        end.substr(kept, 4) == kTail.substr(tagSize))
        kept += 4;
    const std::int64_t shorter = length - static_cast<std::int64_t>(end.size() - kept);
    if (shorter < static_cast<std::int64_t>(kWindowSize))
        return near;
    const std::string_view before = end.substr(0, kept);
    const std::size_t beforeEnd = std::min(before.size(), kSearchSize + 1);
    const std::optional<Cut> inside =
        cutNearEnd(shorter, before.substr(before.size() - beforeEnd), atList);
    // Past padding, only the list's end or this program's tail will do: a classic cut
    // there would put the entry after the list.
    return atList ? inside : std::nullopt;
}

} // namespace detail

} // namespace bookmarks
