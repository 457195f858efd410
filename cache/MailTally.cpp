/*
 * Keeps a per-day count of mail bytes in the MailTally table and turns it into text. AddMailBytes
 * adds to the row keyed by today's local date, and TodaysMailBytes reads that same row back.
 * MailTallyText formats both figures with MailBytesText into the loaded string resource.
 */
#include "cache/MailTally.h"

#include "cache/CacheDatabase.h"
#include "resources/Strings.h"

#include <cstdio>
#include <ctime>

namespace lw {
namespace {

// The local date, "YYYY-MM-DD": the day a user pays for is the one on their clock.
std::string Today()
{
    // The first ten characters of the local time text are the day key, so adds and reads on the
    // same local day meet on one row.
    return LocalTimeText(std::time(nullptr)).substr(0, 10);
}

} // namespace

void AddMailBytes(CCacheDatabase& database, std::int64_t bytesOut, std::int64_t bytesIn)
{
    // Nothing to add: no statement is prepared and no empty row is created for the day.
    if (bytesOut == 0 && bytesIn == 0)
        return;
    // The upsert creates today's row on first use and otherwise adds both counts to it; ON
    // CONFLICT (Day) needs Day to be a unique key.
    CPreparedStatement owned =
        database.Prepare("INSERT INTO MailTally (Day, BytesOut, BytesIn) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT (Day) DO UPDATE SET BytesOut = BytesOut + excluded.BytesOut, "
                         "BytesIn = BytesIn + excluded.BytesIn");
    CStatement add(owned);
    const std::string day = Today();
    add.Bind(1, std::string_view(day))
        .Bind(2, static_cast<long long>(bytesOut))
        .Bind(3, static_cast<long long>(bytesIn));
    add.Execute();
}

CMailTally TodaysMailBytes(CCacheDatabase& database)
{
    CPreparedStatement owned = database.Prepare("SELECT BytesOut, BytesIn FROM MailTally WHERE Day = ?1");
    CStatement query(owned);
    const std::string day = Today();
    query.Bind(1, std::string_view(day));
    CMailTally tally;
    // No row for today leaves both figures at zero.
    if (query.Step()) {
        tally.bytesOut = query.Int64(0);
        tally.bytesIn = query.Int64(1);
    }
    return tally;
}

std::string MailBytesText(std::int64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    // One decimal while it tells something (below 10 units), whole units above.
    const char* unit = "KB";
    double value = static_cast<double>(bytes) / 1024;
    // GB is the largest unit. Example: 3,250,000 bytes is about 3173.8 KB, which is divided once
    // more to 3.1 MB.
    for (const char* larger : {"MB", "GB"}) {
        if (value < 1024)
            break;
        value /= 1024;
        unit = larger;
    }
    char text[32];
    // 1536 bytes gives "1.5 KB"; 24,576 bytes gives "24 KB".
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, unit);
    return text;
}

std::string MailTallyText(const CMailTally& tally)
{
    return FormatText(LoadString(IdsMailTally),
                      {MailBytesText(tally.bytesOut), MailBytesText(tally.bytesIn)});
}

} // namespace lw
