// Reading what a lean reply mail carries under arbitrary input: the bundle and the reply parts.
//
// Input: one control byte, then the rest.
//   control % 4 == 0   the rest is a packed bundle: unpacking it within 1 MB ends and does not
//                      crash; a bundle that unpacks packs again and unpacks to the same items
//   control % 4 == 1   the rest is an uncompressed container (codec "none"): the same checks
//   control % 4 == 2   the rest is a reply mail body, read with a fixed key
//   control % 4 == 3   the rest's first paragraph follows the version line and is signed with
//                      the key here, the rest after a blank line is the base64: a part that
//                      reads composes again and reads back the same
#include "lean/LeanBundle.h"
#include "lean/LeanReply.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lw::lean {
namespace {

constexpr std::size_t MaxUnpacked = 1024 * 1024;
// Packing again is slow at the codec's highest quality; larger bundles are only read.
constexpr std::size_t MaxRepacked = 64 * 1024;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "lean bundle: %s\n", what);
        std::abort();
    }
}

CKey FixedKey()
{
    CKey key;
    for (std::size_t i = 0; i < key.bytes.size(); ++i)
        key.bytes[i] = static_cast<std::uint8_t>(255 - i * 3);
    return key;
}

bool SameItems(const CBundle& a, const CBundle& b)
{
    if (a.items.size() != b.items.size())
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        const CBundleItem& x = a.items[i];
        const CBundleItem& y = b.items[i];
        if (x.requestId != y.requestId || x.kind != y.kind || x.baseHash != y.baseHash || x.hash != y.hash ||
            x.url != y.url || x.status != y.status || x.contentType != y.contentType || x.bytes != y.bytes)
            return false;
    }
    return true;
}

void CheckBundle(std::string_view packed)
{
    std::string why;
    const auto bundle = UnpackBundle(packed, MaxUnpacked, why);
    Check(bundle.has_value() || !why.empty(), "refused without a reason");
    if (!bundle)
        return;
    std::size_t size = 0;
    for (const CBundleItem& item : bundle->items)
        size += item.url.size() + item.contentType.size() + item.bytes.size();
    Check(size <= MaxUnpacked, "more unpacked than the limit");
    if (size > MaxRepacked)
        return;
    std::string repacked;
    try {
        repacked = PackBundle(*bundle);
    } catch (const std::invalid_argument&) {
        Check(false, "a bundle that unpacked does not pack");
    }
    const auto again = UnpackBundle(repacked, MaxUnpacked, why);
    Check(again.has_value(), "a packed bundle does not unpack");
    Check(SameItems(*bundle, *again), "a packed bundle unpacks to other items");
}

bool SamePart(const CReplyPart& a, const CReplyPart& b)
{
    return a.robot == b.robot && a.gateway == b.gateway && a.requestNonce == b.requestNonce &&
           a.replyNonce == b.replyNonce && a.time == b.time && a.bundle == b.bundle &&
           a.bundleDigest == b.bundleDigest && a.bundleSize == b.bundleSize && a.part == b.part &&
           a.parts == b.parts && a.answers == b.answers && a.bytes == b.bytes;
}

std::optional<CReplyPart> ReadPart(std::string_view body)
{
    std::string why;
    auto part = ReadReplyPart(body, FixedKey(), why);
    Check(part.has_value() || !why.empty(), "refused without a reason");
    Check(why.find('\n') == std::string::npos, "a reason of more than one line");
    return part;
}

void CheckSignedPart(std::string_view rest)
{
    const std::size_t blank = rest.find("\n\n");
    const std::string_view head = rest.substr(0, blank);
    const std::string_view base64 =
        blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 2);
    // The lines as the reader takes them (no CR, no trailing blanks), each ended by LF.
    std::string text = std::string(ReplyVersionLine) + "\n";
    std::size_t at = 0;
    while (at < head.size()) {
        std::size_t end = head.find('\n', at);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view line = head.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        text.append(line).push_back('\n');
        at = end + 1;
    }
    const auto part =
        ReadPart(text + "signature: " + Signature(FixedKey(), text) + "\n\n" + std::string(base64));
    if (!part)
        return;
    std::string composed;
    try {
        composed = ComposeReplyPart(*part, FixedKey());
    } catch (const std::invalid_argument&) {
        Check(false, "a part that read does not compose");
    }
    const auto again = ReadPart(composed);
    Check(again.has_value(), "a composed part does not read");
    Check(SamePart(*part, *again), "a composed part reads back as another");
}

} // namespace
} // namespace lw::lean

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        lw::lean::CheckBundle(rest);
        break;
    case 1:
        lw::lean::CheckBundle("LWBUNDLE none\n" + std::string(rest));
        break;
    case 2:
        lw::lean::ReadPart(rest);
        break;
    default:
        lw::lean::CheckSignedPart(rest);
        break;
    }
    return 0;
}
