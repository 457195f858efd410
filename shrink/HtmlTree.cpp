/*
 * Turns a UTF-8 page into an owned, editable CHtmlNode tree and writes such trees back out as
 * HTML. ParseHtml first measures with NestedPrefixLength how much input gumbo should see, parses
 * it, then copies gumbo's tree with an explicit stack, folding elements past MaxDepth into their
 * ancestor and merging adjacent text. Each node owns its children through unique_ptr and keeps a
 * raw parent pointer, which Append, Detach, ReplaceWith and AdoptChildrenOf keep matched to the
 * child lists. AppendHtml writes recursively, writing odd tag names as span, skipping odd
 * attribute names and escaping text and values.
 */
#include "shrink/HtmlTree.h"

#include "resources/AsciiCase.h"

#include <algorithm>
#include <cctype>
#include <gumbo.h>

namespace lw {
namespace {

// Deeper than this, elements are folded into their ancestor at this depth: what a page nests
// past it is never an article's structure, and every walk below stays within the stack.
constexpr int MaxDepth = 128;

// Known tags use gumbo's normalized name; unknown ones take the name from the source text, which
// gumbo_tag_from_original_text narrows to the bare name, lowered so "<MyTag>" becomes "mytag".
std::string TagName(const GumboElement& element)
{
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return AsciiLowered(std::string_view(piece.data, piece.length));
}

// A void tag is written with no end tag, and AppendHtml writes none of its children.
bool IsVoid(std::string_view tag)
{
    static constexpr std::string_view Void[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                                "input", "link", "meta", "param", "source", "track", "wbr"};
    return std::find(std::begin(Void), std::end(Void), tag) != std::end(Void);
}

// A double quote is escaped only inside attribute values, because AppendHtml always wraps values
// in double quotes; text keeps it as is. For example an attribute value a"b is written a&quot;b.
void AppendEscaped(std::string& out, std::string_view text, bool attribute)
{
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            if (attribute) {
                out += "&quot;";
                break;
            }
            out += c;
            break;
        default:
            out += c;
        }
    }
}

// The parser checks the whole stack of open elements at each tag, so its time grows with the
// page's length times its nesting: 100,000 nested <div>s cost it seconds. Pages are read only up
// to where their tags nest deeper than this; no real page comes near it.
constexpr int MaxTagNesting = 1024;

// Elements that close without an end tag, or never open anything: they do not nest.
bool NeverNests(std::string_view tag)
{
    static constexpr std::string_view Flat[] = {
        "area",    "base",   "br",    "col",   "embed", "hr",     "img",   "input",    "link",   "meta",
        "param",   "source", "track", "wbr",   "p",     "li",     "dt",    "dd",       "option", "optgroup",
        "tr",      "td",     "th",    "thead", "tbody", "tfoot",  "rb",    "rt",       "rp",     "colgroup",
        "caption", "html",   "head",  "body",  "image", "keygen", "frame", "basefont", "bgsound"};
    return std::find(std::begin(Flat), std::end(Flat), tag) != std::end(Flat);
}

bool IsTagNameByte(char c)
{
    return c != '>' && c != '/' && !IsHtmlSpace(c);
}

// How much of `html` to parse: all of it, or what comes before tags nest past MaxTagNesting.
// Tags are counted roughly (end tags the parser would imply are not), which errs on the
// deeper side only for pages far from the limit.
std::size_t NestedPrefixLength(std::string_view html)
{
    // Rough open-element count; it only decides where parsing stops, never how the page is read.
    int depth = 0;
    for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
        // Comments are skipped whole; one left unclosed ends the scan, so the whole page is
        // parsed.
        if (html.substr(i, 4) == "<!--") {
            i = html.find("-->", i + 4);
            if (i == std::string_view::npos)
                break;
            continue;
        }
        const bool end = i + 1 < html.size() && html[i + 1] == '/';
        std::size_t nameEnd = i + (end ? 2 : 1);
        // A '<' not followed by a letter (as in "a < b" or "<!DOCTYPE") opens no tag and is not
        // counted.
        if (nameEnd >= html.size() || !std::isalpha(static_cast<unsigned char>(html[nameEnd])))
            continue;
        const std::size_t nameStart = nameEnd;
        while (nameEnd < html.size() && IsTagNameByte(html[nameEnd]))
            ++nameEnd;
        const std::string name = AsciiLowered(html.substr(nameStart, nameEnd - nameStart));
        // Tags in the flat list change the depth neither way, open or closed.
        if (NeverNests(name))
            continue;
        if (end) {
            // Clamped at zero so stray end tags early on cannot let later nesting go uncounted.
            depth = std::max(0, depth - 1);
            continue;
        }
        const std::size_t close = html.find('>', nameEnd);
        // A self-closing tag such as <div/> is not counted; close is past nameEnd, so close - 1
        // stays inside the string.
        if (close != std::string_view::npos && html[close - 1] == '/')
            continue;
        // Their content is text, whatever it looks like.
        if (name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp" ||
            name == "noscript" || name == "iframe" || name == "noembed" || name == "noframes" ||
            name == "plaintext") {
            // Jumps to the first end tag with the same name, whatever case it is in; the loop
            // resumes after its '<', so that end tag is not counted either. With none, the rest is
            // text and the scan stops.
            std::size_t closing = html.find("</", nameEnd);
            while (closing != std::string_view::npos &&
                   !EqualsIgnoreAsciiCase(html.substr(closing + 2, name.size()), name))
                closing = html.find("</", closing + 2);
            if (closing == std::string_view::npos)
                break;
            i = closing;
            continue;
        }
        // Returns the offset of the '<' of the 1025th open tag, so that tag and all after it are
        // left unparsed.
        if (++depth > MaxTagNesting)
            return i;
    }
    return html.size();
}

// Names a broken page may carry (quotes, '<') would break the markup written out.
bool IsPlainName(std::string_view name)
{
    // Only lower-case ASCII passes, which fits because ParseHtml lowers every tag and attribute
    // name; an empty name fails.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' ||
               c == '.';
    });
}

} // namespace

// Only one of m_tag and m_text is filled, chosen by the kind.
CHtmlNode::CHtmlNode(EKind kind, std::string value) : m_kind(kind)
{
    if (kind == EKind::Element)
        m_tag = std::move(value);
    else
        m_text = std::move(value);
}

std::unique_ptr<CHtmlNode> CHtmlNode::Element(std::string tag)
{
    return std::unique_ptr<CHtmlNode>(new CHtmlNode(EKind::Element, std::move(tag)));
}

std::unique_ptr<CHtmlNode> CHtmlNode::Text(std::string text)
{
    return std::unique_ptr<CHtmlNode>(new CHtmlNode(EKind::Text, std::move(text)));
}

const std::string& CHtmlNode::Attribute(std::string_view name) const
{
    // A static empty string, so the reference returned for a missing name stays valid after the
    // call; with repeated names the first one wins.
    static const std::string None;
    for (const auto& [key, value] : m_attributes) {
        if (key == name)
            return value;
    }
    return None;
}

bool CHtmlNode::HasAttribute(std::string_view name) const
{
    return std::any_of(m_attributes.begin(), m_attributes.end(),
                       [name](const auto& attribute) { return attribute.first == name; });
}

// An existing name keeps its place in the list and gets the new value; a new name goes at the end.
void CHtmlNode::SetAttribute(std::string_view name, std::string value)
{
    for (auto& [key, old] : m_attributes) {
        if (key == name) {
            old = std::move(value);
            return;
        }
    }
    m_attributes.emplace_back(std::string(name), std::move(value));
}

void CHtmlNode::RemoveAttribute(std::string_view name)
{
    std::erase_if(m_attributes, [name](const auto& attribute) { return attribute.first == name; });
}

// Only the child's parent pointer is set; an old parent's list is not touched, so the child should
// come unattached, for example from Detach.
CHtmlNode* CHtmlNode::Append(std::unique_ptr<CHtmlNode> child)
{
    child->m_parent = this;
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

// Linear search of the parent's children; a node with no parent reports 0.
std::size_t CHtmlNode::IndexInParent() const
{
    if (m_parent == nullptr)
        return 0;
    const auto& siblings = m_parent->m_children;
    const auto it =
        std::find_if(siblings.begin(), siblings.end(),
                     [this](const std::unique_ptr<CHtmlNode>& sibling) { return sibling.get() == this; });
    return static_cast<std::size_t>(it - siblings.begin());
}

// A node with no parent returns null. Otherwise the caller gets ownership, and dropping the
// pointer destroys the node and everything below it, as RemoveElements does.
std::unique_ptr<CHtmlNode> CHtmlNode::Detach()
{
    if (m_parent == nullptr)
        return nullptr;
    auto& siblings = m_parent->m_children;
    const auto it = siblings.begin() + static_cast<std::ptrdiff_t>(IndexInParent());
    std::unique_ptr<CHtmlNode> self = std::move(*it);
    siblings.erase(it);
    m_parent = nullptr;
    return self;
}

// `node` must not be null; it takes this node's place among its siblings, at the same index.
std::unique_ptr<CHtmlNode> CHtmlNode::ReplaceWith(std::unique_ptr<CHtmlNode> node)
{
    CHtmlNode* parent = m_parent;
    if (parent == nullptr)
        return nullptr;
    auto& slot = parent->m_children[IndexInParent()];
    node->m_parent = parent;
    std::unique_ptr<CHtmlNode> self = std::move(slot);
    slot = std::move(node);
    m_parent = nullptr;
    return self;
}

// Moving out leaves empty slots in other's list, so the clear afterwards is needed to drop them.
void CHtmlNode::AdoptChildrenOf(CHtmlNode& other)
{
    for (auto& child : other.m_children) {
        child->m_parent = this;
        m_children.push_back(std::move(child));
    }
    other.m_children.clear();
}

void CHtmlNode::AppendTextContent(std::string& out) const
{
    if (IsText()) {
        out += m_text;
        return;
    }
    for (const auto& child : m_children)
        child->AppendTextContent(out);
}

std::string CHtmlNode::TextContent() const
{
    std::string out;
    AppendTextContent(out);
    return out;
}

// A preorder walk with an explicit stack; children are pushed last first so they pop in document
// order. Text nodes are never visited, and an empty `tag` matches every element.
std::vector<CHtmlNode*> CHtmlNode::Descendants(std::string_view tag) const
{
    std::vector<CHtmlNode*> found;
    std::vector<const CHtmlNode*> pending{this};
    while (!pending.empty()) {
        const CHtmlNode* node = pending.back();
        pending.pop_back();
        for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it) {
            CHtmlNode* child = it->get();
            if (!child->IsElement())
                continue;
            pending.push_back(child);
        }
        if (node != this && (tag.empty() || node->m_tag == tag))
            found.push_back(const_cast<CHtmlNode*>(node)); // NOLINT: the tree is the caller's to change
    }
    return found;
}

bool IsOneOf(const CHtmlNode& node, std::initializer_list<std::string_view> tags)
{
    return node.IsElement() && std::find(tags.begin(), tags.end(), node.Tag()) != tags.end();
}

bool IsHeading(const CHtmlNode& node)
{
    return IsOneOf(node, {"h1", "h2", "h3", "h4", "h5", "h6"});
}

// After a detach, i stays put because the next sibling has shifted into slot i; kept elements are
// walked before the loop moves on.
void RemoveElements(CHtmlNode& root, const std::function<bool(CHtmlNode&)>& drop)
{
    for (std::size_t i = 0; i < root.Children().size();) {
        CHtmlNode& child = *root.Children()[i];
        if (!child.IsElement()) {
            ++i;
            continue;
        }
        if (drop(child)) {
            child.Detach();
            continue;
        }
        RemoveElements(child, drop);
        ++i;
    }
}

// The returned root is always a fresh "html" element, even when gumbo yields no root element, in
// which case it stays empty.
std::unique_ptr<CHtmlNode> ParseHtml(std::string_view utf8)
{
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0; // the errors are not read; recording them costs time
    // gumbo sees only the prefix, so a page cut at the nesting limit parses as if it ended there.
    const std::size_t length = NestedPrefixLength(utf8);
    GumboOutput* output = gumbo_parse_with_options(&options, utf8.data(), length);
    auto root = CHtmlNode::Element("html");
    // Walked with a stack of its own: a page may nest far deeper than the call stack allows.
    struct Pending
    {
        const GumboNode* source;
        CHtmlNode* target;
        int depth;
    };
    std::vector<Pending> pending;
    // Pushed last first so that popping handles the children in document order, and text merges
    // with the text that really came before it.
    const auto pushChildren = [&pending](const GumboVector& children, CHtmlNode* target, int depth) {
        for (unsigned i = children.length; i > 0; --i)
            pending.push_back({static_cast<const GumboNode*>(children.data[i - 1]), target, depth});
    };
    if (output->root != nullptr && output->root->type == GUMBO_NODE_ELEMENT) {
        const GumboElement& html = output->root->v.element;
        for (unsigned i = 0; i < html.attributes.length; ++i) {
            const auto* attribute = static_cast<const GumboAttribute*>(html.attributes.data[i]);
            root->SetAttribute(AsciiLowered(attribute->name), attribute->value);
        }
        // The root counts as depth 0, so its children start at 1.
        pushChildren(html.children, root.get(), 1);
    }
    while (!pending.empty()) {
        const Pending item = pending.back();
        pending.pop_back();
        const GumboNode* node = item.source;
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE: {
            const auto& children = item.target->Children();
            // Text folded from cut-off depths joins the text before it.
            if (!children.empty() && children.back()->IsText())
                children.back()->SetText(children.back()->Text() + node->v.text.text);
            else
                item.target->Append(CHtmlNode::Text(node->v.text.text));
            break;
        }
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const GumboElement& element = node->v.element;
            // From depth 128 on, the element itself and its attributes are dropped; its children
            // go to the same target at the same depth, so all the deeper text lands in the
            // ancestor at depth 127.
            if (item.depth >= MaxDepth) {
                pushChildren(element.children, item.target, item.depth);
                break;
            }
            CHtmlNode* added = item.target->Append(CHtmlNode::Element(TagName(element)));
            for (unsigned i = 0; i < element.attributes.length; ++i) {
                const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
                std::string name = AsciiLowered(attribute->name);
                // With repeated attribute names the first one is kept, so ID="a" id="b" leaves
                // id="a".
                if (!added->HasAttribute(name))
                    added->SetAttribute(name, attribute->value);
            }
            pushChildren(element.children, added, item.depth + 1);
            break;
        }
        // Comments are dropped, and the document node is never a child of an element.
        case GUMBO_NODE_DOCUMENT:
        case GUMBO_NODE_COMMENT:
            break;
        }
    }
    // Safe to free here because every name, value and text has already been copied into
    // std::string.
    gumbo_destroy_output(&options, output);
    return root;
}

void AppendHtml(const CHtmlNode& node, std::string& out)
{
    if (node.IsText()) {
        AppendEscaped(out, node.Text(), false);
        return;
    }
    // A tag name that is not plain is written as span so the markup stays well formed; its
    // attributes and children are still written.
    const std::string& tag = IsPlainName(node.Tag()) ? node.Tag() : "span";
    out += '<';
    out += tag;
    for (const auto& [name, value] : node.Attributes()) {
        if (!IsPlainName(name))
            continue;
        out += ' ';
        out += name;
        out += "=\"";
        AppendEscaped(out, value, true);
        out += '"';
    }
    out += '>';
    // The test uses the written tag, so a void element's children are never written.
    if (IsVoid(tag))
        return;
    for (const auto& child : node.Children())
        AppendHtml(*child, out);
    out += "</";
    out += tag;
    out += '>';
}

// Writes the whole subtree into one new string.
std::string WriteHtml(const CHtmlNode& node)
{
    std::string out;
    AppendHtml(node, out);
    return out;
}

} // namespace lw
