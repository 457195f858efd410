#include "pages/PageDates.h"

#include "cache/CacheDatabase.h"

#include <QLocale>

namespace lw {
namespace {

// The user's locale, read once: asking the system for it costs more than formatting a date,
// and a listing formats three dates per row.
const QLocale& UserLocale()
{
    static const QLocale locale = QLocale::system();
    return locale;
}

} // namespace

std::optional<QDate> ParseDate(std::string_view text, const QLocale& locale)
{
    const QString typed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    if (typed.isEmpty())
        return std::nullopt;
    const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
    if (!shortFormat.contains(QLatin1String("yyyy"))) {
        QString longYear = shortFormat;
        longYear.replace(QLatin1String("yy"), QLatin1String("yyyy"));
        if (const QDate date = locale.toDate(typed, longYear); date.isValid())
            return date;
        if (QDate date = locale.toDate(typed, shortFormat); date.isValid()) {
            // Qt reads two digits as 19xx; the form shows recent dates that way.
            if (date.year() < 1970)
                date = date.addYears(100);
            return date;
        }
    } else if (const QDate date = locale.toDate(typed, shortFormat); date.isValid()) {
        return date;
    }
    if (const QDate date = QDate::fromString(typed, Qt::ISODate); date.isValid())
        return date;
    return std::nullopt;
}

std::optional<QDate> ParseUserDate(std::string_view text)
{
    return ParseDate(text, UserLocale());
}

std::string DateText(QDate date, const QLocale& locale)
{
    return locale.toString(date, QLocale::ShortFormat).toStdString();
}

std::string UserDateText(QDate date)
{
    return DateText(date, UserLocale());
}

std::string StoredDateText(std::string_view stored)
{
    // Rows listed together mostly share their days: the last day's text is kept.
    thread_local std::string lastDay;
    thread_local std::string lastText;
    const std::string_view day = stored.substr(0, 10);
    if (!day.empty() && day == lastDay)
        return lastText;
    std::tm fields{};
    if (stored.empty() || !ParseLocalTimeText(stored, fields))
        return {};
    lastDay = std::string(day);
    lastText = UserDateText(QDate(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday));
    return lastText;
}

std::string StoredDayStart(QDate date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd")).toStdString() + " 00:00:00";
}

} // namespace lw
