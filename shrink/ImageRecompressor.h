// Images made small for the mail road: scaled down to the width a page can show and written as
// WebP, which carries a photograph in a fraction of its JPEG's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lw {

// Images declaring more pixels than this (all frames together) are refused unread: a few bytes
// of header can ask for gigabytes of memory.
constexpr std::uint64_t RecompressPixelLimit = 100'000'000;

struct RecompressedImage
{
    bool ok = false;           // false: `error` says why; the image could not be read
    std::string bytes;         // the image to send: WebP, or the original when that is smaller
    std::string contentType;   // of `bytes`
    bool recompressed = false; // false when the original is sent as it was (SVG, would grow)
    std::string error;
};

// `bytes` (served as `contentType`; the bytes themselves decide for JPEG, PNG, GIF, WebP and
// AVIF) no wider than `maxWidth` pixels (never enlarged) as WebP at `quality` (1-100), metadata
// dropped. An animated image keeps only its first frame when `firstFrameOnly`. SVG is kept as
// it is; other types are refused. Safe on any bytes.
RecompressedImage Recompress(std::string_view bytes, std::string_view contentType, int maxWidth, int quality,
                             bool firstFrameOnly);

} // namespace lw
