#include "robot/PageShrinker.h"

#include "lean/LeanKey.h"
#include "resources/AsciiCase.h"
#include "robot/BoundedReply.h"
#include "robot/PageResources.h"
#include "shrink/ArticleExtractor.h"
#include "shrink/CssMinifier.h"
#include "shrink/HtmlTree.h"

#include <algorithm>
#include <iterator>
#include <set>

#ifdef LETTERWEB_RECOMPRESS_IMAGES
#include "shrink/ImageRecompressor.h"
#endif

namespace lw {
namespace {

struct CAsSentImage
{
    bool ok = false;
    bool tooLarge = false;
    std::string finalUrl{};
    std::string contentType{};
    std::string bytes{};
};

constexpr const char* Utf8Html = "text/html; charset=utf-8";

// What an item adds to the bundle besides its bytes: its URL, type and numbers.
std::size_t ResourceOverhead(const std::string& url, const std::string& contentType)
{
    return 64 + url.size() + contentType.size();
}

std::size_t BytesLeft(std::size_t from, std::size_t amount)
{
    return from > amount ? from - amount : 0;
}

bool IsHtmlType(const std::string& contentType)
{
    std::string type = AsciiLowered(contentType.substr(0, contentType.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    return type == "text/html" || type == "application/xhtml+xml";
}

// Types a left-out item names, from the element that uses it.
constexpr const char* ImageType = "image/*";
constexpr const char* StyleSheetType = "text/css";

// The image at `url` as it is sent, at most `width` pixels wide, downloading at most
// `maxDownload` bytes.
CAsSentImage FetchImage(const std::string& url, const CFetchSettings& fetch, std::size_t maxDownload,
                        [[maybe_unused]] int width, [[maybe_unused]] int quality)
{
    CFetchSettings capped = fetch;
    capped.maxBytes = std::min(fetch.maxBytes, maxDownload);
    CFetchResult fetched = FetchPage(url, capped);
    if (!fetched.ok || fetched.httpStatus != 200)
        return {false, fetched.tooLarge, {}, {}, {}};
#ifdef LETTERWEB_RECOMPRESS_IMAGES
    RecompressedImage image = Recompress(fetched.body, fetched.contentType, width, quality, true);
    if (image.ok)
        return {true, false, fetched.finalUrl, std::move(image.contentType), std::move(image.bytes)};
#endif
    return {true, false, fetched.finalUrl, std::move(fetched.contentType), std::move(fetched.body)};
}

// An image of the article that is not sent, as a link to it: the reader may still ask for it.
void LinkInstead(CHtmlNode& img)
{
    auto link = CHtmlNode::Element("a");
    link->SetAttribute("href", img.Attribute("src"));
    const std::string& alt = img.Attribute("alt");
    link->Append(CHtmlNode::Text("[" + (alt.empty() ? std::string("image") : alt) + "]"));
    img.ReplaceWith(std::move(link));
}

} // namespace

bool CanRecompressImages()
{
#ifdef LETTERWEB_RECOMPRESS_IMAGES
    return true;
#else
    return false;
#endif
}

CResourceRoom::CResourceRoom(std::size_t resourceBytes, std::size_t mailBytes, const HeldBodies* held,
                             bool budgeted)
    : m_resourcesLeft(resourceBytes), m_mailLeft(mailBytes), m_held(held), m_budgeted(budgeted)
{}

std::size_t CResourceRoom::Fits(const std::string& url) const
{
    // Counted as if they did not shrink in the bundle: images do not.
    const std::size_t fits = std::min(
        m_resourcesLeft, RawSizeWithin(BytesLeft(m_mailLeft, m_cost + 2 * ResourceOverhead(url, {}))));
    return fits < ResourceRemainderBytes ? 0 : fits;
}

void CResourceRoom::Take(const std::string& url, const std::string& contentType, std::size_t bytes)
{
    m_resourcesLeft = BytesLeft(m_resourcesLeft, bytes);
    m_cost += EncodedSize(bytes + ResourceOverhead(url, contentType));
}

const std::string* CResourceRoom::HeldHash(const std::string& url) const
{
    if (m_held == nullptr)
        return nullptr;
    const auto found = m_held->find(url);
    return found == m_held->end() ? nullptr : &found->second;
}

CPageShrinker::CPageShrinker(const CFetchResult& page, EPageMode mode, CShrinkSettings settings)
    : m_page(page), m_settings(settings), m_html(page.httpStatus == 200 && IsHtmlType(page.contentType)),
      m_body(page.body),
      m_contentType(page.contentType.empty() ? "application/octet-stream" : page.contentType)
{
    if (!m_html || mode == EPageMode::Full)
        return;
    if (mode == EPageMode::Text) {
        if (std::optional<std::string> article = ExtractArticle(page.body, page.finalUrl, page.contentType)) {
            m_sentAs = EPageMode::Text;
            m_body = std::move(*article);
            m_contentType = Utf8Html;
            return;
        }
    }
    m_sentAs = EPageMode::Lean;
    m_lean =
        std::make_unique<CLeanPage>(page.body, page.finalUrl, page.contentType, m_settings.imageMaxWidth);
    m_body = m_lean->Html();
    m_contentType = Utf8Html;
}

std::vector<lean::CBundleItem> CPageShrinker::FetchResources(std::int64_t id, const CFetchSettings& fetch,
                                                             CResourceRoom& room)
{
    if (!m_html)
        return {};
    m_items.clear();
    m_leftOut.clear();
    switch (m_sentAs) {
    case EPageMode::Text:
        FetchThumbnails(id, fetch, room);
        break;
    case EPageMode::Lean:
        FetchLean(id, fetch, room);
        break;
    case EPageMode::Full:
        FetchAsServed(id, fetch, room);
        break;
    }
    std::vector<lean::CBundleItem> items = std::move(m_items);
    std::move(m_leftOut.begin(), m_leftOut.end(), std::back_inserter(items));
    m_items.clear();
    m_leftOut.clear();
    return items;
}

CPageShrinker::COffered CPageShrinker::Offer(std::int64_t id, const std::string& url,
                                             const std::string& leftOutType, bool shrinks,
                                             const CFetchSettings& fetch, CResourceRoom& room,
                                             const std::function<CAsSent(std::size_t maxDownload)>& asSent)
{
    const std::string* held = room.HeldHash(url);
    const std::size_t fits = room.Fits(url);
    const auto leaveOut = [&] {
        if (!room.Budgeted())
            return COffered{};
        m_leftOut.push_back({id, lean::EItemKind::LeftOut, url, 200, leftOutType, {}});
        return COffered{EOffered::LeftOut, {}, {}};
    };
    if (held == nullptr && fits == 0)
        return leaveOut();
    // What the gateway holds is fetched whole (within the robot's bound) to be compared; it costs
    // nothing if it did not change. An image recompressed for the screen is sent at a twentieth
    // to a fiftieth of its bytes as served (3.6 % on bench/robot-pages.sh's photographs): under
    // a budget it is fetched up to that many times what is left, so that a photograph that will
    // fit once recompressed is not left out for its size on the web.
    constexpr std::size_t ShrinkingDownloadFactor = 16;
    std::size_t maxDownload = std::min(fetch.maxBytes, fits);
    if (held != nullptr || (shrinks && !room.Budgeted()))
        maxDownload = fetch.maxBytes;
    else if (shrinks)
        maxDownload = std::min(fetch.maxBytes, fits * ShrinkingDownloadFactor);
    CAsSent sent = asSent(maxDownload);
    if (!sent.ok)
        return sent.tooLarge ? leaveOut() : COffered{};
    if (held != nullptr && lean::ShortHash(sent.bytes) == *held)
        return {EOffered::Held, std::move(sent.finalUrl), std::move(sent.bytes)};
    if (sent.bytes.size() > fits)
        return leaveOut();
    room.Take(url, sent.contentType, sent.bytes.size());
    m_items.push_back({id, lean::EItemKind::Resource, url, 200, sent.contentType, sent.bytes});
    return {EOffered::Sent, std::move(sent.finalUrl), std::move(sent.bytes)};
}

void CPageShrinker::FetchAsServed(std::int64_t id, const CFetchSettings& fetch, CResourceRoom& room)
{
    const auto asServed = [&](const std::string& url) {
        return [&fetch, url](std::size_t maxDownload) {
            CFetchSettings capped = fetch;
            capped.maxBytes = maxDownload;
            CFetchResult fetched = FetchPage(url, capped);
            if (!fetched.ok || fetched.httpStatus != 200)
                return CAsSent{false, fetched.tooLarge, {}, {}, {}};
            return CAsSent{true, false, fetched.finalUrl, fetched.contentType, std::move(fetched.body)};
        };
    };
    const CPageResources resources(m_page.body, m_page.finalUrl, m_page.contentType);
    std::vector<StyleSheetText> sheets;
    for (const std::string& url : resources.StyleSheets()) {
        COffered sheet = Offer(id, url, StyleSheetType, false, fetch, room, asServed(url));
        if (sheet.outcome == EOffered::Sent || sheet.outcome == EOffered::Held)
            sheets.push_back({sheet.finalUrl, std::move(sheet.bytes)});
    }
    for (const std::string& url : resources.Images(sheets))
        Offer(id, url, ImageType, false, fetch, room, asServed(url));
}

void CPageShrinker::FetchLean(std::int64_t id, const CFetchSettings& fetch, CResourceRoom& room)
{
    std::vector<StyleSheetText> sheets;
    for (const std::string& url : m_lean->StyleSheets()) {
        COffered sheet =
            Offer(id, url, StyleSheetType, false, fetch, room, [&fetch, &url](std::size_t maxDownload) {
                CFetchSettings capped = fetch;
                capped.maxBytes = maxDownload;
                CFetchResult fetched = FetchPage(url, capped);
                if (!fetched.ok || fetched.httpStatus != 200)
                    return CAsSent{false, fetched.tooLarge, {}, {}, {}};
                // Minified, fonts left out: the cut sheet is what is sent, and what a held hash
                // names (the minifier gives the same bytes for the same sheet).
                return CAsSent{true, false, fetched.finalUrl, fetched.contentType, MinifyCss(fetched.body)};
            });
        if (sheet.outcome == EOffered::Sent || sheet.outcome == EOffered::Held)
            sheets.push_back({sheet.finalUrl, std::move(sheet.bytes)});
    }
    // The sheets known, what none of them styles goes too.
    m_body = m_lean->Html(sheets);
    for (const PageImage& image : m_lean->Images(sheets)) {
        Offer(id, image.url, ImageType, CanRecompressImages(), fetch, room, [&](std::size_t maxDownload) {
            CAsSentImage sent =
                FetchImage(image.url, fetch, maxDownload, m_settings.imageMaxWidth, m_settings.imageQuality);
            return CAsSent{sent.ok, sent.tooLarge, std::move(sent.finalUrl), std::move(sent.contentType),
                           std::move(sent.bytes)};
        });
    }
}

void CPageShrinker::FetchThumbnails(std::int64_t id, const CFetchSettings& fetch, CResourceRoom& room)
{
    std::unique_ptr<CHtmlNode> article = ParseHtml(m_body);
    std::set<std::string> shown; // sent, held or left out: the image stays in the article
    bool linked = false;
    for (CHtmlNode* img : article->Descendants("img")) {
        const std::string url = img->Attribute("src");
        if (shown.count(url) != 0)
            continue;
        COffered offered;
        // Without recompression a photograph is no thumbnail: linked, not sent.
        if (!url.empty() && CanRecompressImages())
            offered = Offer(id, url, ImageType, true, fetch, room, [&](std::size_t maxDownload) {
                CAsSentImage sent =
                    FetchImage(url, fetch, maxDownload, m_settings.thumbnailWidth, m_settings.imageQuality);
                return CAsSent{sent.ok, sent.tooLarge, std::move(sent.finalUrl), std::move(sent.contentType),
                               std::move(sent.bytes)};
            });
        if (offered.outcome == EOffered::Missing) {
            LinkInstead(*img);
            linked = true;
            continue;
        }
        shown.insert(url);
    }
    if (linked)
        m_body = "<!DOCTYPE html>" + WriteHtml(*article);
}

} // namespace lw
