// Who vouches for a request's sender: the Authentication-Results header field (RFC 8601) that the
// robot's own mail server writes after checking DKIM, SPF and DMARC. Anybody can write a From
// line, and anybody can write such a field too; only the one the trusted server put on top counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw {

// One property of a result, as "header.d=example.org": type and name in lower case, the value
// as written (quotes and comments taken off).
struct CAuthProperty
{
    std::string type{};
    std::string name{};
    std::string value{};
};

// One method's result, as "dkim=pass header.d=example.org": method and result in lower case.
struct CAuthResult
{
    std::string method{};
    std::string result{};
    std::vector<CAuthProperty> properties{};
};

struct CAuthenticationResults
{
    // The server that wrote the field, as written; empty when the field does not begin with one.
    std::string authservId{};
    // TRUE when the whole field follows the grammar; `results` may then be empty (the "none" form).
    bool valid = false;
    std::vector<CAuthResult> results{};
};

// Reads one field's value (the text after "Authentication-Results:", folded or not). Never
// throws; text that breaks the grammar gives valid == FALSE, with the authserv-id when the field
// at least begins with one.
CAuthenticationResults ParseAuthenticationResults(std::string_view value);

struct CSenderAuthentication
{
    bool authenticated = false;
    // Why, in a few words for the log: the passing result, or what was missing.
    std::string reason{};
};

// Whether the mail comes from `fromAddress`, by the word of the server `trustedAuthServ`:
// `fields` are the mail's Authentication-Results values, top first, and only the topmost one
// carrying that authserv-id counts (a server adds its own above the ones it received). It must
// say dmarc=pass (for the From domain, when it names one), dkim=pass with header.d or the domain
// of header.i equal to the From domain, or spf=pass with the domain of smtp.mailfrom equal to it.
// Domains are compared whole, without letter case: a sub-domain or parent domain is another one.
CSenderAuthentication CheckSenderAuthentication(const std::vector<std::string>& fields,
                                                std::string_view trustedAuthServ,
                                                std::string_view fromAddress);

} // namespace lw
