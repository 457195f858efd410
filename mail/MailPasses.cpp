#include "mail/MailPasses.h"

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/CacheTable.h"
#include "cache/LeanLedger.h"
#include "cache/MailTally.h"
#include "cache/PendingRequests.h"
#include "mail/LeanReception.h"
#include "mail/LeanSending.h"
#include "mail/MailSystem.h"
#include "mail/ReplyStoring.h"
#include "mail/RouterList.h"
#include "mail/RouterSnapshot.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <sqlite3.h>

namespace lw {
namespace {

// Adds to today's tally of mail bytes; the tally is a figure shown to the user, not a record
// anything depends on, so a failing write is let go.
void CountMailBytes(CCacheDatabase& database, std::size_t bytesOut, std::size_t bytesIn)
{
    try {
        AddMailBytes(database, static_cast<std::int64_t>(bytesOut), static_cast<std::int64_t>(bytesIn));
    } catch (const CDbError&) {
    }
}

// Counts what the lean reception did with mail `id` in `outcome`, and moves a refused mail
// aside. True when the mail may be deleted.
bool TakeLeanReception(CMailSystem& mail, CCacheDatabase& database, const std::string& id,
                       const CLeanReception& reception, std::size_t mailBytes, CRetrievalOutcome& outcome)
{
    using EAction = CLeanReception::EAction;
    if (reception.action != EAction::NotLean)
        CountMailBytes(database, 0, mailBytes);
    switch (reception.action) {
    case EAction::Stored:
        outcome.stored += reception.pages;
        outcome.askedAgain += reception.askedAgain;
        return true;
    case EAction::Kept:
        return true;
    case EAction::Refused: {
        if (const CMailResult moved = mail.MoveAside(id, RefusedFolder); moved.Ok()) {
            ++outcome.refused;
            outcome.refusals.push_back("mail: letterweb reply refused, moved to " +
                                       std::string(RefusedFolder) + ": " + reception.reason);
        } else {
            ++outcome.left;
            outcome.refusals.push_back("mail: letterweb reply refused, left in the inbox (" + moved.text +
                                       "): " + reception.reason);
            try {
                CLeanLedger(database).NoteMailRefused(id, std::time(nullptr));
            } catch (const CDbError&) {
                // Then it is read and refused again next time: costly, but nothing is lost.
            }
        }
        return false;
    }
    case EAction::Failed:
        outcome.lastError = reception.reason;
        ++outcome.left;
        return false;
    case EAction::NotLean:
        break;
    }
    ++outcome.left;
    return false;
}

// True when the mail was refused by an earlier pass and could only be left where it is.
bool RefusedBefore(CCacheDatabase& database, const std::string& id)
{
    try {
        return CLeanLedger(database).MailRefused(id);
    } catch (const CDbError&) {
        return false; // read and judged again: costly, but nothing is lost
    }
}

} // namespace

CMailResult SendRequest(CMailSystem& mail, const CRouterSnapshot& routers, const std::string& url,
                        std::string& routerName, std::size_t* sentBytes)
{
    std::string recipientText, subject, body;
    routers.ComposeRequest(url, routerName, recipientText, subject, body);
    CMailRecipient recipient;
    if (CMailResult resolved = mail.ResolveName(recipientText, recipient); !resolved.Ok())
        return resolved;
    return mail.SendMail(recipient, subject, body, sentBytes);
}

CSendOutcome SendPendingRows(CMailSystem& mail, CCacheDatabase& database, const CRouterSnapshot& routers,
                             const std::set<int>& skip, const CPassControl& control)
{
    if (const CRouter* active = routers.Active();
        active != nullptr && active->GetType() == CLetterwebRouter::Type)
        return SendLeanRequests(mail, database, routers, *active, skip, control);
    CSendOutcome outcome;
    CPendingRequests pending(database);
    pending.Open();
    for (; !pending.IsEOF(); pending.MoveNext())
        outcome.total += skip.count(pending.CurrentId()) == 0 ? 1 : 0;
    // Counted for the progress shown; the walk takes the list again (a row stored meanwhile
    // joins it).
    pending.Open();
    if (control.progress)
        control.progress(0, outcome.total);
    int done = 0;
    int failuresInARow = 0;
    for (; !pending.IsEOF(); pending.MoveNext()) {
        if (skip.count(pending.CurrentId()) != 0)
            continue;
        if (control.Cancelled()) {
            outcome.cancelled = true;
            break;
        }
        if (failuresInARow >= PassFailureLimit) {
            outcome.gaveUp = true;
            break;
        }
        std::string routerName;
        pending.Edit();
        // A copy: NowText() gives the clock's current text, which has moved on by the time the
        // mail is sent.
        const std::string sendingTime = NowText(); // NOLINT(performance-unnecessary-copy-initialization)
        std::size_t sentBytes = 0;
        const CMailResult result = SendRequest(mail, routers, pending.m_url, routerName, &sentBytes);
        if (result.Ok()) {
            failuresInARow = 0;
            CountMailBytes(database, sentBytes, 0);
            pending.m_serviceStart = sendingTime;
            pending.m_status = StatusRequested;
            pending.m_contentProvider = routerName.substr(0, CRouterList::MaxNameLength);
            try {
                pending.Update();
                ++outcome.sent;
            } catch (const CDbError& e) {
                // Sent but not marked: the row stays pending and is mailed again later.
                ++outcome.failed;
                outcome.lastFailure = CMailResult(EMailResult::Failure, std::string("cache: ") + e.what());
            }
        } else {
            outcome.lastFailure = result;
            if (result == EMailResult::Refused) {
                outcome.refused.push_back(pending.CurrentId());
                outcome.refusedUrls.push_back(pending.m_url);
                outcome.refusedReasons.push_back(result.text);
            } else {
                ++outcome.failed;
            }
            failuresInARow = result == EMailResult::Unreachable ? failuresInARow + 1 : 0;
        }
        // A row stored during the pass is mailed too: the count grows with it.
        outcome.total = std::max(outcome.total, ++done);
        if (control.progress)
            control.progress(done, outcome.total);
    }
    return outcome;
}

CRetrievalOutcome RetrievalPass(CMailSystem& mail, CCacheDatabase& database, const CRouterSnapshot& routers,
                                const CPassControl& control)
{
    CRetrievalOutcome outcome;
    // The replies among the envelopes are read whole next: the inbox may fetch them ahead.
    struct CReadAhead
    {
        CMailSystem& mail;
        ~CReadAhead() { mail.SetReadAhead({}); }
    } readAhead{mail};
    mail.SetReadAhead([&routers](const CMailMessage& envelope) {
        std::string url;
        return routers.ParseReply(envelope, url) == ReplyOk;
    });
    std::string previousId;
    bool deletePending = false;
    int failuresInARow = 0;
    const auto failed = [&](const CMailResult& result) {
        outcome.lastError = result.text;
        if (result == EMailResult::Unreachable)
            ++failuresInARow;
    };
    for (;;) {
        if (control.Cancelled()) {
            // A stored page whose mail is not deleted yet is stored again by the next pass.
            outcome.cancelled = true;
            return outcome;
        }
        if (failuresInARow >= PassFailureLimit) {
            outcome.gaveUp = true;
            return outcome;
        }
        std::string foundId;
        const CMailResult found = mail.FindNext(previousId, foundId);
        if (deletePending) {
            // Deferred until now so that the deleted message could still seed this find-next.
            mail.DeleteMail(previousId);
            deletePending = false;
        }
        if (found == EMailResult::NoMessages)
            return outcome;
        if (!found.Ok()) {
            // Tried again with the same seed. Every kind of find-next failure counts towards the
            // bound, so that a walk that cannot go on ends whatever the cause.
            failed(CMailResult(EMailResult::Unreachable, found.text));
            continue;
        }
        // A find-next answered from the walk's listing says nothing about the server: the
        // count of failures in a row ends only when the server itself answered (below).
        previousId = foundId;
        ++outcome.seen;
        if (control.progress)
            control.progress(outcome.seen, std::max(outcome.seen, mail.WalkLength()));

        CMailMessage envelope;
        if (const CMailResult read = mail.ReadMail(foundId, true, envelope); !read.Ok()) {
            failed(read);
            ++outcome.left;
            continue;
        }
        std::string url;
        if (routers.ParseReply(envelope, url) != ReplyOk) {
            ++outcome.left; // not a reply we can use: it stays, unread if it was
            continue;
        }
        const CRouter* router = routers.RouterOf(envelope);
        const bool lean = router != nullptr && router->GetType() == CLetterwebRouter::Type;
        if (lean && RefusedBefore(database, foundId)) {
            ++outcome.left; // refused before and left where it is: not downloaded again
            continue;
        }
        CMailMessage message;
        if (const CMailResult read = mail.ReadMail(foundId, false, message); !read.Ok()) {
            failed(read);
            ++outcome.left;
            continue;
        }
        failuresInARow = 0;
        if (lean) {
            const CLeanReception reception =
                ReceiveLeanReply(database, routers, *router, message, outcome.ignoredParts);
            const std::size_t mailBytes = message.rawSize;
            mail.FreeMessage(message);
            deletePending = TakeLeanReception(mail, database, foundId, reception, mailBytes, outcome);
            continue;
        }
        CountMailBytes(database, 0, message.rawSize); // read whole: it has crossed the link
        CReplyContent reply;
        const ReplyCode result = routers.GetReplyContent(message, url, reply);
        const std::vector<std::string> candidates = routers.UrlCandidates(message);
        mail.FreeMessage(message); // the attachment files go, whatever the result
        if (result != ReplyOk) {
            ++outcome.left;
            continue;
        }

        try {
            // One transaction that holds the write lock from its start (the busy handler waits
            // for the serving thread's round to end): a deferred one that read first would fail
            // at its first write whenever the serving thread committed in between.
            CImmediateTransaction transaction(database);
            CCacheTable table(database);
            // The row of a URL the request mail carried percent-encoded holds it as the browser
            // sent it.
            const auto rowUrl = [&table](const std::string& replyUrl) -> std::optional<std::string> {
                if (table.FindByUrl(replyUrl) != 0)
                    return replyUrl;
                std::string raw = UrlOfRequest(replyUrl);
                if (raw != replyUrl && table.FindByUrl(raw) != 0)
                    return raw;
                return std::nullopt;
            };
            // Where the subject's format leaves the URL's end open, the longest URL that was
            // asked for is the one.
            url = ChooseReplyUrl(candidates, url, [&rowUrl](const std::string& candidate) {
                return rowUrl(candidate).has_value();
            });
            const std::optional<std::string> requested = rowUrl(url);
            if (!requested) {
                ++outcome.left; // nobody asked for this page: the reply stays in the inbox
                continue;
            }
            url = *requested;
            // Every byte as the robot sent it, zero bytes included.
            std::vector<std::string> ignored;
            StorePageAndParts(table, url, reply, ignored);
            transaction.Commit();
            ++outcome.stored;
            outcome.ignoredParts.insert(outcome.ignoredParts.end(), ignored.begin(), ignored.end());
            deletePending = true;
        } catch (const CDbError& e) {
            // Not stored: the reply stays for a later pass.
            ++outcome.left;
            outcome.lastError = std::string("cache: ") + e.what();
        }
    }
}

} // namespace lw
