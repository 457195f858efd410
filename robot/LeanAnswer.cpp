/*
 * Fetches every page of a lean request into one bundle while keeping a running count of reply-mail
 * bytes left, so each page and its resources are charged against the sender's daily mail allowance
 * and remaining page count. A page that cannot be sent becomes a one-line status-0 reason item, so
 * every request still gets an answer. EstimatedMailBytes reserves the empty reply's own mail and
 * prices each page; real packing is measured only when that estimate does not fit.
 * ReplaceWithReason later turns a row's page into a reason and drops its resources, and
 * ComposeLeanMails turns reply parts into whole mails.
 */
#include "robot/LeanAnswer.h"

#include "robot/BoundedReply.h"
#include "robot/PageDelta.h"
#include "robot/PageShrinker.h"
#include "robot/ReplyMail.h"

#include <algorithm>

namespace lw {
namespace {

// What an item adds to the container besides its bytes: its URL, type and numbers.
std::size_t ItemOverhead(const std::string& url, const std::string& contentType)
{
    // A fixed 64 bytes plus the URL and type: a 30-byte URL with a 24-byte type adds 118.
    return 64 + url.size() + contentType.size();
}

std::size_t Remaining(std::size_t from, std::size_t amount)
{
    // Subtraction that stops at zero: Remaining(100, 150) is 0, not a wrapped huge value.
    return from > amount ? from - amount : 0;
}

// The mode the request asks for; an unknown word is read as the default, and noted.
EPageMode ModeOf(const lean::CPageRequest& request, EPageMode fallback, std::vector<std::string>& notes)
{
    const auto field = request.fields.find("mode");
    if (field == request.fields.end())
        return fallback;
    if (const std::optional<EPageMode> mode = ParsePageMode(field->second))
        return *mode;
    // The note goes to the log and the page is still sent, in the fallback mode.
    notes.push_back("page " + request.url + ": unknown mode \"" + field->second + "\", sent as " +
                    PageModeName(fallback));
    return fallback;
}

// The reason in one line: it travels as a status-0 item's bytes.
std::string OnOneLine(std::string text)
{
    // CR and LF each become a space, so "a\r\nb" becomes "a  b".
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

lean::CBundleItem Reason(std::int64_t id, const std::string& url, const std::string& reason)
{
    return {id, lean::EItemKind::Page, url, 0, "text/plain; charset=utf-8", OnOneLine(reason)};
}

std::size_t ItemsBytes(const std::vector<lean::CBundleItem>& items)
{
    std::size_t bytes = 0;
    for (const lean::CBundleItem& item : items)
        bytes += item.bytes.size() + ItemOverhead(item.url, item.contentType);
    return bytes;
}

// Bytes of mail the items take packed alone: measured only where the raw estimate does not
// fit, since packing a page costs more than fetching it.
std::size_t MailBytesOf(const std::vector<lean::CBundleItem>& items, std::size_t left)
{
    // The cheap estimate decides first; only an estimate above `left` pays for PackBundle to get
    // the real size.
    const std::size_t estimate = EstimatedMailBytes(ItemsBytes(items));
    if (estimate <= left)
        return estimate;
    return EstimatedMailBytes(lean::PackBundle(lean::CBundle{items}).size());
}

std::string TooLargeReason(std::size_t left)
{
    return "the page is larger than the " + std::to_string(left / 1024) +
           " KB of mail left of your daily allowance";
}

} // namespace

std::size_t EstimatedMailBytes(std::size_t rawBytes)
{
    // Each part's mail: header fields and the signed lines, within 2 KB.
    constexpr std::size_t PartMailOverhead = 2048;
    // One part more than whole capacities, so zero bytes still count one part's overhead, and an
    // exact multiple of the capacity counts an extra part.
    const std::size_t parts = rawBytes / lean::PartCapacity(lean::MinMailKB) + 1;
    return EncodedSize(rawBytes) + parts * PartMailOverhead;
}

CFetchedBundle FetchBundle(const std::vector<lean::CPageRequest>& pages, const CLeanLimits& limits,
                           const std::vector<lean::CHeld>& have, CSentStore* sent)
{
    HeldBodies held;
    for (const lean::CHeld& body : have)
        held.insert_or_assign(body.url, body.hash);
    CFetchedBundle result;
    // The mail of an empty reply is set aside first; if replyBytes cannot cover it, `left` is 0
    // and every page becomes a too-large reason.
    std::size_t left = Remaining(limits.replyBytes, EstimatedMailBytes(0));
    for (const lean::CPageRequest& request : pages) {
        // Every request is answered, by a page or a reason, so `answers` keeps the request's
        // order.
        result.answers.push_back(request.id);
        if (result.fetched >= limits.pagesLeft) {
            result.bundle.items.push_back(
                Reason(request.id, request.url,
                       "not fetched: your requests for this hour are used up; ask again later"));
            continue;
        }
        // Counted before fetching, so a failed fetch also uses up one of pagesLeft.
        ++result.fetched;
        const CFetchResult page = FetchPage(request.url, limits.fetch);
        if (!page.ok) {
            result.bundle.items.push_back(Reason(request.id, request.url, "not fetched: " + page.error));
            continue;
        }
        CPageShrinker shrinker(page, ModeOf(request, limits.shrink.defaultMode, result.notes), limits.shrink);
        std::vector<lean::CBundleItem> items = {{request.id, lean::EItemKind::Page, request.url,
                                                 static_cast<int>(page.httpStatus), shrinker.ContentType(),
                                                 shrinker.Body()}};
        std::size_t cost = MailBytesOf(items, left);
        if (cost > left) {
            result.bundle.items.push_back(Reason(request.id, request.url, TooLargeReason(left)));
            continue;
        }
        ++result.fetchedOk;
        if (limits.sendResources) {
            // The page comes first in its budget, and is sent whatever it takes.
            const std::optional<std::size_t> budget = lean::PageBudget(request);
            // Resources are held below both resourceBudget and fetch.maxBytes; a page budget of
            // 50000 with a 20000-byte body lowers this to 30000.
            std::size_t resourceBytes = std::min(limits.resourceBudget, limits.fetch.maxBytes);
            if (budget)
                resourceBytes = std::min(resourceBytes, Remaining(*budget, items.front().bytes.size()));
            CResourceRoom room(resourceBytes, Remaining(left, cost), &held, budget.has_value());
            std::vector<lean::CBundleItem> resources =
                shrinker.FetchResources(request.id, limits.fetch, room);
            // An article's images left out became links.
            items.front().bytes = shrinker.Body();
            cost += room.MailCost();
            std::move(resources.begin(), resources.end(), std::back_inserter(items));
        }
        if (sent != nullptr) {
            std::string note;
            // Runs after resources are in, so the body stored and compared is the final one.
            SendAsDifference(items.front(), lean::PageBase(request), *sent, &note);
            if (!note.empty())
                result.notes.push_back(std::move(note));
        }
        // Only a page that fits reaches this line, and it uses up its own mail plus its resources'
        // mail cost.
        left = Remaining(left, cost);
        std::move(items.begin(), items.end(), std::back_inserter(result.bundle.items));
    }
    return result;
}

bool IsPageItem(const lean::CBundleItem& item)
{
    return item.kind == lean::EItemKind::Page || item.kind == lean::EItemKind::Unchanged ||
           item.kind == lean::EItemKind::Patch;
}

void ReplaceWithReason(lean::CBundle& bundle, std::int64_t id, const std::string& reason)
{
    // Resources go first; the page item that stays is then rewritten as the reason, keeping its
    // URL.
    std::erase_if(bundle.items,
                  [id](const lean::CBundleItem& item) { return item.requestId == id && !IsPageItem(item); });
    for (lean::CBundleItem& item : bundle.items) {
        if (item.requestId == id && IsPageItem(item))
            item = Reason(id, item.url, reason);
    }
}

std::vector<std::string> ComposeLeanMails(const std::vector<lean::CReplyPart>& parts, const lean::CKey& key)
{
    std::vector<std::string> mails;
    // One mail per part, in the parts' order.
    mails.reserve(parts.size());
    for (const lean::CReplyPart& part : parts)
        mails.push_back(ComposePlainMail(part.robot, part.gateway, lean::ReplySubject(part),
                                         lean::ComposeReplyPart(part, key)));
    return mails;
}

} // namespace lw
