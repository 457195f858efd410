/*
 * Turns the chosen article tree into the small page that is sent. CArticleWriter rewrites the tree
 * in place: it folds white space outside <pre>, replaces images with one <img> that has an
 * absolute src, makes links absolute, and unwraps or renames elements not on the kept list. It
 * also trims attributes to a few per tag and drops boxes left empty. WriteArticle runs that
 * rewrite first, then removes a first heading that repeats the title. Only then does it write a
 * fixed head, the escaped title as <title> and <h1>, and the article's children inside <article>.
 */
#include "shrink/ArticleWriter.h"

#include "shrink/PageImages.h"
#include "shrink/ReaderSignals.h"
#include "shrink/WebUrl.h"

#include <algorithm>

namespace lw {
namespace {

// Images in the article are kept at most this wide: the robot sends them as thumbnails.
constexpr int ThumbnailWidth = 400;

// The elements an article is written in, and the attributes each keeps.
bool IsKept(const CHtmlNode& node)
{
    return IsOneOf(
        node, {"h1",   "h2",     "h3",      "h4",         "h5",    "h6",      "p",          "ul",    "ol",
               "li",   "dl",     "dt",      "dd",         "table", "thead",   "tbody",      "tfoot", "tr",
               "td",   "th",     "caption", "blockquote", "q",     "figure",  "figcaption", "img",   "a",
               "em",   "strong", "b",       "i",          "u",     "s",       "sub",        "sup",   "code",
               "pre",  "kbd",    "samp",    "var",        "br",    "hr",      "div",        "small", "abbr",
               "cite", "time",   "mark",    "del",        "ins",   "details", "summary"});
}

// Rewrite removes every attribute not accepted here, class and style included.
bool KeepsAttribute(const CHtmlNode& node, std::string_view name)
{
    if (name == "colspan" || name == "rowspan")
        return IsOneOf(node, {"td", "th"});
    if (name == "start" || name == "reversed")
        return node.Is("ol");
    if (name == "alt")
        return node.Is("img");
    if (name == "href")
        return node.Is("a");
    if (name == "title")
        return IsOneOf(node, {"abbr", "a"});
    return false;
}

// Each run of HTML white space becomes one space; runs at the ends stay as single spaces. E.g. "\n
// a \t b " gives " a b ".
std::string Folded(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (const char c : text) {
        if (IsHtmlSpace(c)) {
            if (!space)
                out += ' ';
            space = true;
            continue;
        }
        space = false;
        out += c;
    }
    return out;
}

// Puts the children of `node` in its place; the index of the first of them is `index`.
void Unwrap(CHtmlNode& parent, std::size_t index)
{
    // Children after `index` wait in a temporary div, so the removed node's children are appended
    // first and the rest after them. E.g. [x, a, y] with a = [1, 2] at index 1 becomes [x, 1, 2,
    // y].
    auto removed = parent.Children()[index]->Detach();
    auto tail = CHtmlNode::Element("div");
    while (parent.Children().size() > index)
        tail->Append(parent.Children()[index]->Detach());
    parent.AdoptChildrenOf(*removed);
    parent.AdoptChildrenOf(*tail);
}

class CArticleWriter
{
public:
    explicit CArticleWriter(std::string_view baseUrl) : m_baseUrl(baseUrl) {}

    // Rewrites the children of `node` in place; `inPre` keeps white space as written.
    void Rewrite(CHtmlNode& node, bool inPre)
    {
        // The index advances only when the child stays in its slot; unwrapped children then take
        // that slot and are rewritten in turn.
        for (std::size_t i = 0; i < node.Children().size();) {
            CHtmlNode& child = *node.Children()[i];
            if (child.IsText()) {
                if (!inPre) {
                    child.SetText(Folded(child.Text()));
                    // A single space between the blocks of a list, table, div, figure or
                    // blockquote goes; in other parents it may separate words.
                    if (child.Text() == " " &&
                        IsOneOf(node, {"ul", "ol", "dl", "table", "thead", "tbody", "tfoot", "tr", "div",
                                       "figure", "blockquote"})) {
                        child.Detach();
                        continue;
                    }
                }
                ++i;
                continue;
            }
            if (child.Is("picture") || child.Is("img")) {
                if (!WriteImage(node, i))
                    continue;
                ++i;
                continue;
            }
            if (child.Is("a")) {
                std::string href = AbsoluteWebUrl(m_baseUrl, child.Attribute("href"));
                // A link whose href cannot be made absolute loses its <a> but keeps its content.
                if (href.empty()) {
                    Unwrap(node, i);
                    continue;
                }
                child.ClearAttributes();
                child.SetAttribute("href", std::move(href));
            } else if (!IsKept(child)) {
                // Structural tags become div, and any other unkept element is unwrapped.
                if (IsOneOf(child,
                            {"section", "article", "main", "header", "center", "body", "address", "hgroup"}))
                    child.Rename("div");
                else {
                    Unwrap(node, i);
                    continue;
                }
            }
            auto& attributes = child.Attributes();
            std::vector<std::pair<std::string, std::string>> kept;
            for (const auto& attribute : attributes) {
                if (KeepsAttribute(child, attribute.first))
                    kept.push_back(attribute);
            }
            child.ClearAttributes();
            for (auto& [name, value] : kept)
                child.SetAttribute(name, std::move(value));
            // Once inside a <pre>, white space is kept for all descendants.
            Rewrite(child, inPre || child.Is("pre"));
            // Boxes left empty say nothing.
            if (IsOneOf(child, {"div", "p", "span", "li", "ul", "ol", "figure", "blockquote", "h2", "h3",
                                "h4", "h5", "h6", "a", "em", "strong", "b", "i"}) &&
                InnerText(child).empty() && child.Descendants("img").empty()) {
                child.Detach();
                continue;
            }
            ++i;
        }
    }

private:
    // An <img> or <picture> at `index` becomes one <img> with an absolute src; false when it
    // names no image and was dropped.
    bool WriteImage(CHtmlNode& parent, std::size_t index)
    {
        CHtmlNode& element = *parent.Children()[index];
        const PageImage chosen = ChosenImage(element, m_baseUrl, ThumbnailWidth);
        if (chosen.url.empty()) {
            element.Detach();
            return false;
        }
        std::string alt;
        // For <picture>, the alt of the last <img> inside is used.
        for (const CHtmlNode* img :
             element.Is("img") ? std::vector<CHtmlNode*>{} : element.Descendants("img"))
            alt = img->Attribute("alt");
        if (element.Is("img"))
            alt = element.Attribute("alt");
        auto img = CHtmlNode::Element("img");
        img->SetAttribute("src", chosen.url);
        if (!alt.empty())
            img->SetAttribute("alt", Folded(alt));
        // The new <img> takes the same slot, so Rewrite's index points at it.
        element.ReplaceWith(std::move(img));
        return true;
    }

    std::string_view m_baseUrl;
};

void AppendTextEscaped(std::string& out, std::string_view text)
{
    // Escapes by writing a temporary text node, so the title is escaped the way AppendHtml escapes
    // page text.
    auto node = CHtmlNode::Text(std::string(text));
    AppendHtml(*node, out);
}

// The first heading repeats the title often: shown once.
void DropTitleHeading(CHtmlNode& article, std::string_view title)
{
    // The title goes through a text node's InnerText so that it compares in the same form as a
    // heading's text.
    const std::string wanted = InnerText(*CHtmlNode::Text(std::string(title)));
    // Only the first h1, h2 or h3 found is checked; it is removed on a match, and the search stops
    // either way.
    for (CHtmlNode* heading : article.Descendants()) {
        if (!IsOneOf(*heading, {"h1", "h2", "h3"}))
            continue;
        if (InnerText(*heading) == wanted)
            heading->Detach();
        return;
    }
}

} // namespace

std::string WriteArticle(CHtmlNode& article, std::string_view title, std::string_view baseUrl)
{
    CArticleWriter writer(baseUrl);
    // The rewrite runs before the title check, so headings are compared with their white space
    // already folded.
    writer.Rewrite(article, false);
    if (!title.empty())
        DropTitleHeading(article, title);
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                      "<meta name=\"viewport\" content=\"width=device-width\"><title>";
    AppendTextEscaped(out, title);
    out += "</title></head><body><article>";
    // With an empty title, the <title> is empty and no <h1> is written.
    if (!title.empty()) {
        out += "<h1>";
        AppendTextEscaped(out, title);
        out += "</h1>";
    }
    for (const auto& child : article.Children())
        AppendHtml(*child, out);
    out += "</article></body></html>\n";
    return out;
}

} // namespace lw
