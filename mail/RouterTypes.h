// The router types a user may choose, in the order the Add Router dialog, --add-router and --help
// offer them: one list, so that none of them offers a type the others do not know.
#pragma once

#include "mail/LetterwebRouter.h"

#include <array>
#include <string>
#include <string_view>

namespace lw {

inline constexpr std::array<std::string_view, 4> RouterTypes = {"agora", "getweb", CLetterwebRouter::Type,
                                                                "w3mail"};

// "agora, getweb, letterweb, w3mail".
inline std::string RouterTypesText()
{
    std::string text;
    for (const std::string_view type : RouterTypes)
        text += std::string(text.empty() ? "" : ", ") + std::string(type);
    return text;
}

} // namespace lw
