// The retrieval side of a letterweb router: one reply mail checked with the router's key and
// against the ledger (LeanLedger.h), its bundle unpacked, or kept part by part until it is
// whole, and its pages stored in the rows that wait for them. A mail that cannot be believed
// changes nothing; the caller moves it aside.
#pragma once

#include "mail/MailMessage.h"

#include <string>
#include <vector>

namespace lw {

class CCacheDatabase;
class CRouter;
class CRouterSnapshot;

// The folder beside the inbox where replies that are not believed go.
inline constexpr const char* RefusedFolder = "Refused";
// The most a bundle may unpack to: a bigger one is refused rather than exhausting memory.
inline constexpr std::size_t MaxBundleBytes = 256u * 1024 * 1024;

struct CLeanReception
{
    enum class EAction
    {
        NotLean, // no lean reply: the mail stays in the inbox
        Stored,  // its bundle is stored: the mail may go
        Kept,    // a part of a bundle not whole yet, kept in the ledger: the mail may go
        Refused, // not believed: nothing stored; the mail goes aside (never deleted)
        Failed,  // the cache or the key could not be used now: the mail stays for a later pass
    };
    EAction action = EAction::NotLean;
    int pages = 0;        // pages stored
    int askedAgain = 0;   // rows asked for again whole: their difference did not apply
    std::string reason{}; // for Refused and Failed, one line
};

// Takes one whole mail that `router` (a letterweb router of `routers`) claims. A page is stored
// in the row its item names when that row waits (Status 3) for that URL; an item the robot could
// not fetch (status 0) stores the robot's reason as the page, as other robots' error replies
// are stored, so that the user sees why. Each stored row gets its share of the bundle's mail
// bytes (MailBytes), split by the items' bytes. Items not stored and parts not stored get a line
// in `ignored`.
CLeanReception ReceiveLeanReply(CCacheDatabase& database, const CRouterSnapshot& routers,
                                const CRouter& router, const CMailMessage& message,
                                std::vector<std::string>& ignored);

} // namespace lw
