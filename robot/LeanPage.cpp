#include "robot/LeanPage.h"

#include "resources/AsciiCase.h"
#include "shrink/PageCharset.h"
#include "shrink/StyleImages.h"
#include "shrink/WebUrl.h"

#include <QString>
#include <QUrl>
#include <array>

namespace lw {
namespace {

// Hosts that serve only analytics, ads and social pixels: what they send never shows the page.
// Kept short on purpose: the big ones, which most pages carry.
constexpr std::array<std::string_view, 12> TrackerHosts = {"google-analytics.com",
                                                           "googletagmanager.com",
                                                           "doubleclick.net",
                                                           "googlesyndication.com",
                                                           "googleadservices.com",
                                                           "connect.facebook.net",
                                                           "scorecardresearch.com",
                                                           "hotjar.com",
                                                           "quantserve.com",
                                                           "adnxs.com",
                                                           "criteo.com",
                                                           "taboola.com"};

// Style sheets that only bring web fonts.
constexpr std::array<std::string_view, 3> FontHosts = {"fonts.googleapis.com", "use.typekit.net",
                                                       "fonts.bunny.net"};

// Elements that run code or load a page of their own; nothing of them shows without scripts.
constexpr std::array<std::string_view, 7> DroppedTags = {"script", "iframe", "frame",   "embed",
                                                         "object", "applet", "template"};

// Where a page's lazy loader finds an image's real address: gone with the scripts, so the
// chosen address is written to src instead.
constexpr std::array<std::string_view, 10> ImageChoiceAttributes = {
    "srcset",           "sizes",         "data-src",   "data-srcset", "data-lazy-src",
    "data-lazy-srcset", "data-original", "data-sizes", "data-lazy",   "data-original-set"};

bool IsOnHost(const std::string& host, std::string_view domain)
{
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

bool IsOnOneOf(std::string_view url, const auto& domains)
{
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
    const std::string host = AsciiLowered(parsed.host().toStdString());
    if (host.empty())
        return false;
    for (const std::string_view domain : domains) {
        if (IsOnHost(host, domain))
            return true;
    }
    return false;
}

bool IsFacebookPixel(std::string_view url)
{
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
    const std::string host = AsciiLowered(parsed.host().toStdString());
    return IsOnHost(host, "facebook.com") && parsed.path() == QStringLiteral("/tr");
}

std::string WithoutSpaceAround(std::string_view text)
{
    while (!text.empty() && IsHtmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsHtmlSpace(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

bool IsScriptUrl(const std::string& value)
{
    return AsciiLowered(WithoutSpaceAround(value)).starts_with("javascript:");
}

bool HasWord(const std::string& list, std::string_view word)
{
    std::string spaced = " ";
    spaced.append(AsciiLowered(list)).append(" ");
    for (char& c : spaced) {
        if (IsHtmlSpace(c))
            c = ' ';
    }
    std::string wanted = " ";
    wanted.append(word).append(" ");
    return spaced.find(wanted) != std::string::npos;
}

bool LinksStyleSheet(const CHtmlNode& element)
{
    return element.Is("link") && HasWord(element.Attribute("rel"), "stylesheet");
}

// Links that only fetch ahead (fonts, scripts, other pages): each would cost a mail.
bool IsFetchAheadLink(const CHtmlNode& element)
{
    if (!element.Is("link"))
        return false;
    const std::string& rel = element.Attribute("rel");
    for (const std::string_view word :
         {"preload", "prefetch", "modulepreload", "preconnect", "dns-prefetch", "prerender"}) {
        if (HasWord(rel, word))
            return true;
    }
    return false;
}

bool DeclaresCharset(const CHtmlNode& element)
{
    return element.Is("meta") &&
           (element.HasAttribute("charset") ||
            AsciiLowered(WithoutSpaceAround(element.Attribute("http-equiv"))) == "content-type");
}

// Puts the children of every <noscript> where it stood: without scripts, a browser shows them.
void UnwrapNoscripts(CHtmlNode& root)
{
    for (;;) {
        const std::vector<CHtmlNode*> found = root.Descendants("noscript");
        if (found.empty())
            return;
        CHtmlNode* parent = found.front()->Parent();
        std::vector<std::unique_ptr<CHtmlNode>> children;
        while (!parent->Children().empty())
            children.push_back(parent->Children().front()->Detach());
        for (std::unique_ptr<CHtmlNode>& child : children) {
            if (child->Is("noscript"))
                parent->AdoptChildrenOf(*child);
            else
                parent->Append(std::move(child));
        }
    }
}

void InsertFirst(CHtmlNode& parent, std::unique_ptr<CHtmlNode> node)
{
    std::vector<std::unique_ptr<CHtmlNode>> children;
    while (!parent.Children().empty())
        children.push_back(parent.Children().front()->Detach());
    parent.Append(std::move(node));
    for (std::unique_ptr<CHtmlNode>& child : children)
        parent.Append(std::move(child));
}

void PointAt(CHtmlNode& img, const std::string& url)
{
    for (const std::string_view name : ImageChoiceAttributes)
        img.RemoveAttribute(name);
    img.SetAttribute("src", url);
}

// Each <img> and <picture> left with one address: the one the image finder chose.
void ChooseImages(CHtmlNode& root, std::string_view baseUrl, int widthBound)
{
    // Innermost first: a <picture> may hold another inside one of its <source> elements (foreign
    // content, in <svg>, gives void elements children), which the outer one's cleaning removes.
    const std::vector<CHtmlNode*> pictures = root.Descendants("picture");
    for (auto inner = pictures.rbegin(); inner != pictures.rend(); ++inner) {
        CHtmlNode* picture = *inner;
        const PageImage chosen = ChosenImage(*picture, baseUrl, widthBound);
        RemoveElements(*picture, [](CHtmlNode& element) { return element.Is("source"); });
        if (chosen.url.empty())
            continue;
        for (CHtmlNode* img : picture->Descendants("img"))
            PointAt(*img, chosen.url);
    }
    for (CHtmlNode* img : root.Descendants("img")) {
        if (img->Parent() != nullptr && img->Parent()->Is("picture"))
            continue;
        const PageImage chosen = ChosenImage(*img, baseUrl, widthBound);
        if (!chosen.url.empty())
            PointAt(*img, chosen.url);
    }
}

bool IsPlainName(const std::string& name)
{
    if (name.empty())
        return false;
    for (const char c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
        if (!plain)
            return false;
    }
    return true;
}

bool IsVoid(std::string_view tag)
{
    for (const std::string_view name : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link",
                                        "meta", "param", "source", "track", "wbr"}) {
        if (tag == name)
            return true;
    }
    return false;
}

void AppendEscaped(std::string& out, std::string_view text, bool inAttribute)
{
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"' && inAttribute)
            out += "&quot;";
        else
            out += c;
    }
}

// Inside <svg> or <math> a <style> is no raw text: a browser reads markup and entities in it, so
// its text is written escaped there like any other.
bool InForeignContent(const CHtmlNode& node)
{
    for (const CHtmlNode* above = node.Parent(); above != nullptr; above = above->Parent()) {
        if (above->Is("svg") || above->Is("math"))
            return true;
    }
    return false;
}

// As WriteHtml, but a <style> keeps its text raw: CSS has '>' and quotes that escaping breaks.
void AppendPage(const CHtmlNode& node, std::string& out)
{
    if (node.IsText()) {
        AppendEscaped(out, node.Text(), false);
        return;
    }
    if (!IsPlainName(node.Tag())) {
        for (const auto& child : node.Children())
            AppendPage(*child, out);
        return;
    }
    out += '<';
    out += node.Tag();
    for (const auto& [name, value] : node.Attributes()) {
        if (!IsPlainName(name))
            continue;
        out.append(" ").append(name).append("=\"");
        AppendEscaped(out, value, true);
        out += '"';
    }
    out += '>';
    if (IsVoid(node.Tag()))
        return;
    if (node.Is("style") && !InForeignContent(node)) {
        std::string css = node.TextContent();
        // The only thing that could end the element early.
        for (std::size_t at = AsciiLowered(css).find("</style"); at != std::string::npos;
             at = AsciiLowered(css).find("</style", at + 2))
            css.replace(at, 2, "<\\/");
        out += css;
    } else {
        for (const auto& child : node.Children())
            AppendPage(*child, out);
    }
    out.append("</").append(node.Tag()).append(">");
}

} // namespace

bool IsTrackerUrl(std::string_view url)
{
    return IsOnOneOf(url, TrackerHosts) || IsFacebookPixel(url);
}

std::string WithoutFontFaces(std::string_view css)
{
    std::string out;
    out.reserve(css.size());
    const std::string lower = AsciiLowered(css);
    std::size_t from = 0;
    for (std::size_t at = lower.find("@font-face"); at != std::string::npos;
         at = lower.find("@font-face", from)) {
        out.append(css.substr(from, at - from));
        const std::size_t open = lower.find('{', at);
        if (open == std::string::npos)
            return out;
        int depth = 0;
        std::size_t i = open;
        for (; i < css.size(); ++i) {
            if (css[i] == '{')
                ++depth;
            else if (css[i] == '}' && --depth == 0)
                break;
        }
        from = i < css.size() ? i + 1 : css.size();
    }
    out.append(css.substr(from));
    return out;
}

CLeanPage::CLeanPage(std::string_view html, std::string_view pageUrl, std::string_view contentType,
                     int widthBound)
    : m_root(ParseHtml(PageToUtf8(html, contentType))), m_pageUrl(pageUrl), m_widthBound(widthBound)
{
    m_baseUrl = DocumentBaseUrl(*m_root, pageUrl);
    UnwrapNoscripts(*m_root);
    const std::string& base = m_baseUrl;
    RemoveElements(*m_root, [&base](CHtmlNode& element) {
        for (const std::string_view tag : DroppedTags) {
            if (element.Is(tag))
                return true;
        }
        if (DeclaresCharset(element) || IsFetchAheadLink(element))
            return true;
        for (const std::string_view name : {"src", "href"}) {
            if (!element.HasAttribute(name))
                continue;
            const std::string url = AbsoluteWebUrl(base, element.Attribute(name));
            if (IsTrackerUrl(url))
                return true;
            if (element.Is("link") && (IsFontFile(url) || IsOnOneOf(url, FontHosts)))
                return true;
        }
        std::vector<std::string> handlers;
        for (const auto& [name, value] : element.Attributes()) {
            if (name.starts_with("on"))
                handlers.push_back(name);
        }
        for (const std::string& name : handlers)
            element.RemoveAttribute(name);
        for (const std::string_view name : {"href", "src", "action", "formaction", "xlink:href"}) {
            if (element.HasAttribute(name) && IsScriptUrl(element.Attribute(name)))
                element.RemoveAttribute(name);
        }
        if (element.Is("style")) {
            std::string css = WithoutFontFaces(element.TextContent());
            while (!element.Children().empty())
                element.Children().front()->Detach();
            element.Append(CHtmlNode::Text(std::move(css)));
        }
        return false;
    });
    ChooseImages(*m_root, m_baseUrl, m_widthBound);
    for (const CHtmlNode* link : m_root->Descendants("link")) {
        if (!LinksStyleSheet(*link))
            continue;
        std::string url = FetchableWebUrl(m_baseUrl, link->Attribute("href"));
        if (!url.empty())
            m_styleSheets.push_back(std::move(url));
    }
    // The page now travels as UTF-8, whatever it was served in.
    const std::vector<CHtmlNode*> heads = m_root->Descendants("head");
    if (!heads.empty()) {
        auto meta = CHtmlNode::Element("meta");
        meta->SetAttribute("charset", "utf-8");
        InsertFirst(*heads.front(), std::move(meta));
    }
}

std::vector<PageImage> CLeanPage::Images(const std::vector<StyleSheetText>& sheets) const
{
    std::vector<PageImage> images = FindPageImages(*m_root, m_pageUrl, sheets, m_widthBound);
    std::erase_if(images, [](const PageImage& image) { return IsTrackerUrl(image.url); });
    return images;
}

std::string CLeanPage::Html() const
{
    std::string out = "<!DOCTYPE html>";
    AppendPage(*m_root, out);
    return out;
}

} // namespace lw
