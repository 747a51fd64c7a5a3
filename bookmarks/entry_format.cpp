#include "entry_format.h"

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

// Files saved on Linux end in "</DL><p>" LF, 9 bytes, so a plain cut would take the end
// of the last bookmark with it; starting at the last closing tag that lies whole inside
// the window keeps that bookmark.
std::size_t cutIndex(std::string_view window)
{
    constexpr std::string_view tag{"</dl>"};
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = window.size() - tag.size() + 1; i-- > 0;) {
        bool match = true;
        for (std::size_t k = 0; k < tag.size() && match; ++k)
            match = lower(window[i + k]) == tag[k];
        if (match)
            return i;
    }
    return 0;
}

} // namespace detail

} // namespace bookmarks
