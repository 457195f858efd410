// A page as a tree that can be changed in place: the HTML5 parser's tree is read-only, and a
// reader moves, renames and drops nodes as it goes.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw {

class CHtmlNode
{
public:
    enum class EKind
    {
        Element,
        Text,
    };

    static std::unique_ptr<CHtmlNode> Element(std::string tag);
    static std::unique_ptr<CHtmlNode> Text(std::string text);

    EKind Kind() const { return m_kind; }
    bool IsElement() const { return m_kind == EKind::Element; }
    bool IsText() const { return m_kind == EKind::Text; }
    bool Is(std::string_view tag) const { return IsElement() && m_tag == tag; }
    const std::string& Tag() const { return m_tag; }
    void Rename(std::string tag) { m_tag = std::move(tag); }
    // Text of a text node (decoded, UTF-8).
    const std::string& Text() const { return m_text; }
    void SetText(std::string text) { m_text = std::move(text); }

    // Attribute values are decoded UTF-8; names lower case. Empty when absent.
    const std::string& Attribute(std::string_view name) const;
    bool HasAttribute(std::string_view name) const;
    void SetAttribute(std::string_view name, std::string value);
    void RemoveAttribute(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& Attributes() const { return m_attributes; }
    void ClearAttributes() { m_attributes.clear(); }

    CHtmlNode* Parent() const { return m_parent; }
    const std::vector<std::unique_ptr<CHtmlNode>>& Children() const { return m_children; }
    CHtmlNode* Append(std::unique_ptr<CHtmlNode> child);
    // Takes this node out of its parent and hands it over; the caller keeps it or lets it go.
    std::unique_ptr<CHtmlNode> Detach();
    // Puts `node` where this node was and returns this node, detached.
    std::unique_ptr<CHtmlNode> ReplaceWith(std::unique_ptr<CHtmlNode> node);
    // Moves the children of `other` to the end of this node's.
    void AdoptChildrenOf(CHtmlNode& other);
    std::size_t IndexInParent() const;

    // The text of the node and all below it, as found (no markup).
    std::string TextContent() const;
    void AppendTextContent(std::string& out) const;

    // Every element below this node (not itself), in document order.
    std::vector<CHtmlNode*> Descendants(std::string_view tag = {}) const;

private:
    CHtmlNode(EKind kind, std::string value);

    EKind m_kind;
    std::string m_tag;
    std::string m_text;
    std::vector<std::pair<std::string, std::string>> m_attributes;
    std::vector<std::unique_ptr<CHtmlNode>> m_children;
    CHtmlNode* m_parent = nullptr;
};

// Walks the elements below `root` in document order and removes each one for which `drop` is
// true, with what is below it (not walked). `drop` may change the element it is given.
void RemoveElements(CHtmlNode& root, const std::function<bool(CHtmlNode&)>& drop);

// Space, tab, line feed, carriage return, form feed: what HTML and CSS call white space.
constexpr bool IsHtmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// An element whose tag is one of `tags`.
bool IsOneOf(const CHtmlNode& node, std::initializer_list<std::string_view> tags);
bool IsHeading(const CHtmlNode& node);

// The document element (<html>) of a page given as UTF-8, parsed as browsers do (HTML5).
// Comments are dropped; trees deeper than a browser would show are cut at that depth, and a
// page whose tags nest past a thousand levels is read up to that point.
std::unique_ptr<CHtmlNode> ParseHtml(std::string_view utf8);

// The node and what is below it as HTML (UTF-8); text and attribute values escaped.
std::string WriteHtml(const CHtmlNode& node);
void AppendHtml(const CHtmlNode& node, std::string& out);

} // namespace lw
