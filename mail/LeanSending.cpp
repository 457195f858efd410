#include "mail/LeanSending.h"

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/CacheTable.h"
#include "cache/HeldResources.h"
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
#include <map>
#include <set>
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
    std::string base{}; // the short hash of the page the row holds (a refresh); empty for none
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

// The per-page fields of `row`: its mode, the budget of a text or lean page, and the base of a
// refresh (the robot may then answer "unchanged" or a difference).
std::map<std::string, std::string> PageFields(const CWaitingRow& row, int budgetKB)
{
    std::map<std::string, std::string> fields;
    // A mode the text cannot carry (another program wrote the row) is left to the robot, and so
    // is a placeholder's mark: asked for itself, it is a page like any other.
    if (IsFieldValue(row.mode) && row.mode != LeftOutMode)
        fields["mode"] = row.mode;
    if (budgetKB > 0 && (row.mode == "text" || row.mode == "lean"))
        fields[std::string(lean::BudgetField)] = std::to_string(budgetKB);
    if (lean::IsShortHash(row.base))
        fields[std::string(lean::BaseField)] = row.base;
    return fields;
}

std::size_t PageLineBytes(const lean::CPageRequest& page)
{
    std::size_t bytes = page.url.size() + PageLineOverhead;
    for (const auto& [name, value] : page.fields)
        bytes += name.size() + value.size() + 2;
    return bytes;
}

// The "have:" lines of a request for `batch`: the resources held of its pages' sites, most
// recently used first, within the road's bounds and `room` bytes of the mail. The list only
// saves bytes: when the cache cannot give it, the request goes without.
std::vector<lean::CHeld> HeldOfSites(CCacheDatabase& database, const std::vector<CWaitingRow>& batch,
                                     std::size_t room)
{
    std::set<std::string> sites;
    for (const CWaitingRow& row : batch) {
        if (std::string site = SitePrefix(row.url); !site.empty())
            sites.insert(std::move(site));
    }
    std::vector<CHeldResource> candidates;
    try {
        for (const std::string& site : sites) {
            std::vector<CHeldResource> held = HeldResources(database, site, lean::MostHeldLines);
            candidates.insert(candidates.end(), std::make_move_iterator(held.begin()),
                              std::make_move_iterator(held.end()));
        }
    } catch (const CDbError&) {
        return {};
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CHeldResource& a, const CHeldResource& b) { return a.lastUsed > b.lastUsed; });
    const std::size_t bound = std::min(lean::MostHeldBytes, room);
    std::vector<lean::CHeld> have;
    std::size_t bytes = 0;
    for (CHeldResource& held : candidates) {
        if (have.size() == lean::MostHeldLines)
            break;
        // "have: " HASH " " URL LF
        const std::size_t line = 6 + held.hash.size() + 1 + held.url.size() + 1;
        if (!FitsOnAPageLine(held.url) || !lean::IsShortHash(held.hash) || bytes + line > bound)
            continue;
        bytes += line;
        have.push_back({std::move(held.url), std::move(held.hash)});
    }
    return have;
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
                rows.push_back(
                    {pending.CurrentId(), RequestUrl(pending.m_url), pending.m_mode, pending.m_bodyHash});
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
            lean::CPageRequest page{row.id, row.url, PageFields(row, road.pageBudgetKB)};
            const std::size_t line = PageLineBytes(page);
            if (!batch.empty() && size + line > limit)
                break;
            ++next;
            if (!FitsOnAPageLine(row.url) || line > limit) {
                outcome.refused.push_back(row.id);
                outcome.refusedUrls.push_back(row.url);
                outcome.refusedReasons.push_back("the letterweb request cannot carry this URL");
                continue;
            }
            request.pages.push_back(std::move(page));
            batch.push_back(row);
            size += line;
        }
        if (batch.empty() && !askMissing)
            continue;
        request.have = HeldOfSites(database, batch, limit - std::min(size, limit));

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
