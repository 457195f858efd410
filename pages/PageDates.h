// Dates on the local pages: shown and typed in the user's regional short date format.
#pragma once

#include <QDate>
#include <optional>
#include <string>
#include <string_view>

class QLocale;

namespace lw {

// A date typed into the browse form: what the form shows (`locale`'s short date format, in
// which a two-digit year means 1970 to 2069), the same with a four-digit year, or ISO 8601
// (2026-12-17). Month names are read in any letter case. Nothing else is a date.
std::optional<QDate> ParseDate(std::string_view text, const QLocale& locale);
std::optional<QDate> ParseUserDate(std::string_view text);

// The date in the short date format: of `locale`, or of the user's.
std::string DateText(QDate date, const QLocale& locale);
std::string UserDateText(QDate date);

// A stored local time ("YYYY-MM-DD HH:MM:SS") as a date only in the user's short format;
// empty for a null or unreadable value.
std::string StoredDateText(std::string_view stored);

// The first moment of the date in the stored-time form, as a bound for stored times.
std::string StoredDayStart(QDate date);

} // namespace lw
