/*
 * Measures a node for judging article text against page furniture. InnerText and TextLength give
 * its text and that text's length in characters, and LinkDensity gives the share of it inside
 * links. The class and id tests, with NameWeight, turn name substrings into signs of article or
 * furniture. Every name test is a substring search on lower-cased text, so "comment" also matches
 * "comments". IsHidden, HasAncestor and IsWhitespaceText answer questions about single nodes.
 */
#include "shrink/ReaderSignals.h"

#include "resources/AsciiCase.h"

#include <algorithm>

namespace lw {
namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words)
{
    return std::any_of(words.begin(), words.end(),
                       [text](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// "hid" as a whole class name.
bool HasWordHid(std::string_view text)
{
    // Word boundaries are spaces only, and the search resumes one byte on. Example: "nav hid" and
    // "hid" match, but "hide" and "x-hid" do not.
    for (std::size_t at = text.find("hid"); at != std::string_view::npos; at = text.find("hid", at + 1)) {
        const bool startsWord = at == 0 || text[at - 1] == ' ';
        const bool endsWord = at + 3 == text.size() || text[at + 3] == ' ';
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

bool MarksFurniture(std::string_view name)
{
    return HasWordHid(name) ||
           ContainsAny(name, {"-ad-",     "hidden",     "banner",  "combx",    "comment", "com-",
                              "contact",  "footer",     "gdpr",    "masthead", "media",   "meta",
                              "outbrain", "promo",      "related", "scroll",   "share",   "shoutbox",
                              "sidebar",  "skyscraper", "sponsor", "shopping", "tags",    "widget"});
}

bool MarksContent(std::string_view name)
{
    return ContainsAny(name, {"article", "body", "content", "entry", "hentry", "h-entry", "main", "page",
                              "pagination", "post", "text", "blog", "story"});
}

int NameWeight(const std::string& name)
{
    if (name.empty())
        return 0;
    const std::string lower = AsciiLowered(name);
    // A name that marks both furniture and content scores 0: "post-sidebar" gives -25 + 25.
    return (MarksFurniture(lower) ? -25 : 0) + (MarksContent(lower) ? 25 : 0);
}

} // namespace

std::string InnerText(const CHtmlNode& node)
{
    std::string raw;
    node.AppendTextContent(raw);
    std::string out;
    out.reserve(raw.size());
    // Leading white space is dropped because nothing precedes the first character, and trailing
    // white space because a space is written only before a following character. Example: "  a \n b
    // " gives "a b".
    bool space = false;
    for (const char c : raw) {
        if (IsHtmlSpace(c)) {
            space = true;
            continue;
        }
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::size_t TextLength(std::string_view text)
{
    // Every byte that is not a UTF-8 continuation byte (top bits 10) is counted, so each
    // multi-byte character counts once.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

double LinkDensity(const CHtmlNode& node)
{
    const std::size_t length = TextLength(InnerText(node));
    // Empty text gives 0 rather than a division by zero.
    if (length == 0)
        return 0;
    double links = 0;
    for (const CHtmlNode* link : node.Descendants("a")) {
        // Links to '#' anchors count at 0.3. Example: 100 characters of text, 40 in ordinary links
        // and 10 in an in-page link give (40 + 3) / 100 = 0.43.
        const double weight = link->Attribute("href").starts_with('#') ? 0.3 : 1.0;
        links += static_cast<double>(TextLength(InnerText(*link))) * weight;
    }
    return links / static_cast<double>(length);
}

std::string ClassAndId(const CHtmlNode& node)
{
    // The space keeps a word from matching across the end of class and the start of id, since none
    // of the searched words holds a space.
    return AsciiLowered(node.Attribute("class") + " " + node.Attribute("id"));
}

bool LooksUnlikely(std::string_view classAndId)
{
    return ContainsAny(classAndId,
                       {"-ad-",         "ai2html",    "banner",  "breadcrumbs", "combx",  "comment",
                        "community",    "cover-wrap", "disqus",  "extra",       "footer", "gdpr",
                        "header",       "legends",    "menu",    "related",     "remark", "replies",
                        "rss",          "shoutbox",   "sidebar", "skyscraper",  "social", "sponsor",
                        "supplemental", "ad-break",   "agegate", "pagination",  "pager",  "popup",
                        "yom-remote"});
}

bool MayBeArticle(std::string_view classAndId)
{
    return ContainsAny(classAndId,
                       {"and", "article", "body", "column", "content", "main", "mathjax", "shadow"});
}

bool LooksLikeByline(std::string_view classAndId)
{
    return ContainsAny(classAndId, {"byline", "author", "dateline", "writtenby", "p-author"});
}

int ClassWeight(const CHtmlNode& node)
{
    return NameWeight(node.Attribute("class")) + NameWeight(node.Attribute("id"));
}

bool IsHidden(const CHtmlNode& node)
{
    if (!node.IsElement())
        return false;
    std::string style = AsciiLowered(node.Attribute("style"));
    // White space is removed first, so "display : none" and "display:none" match alike.
    std::erase_if(style, IsHtmlSpace);
    if (style.find("display:none") != std::string::npos ||
        style.find("visibility:hidden") != std::string::npos)
        return true;
    if (node.HasAttribute("hidden"))
        return true;
    // Some sites hide the image a script would replace, and show it without the script.
    return node.Attribute("aria-hidden") == "true" &&
           AsciiLowered(node.Attribute("class")).find("fallback-image") == std::string::npos;
}

bool HasAncestor(const CHtmlNode& node, std::string_view tag)
{
    // The walk starts at the parent, so the node's own tag never counts.
    for (const CHtmlNode* parent = node.Parent(); parent != nullptr; parent = parent->Parent()) {
        if (parent->Is(tag))
            return true;
    }
    return false;
}

bool IsWhitespaceText(const CHtmlNode& node)
{
    // A <br> counts as white space, and so does an empty text node, since all_of holds on empty
    // text.
    if (node.Is("br"))
        return true;
    return node.IsText() && std::all_of(node.Text().begin(), node.Text().end(), IsHtmlSpace);
}

} // namespace lw
