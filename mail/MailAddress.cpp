#include "mail/MailAddress.h"

#include "mail/MailCommon.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

namespace lw {
namespace {

constexpr std::size_t MaxAddressLength = 254;

} // namespace

bool IsValidLocalPart(const std::string& local)
{
    static constexpr std::string_view Specials = "!#$%&'*+/=?^_`{|}~.-";
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string::npos)
        return false;
    return std::all_of(local.begin(), local.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || Specials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool IsValidMailDomain(const std::string& domain)
{
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        in_addr v4{};
        return inet_pton(AF_INET, domain.substr(1, domain.size() - 2).c_str(), &v4) == 1;
    }
    if (domain.empty() || domain.size() > 253)
        return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = domain.find('.', start);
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

std::string FallbackMailAddress()
{
    std::string user = "letterweb";
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && IsValidLocalPart(entry->pw_name))
        user = entry->pw_name;
    char host[256] = {};
    std::string domain = "localhost";
    if (::gethostname(host, sizeof host - 1) == 0 && IsValidMailDomain(host))
        domain = host;
    return user + "@" + domain;
}

} // namespace lw
