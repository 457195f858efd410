// Reading Authentication-Results fields under arbitrary input, and the rule that only the trusted
// server's topmost field vouches for a sender.
//
// Input: one control byte, then the rest.
//   control & 0x01 == 0   the rest is one field value: reading it ends without a fault; what
//                         reads as valid has an authserv-id, lower-case method and result names
//                         and no empty property, and written again in plain form reads back as
//                         the same
//   control & 0x01 == 1   the rest, split at line ends, is a mail's fields, top first: a sender
//                         they vouch for has the trusted server's topmost field valid
#include "resources/AsciiCase.h"
#include "robot/AuthenticationResults.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace lw {
namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "authentication results: %s\n", what);
        std::abort();
    }
}

bool IsKeyword(const std::string& word)
{
    if (word.empty())
        return false;
    for (const char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The field in the plainest form the grammar allows: every value quoted, no comments.
std::string Written(const CAuthenticationResults& field)
{
    std::string text = Quoted(field.authservId) + ";";
    if (field.results.empty())
        return text + " none";
    for (std::size_t i = 0; i < field.results.size(); ++i) {
        const CAuthResult& result = field.results[i];
        text += (i > 0 ? "; " : " ") + result.method + "=" + result.result;
        for (const CAuthProperty& property : result.properties)
            text += " " + property.type + (property.name.empty() ? "" : "." + property.name) + "=" +
                    Quoted(property.value);
    }
    return text;
}

bool Same(const CAuthenticationResults& a, const CAuthenticationResults& b)
{
    if (a.authservId != b.authservId || a.valid != b.valid || a.results.size() != b.results.size())
        return false;
    for (std::size_t i = 0; i < a.results.size(); ++i) {
        const CAuthResult& x = a.results[i];
        const CAuthResult& y = b.results[i];
        if (x.method != y.method || x.result != y.result || x.properties.size() != y.properties.size())
            return false;
        for (std::size_t j = 0; j < x.properties.size(); ++j) {
            const CAuthProperty& p = x.properties[j];
            const CAuthProperty& q = y.properties[j];
            if (p.type != q.type || p.name != q.name || p.value != q.value)
                return false;
        }
    }
    return true;
}

void CheckField(std::string_view value)
{
    const CAuthenticationResults field = ParseAuthenticationResults(value);
    if (!field.valid) {
        Check(field.results.empty(), "results kept from an invalid field");
        return;
    }
    Check(!field.authservId.empty(), "a valid field without authserv-id");
    for (const CAuthResult& result : field.results) {
        Check(IsKeyword(result.method), "a method that is no lower-case keyword");
        Check(IsKeyword(result.result), "a result that is no lower-case keyword");
        for (const CAuthProperty& property : result.properties) {
            Check(IsKeyword(property.type), "a property type that is no lower-case keyword");
            Check(property.name.empty() ? property.type == "reason" : IsKeyword(property.name),
                  "a property name that is no lower-case keyword");
            Check(!property.value.empty(), "an empty property value");
        }
    }
    Check(Same(ParseAuthenticationResults(Written(field)), field), "written again, read otherwise");
}

void CheckFields(std::string_view text)
{
    std::vector<std::string> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        fields.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    constexpr const char* Trusted = "mx.home.example";
    const CSenderAuthentication check = CheckSenderAuthentication(fields, Trusted, "captain@ship.example");
    Check(!check.reason.empty(), "a verdict without a reason");
    if (!check.authenticated)
        return;
    for (const std::string& value : fields) {
        const CAuthenticationResults field = ParseAuthenticationResults(value);
        if (EqualsIgnoreAsciiCase(field.authservId, Trusted)) {
            Check(field.valid, "vouched for by a field that is not valid");
            return;
        }
    }
}

} // namespace
} // namespace lw

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 0x01) == 0)
        lw::CheckField(rest);
    else
        lw::CheckFields(rest);
    return 0;
}
