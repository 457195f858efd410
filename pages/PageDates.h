// Dates on the local pages: shown and typed in the user's regional short date format.
#pragma once

#include <QDate>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

// A date typed into the browse form: the user's short date format (a two-digit year means
// 1970 to 2069), the same with a four-digit year, or ISO 8601. Nothing else is a date.
std::optional<QDate> ParseUserDate(std::string_view text);

// The date in the user's short date format.
std::string UserDateText(QDate date);

// A stored local time ("YYYY-MM-DD HH:MM:SS") as a date only in the user's short format;
// empty for a null or unreadable value.
std::string StoredDateText(std::string_view stored);

// The first moment of the date in the stored-time form, as a bound for stored times.
std::string StoredDayStart(QDate date);

} // namespace lw
