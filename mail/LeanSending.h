// The send pass of a letterweb router: every waiting row in as few request mails as the limits
// allow, each signed with the router's key, and requests for the missing parts of bundles that
// came in part.
#pragma once

#include "mail/MailPasses.h"

namespace lw {

class CRouter;

// At most this many pages in one request mail (besides Mail/MaxMailKB).
inline constexpr std::size_t MaxPagesPerRequest = 50;

// Mails the rows with Status 2, except those in `skip`, through `router` (a letterweb router of
// `routers`): each request goes into the ledger (LeanLedger.h) before it is mailed and leaves it
// again when the mail does not go, and its rows turn Status 3 once it has gone. The parts the
// ledger says are missing (CLeanLedger::PartsToAskFor) are asked for in the first request, or in
// one of their own when no row waits. A URL the request text cannot carry is refused for good.
// Database errors of the listing propagate (CDbError).
CSendOutcome SendLeanRequests(CMailSystem& mail, CCacheDatabase& database, const CRouterSnapshot& routers,
                              const CRouter& router, const std::set<int>& skip, const CPassControl& control);

} // namespace lw
