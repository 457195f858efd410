// Reading lean request texts under arbitrary input, with a fixed key.
//
// Input: one control byte, then the rest.
//   control & 0x01 == 0   the rest is a mail body: reading it ends and does not crash
//   control & 0x01 == 1   the rest follows the version line and is signed with the key here, so
//                         the reader gets past the signature: what it reads composes again, and
//                         the composed text reads back as the same request
#include "lean/LeanRequest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lw::lean {
namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "lean request: %s\n", what);
        std::abort();
    }
}

CKey FixedKey()
{
    CKey key;
    for (std::size_t i = 0; i < key.bytes.size(); ++i)
        key.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return key;
}

std::optional<CRequest> Read(std::string_view body)
{
    std::string why;
    auto request = ReadRequest(
        body, [](std::string_view) -> std::optional<CKey> { return FixedKey(); }, why);
    Check(request.has_value() || !why.empty(), "refused without a reason");
    Check(why.find('\n') == std::string::npos, "a reason of more than one line");
    return request;
}

bool Same(const CRequest& a, const CRequest& b)
{
    if (a.gateway != b.gateway || a.time != b.time || a.nonce != b.nonce || a.maxMailKB != b.maxMailKB ||
        a.fields != b.fields || a.pages.size() != b.pages.size() || a.resend.size() != b.resend.size() ||
        a.have.size() != b.have.size())
        return false;
    for (std::size_t i = 0; i < a.have.size(); ++i)
        if (a.have[i].url != b.have[i].url || a.have[i].hash != b.have[i].hash)
            return false;
    for (std::size_t i = 0; i < a.pages.size(); ++i)
        if (a.pages[i].id != b.pages[i].id || a.pages[i].url != b.pages[i].url ||
            a.pages[i].fields != b.pages[i].fields)
            return false;
    for (std::size_t i = 0; i < a.resend.size(); ++i)
        if (a.resend[i].bundle != b.resend[i].bundle || a.resend[i].parts != b.resend[i].parts)
            return false;
    return true;
}

void CheckSigned(std::string_view rest)
{
    // The lines as the reader takes them (no CR, no trailing blanks), each ended by LF.
    std::string text = std::string(RequestVersionLine) + "\n";
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = rest.find('\n', at);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view line = rest.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        text.append(line).push_back('\n');
        at = end + 1;
    }
    const auto request = Read(text + "signature: " + Signature(FixedKey(), text) + "\n");
    if (!request)
        return;
    std::string composed;
    try {
        composed = ComposeRequest(*request, FixedKey());
    } catch (const std::invalid_argument&) {
        Check(false, "a request that read does not compose");
    }
    const auto again = Read(composed);
    Check(again.has_value(), "a composed request does not read");
    Check(Same(*request, *again), "a composed request reads back as another");
}

} // namespace
} // namespace lw::lean

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 0x01) == 0)
        lw::lean::Read(rest);
    else
        lw::lean::CheckSigned(rest);
    return 0;
}
