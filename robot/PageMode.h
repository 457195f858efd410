// How much of a page the robot sends a letterweb gateway: its article alone, the page without
// what only costs bytes (scripts, frames, fonts, trackers; images made small), or every byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw {

enum class EPageMode
{
    Text,
    Lean,
    Full,
};

// The mode a request's "mode" field names (text, lean or full); nothing for any other word.
std::optional<EPageMode> ParsePageMode(std::string_view word);
std::string PageModeName(EPageMode mode);

struct CShrinkSettings
{
    // For requests that name no mode, or one this robot does not know.
    EPageMode defaultMode = EPageMode::Lean;
    // Images of a lean page: WebP no wider than this, at this quality (1-100).
    int imageMaxWidth = 800;
    int imageQuality = 60;
    // Images of an article: small, since the text is what was asked for.
    int thumbnailWidth = 320;
};

} // namespace lw
