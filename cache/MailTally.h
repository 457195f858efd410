// Mail bytes counted per day, out (request mails as handed to the server) and in (reply mails
// as read from the inbox), in the table MailTally of the cache database. The mail passes add to
// it; the start-up block, tray tooltip and status lines show today's figures.
#pragma once

#include <cstdint>
#include <string>

namespace lw {

class CCacheDatabase;

struct CMailTally
{
    std::int64_t bytesOut = 0;
    std::int64_t bytesIn = 0;
};

// Adds to today's line (local date). Database errors propagate (CDbError).
void AddMailBytes(CCacheDatabase& database, std::int64_t bytesOut, std::int64_t bytesIn);
// Today's figures; zero when nothing was counted today.
CMailTally TodaysMailBytes(CCacheDatabase& database);

// A count of mail bytes as a person reads it: "812 B", "24 KB", "3.1 MB" (1 KB = 1024 bytes).
std::string MailBytesText(std::int64_t bytes);
// "today's mail: 1.2 KB out, 340 KB in": what the start-up block, tray tooltip and status lines say.
std::string MailTallyText(const CMailTally& tally);

} // namespace lw
