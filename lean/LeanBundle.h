// What a reply carries: the fetched pages and their resources, each with its exact bytes, packed
// in one container and compressed as a whole. The container is the same on every road; the
// compression is named in the first bytes, so either end can read a bundle of any codec it knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::lean {

// What an item is. A robot sends the last three only when the request allowed them (a page's
// budget for LeftOut, its base for Unchanged and Patch).
enum class EItemKind
{
    Page,      // the page asked for
    Resource,  // a part the page uses
    Unchanged, // the page is byte for byte the base the request named: no bytes, `hash` the base's
    Patch,     // the page changed: `bytes` a zstd frame against the base (lean/LeanPatch.h),
               // `baseHash` the base's hash, `hash` the ShortHash of the page it gives
    LeftOut,   // a part of the page that its budget left out: its URL and type as far as known
};

struct CBundleItem
{
    std::int64_t requestId = 0; // the row the request named; a resource carries its page's
    EItemKind kind = EItemKind::Page;
    // A page: the URL as the request named it (the gateway matches by it, not by where
    // redirects ended). A resource: its absolute URL.
    std::string url{};
    int status = 200;          // the web server's HTTP status; 0 when the robot could not fetch it
    std::string contentType{}; // with its charset parameter, as the web server sent it
    std::string bytes{};       // the body, or for status 0 a one-line reason in plain text
    std::string baseHash{};    // Patch only
    std::string hash{};        // Unchanged and Patch only
};

struct CBundle
{
    std::vector<CBundleItem> items{};
};

// The container, compressed with the codec measured best for web pages. Throws
// std::invalid_argument for an item it cannot carry (a status outside 0-999, a negative row,
// hashes that are not short hashes where its kind needs them or present where it has none,
// bytes on an Unchanged or LeftOut item).
std::string PackBundle(const CBundle& bundle);

// Unpacks `packed`; nothing when it is no bundle, is cut short, uses a codec this build lacks,
// or would unpack to more than `maxBytes`. `why` says which, in one line.
std::optional<CBundle> UnpackBundle(std::string_view packed, std::size_t maxBytes, std::string& why);

} // namespace lw::lean
