// The two passes of the mail session — mailing the pending rows and storing the robots' replies —
// as plain functions over a mail system, a cache connection and a router snapshot. They block
// while the mail servers take their time, so the program runs them on the mail worker thread
// (MailWorker.h), which owns all three.
#pragma once

#include "mail/MailResult.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lw {

class CCacheDatabase;
class CMailSystem;
class CRouterSnapshot;

// A pass gives up after this many timeouts or connection failures in a row: by then the server
// is down or hung, and each further try would cost one more timeout.
inline constexpr int PassFailureLimit = 3;

struct CPassControl
{
    // Set by another thread to end the pass at its next step (and any network wait at once).
    std::shared_ptr<const std::atomic<bool>> cancelled{};
    // Called after each step with the items done and the items known so far.
    std::function<void(int done, int total)> progress{};

    bool Cancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
};

struct CSendOutcome
{
    int total = 0;              // pending rows when the pass started (less the ones skipped)
    int sent = 0;               // mailed and marked Status 3
    int failed = 0;             // not mailed this time; they stay pending
    std::vector<int> refused{}; // row IDs whose mail the server refused for good
    std::vector<std::string> refusedUrls{};
    std::vector<std::string> refusedReasons{}; // the server's words for each
    bool gaveUp = false;                       // the server stopped answering; the rest were not tried
    bool cancelled = false;
    CMailResult lastFailure{}; // Ok while nothing failed
};

struct CRetrievalOutcome
{
    int seen = 0;       // messages looked at
    int stored = 0;     // pages stored (their mails are deleted)
    int left = 0;       // mails left in the inbox: not ours, unusable, or nobody asked for the page
    int refused = 0;    // letterweb replies not believed and moved aside (those left count as left)
    int askedAgain = 0; // rows whose difference did not apply: pending again, to be mailed whole
    // One line for each part of a stored reply that was not stored, with the reason.
    std::vector<std::string> ignoredParts{};
    // One line for each letterweb reply not believed: why, and where its mail is.
    std::vector<std::string> refusals{};
    bool gaveUp = false;
    bool cancelled = false;
    std::string lastError{};
};

// Mails the request for `url` through the snapshot's active router; gives the router's name.
// Ok, or the mail layer's failure with its reason (Failure when there is no active router or
// its address is not one).
// `sentBytes`, when given, gets the size of the mail as handed to the server.
CMailResult SendRequest(CMailSystem& mail, const CRouterSnapshot& routers, const std::string& url,
                        std::string& routerName, std::size_t* sentBytes = nullptr);

// Every row with Status 2, first to last, except those in `skip`: ServiceStart and Status 3 and
// the router's name are written only once the mail has gone. A row that fails keeps Status 2
// and its old values. Database errors of the listing itself propagate (CDbError).
// Through an active letterweb router the rows go batched instead (LeanSending.h).
CSendOutcome SendPendingRows(CMailSystem& mail, CCacheDatabase& database, const CRouterSnapshot& routers,
                             const std::set<int>& skip, const CPassControl& control);

// One walk over the inbox: each reply a router recognises and whose URL has a row is stored in
// that row, and its mail deleted once the page is committed (at the next find-next, which it
// seeds). Everything else stays. The parts that come with a page are stored under their own
// URLs only where the page points (PartsThePageUses), never under the page's URL, and never
// over a row that holds the answer to a request; the others are listed in ignoredParts. The
// replies of a letterweb router go to the lean reception (LeanReception.h); the ones it does
// not believe are moved to the folder Refused beside the inbox, or left where the inbox has no
// folders (POP3).
CRetrievalOutcome RetrievalPass(CMailSystem& mail, CCacheDatabase& database, const CRouterSnapshot& routers,
                                const CPassControl& control);

} // namespace lw
