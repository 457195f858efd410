#include "robot/LeanPage.h"

#include "resources/AsciiCase.h"
#include "shrink/CssMinifier.h"
#include "shrink/PageCharset.h"
#include "shrink/StyleImages.h"
#include "shrink/WebUrl.h"

#include <QString>
#include <QUrl>
#include <array>
#include <set>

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

// A <link> a browser shows something of: a style sheet (alternate ones too) or the page's icon.
// The others fetch ahead (fonts, scripts, other pages: each would cost a mail) or only name
// other documents (canonical, feeds, manifests), which nothing reads here.
bool IsShownLink(const CHtmlNode& element)
{
    const std::string& rel = element.Attribute("rel");
    return HasWord(rel, "stylesheet") || HasWord(rel, "icon");
}

// A <meta> that changes how the page shows: the viewport, its colour schemes, a refresh, the
// preferred style sheet set, the content policy. The rest (descriptions, social cards, site
// verification, microdata) only informs robots and other sites.
bool IsShownMeta(const CHtmlNode& element)
{
    const std::string name = AsciiLowered(WithoutSpaceAround(element.Attribute("name")));
    const std::string equiv = AsciiLowered(WithoutSpaceAround(element.Attribute("http-equiv")));
    for (const std::string_view shown : {"viewport", "color-scheme", "theme-color"}) {
        if (name == shown)
            return true;
    }
    for (const std::string_view shown : {"refresh", "default-style", "content-security-policy"}) {
        if (equiv == shown)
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

// What the page's styles ask of its markup, from every bit of CSS that reaches the browser.
struct CStyleUse
{
    bool known = false;              // false: some style is not known, so every attribute stays
    std::set<std::string> dataNames; // data-* attribute names the styles name (selectors, attr())
    bool preservesBlanks = true;     // some style keeps white space as written (pre, pre-wrap...)
};

bool IsDataNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}

void ReadStyleUse(std::string_view css, CStyleUse& use)
{
    const std::string lower = AsciiLowered(css);
    for (std::size_t at = lower.find("data-"); at != std::string::npos; at = lower.find("data-", at + 1)) {
        std::size_t end = at + 5;
        while (end < lower.size() && IsDataNameChar(lower[end]))
            ++end;
        use.dataNames.insert(lower.substr(at, end - at));
    }
    for (std::size_t at = lower.find("white-space"); at != std::string::npos;
         at = lower.find("white-space", at + 1)) {
        const std::size_t end = std::min(lower.find_first_of(";}\"'", at), at + 64);
        const std::string_view value = std::string_view(lower).substr(at, end - at);
        if (value.find("pre") != std::string_view::npos ||
            value.find("break-spaces") != std::string_view::npos)
            use.preservesBlanks = true;
    }
}

// Where the white space of a text node shows as written whatever the styles say.
bool KeepsBlanks(const CHtmlNode& node)
{
    for (const CHtmlNode* above = node.Parent(); above != nullptr; above = above->Parent()) {
        if (IsOneOf(*above, {"pre", "textarea", "listing", "xmp", "plaintext", "svg", "math"}))
            return true;
    }
    return false;
}

// Each run of white space as the one character a browser shows of it: a line break where the run
// had one (pre-line would show it), else a space.
std::string WithBlanksTidied(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!IsHtmlSpace(text[i])) {
            out += text[i++];
            continue;
        }
        bool lineBreak = false;
        for (; i < text.size() && IsHtmlSpace(text[i]); ++i)
            lineBreak = lineBreak || text[i] == '\n';
        out += lineBreak ? '\n' : ' ';
    }
    return out;
}

// As WriteHtml, but a <style> keeps its text raw (CSS has '>' and quotes that escaping breaks),
// and what no style uses is left out where every style is known.
class CPageWriter
{
public:
    explicit CPageWriter(const CStyleUse& use) : m_use(use) {}

    void Append(const CHtmlNode& node, std::string& out)
    {
        if (node.IsText()) {
            if (!m_use.known || m_use.preservesBlanks || KeepsBlanks(node)) {
                AppendEscaped(out, node.Text(), false);
                return;
            }
            std::string text = WithBlanksTidied(node.Text());
            // Text next to text (what stood between was left out) shows as one run of blanks.
            if (out.size() == m_blankEnd && !text.empty() && IsHtmlSpace(text.front())) {
                if (text.front() == '\n')
                    out.back() = '\n';
                text.erase(0, 1);
            }
            AppendEscaped(out, text, false);
            if (!text.empty() && IsHtmlSpace(text.back()))
                m_blankEnd = out.size();
            return;
        }
        if (!IsPlainName(node.Tag())) {
            for (const auto& child : node.Children())
                Append(*child, out);
            return;
        }
        out += '<';
        out += node.Tag();
        for (const auto& [name, value] : node.Attributes()) {
            if (!IsPlainName(name) || Unused(name))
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
                Append(*child, out);
        }
        out.append("</").append(node.Tag()).append(">");
    }

private:
    // A data-* attribute is for the page's scripts, which are gone, unless a style names it.
    bool Unused(const std::string& name) const
    {
        return m_use.known && name.starts_with("data-") && !m_use.dataNames.contains(name);
    }

    const CStyleUse& m_use;
    std::size_t m_blankEnd = std::string::npos; // where the last text written ended in a blank
};

CStyleUse StyleUseOf(const CHtmlNode& root, const std::vector<StyleSheetText>& sheets)
{
    CStyleUse use;
    use.known = true;
    use.preservesBlanks = false;
    for (const StyleSheetText& sheet : sheets)
        ReadStyleUse(sheet.text, use);
    for (const CHtmlNode* element : root.Descendants()) {
        if (element->Is("style"))
            ReadStyleUse(element->TextContent(), use);
        if (element->HasAttribute("style"))
            ReadStyleUse(element->Attribute("style"), use);
    }
    return use;
}

std::string WritePage(const CHtmlNode& root, const CStyleUse& use)
{
    std::string out = "<!DOCTYPE html>";
    CPageWriter writer(use);
    writer.Append(root, out);
    return out;
}

} // namespace

bool IsTrackerUrl(std::string_view url)
{
    return IsOnOneOf(url, TrackerHosts) || IsFacebookPixel(url);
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
        if (DeclaresCharset(element) || (element.Is("link") && !IsShownLink(element)) ||
            (element.Is("meta") && !IsShownMeta(element)))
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
            std::string css = MinifyCss(element.TextContent());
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
    // Without its sheets the page's data-* attributes and blanks may be what they style.
    return m_styleSheets.empty() ? Html({}) : WritePage(*m_root, CStyleUse{});
}

std::string CLeanPage::Html(const std::vector<StyleSheetText>& sheets) const
{
    return WritePage(*m_root, StyleUseOf(*m_root, sheets));
}

} // namespace lw
