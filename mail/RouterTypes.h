// The router types a user may choose, in the order the Add Router dialog, --add-router and --help
// offer them: one list, so that none of them offers a type the others do not know.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lw {

// The type whose robot shares a key with the gateway (RouterKeys.h).
inline constexpr std::string_view KeyedRouterType = "letterweb";

inline constexpr std::array<std::string_view, 4> RouterTypes = {"agora", "getweb", KeyedRouterType, "w3mail"};

// "agora, getweb, letterweb, w3mail".
inline std::string RouterTypesText()
{
    std::string text;
    for (const std::string_view type : RouterTypes)
        text += std::string(text.empty() ? "" : ", ") + std::string(type);
    return text;
}

} // namespace lw
