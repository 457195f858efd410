/*
 * Converts page modes to and from their request words; PageModeName answers "lean" for a value
 * outside the three enumerators.
 */
#include "robot/PageMode.h"

namespace lw {

std::optional<EPageMode> ParsePageMode(std::string_view word)
{
    if (word == "text")
        return EPageMode::Text;
    if (word == "lean")
        return EPageMode::Lean;
    if (word == "full")
        return EPageMode::Full;
    return std::nullopt;
}

std::string PageModeName(EPageMode mode)
{
    switch (mode) {
    case EPageMode::Text:
        return "text";
    case EPageMode::Lean:
        return "lean";
    case EPageMode::Full:
        return "full";
    }
    return "lean";
}

} // namespace lw
