#include "robot/AuthenticationResults.h"

#include "resources/AsciiCase.h"

#include <cstring>

namespace lw {
namespace {

bool IsAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsControlOrSpace(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

// A MIME token character (RFC 2045): no space, control or tspecial.
bool IsTokenChar(char c)
{
    return !IsControlOrSpace(c) && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Reads the grammar of RFC 8601 over one field value. Every operation either moves forward or
// fails; a failure sticks, so the input is read once whatever it holds.
class CFieldReader
{
public:
    explicit CFieldReader(std::string_view text) : m_text(text) {}

    bool Failed() const { return m_failed; }
    bool AtEnd() const { return m_position >= m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_position]; }

    // Folding white space and comments, which may nest and quote characters.
    void SkipCfws()
    {
        while (!m_failed && !AtEnd()) {
            const char c = Peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++m_position;
            } else if (c == '(') {
                SkipComment();
            } else {
                return;
            }
        }
    }

    // TRUE, and past it, when the next character is c.
    bool Take(char c)
    {
        if (m_failed || Peek() != c || AtEnd())
            return false;
        ++m_position;
        return true;
    }

    // Letters, digits and hyphens (a method, result, property type or name); empty when none.
    std::string Keyword()
    {
        std::string word;
        while (!m_failed && !AtEnd() && (IsAsciiAlnum(Peek()) || Peek() == '-'))
            word += AsciiLower(m_text[m_position++]);
        return word;
    }

    std::string Digits()
    {
        std::string digits;
        while (!AtEnd() && Peek() >= '0' && Peek() <= '9')
            digits += m_text[m_position++];
        return digits;
    }

    // A token or a quoted string (RFC 2045 "value"); empty and failed when neither is here.
    std::string Value()
    {
        if (Peek() == '"')
            return QuotedString();
        std::string token;
        while (!AtEnd() && IsTokenChar(Peek()))
            token += m_text[m_position++];
        if (token.empty())
            m_failed = true;
        return token;
    }

    // A property value: a value, an address ("user@example.org", "@example.org", a quoted
    // local part before the "@"), or what servers write besides (IPv6 addresses, base64
    // signatures): everything up to white space, a comment or the next result.
    std::string PropertyValue()
    {
        std::string value;
        if (Peek() == '"')
            value = QuotedString();
        while (!m_failed && !AtEnd() && !IsControlOrSpace(Peek()) && Peek() != '(' && Peek() != ';' &&
               Peek() != '"')
            value += m_text[m_position++];
        if (value.empty())
            m_failed = true;
        return value;
    }

    void Fail() { m_failed = true; }

private:
    void SkipComment()
    {
        int depth = 0;
        while (!AtEnd()) {
            const char c = m_text[m_position++];
            if (c == '\\') {
                if (AtEnd())
                    break;
                ++m_position;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return;
            }
        }
        m_failed = true; // the comment never closes
    }

    std::string QuotedString()
    {
        std::string text;
        ++m_position; // the opening quote
        while (!AtEnd()) {
            const char c = m_text[m_position++];
            if (c == '"')
                return text;
            if (c == '\\') {
                if (AtEnd())
                    break;
                text += m_text[m_position++];
            } else {
                text += c;
            }
        }
        m_failed = true;
        return {};
    }

    std::string_view m_text;
    std::size_t m_position = 0;
    bool m_failed = false;
};

// "method[/version] = result", then "reason=value" and "ptype.property=pvalue" items, up to the
// next ';' or the end.
bool ReadResult(CFieldReader& reader, CAuthResult& result)
{
    reader.SkipCfws();
    result.method = reader.Keyword();
    reader.SkipCfws();
    if (reader.Take('/')) {
        reader.SkipCfws();
        if (reader.Digits().empty())
            return false;
        reader.SkipCfws();
    }
    if (result.method.empty() || !reader.Take('='))
        return false;
    reader.SkipCfws();
    result.result = reader.Keyword();
    if (result.result.empty())
        return false;
    for (;;) {
        reader.SkipCfws();
        if (reader.Failed())
            return false;
        if (reader.AtEnd() || reader.Peek() == ';')
            return true;
        CAuthProperty property;
        property.type = reader.Keyword();
        if (property.type.empty())
            return false;
        reader.SkipCfws();
        if (property.type != "reason" || reader.Peek() != '=') {
            if (!reader.Take('.'))
                return false;
            reader.SkipCfws();
            property.name = reader.Keyword();
            reader.SkipCfws();
            if (property.name.empty())
                return false;
        }
        if (!reader.Take('='))
            return false;
        reader.SkipCfws();
        property.value = reader.PropertyValue();
        if (reader.Failed())
            return false;
        result.properties.push_back(std::move(property));
    }
}

std::string DomainOf(std::string_view address)
{
    const std::size_t at = address.rfind('@');
    std::string domain = AsciiLowered(at == std::string_view::npos ? address : address.substr(at + 1));
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    return domain;
}

const CAuthProperty* FindProperty(const CAuthResult& result, std::string_view type, std::string_view name)
{
    for (const CAuthProperty& property : result.properties)
        if (property.type == type && property.name == name)
            return &property;
    return nullptr;
}

// The reason a pass vouches for `domain`, or empty when this result does not.
std::string PassFor(const CAuthResult& result, const std::string& domain)
{
    if (result.result != "pass")
        return {};
    if (result.method == "dmarc") {
        const CAuthProperty* from = FindProperty(result, "header", "from");
        if (from == nullptr || DomainOf(from->value) == domain)
            return "dmarc=pass";
    } else if (result.method == "dkim") {
        for (const char* name : {"d", "i"}) {
            const CAuthProperty* signer = FindProperty(result, "header", name);
            if (signer != nullptr && DomainOf(signer->value) == domain)
                return "dkim=pass header." + std::string(name) + "=" + signer->value;
        }
    } else if (result.method == "spf") {
        const CAuthProperty* mailFrom = FindProperty(result, "smtp", "mailfrom");
        if (mailFrom != nullptr && DomainOf(mailFrom->value) == domain)
            return "spf=pass smtp.mailfrom=" + mailFrom->value;
    }
    return {};
}

// "dkim=pass header.d=other.example, spf=softfail": what the server found, for the log.
std::string Findings(const CAuthenticationResults& field)
{
    std::string text;
    for (const CAuthResult& result : field.results) {
        if (!text.empty())
            text += ", ";
        text += result.method + "=" + result.result;
        for (const auto& [type, name] :
             {std::pair{"header", "d"}, std::pair{"smtp", "mailfrom"}, std::pair{"header", "from"}})
            if (const CAuthProperty* property = FindProperty(result, type, name))
                text += " " + property->type + "." + property->name + "=" + property->value;
    }
    return text.empty() ? "none" : text;
}

} // namespace

CAuthenticationResults ParseAuthenticationResults(std::string_view value)
{
    CAuthenticationResults field;
    CFieldReader reader(value);
    reader.SkipCfws();
    if (reader.AtEnd())
        return field;
    field.authservId = reader.Value();
    if (reader.Failed() || field.authservId.empty())
        return {};
    reader.SkipCfws();
    if (!reader.Digits().empty())
        reader.SkipCfws(); // the version of the field's grammar: 1 is the only one
    if (!reader.Take(';'))
        return field;
    // The "none" form: nothing was checked.
    CFieldReader none = reader;
    none.SkipCfws();
    if (none.Keyword() == "none") {
        none.SkipCfws();
        if (none.AtEnd() && !none.Failed()) {
            field.valid = true;
            return field;
        }
    }
    for (;;) {
        CAuthResult result;
        if (!ReadResult(reader, result)) {
            field.results.clear();
            return field;
        }
        field.results.push_back(std::move(result));
        if (reader.AtEnd())
            break;
        reader.Take(';');
        // A ';' closing the list is tolerated: some servers write one.
        reader.SkipCfws();
        if (reader.AtEnd() && !reader.Failed())
            break;
    }
    field.valid = !reader.Failed();
    return field;
}

CSenderAuthentication CheckSenderAuthentication(const std::vector<std::string>& fields,
                                                std::string_view trustedAuthServ,
                                                std::string_view fromAddress)
{
    const std::string domain = DomainOf(fromAddress);
    const std::string trusted(trustedAuthServ);
    if (fromAddress.find('@') == std::string_view::npos || domain.empty())
        return {false, "the From address has no domain"};
    for (const std::string& value : fields) {
        const CAuthenticationResults field = ParseAuthenticationResults(value);
        if (!EqualsIgnoreAsciiCase(field.authservId, trusted))
            continue;
        // The topmost field of the trusted server decides, even when it cannot be read: one
        // further down may have been written by anybody.
        if (!field.valid)
            return {false, "the Authentication-Results of " + trusted + " cannot be read"};
        for (const CAuthResult& result : field.results)
            if (std::string reason = PassFor(result, domain); !reason.empty())
                return {true, reason};
        return {false, trusted + " found no pass for " + domain + " (" + Findings(field) + ")"};
    }
    return {false, "no Authentication-Results of " + trusted};
}

} // namespace lw
