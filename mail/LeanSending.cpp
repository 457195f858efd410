#include "mail/LeanSending.h"

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/LeanLedger.h"
#include "cache/MailTally.h"
#include "cache/PendingRequests.h"
#include "lean/LeanReply.h"
#include "lean/LeanRequest.h"
#include "mail/MailSystem.h"
#include "mail/ReplyStoring.h"
#include "mail/RouterList.h"
#include "mail/RouterSnapshot.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace lw {
namespace {

// Room kept in a request mail for its header and the text around the pages.
constexpr std::size_t RequestOverhead = 2048;
// What one page line costs besides its URL: "page: ", the row ID, the blanks and the line end.
constexpr std::size_t PageLineOverhead = 32;

struct CWaitingRow
{
    int id = 0;
    std::string url{};  // as the request carries it (RequestUrl)
    std::string mode{}; // the page mode the row was asked in; empty leaves it to the robot
};

std::int64_t Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The request text carries a URL as one word.
bool FitsOnAPageLine(std::string_view url)
{
    return !url.empty() && std::none_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
}

bool IsFieldValue(std::string_view value)
{
    return !value.empty() && value.size() <= 16 && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void MarkRequested(CCacheDatabase& database, const std::vector<CWaitingRow>& rows,
                   const std::string& sendingTime, const std::string& routerName)
{
    for (const CWaitingRow& row : rows) {
        CStatement update = database.Statement(CCacheDatabase::SetRequestedStatement);
        update.Bind(1, row.id)
            .Bind(2, std::string_view(sendingTime))
            .Bind(3, static_cast<int>(StatusRequested));
        update.Bind(4, std::string_view(routerName).substr(0, CRouterList::MaxNameLength));
        update.Execute();
    }
}

} // namespace

CSendOutcome SendLeanRequests(CMailSystem& mail, CCacheDatabase& database, const CRouterSnapshot& routers,
                              const CRouter& router, const std::set<int>& skip, const CPassControl& control)
{
    CSendOutcome outcome;
    std::vector<CWaitingRow> rows;
    {
        CPendingRequests pending(database);
        pending.Open();
        for (; !pending.IsEOF(); pending.MoveNext()) {
            if (skip.count(pending.CurrentId()) == 0)
                rows.push_back({pending.CurrentId(), RequestUrl(pending.m_url), pending.m_mode});
        }
    }
    outcome.total = static_cast<int>(rows.size());
    if (control.progress)
        control.progress(0, outcome.total);

    CLeanLedger ledger(database);
    std::vector<CMissingParts> missing;
    {
        CImmediateTransaction transaction(database);
        ledger.Prune(Now());
        missing = ledger.PartsToAskFor(router.Name(), Now());
        transaction.Commit();
    }
    if (rows.empty() && missing.empty())
        return outcome;

    const auto failAll = [&outcome, &rows](CMailResult why) {
        outcome.failed += static_cast<int>(rows.size());
        outcome.lastFailure = std::move(why);
        return outcome;
    };
    std::string error;
    const std::optional<lean::CKey> key = routers.Keys().Find(router.Name(), &error);
    if (!key)
        return failAll(CMailResult(EMailResult::Failure, "router " + router.Name() + " has no key" +
                                                             (error.empty() ? "" : ": " + error)));
    CMailRecipient recipient;
    if (CMailResult resolved = mail.ResolveName(router.Address(), recipient); !resolved.Ok())
        return failAll(std::move(resolved));

    const CLeanRoad& road = routers.Lean();
    const int maxMailKB = std::max(road.maxMailKB, lean::MinMailKB);
    const std::size_t limit = static_cast<std::size_t>(maxMailKB) * 1024 - RequestOverhead;
    std::size_t next = 0;
    int done = 0;
    int failuresInARow = 0;
    bool askMissing = !missing.empty();
    while (next < rows.size() || askMissing) {
        if (control.Cancelled()) {
            outcome.cancelled = true;
            break;
        }
        if (failuresInARow >= PassFailureLimit) {
            outcome.gaveUp = true;
            break;
        }
        lean::CRequest request;
        request.gateway = road.gateway;
        request.time = Now();
        request.nonce = lean::NewNonce();
        request.maxMailKB = maxMailKB;
        std::size_t size = 0;
        if (askMissing) {
            for (const CMissingParts& bundle : missing) {
                request.resend.push_back({bundle.bundle, bundle.parts});
                size += bundle.bundle.size() + PageLineOverhead + 8 * bundle.parts.size();
            }
        }
        std::vector<CWaitingRow> batch;
        while (next < rows.size() && batch.size() < MaxPagesPerRequest) {
            const CWaitingRow& row = rows[next];
            const std::size_t line = row.url.size() + PageLineOverhead + row.mode.size();
            if (!batch.empty() && size + line > limit)
                break;
            ++next;
            if (!FitsOnAPageLine(row.url) || line > limit) {
                outcome.refused.push_back(row.id);
                outcome.refusedUrls.push_back(row.url);
                outcome.refusedReasons.push_back("the letterweb request cannot carry this URL");
                continue;
            }
            lean::CPageRequest page{row.id, row.url, {}};
            // A mode the text cannot carry (another program wrote the row) is left to the robot.
            if (IsFieldValue(row.mode))
                page.fields["mode"] = row.mode;
            request.pages.push_back(std::move(page));
            batch.push_back(row);
            size += line;
        }
        if (batch.empty() && !askMissing)
            continue;

        std::string body;
        try {
            body = lean::ComposeRequest(request, *key);
        } catch (const std::invalid_argument& e) {
            // The gateway's own address or a field: every further request would fail the same way.
            outcome.failed += static_cast<int>(rows.size() - next + batch.size());
            outcome.lastFailure =
                CMailResult(EMailResult::Failure, std::string("letterweb request not composed: ") + e.what());
            break;
        }
        std::vector<std::int64_t> ids;
        ids.reserve(batch.size());
        for (const CWaitingRow& row : batch)
            ids.push_back(row.id);
        try {
            // Known before it goes, so that a reply is believed even when the pass ends right after.
            CImmediateTransaction transaction(database);
            ledger.AddRequest(request.nonce, router.Name(), request.time, ids);
            transaction.Commit();
        } catch (const CDbError& e) {
            outcome.failed += static_cast<int>(rows.size() - next + batch.size());
            outcome.lastFailure = CMailResult(EMailResult::Failure, std::string("cache: ") + e.what());
            break;
        }
        // A copy: NowText() gives the clock's current text, which has moved on by the time the
        // mail is sent.
        const std::string sendingTime = NowText(); // NOLINT(performance-unnecessary-copy-initialization)
        std::size_t sentBytes = 0;
        const CMailResult result = mail.SendMail(recipient, RequestSubject(router), body, &sentBytes);
        if (result.Ok()) {
            failuresInARow = 0;
            try {
                CImmediateTransaction transaction(database);
                MarkRequested(database, batch, sendingTime, router.Name());
                if (askMissing) {
                    for (const CMissingParts& bundle : missing)
                        ledger.NoteAsked(bundle.bundle, Now());
                }
                transaction.Commit();
                outcome.sent += static_cast<int>(batch.size());
            } catch (const CDbError& e) {
                // Sent but not marked: the rows stay pending and are mailed again later; the
                // ledger knows this request, so its reply is believed all the same.
                outcome.failed += static_cast<int>(batch.size());
                outcome.lastFailure = CMailResult(EMailResult::Failure, std::string("cache: ") + e.what());
            }
            try {
                AddMailBytes(database, static_cast<std::int64_t>(sentBytes), 0);
            } catch (const CDbError&) {
                // The tally is a figure shown to the user, not a record anything depends on.
            }
        } else {
            try {
                CImmediateTransaction transaction(database);
                ledger.DropRequest(request.nonce);
                transaction.Commit();
            } catch (const CDbError&) {
                // A request left in the ledger that never went is never answered: it only waits
                // to be pruned.
            }
            outcome.lastFailure = result;
            for (const CWaitingRow& row : batch) {
                if (result == EMailResult::Refused) {
                    outcome.refused.push_back(row.id);
                    outcome.refusedUrls.push_back(row.url);
                    outcome.refusedReasons.push_back(result.text);
                } else {
                    ++outcome.failed;
                }
            }
            failuresInARow = result == EMailResult::Unreachable ? failuresInARow + 1 : 0;
        }
        askMissing = false;
        done += static_cast<int>(batch.size());
        if (control.progress)
            control.progress(done, outcome.total);
    }
    return outcome;
}

} // namespace lw
