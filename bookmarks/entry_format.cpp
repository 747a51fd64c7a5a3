#include "entry_format.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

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

// Where the last whole "</DL>" in `bytes` starts.
std::optional<std::size_t> lastListEnd(std::string_view bytes)
{
    for (std::size_t i = bytes.size() + 1; i-- > kListEnd.size();)
        if (tagAt(bytes, i - kListEnd.size(), kListEnd))
            return i - kListEnd.size();
    return std::nullopt;
}

// Whether `bytes` is nothing but blanks, line ends, NULs and whole `tags`.
bool onlyMarkup(std::string_view bytes, std::initializer_list<std::string_view> tags)
{
    for (std::size_t i = 0; i < bytes.size();) {
        if (std::string_view(" \t\r\n\0", 5).find(bytes[i]) != std::string_view::npos) {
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

} // namespace

// Netscape's files end in exactly the 11 closing bytes that every add takes over, and
// files saved on Linux in "</DL><p>" LF, 9 bytes: the classic overwrite of the last 11
// bytes, from their last whole "</DL>" on, stays wherever it takes nothing but this
// program's tail or closing markup. Other files end in more markup, a script or a
// cut-off title; the entry goes before the list's last "</DL>" when only closing markup
// follows it, and never over anything else. Entries after that "</DL>" are lost to
// Chromium, so a classic cut that would land there (blank lines after the list) takes
// the "</DL>" too.
std::optional<Cut> findCut(std::int64_t length, std::string_view end)
{
    const std::int64_t classic = length - static_cast<std::int64_t>(kWindowSize);
    const std::string_view window = end.substr(end.size() - kWindowSize);
    const std::optional<std::size_t> windowTag = lastListEnd(window);
    const std::string_view taken = window.substr(windowTag.value_or(0));
    const bool closing = taken == kTail || onlyMarkup(taken, {kListEnd, "<p>"});

    std::int64_t at = classic + static_cast<std::int64_t>(windowTag.value_or(0));
    if (!closing || (!windowTag && taken != kTail)) {
        const std::string_view searched =
            end.substr(end.size() - std::min(end.size(), kSearchSize));
        const std::optional<std::size_t> tag = lastListEnd(searched);
        if (tag && onlyMarkup(searched.substr(*tag + kListEnd.size()),
                              {"<p>", "<hr>", "</body>", "</html>"}))
            at = length - static_cast<std::int64_t>(searched.size() - *tag);
        else if (!closing)
            return std::nullopt;
    }
    // Chromium skips an entry that does not begin its line.
    const char before = at > 0 ? end[end.size() - static_cast<std::size_t>(length - at) - 1] : '\n';
    return Cut{at, at != classic && before != '\n' && before != '\r'};
}

} // namespace detail

} // namespace bookmarks
