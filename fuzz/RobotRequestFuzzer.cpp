// Reading request mails under arbitrary input, and the round trip from the gateway's composers.
//
// Input: one control byte, then the rest.
//   control & 0x01 == 0   the rest is a mail body: reading it ends, does not crash, and a request
//                         it finds has a URL of at most 8 KB without spaces or control bytes
//   control & 0x01 == 1   the rest, with spaces and control bytes dropped, is a URL: the request
//                         each router composes for it reads back in that language as the URL
//                         the mail carries (bytes that are not UTF-8 percent-encoded)
#include "mail/AgoraRouter.h"
#include "mail/GetwebRouter.h"
#include "mail/Router.h"
#include "mail/W3mailRouter.h"
#include "robot/RequestMail.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace lw {
namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "robot request: %s\n", what);
        std::abort();
    }
}

bool IsUrlByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
}

void CheckBody(std::string_view body)
{
    const auto request = ParseRequestMail(body);
    if (!request)
        return;
    Check(!request->url.empty(), "an empty URL");
    Check(request->url.size() <= 8 * 1024, "a URL over 8 KB");
    for (char c : request->url)
        Check(IsUrlByte(c), "a URL with a space or control byte");
}

void CheckRoundTrip(std::string_view text)
{
    std::string url;
    for (char c : text)
        if (IsUrlByte(c))
            url += c;
    if (url.empty() || url.size() > 8 * 1024)
        return;
    const CAgoraRouter agora("robot@example.org", "robot@example.org", "A");
    const CGetwebRouter getweb("robot@example.org", "robot@example.org", "G");
    const CW3mailRouter w3mail("robot@example.org", "robot@example.org", "W");
    const std::pair<const CRouter*, RobotLanguage> composers[] = {
        {&agora, RobotLanguage::Agora}, {&getweb, RobotLanguage::Getweb}, {&w3mail, RobotLanguage::W3mail}};
    const std::string carried = RequestUrl(url);
    for (const auto& [router, language] : composers) {
        std::string recipient, subject, body;
        router->ComposeRequest(url, recipient, subject, body);
        const auto request = ParseRequestMail(body);
        Check(request.has_value(), "a composed request not read");
        Check(request->language == language, "a composed request read in another language");
        Check(request->url == carried, "a composed request read with another URL");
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
        lw::CheckBody(rest);
    else
        lw::CheckRoundTrip(rest);
    return 0;
}
