#include "robot/PageShrinker.h"

#include "resources/AsciiCase.h"
#include "robot/BoundedReply.h"
#include "robot/PageResources.h"
#include "shrink/ArticleExtractor.h"
#include "shrink/HtmlTree.h"

#include <algorithm>

#ifdef LETTERWEB_RECOMPRESS_IMAGES
#include "shrink/ImageRecompressor.h"
#endif

namespace lw {
namespace {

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

struct CImage
{
    std::string bytes;
    std::string contentType;
};

// The image at `url` as it is sent, at most `width` pixels wide; nothing when it fails or does
// not fit in `fits` bytes. A recompressed image may be fetched larger than it is sent.
std::optional<CImage> FetchImage(const std::string& url, const CFetchSettings& fetch, std::size_t fits,
                                 [[maybe_unused]] int width, [[maybe_unused]] int quality)
{
#ifdef LETTERWEB_RECOMPRESS_IMAGES
    CFetchResult fetched = FetchPage(url, fetch);
    if (!fetched.ok || fetched.httpStatus != 200)
        return std::nullopt;
    RecompressedImage image = Recompress(fetched.body, fetched.contentType, width, quality, true);
    CImage sent = image.ok ? CImage{std::move(image.bytes), std::move(image.contentType)}
                           : CImage{std::move(fetched.body), std::move(fetched.contentType)};
    if (sent.bytes.size() > fits)
        return std::nullopt;
    return sent;
#else
    CFetchSettings capped = fetch;
    capped.maxBytes = std::min(fetch.maxBytes, fits);
    CFetchResult fetched = FetchPage(url, capped);
    if (!fetched.ok || fetched.httpStatus != 200)
        return std::nullopt;
    return CImage{std::move(fetched.body), std::move(fetched.contentType)};
#endif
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

CResourceRoom::CResourceRoom(std::size_t resourceBytes, std::size_t mailBytes)
    : m_resourcesLeft(resourceBytes), m_mailLeft(mailBytes)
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
    switch (m_sentAs) {
    case EPageMode::Text:
        return FetchThumbnails(id, fetch, room);
    case EPageMode::Lean:
        return FetchLean(id, fetch, room);
    case EPageMode::Full:
        break;
    }
    return FetchAsServed(id, fetch, room);
}

std::vector<lean::CBundleItem> CPageShrinker::FetchAsServed(std::int64_t id, const CFetchSettings& fetch,
                                                            CResourceRoom& room)
{
    std::vector<lean::CBundleItem> items;
    for (const std::string& url : ReferencedResources(m_page.body, m_page.finalUrl)) {
        const std::size_t fits = room.Fits(url);
        if (fits == 0)
            break;
        CFetchSettings resourceFetch = fetch;
        resourceFetch.maxBytes = std::min(fetch.maxBytes, fits);
        CFetchResult resource = FetchPage(url, resourceFetch);
        if (!resource.ok || resource.httpStatus != 200)
            continue;
        room.Take(url, resource.contentType, resource.body.size());
        items.push_back(
            {id, lean::EItemKind::Resource, url, 200, resource.contentType, std::move(resource.body)});
    }
    return items;
}

std::vector<lean::CBundleItem> CPageShrinker::FetchLean(std::int64_t id, const CFetchSettings& fetch,
                                                        CResourceRoom& room)
{
    std::vector<lean::CBundleItem> items;
    std::vector<StyleSheetText> sheets;
    for (const std::string& url : m_lean->StyleSheets()) {
        const std::size_t fits = room.Fits(url);
        if (fits == 0)
            return items;
        CFetchSettings sheetFetch = fetch;
        sheetFetch.maxBytes = std::min(fetch.maxBytes, fits);
        CFetchResult sheet = FetchPage(url, sheetFetch);
        if (!sheet.ok || sheet.httpStatus != 200)
            continue;
        std::string css = WithoutFontFaces(sheet.body);
        room.Take(url, sheet.contentType, css.size());
        sheets.push_back({sheet.finalUrl, css});
        items.push_back({id, lean::EItemKind::Resource, url, 200, sheet.contentType, std::move(css)});
    }
    for (const PageImage& image : m_lean->Images(sheets)) {
        const std::size_t fits = room.Fits(image.url);
        if (fits == 0)
            break;
        std::optional<CImage> sent =
            FetchImage(image.url, fetch, fits, m_settings.imageMaxWidth, m_settings.imageQuality);
        if (!sent)
            continue;
        room.Take(image.url, sent->contentType, sent->bytes.size());
        items.push_back({id, lean::EItemKind::Resource, image.url, 200, std::move(sent->contentType),
                         std::move(sent->bytes)});
    }
    return items;
}

std::vector<lean::CBundleItem> CPageShrinker::FetchThumbnails(std::int64_t id, const CFetchSettings& fetch,
                                                              CResourceRoom& room)
{
    std::vector<lean::CBundleItem> items;
    std::unique_ptr<CHtmlNode> article = ParseHtml(m_body);
    bool linked = false;
    for (CHtmlNode* img : article->Descendants("img")) {
        const std::string url = img->Attribute("src");
        const bool sentAlready = std::any_of(
            items.begin(), items.end(), [&url](const lean::CBundleItem& item) { return item.url == url; });
        if (sentAlready)
            continue;
        const std::size_t fits = url.empty() ? 0 : room.Fits(url);
        std::optional<CImage> sent;
        if (fits > 0 && CanRecompressImages())
            sent = FetchImage(url, fetch, fits, m_settings.thumbnailWidth, m_settings.imageQuality);
        if (!sent) {
            // Without recompression a photograph is no thumbnail: linked, not sent.
            LinkInstead(*img);
            linked = true;
            continue;
        }
        room.Take(url, sent->contentType, sent->bytes.size());
        items.push_back(
            {id, lean::EItemKind::Resource, url, 200, std::move(sent->contentType), std::move(sent->bytes)});
    }
    if (linked)
        m_body = "<!DOCTYPE html>" + WriteHtml(*article);
    return items;
}

} // namespace lw
