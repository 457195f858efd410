#include "mail/LeanReception.h"

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/CacheTable.h"
#include "cache/LeanLedger.h"
#include "lean/LeanBundle.h"
#include "lean/LeanKey.h"
#include "lean/LeanPatch.h"
#include "lean/LeanReply.h"
#include "mail/MailAddress.h"
#include "mail/PageType.h"
#include "mail/ReplyStoring.h"
#include "mail/RouterSnapshot.h"

#include <ctime>
#include <map>
#include <optional>

namespace lw {
namespace {

using EAction = CLeanReception::EAction;

CLeanReception Refuse(std::string reason)
{
    return {EAction::Refused, 0, 0, std::move(reason)};
}

CLedgerPart ToLedger(const lean::CReplyPart& part, std::int64_t mailBytes, std::int64_t now)
{
    return {part.bundle,     part.part, part.parts,        part.robot,      part.gateway, part.requestNonce,
            part.replyNonce, part.time, part.bundleDigest, part.bundleSize, part.answers, part.bytes,
            mailBytes,       now};
}

lean::CReplyPart FromLedger(CLedgerPart&& kept)
{
    lean::CReplyPart part;
    part.robot = std::move(kept.robot);
    part.gateway = std::move(kept.gateway);
    part.requestNonce = std::move(kept.requestNonce);
    part.replyNonce = std::move(kept.replyNonce);
    part.time = kept.time;
    part.bundle = std::move(kept.bundle);
    part.bundleDigest = std::move(kept.bundleDigest);
    part.bundleSize = kept.bundleSize;
    part.part = kept.part;
    part.parts = kept.parts;
    part.answers = std::move(kept.answers);
    part.bytes = std::move(kept.bytes);
    return part;
}

// The page stored for an item: what the web server sent, or for one the robot could not fetch
// its reason, so that the user reads why instead of waiting for ever.
CReplyContent PageOf(const lean::CBundleItem& item)
{
    if (item.status == 0)
        return {"The robot could not fetch " + item.url + ": " + item.bytes + "\n",
                "text/plain; charset=utf-8",
                {}};
    return {item.bytes, item.contentType, {}};
}

using lean::EItemKind;

// What a page item gives the row of `id`: its new content, or (Unchanged) the bytes the row
// holds. Nothing when the item does not apply to them: the robot's base was not what the row
// holds, or the patch fails or gives other bytes than it says; `why` then says which.
std::optional<CReplyContent> PageContent(CCacheTable& table, int id, const lean::CBundleItem& item,
                                         std::string& why)
{
    if (item.kind == EItemKind::Page)
        return PageOf(item);
    const std::optional<std::string> held = table.ContentOf(id);
    const std::string heldHash = held ? lean::ShortHash(*held) : std::string();
    if (item.kind == EItemKind::Unchanged) {
        // Checked on the bytes themselves: a hash kept with them would not see another
        // program's writes.
        if (heldHash != item.hash) {
            why = "the robot found it unchanged from bytes that are not the ones held";
            return std::nullopt;
        }
        table.FindById(id);
        return CReplyContent{*held, table.Current().contentType, {}};
    }
    if (heldHash != item.baseHash) {
        why = "its difference is from bytes that are not the ones held";
        return std::nullopt;
    }
    std::optional<std::string> page = lean::ApplyPatch(*held, item.bytes, MaxBundleBytes, why);
    if (!page)
        return std::nullopt;
    if (lean::ShortHash(*page) != item.hash) {
        why = "its difference gives other bytes than the robot's";
        return std::nullopt;
    }
    return CReplyContent{std::move(*page), item.contentType, {}};
}

// Stores the pages of `bundle` whose rows wait for them, with their resources and placeholders
// for what their budgets left out; gives the number of pages stored. A page that comes as a
// difference or as unchanged and does not apply to the bytes held stores nothing: its row is
// asked for again whole.
int StoreBundle(CCacheTable& table, const lean::CBundle& bundle, std::int64_t mailBytes,
                std::vector<std::string>& ignored, int& askedAgain)
{
    // Each item's share of the mail bytes goes by its own bytes (one each, so that an empty
    // item is not free).
    std::int64_t weightSum = 0;
    for (const lean::CBundleItem& item : bundle.items)
        weightSum += static_cast<std::int64_t>(item.bytes.size()) + 1;
    const auto shareOf = [&](const std::string& bytes) {
        const auto weight = static_cast<long double>(bytes.size() + 1);
        return static_cast<long long>(static_cast<long double>(mailBytes) * weight /
                                      static_cast<long double>(std::max<std::int64_t>(weightSum, 1)));
    };
    std::multimap<std::int64_t, const lean::CBundleItem*> resources, leftOut;
    for (const lean::CBundleItem& item : bundle.items) {
        if (item.kind == EItemKind::Resource && item.status != 0)
            resources.emplace(item.requestId, &item);
        else if (item.kind == EItemKind::LeftOut)
            leftOut.emplace(item.requestId, &item);
    }
    int pages = 0;
    for (const lean::CBundleItem& item : bundle.items) {
        if (item.kind != EItemKind::Page && item.kind != EItemKind::Unchanged &&
            item.kind != EItemKind::Patch)
            continue;
        const auto ignore = [&](const std::string& why) {
            ignored.push_back("mail: page " + item.url + " of the letterweb reply ignored: " + why);
        };
        if (item.requestId <= 0 || item.requestId > INT32_MAX ||
            table.FindById(static_cast<int>(item.requestId)) != StatusRequested) {
            ignore("its row does not wait for it");
            continue;
        }
        const int rowId = static_cast<int>(item.requestId);
        const std::string rowUrl = table.Current().url;
        if (item.url != rowUrl && item.url != RequestUrl(rowUrl)) {
            ignore("its row waits for another URL");
            continue;
        }
        std::string why;
        std::optional<CReplyContent> reply = PageContent(table, rowId, item, why);
        if (!reply) {
            // The next request asks for the whole page: no base, so no difference again.
            table.ForgetBodyHash(rowId);
            table.RequestAgain(rowId);
            ++askedAgain;
            ignore(why + "; asked for again whole");
            continue;
        }
        std::vector<const lean::CBundleItem*> parts;
        for (auto [it, end] = resources.equal_range(item.requestId); it != end; ++it) {
            reply->resources.push_back({it->second->url, it->second->bytes, it->second->contentType});
            parts.push_back(it->second);
        }
        std::vector<CReplyPage> left;
        for (auto [it, end] = leftOut.equal_range(item.requestId); it != end; ++it)
            left.push_back({it->second->url, {}, it->second->contentType});
        const std::string pageType = PageContentType(reply->contentType, reply->content, rowUrl);
        if (item.kind == EItemKind::Unchanged)
            table.Renew(rowId); // its bytes, type and hash stay: only the dates and state are new
        else
            table.StoreContent(rowUrl, reply->content, false, pageType);
        const std::vector<std::size_t> stored = StoreParts(table, rowUrl, *reply, pageType, left, ignored);
        table.SetMailBytes(rowId, shareOf(item.bytes));
        int id = 0;
        for (const std::size_t index : stored) {
            if (table.FindByUrl(parts[index]->url, &id) != 0)
                table.SetMailBytes(id, shareOf(parts[index]->bytes));
        }
        ++pages;
    }
    return pages;
}

} // namespace

CLeanReception ReceiveLeanReply(CCacheDatabase& database, const CRouterSnapshot& routers,
                                const CRouter& router, const CMailMessage& message,
                                std::vector<std::string>& ignored)
{
    if (!lean::IsLeanReply(message.noteText))
        return {};
    std::string why;
    const std::optional<lean::CKey> key = routers.Keys().Find(router.Name(), &why);
    if (!key)
        return {EAction::Failed, 0, 0,
                "router " + router.Name() + " has no key" + (why.empty() ? "" : ": " + why)};
    std::optional<lean::CReplyPart> part = lean::ReadReplyPart(message.noteText, *key, why);
    if (!part)
        return Refuse("it does not read as a signed reply: " + why);
    if (!IsSameMailbox(part->gateway, routers.Lean().gateway))
        return Refuse("it is for gateway " + part->gateway);
    const auto mailBytes =
        static_cast<std::int64_t>(message.rawSize != 0 ? message.rawSize : message.noteText.size());
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    try {
        CImmediateTransaction transaction(database);
        CLeanLedger ledger(database);
        const std::optional<std::string> sentThrough = ledger.RequestRouter(part->requestNonce);
        if (!sentThrough || *sentThrough != router.Name())
            return Refuse("it answers no request this gateway sent through router " + router.Name());
        if (ledger.ReplySeen(part->replyNonce))
            return Refuse("it repeats a reply seen before");
        const std::string bundleId = part->bundle;
        std::string packed;
        std::int64_t bundleMailBytes = mailBytes;
        if (part->parts == 1 && part->part == 1) {
            packed = std::move(part->bytes);
        } else {
            ledger.AddPart(ToLedger(*part, mailBytes, now));
            std::vector<CLedgerPart> kept = ledger.Parts(bundleId);
            if (static_cast<int>(kept.size()) < part->parts) {
                // Committed before the mail is deleted: the part lives on in the ledger.
                ledger.NoteReplySeen(part->replyNonce, part->requestNonce, now);
                transaction.Commit();
                return {EAction::Kept, 0, 0, {}};
            }
            std::vector<lean::CReplyPart> parts;
            bundleMailBytes = 0;
            for (CLedgerPart& each : kept) {
                bundleMailBytes += each.mailBytes;
                parts.push_back(FromLedger(std::move(each)));
            }
            std::optional<std::string> joined = lean::JoinParts(parts, why);
            if (!joined)
                return Refuse("its bundle's parts do not join: " + why);
            packed = std::move(*joined);
        }
        const std::optional<lean::CBundle> bundle = lean::UnpackBundle(packed, MaxBundleBytes, why);
        if (!bundle)
            return Refuse("its bundle cannot be read: " + why);
        CCacheTable table(database);
        int askedAgain = 0;
        const int pages = StoreBundle(table, *bundle, bundleMailBytes, ignored, askedAgain);
        ledger.DropParts(bundleId);
        ledger.NoteReplySeen(part->replyNonce, part->requestNonce, now);
        transaction.Commit();
        return {EAction::Stored, pages, askedAgain, {}};
    } catch (const CDbError& e) {
        return {EAction::Failed, 0, 0, std::string("cache: ") + e.what()};
    }
}

} // namespace lw
