#include "shrink/CssMinifier.h"

#include "resources/AsciiCase.h"
#include "shrink/HtmlTree.h"

namespace lw {
namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Where the escape starting at css[at] ('\') ends: a hex escape takes one white space after it.
std::size_t EscapeEnd(std::string_view css, std::size_t at)
{
    std::size_t i = at + 1;
    if (i >= css.size())
        return i;
    if (!IsHexDigit(css[i]))
        return i + 1;
    const std::size_t hexEnd = std::min(css.size(), i + 6);
    while (i < hexEnd && IsHexDigit(css[i]))
        ++i;
    if (i < css.size() && IsHtmlSpace(css[i]))
        ++i;
    return i;
}

// Where the string opened by the quote at css[at] ends (past its closing quote; a line break
// ends a broken one, as browsers read it).
std::size_t StringEnd(std::string_view css, std::size_t at)
{
    const char quote = css[at];
    std::size_t i = at + 1;
    while (i < css.size() && css[i] != quote && css[i] != '\n') {
        i = css[i] == '\\' ? EscapeEnd(css, i) : i + 1;
    }
    return i < css.size() && css[i] == quote ? i + 1 : i;
}

std::size_t CommentEnd(std::string_view css, std::size_t at)
{
    const std::size_t close = css.find("*/", at + 2);
    return close == std::string_view::npos ? css.size() : close + 2;
}

bool OpensComment(std::string_view css, std::size_t at)
{
    return css[at] == '/' && at + 1 < css.size() && css[at + 1] == '*';
}

// The first of `stops` at or after `from` outside strings, comments and escapes; css.size() if none.
std::size_t FindOutside(std::string_view css, std::size_t from, std::string_view stops)
{
    for (std::size_t i = from; i < css.size();) {
        const char c = css[i];
        if (stops.find(c) != std::string_view::npos)
            return i;
        if (c == '"' || c == '\'')
            i = StringEnd(css, i);
        else if (c == '\\')
            i = EscapeEnd(css, i);
        else if (OpensComment(css, i))
            i = CommentEnd(css, i);
        else
            ++i;
    }
    return css.size();
}

// Past the block whose '{' is at css[open], its nested blocks included.
std::size_t BlockEnd(std::string_view css, std::size_t open)
{
    int depth = 0;
    for (std::size_t i = open; i < css.size();) {
        i = FindOutside(css, i, "{}");
        if (i == css.size())
            return i;
        depth += css[i] == '{' ? 1 : -1;
        ++i;
        if (depth == 0)
            return i;
    }
    return css.size();
}

// A media query list that only a printer matches: each query's type is print.
bool IsPrintOnly(std::string_view prelude)
{
    std::string words;
    for (std::size_t i = 0; i < prelude.size();) {
        if (OpensComment(prelude, i)) {
            i = CommentEnd(prelude, i);
            words += ' ';
        } else {
            words += AsciiLower(prelude[i++]);
        }
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = words.find(',', from);
        std::string_view query = std::string_view(words).substr(from, comma - from);
        while (!query.empty() && IsHtmlSpace(query.front()))
            query.remove_prefix(1);
        if (query.starts_with("only") && query.size() > 4 && IsHtmlSpace(query[4])) {
            query.remove_prefix(4);
            while (!query.empty() && IsHtmlSpace(query.front()))
                query.remove_prefix(1);
        }
        if (!query.starts_with("print") || (query.size() > 5 && IsNameChar(query[5])))
            return false;
        if (comma == std::string::npos)
            return true;
        from = comma + 1;
    }
}

class CMinifier
{
public:
    explicit CMinifier(std::string_view css) : m_css(css) { m_out.reserve(css.size()); }

    std::string Run()
    {
        for (std::size_t i = 0; i < m_css.size();)
            i = Step(i);
        return std::move(m_out);
    }

private:
    // Handles what starts at m_css[i]; returns where the next step starts.
    std::size_t Step(std::size_t i)
    {
        const char c = m_css[i];
        if (IsHtmlSpace(c)) {
            m_space = true;
            return i + 1;
        }
        if (OpensComment(m_css, i)) {
            m_space = true; // a comment may be all that parts two tokens
            return CommentEnd(m_css, i);
        }
        if (c == '"' || c == '\'')
            return Verbatim(i, StringEnd(m_css, i));
        if (c == '\\')
            return Verbatim(i, EscapeEnd(m_css, i));
        if (c == '@')
            return AtRule(i);
        if ((c == 'u' || c == 'U') && (i == 0 || !IsNameChar(m_css[i - 1])) &&
            AsciiLowered(m_css.substr(i, 4)) == "url(")
            return Url(i);
        Punctuation(c);
        return i + 1;
    }

    std::size_t AtRule(std::size_t at)
    {
        std::size_t nameEnd = at + 1;
        while (nameEnd < m_css.size() && IsNameChar(m_css[nameEnd]))
            ++nameEnd;
        const std::string name = AsciiLowered(m_css.substr(at + 1, nameEnd - at - 1));
        if (name == "font-face" || name == "media") {
            const std::size_t open = FindOutside(m_css, nameEnd, "{;}");
            const bool block = open < m_css.size() && m_css[open] == '{';
            if (block && (name == "font-face" || IsPrintOnly(m_css.substr(nameEnd, open - nameEnd))))
                return BlockEnd(m_css, open);
        }
        return Verbatim(at, nameEnd);
    }

    // url( with an unquoted address: everything up to ')' is the address.
    std::size_t Url(std::size_t at)
    {
        std::size_t i = at + 4;
        while (i < m_css.size() && IsHtmlSpace(m_css[i]))
            ++i;
        if (i < m_css.size() && (m_css[i] == '"' || m_css[i] == '\''))
            return Verbatim(at, at + 4);
        while (i < m_css.size() && m_css[i] != ')')
            i = m_css[i] == '\\' ? EscapeEnd(m_css, i) : i + 1;
        return Verbatim(at, std::min(m_css.size(), i + 1));
    }

    std::size_t Verbatim(std::size_t from, std::size_t to)
    {
        Separate(m_css[from]);
        m_out.append(m_css.substr(from, to - from));
        m_semicolon = false;
        return to;
    }

    void Punctuation(char c)
    {
        if (c == '}' && m_semicolon)
            m_out.pop_back(); // a block's last declaration needs no ';'
        Separate(c);
        m_out += c;
        m_semicolon = c == ';';
    }

    // The one space that white space or a comment before `next` leaves, where it parts tokens.
    void Separate(char next)
    {
        if (!m_space)
            return;
        m_space = false;
        if (m_out.empty())
            return;
        constexpr std::string_view NoSpaceAfter = "{};,>(:";
        constexpr std::string_view NoSpaceBefore = "{};,>)!";
        if (NoSpaceAfter.find(m_out.back()) != std::string_view::npos ||
            NoSpaceBefore.find(next) != std::string_view::npos)
            return;
        m_out += ' ';
    }

    std::string_view m_css;
    std::string m_out;
    bool m_space = false;     // white space or a comment since the last byte written
    bool m_semicolon = false; // the last byte written is a ';' that ends a declaration
};

} // namespace

std::string MinifyCss(std::string_view css)
{
    return CMinifier(css).Run();
}

} // namespace lw
