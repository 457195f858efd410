/*
 * Formats the current or a given time as an RFC 1123 date in GMT, caching the current one per
 * thread for a second. Parses the three date forms by fixed character offsets. Each field is cut
 * with Field and read with DigitsValue or MonthIndex, and the whole is handed to timegm, whose
 * normalisation is then checked.
 */
#include "server/HttpDate.h"

#include "resources/AsciiCase.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace lw {
namespace {

constexpr std::array<const char*, 7> DayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> MonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view Field(std::string_view text, std::size_t start, std::size_t length)
{
    // A start past the end gives an empty view, which DigitsValue reads as 0; a missing year thus
    // rejects the date.
    if (start >= text.size())
        return {};
    return text.substr(start, length);
}

} // namespace

std::string HttpDateText(std::optional<std::time_t> time)
{
    const std::time_t t = time ? *time : std::time(nullptr);
    std::tm fields{};
    if (::gmtime_r(&t, &fields) == nullptr)
        return {};
    // Written by hand rather than with strftime: the names must be English whatever the locale.
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DayNames[fields.tm_wday],
                  fields.tm_mday, MonthNames[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour,
                  fields.tm_min, fields.tm_sec);
    return text;
}

std::string_view CurrentHttpDate()
{
    // The returned view points into this thread's string, whose text is replaced by the first call
    // in a later second.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cachedText = HttpDateText(now);
        cachedSecond = now;
    }
    return cachedText;
}

int DigitsValue(std::string_view text)
{
    std::size_t i = 0;
    // Skipping blanks lets asctime's space-padded day be read: " 6" gives 6.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    // Fields are at most four characters, so the value stays far inside an int.
    int value = 0;
    for (; i < text.size(); ++i)
        value = value * 10 + (static_cast<unsigned char>(text[i]) - '0');
    return value;
}

int MonthIndex(std::string_view text)
{
    static constexpr std::array<const char*, 12> Names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t m = 0; m < Names.size(); ++m) {
        const std::string_view name = Names[m];
        if (text.size() == name.size() && AsciiLower(text[0]) == name[0] && AsciiLower(text[1]) == name[1] &&
            AsciiLower(text[2]) == name[2])
            return static_cast<int>(m) + 1;
    }
    return 13;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text)
{
    if (text.size() < 4)
        return std::nullopt;
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // text[3] is ',' after an RFC 1123 weekday such as "Sun,", and a space after an asctime one.
    // It is a letter inside an RFC 850 weekday such as "Sunday,", which is found by its ", ".
    if (text[3] == ',') {
        day = DigitsValue(Field(text, 5, 2));
        month = MonthIndex(Field(text, 8, 3));
        year = DigitsValue(Field(text, 12, 4));
        hour = DigitsValue(Field(text, 17, 2));
        minute = DigitsValue(Field(text, 20, 2));
        second = DigitsValue(Field(text, 23, 2));
    } else if (text[3] == ' ') {
        month = MonthIndex(Field(text, 4, 3));
        day = DigitsValue(Field(text, 8, 2));
        hour = DigitsValue(Field(text, 11, 2));
        minute = DigitsValue(Field(text, 14, 2));
        second = DigitsValue(Field(text, 17, 2));
        year = DigitsValue(Field(text, 20, 4));
    } else {
        const std::size_t p = text.find(", ");
        if (p == std::string_view::npos)
            return std::nullopt;
        day = DigitsValue(Field(text, p + 2, 2));
        month = MonthIndex(Field(text, p + 5, 3));
        // Two-digit year: "94" becomes 1994 and "07" becomes 2007.
        year = DigitsValue(Field(text, p + 9, 2));
        year += year <= 50 ? 2000 : 1900;
        hour = DigitsValue(Field(text, p + 12, 2));
        minute = DigitsValue(Field(text, p + 15, 2));
        second = DigitsValue(Field(text, p + 18, 2));
    }
    if (year == 0)
        return std::nullopt;

    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::time_t built = ::timegm(&fields); // normalises fields in place
    // -1 is also the real value of the last second of 1969, so it counts as failure only when the
    // normalised year is not 1969.
    if (built == static_cast<std::time_t>(-1) && fields.tm_year != 69)
        return std::nullopt;
    if (fields.tm_year + 1900 < 1900 || fields.tm_year + 1900 > 9999)
        return std::nullopt;
    // Any normalisation that changes the minute rejects the date: minute 75 becomes 15 of the next
    // hour, and second 60 carries into the next minute.
    if (fields.tm_min != minute)
        return std::nullopt;
    return built;
}

} // namespace lw
