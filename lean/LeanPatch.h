// A changed page sent as its difference from the page the gateway already holds: a zstd frame
// compressed with the old page as its prefix, so that whatever the two share costs a few bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lw::lean {

// The frame that turns `base` into `target` (carries its own checksum of `target`).
std::string MakePatch(std::string_view base, std::string_view target);

// The page `patch` gives from `base`; nothing when the frame is damaged, cut, made against
// another base, or would give more than `maxBytes`. `why` says which, in one line.
std::optional<std::string> ApplyPatch(std::string_view base, std::string_view patch, std::size_t maxBytes,
                                      std::string& why);

} // namespace lw::lean
