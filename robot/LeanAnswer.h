// The robot's answer to a signed request of the lean road: every page it names fetched as a
// legacy request's page is (the same fetcher, resources and budgets), all of them in one bundle,
// and the bundle cut into reply mails of the size the gateway asked for.
#pragma once

#include "lean/LeanBundle.h"
#include "lean/LeanReply.h"
#include "lean/LeanRequest.h"
#include "robot/PageFetcher.h"
#include "robot/PageMode.h"
#include "shrink/SentStore.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lw {

struct CLeanLimits
{
    // fetch.maxBytes bounds each page.
    CFetchSettings fetch{};
    bool sendResources = true;
    // Bytes of images and style sheets per page, as fetched.
    std::size_t resourceBudget = 300 * 1024;
    // Pages the sender may still have answered this hour; the others get a reason instead.
    int pagesLeft = 0;
    // Bytes of reply mail the sender may still receive today.
    std::size_t replyBytes = SIZE_MAX;
    // How pages are shrunk, and the mode of pages whose request names none.
    CShrinkSettings shrink{};
};

struct CFetchedBundle
{
    lean::CBundle bundle{};
    // The rows the bundle answers, in the request's order.
    std::vector<std::int64_t> answers{};
    // Pages fetched (they count against the hourly allowance), and of those the ones that came.
    int fetched = 0;
    int fetchedOk = 0;
    // For the log: what in the request was not understood.
    std::vector<std::string> notes{};
};

// Bytes of reply mail the bundle's bytes are estimated to take before it is packed: as base64,
// with room for the mail around each part. Packing only shrinks what it carries.
std::size_t EstimatedMailBytes(std::size_t rawBytes);

// Fetches every page of `pages` within `limits`, each shrunk as its "mode" field asks. A page that cannot be
// fetched, does not fit in what is left, or is beyond the hourly allowance is a status-0 item with a one-line
// reason. A page's "budget" bounds its resources and names those left out; resources the gateway
// holds (`have`) as they would be sent are not sent. With `sent`, every page body sent is kept
// there, and a page whose request names its "base" goes as unchanged or as a patch where it can.
CFetchedBundle FetchBundle(const std::vector<lean::CPageRequest>& pages, const CLeanLimits& limits,
                           const std::vector<lean::CHeld>& have = {}, CSentStore* sent = nullptr);

// True for the item that answers a row's page: the page itself, or what stands for it.
bool IsPageItem(const lean::CBundleItem& item);

// Makes the page item of row `id` a status-0 item saying why, and drops its resources.
void ReplaceWithReason(lean::CBundle& bundle, std::int64_t id, const std::string& reason);

// One reply mail per part, composed as a whole message ready for a sender: from the robot to
// the gateway, subject lean::ReplySubject, the signed part as plain 7-bit text.
std::vector<std::string> ComposeLeanMails(const std::vector<lean::CReplyPart>& parts, const lean::CKey& key);

} // namespace lw
