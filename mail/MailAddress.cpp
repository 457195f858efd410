/*
 * Checks and parses mail addresses. A From field is first cut into tokens the way RFC 5322 reads
 * it, then split into display name and addr-spec, whose local part and domain are checked for form
 * and length. Plain address strings, such as recipients typed as text, get simpler character
 * checks. A mailbox is written back out with its local part quoted when it needs it, and two
 * mailboxes compare equal ignoring ASCII case in both parts.
 */
#include "mail/MailAddress.h"

#include "mail/MailCommon.h"
#include "resources/AsciiCase.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <pwd.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

// Bounds checked both in AddrSpec and in IsValidMailAddress: the whole local@domain text, and the
// local part alone.
constexpr std::size_t MaxAddressLength = 254;
constexpr std::size_t MaxLocalLength = 64;

// A From field's text as RFC 5322 reads it: comments and folding white space dropped, quoted
// strings and domain literals unquoted.
struct CToken
{
    enum class EKind
    {
        Atom,    // a run of atom characters
        Quoted,  // "..."
        Literal, // [...]
        Special, // one of < > @ , ; : . and stray closing marks
    };
    EKind kind;
    std::string text;

    bool Is(char special) const { return kind == EKind::Special && text.size() == 1 && text[0] == special; }
};

bool IsAtomChar(unsigned char c)
{
    // '.' is not listed, so each dot becomes its own Special token for DottedWords to join on. '-'
    // is listed, so "a-b" stays one atom.
    static constexpr std::string_view Specials = "!#$%&'*+-/=?^_`{|}~";
    // Bytes of UTF-8 text are atom characters too (internationalised mail headers).
    return c >= 0x80 || std::isalnum(c) != 0 || Specials.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsControl(unsigned char c)
{
    // Outside quotes a control byte gives Tokenize no next position, so the whole field fails.
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool IsFolding(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Past the comment that starts at `i` (comments nest, and a backslash quotes the next
// character); nothing when it never ends.
std::optional<std::size_t> SkipComment(std::string_view text, std::size_t i)
{
    // The opening '(' at `i` raises depth to 1, and the return comes only when it falls back to 0:
    // for "(a (b) c)x" it gives the index of 'x'.
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i++];
        if (c == '\\')
            ++i;
        else if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0)
            return i;
    }
    return std::nullopt;
}

// The content of the quoted string or domain literal that starts at `i`, and where it ends.
std::optional<std::size_t> ReadQuoted(std::string_view text, std::size_t i, char close, std::string& content)
{
    // Starts past the opening mark; the result is the index just past the closing one.
    for (++i; i < text.size();) {
        char c = text[i++];
        if (c == close)
            return i;
        if (c == '\\') {
            if (i == text.size())
                return std::nullopt;
            c = text[i++];
        } else if (c == '\r' || c == '\n') {
            // CR and LF are dropped, so a folded quoted string reads as if written on one line.
            continue; // a folded line
        }
        if (IsControl(static_cast<unsigned char>(c)))
            return std::nullopt;
        content += c;
    }
    return std::nullopt;
}

std::optional<std::vector<CToken>> Tokenize(std::string_view text)
{
    std::vector<CToken> tokens;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::optional<std::size_t> next;
        if (IsFolding(c)) {
            next = i + 1;
        } else if (c == '(') {
            next = SkipComment(text, i);
        } else if (c == '"' || c == '[') {
            CToken token{c == '"' ? CToken::EKind::Quoted : CToken::EKind::Literal, {}};
            next = ReadQuoted(text, i, c == '"' ? '"' : ']', token.text);
            // Pushed before the check below; on failure the return discards the whole vector
            // anyway.
            tokens.push_back(std::move(token));
        } else if (IsAtomChar(static_cast<unsigned char>(c))) {
            std::size_t end = i;
            while (end < text.size() && IsAtomChar(static_cast<unsigned char>(text[end])))
                ++end;
            tokens.push_back({CToken::EKind::Atom, std::string(text.substr(i, end - i))});
            next = end;
        } else if (!IsControl(static_cast<unsigned char>(c))) {
            tokens.push_back({CToken::EKind::Special, std::string(1, c)});
            next = i + 1;
        }
        if (!next)
            return std::nullopt;
        i = *next;
    }
    return tokens;
}

using CTokenIterator = std::vector<CToken>::const_iterator;

// word *("." word), the words atoms (or quoted strings where `quoted` allows them), joined by dots.
std::optional<std::string> DottedWords(CTokenIterator& t, CTokenIterator end, bool quoted)
{
    std::string text;
    for (;;) {
        if (t == end || !(t->kind == CToken::EKind::Atom || (quoted && t->kind == CToken::EKind::Quoted)))
            return std::nullopt;
        text += t->text;
        if (++t == end || !t->Is('.'))
            return text;
        text += '.';
        ++t;
    }
}

// local-part "@" domain, and nothing after it.
std::optional<CMailbox> AddrSpec(CTokenIterator t, CTokenIterator end)
{
    // The local part may include quoted strings. The domain is either dotted atoms or one literal,
    // whose brackets are put back so that IsValidMailDomain treats it as an address literal.
    CMailbox mailbox;
    const auto local = DottedWords(t, end, true);
    if (!local || t == end || !t->Is('@'))
        return std::nullopt;
    mailbox.local = *local;
    ++t;
    if (t != end && t->kind == CToken::EKind::Literal) {
        mailbox.domain = "[" + t->text + "]";
        ++t;
    } else if (const auto domain = DottedWords(t, end, false)) {
        mailbox.domain = *domain;
    } else {
        return std::nullopt;
    }
    // A token left after the domain, such as a second "@", makes the whole addr-spec invalid.
    if (t != end || mailbox.local.empty() || mailbox.local.size() > MaxLocalLength ||
        !IsValidMailDomain(mailbox.domain) ||
        mailbox.local.size() + 1 + mailbox.domain.size() > MaxAddressLength)
        return std::nullopt;
    return mailbox;
}

} // namespace

bool IsValidLocalPart(const std::string& local)
{
    static constexpr std::string_view Specials = "!#$%&'*+/=?^_`{|}~.-";
    // Dot-atom form only: "a b" and "a..b" fail here. MailboxText relies on this to decide when to
    // quote.
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string::npos)
        return false;
    return std::all_of(local.begin(), local.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || Specials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool IsValidMailDomain(const std::string& domain)
{
    // Only an IPv4 literal is accepted between brackets; any other bracketed text fails.
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        in_addr v4{};
        return inet_pton(AF_INET, domain.substr(1, domain.size() - 2).c_str(), &v4) == 1;
    }
    if (domain.empty() || domain.size() > 253)
        return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = domain.find('.', start);
        // With no further dot, substr reads to the end and the last label is checked.
        const std::string label = domain.substr(start, dot == std::string::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; }))
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

bool IsValidMailAddress(const std::string& address)
{
    const auto at = address.rfind('@');
    return address.size() <= MaxAddressLength && at != std::string::npos &&
           IsValidLocalPart(address.substr(0, at)) && IsValidMailDomain(address.substr(at + 1));
}

std::optional<CMailRecipient> ParseRecipient(const std::string& text)
{
    const std::string trimmed = TrimBlanks(text);
    CMailRecipient recipient;
    const auto open = trimmed.rfind('<');
    if (open != std::string::npos) {
        if (trimmed.back() != '>')
            return std::nullopt;
        recipient.address = trimmed.substr(open + 1, trimmed.size() - open - 2);
        recipient.name = TrimBlanks(trimmed.substr(0, open));
        if (recipient.name.size() >= 2 && recipient.name.front() == '"' && recipient.name.back() == '"')
            recipient.name = recipient.name.substr(1, recipient.name.size() - 2);
        if (std::any_of(recipient.name.begin(), recipient.name.end(),
                        [](unsigned char c) { return c < 0x20 || c == '<' || c == '>'; }))
            return std::nullopt;
    } else {
        recipient.address = trimmed;
    }
    if (!IsValidMailAddress(recipient.address))
        return std::nullopt;
    return recipient;
}

std::optional<CMailbox> ParseMailbox(std::string_view text)
{
    const auto tokens = Tokenize(text);
    if (!tokens)
        return std::nullopt;
    const auto isOpen = [](const CToken& token) { return token.Is('<'); };
    const auto isClose = [](const CToken& token) { return token.Is('>'); };
    const auto open = std::find_if(tokens->begin(), tokens->end(), isOpen);
    // A bare addr-spec has neither bracket. Otherwise exactly one '<' and one '>' are allowed,
    // with the '>' last, so the address is what lies between them.
    const auto openCount = std::count_if(tokens->begin(), tokens->end(), isOpen);
    const auto closeCount = std::count_if(tokens->begin(), tokens->end(), isClose);
    if (openCount == 0 && closeCount == 0)
        return AddrSpec(tokens->begin(), tokens->end());
    if (openCount != 1 || closeCount != 1 || tokens->back().kind != CToken::EKind::Special ||
        !isClose(tokens->back()))
        return std::nullopt;
    // The display name: words, and the "@" and "." of an address written there.
    for (auto t = tokens->begin(); t != open; ++t) {
        if (t->kind != CToken::EKind::Atom && t->kind != CToken::EKind::Quoted && !t->Is('.') && !t->Is('@'))
            return std::nullopt;
    }
    // Only the tokens strictly between '<' and the final '>' are passed.
    return AddrSpec(open + 1, tokens->end() - 1);
}

std::string MailboxText(const CMailbox& mailbox)
{
    if (IsValidLocalPart(mailbox.local))
        return mailbox.local + "@" + mailbox.domain;
    // Quotes and backslashes get a backslash: a local part of a"b becomes "a\"b" before the "@".
    std::string quoted = "\"";
    for (const char c : mailbox.local) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"@" + mailbox.domain;
}

bool IsSameMailbox(std::string_view a, std::string_view b)
{
    // If either text does not parse, the result is false, even when the two texts are identical.
    const auto first = ParseMailbox(a);
    const auto second = ParseMailbox(b);
    return first && second && EqualsIgnoreAsciiCase(first->local, second->local) &&
           EqualsIgnoreAsciiCase(first->domain, second->domain);
}

std::string FallbackMailAddress()
{
    // Each part falls back alone: a login name that is not a valid local part gives "letterweb",
    // and a host name that is not a valid domain gives "localhost".
    std::string user = "letterweb";
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && IsValidLocalPart(entry->pw_name))
        user = entry->pw_name;
    char host[256] = {};
    std::string domain = "localhost";
    // Passing one byte less than the zeroed buffer leaves its last byte as a terminator even when
    // the name is cut short.
    if (::gethostname(host, sizeof host - 1) == 0 && IsValidMailDomain(host))
        domain = host;
    return user + "@" + domain;
}

} // namespace lw
