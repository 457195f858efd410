// The key of a letterweb router as the user copies it to its robot: what --router-key prints and
// the Routers page shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw {

class CRouterList;

// Whether routers of `type` have a key.
bool HasKey(std::string_view type);

// The key of the letterweb router `name` in `routers`' keys file, made now when the router has
// none (the file was lost, or the router was written into the settings by hand). Nothing, with
// `why`, for an unknown router, a router of another type, or a keys file that cannot be read
// (others may read it) or written.
std::optional<std::string> RouterKeyText(const CRouterList& routers, std::string_view name, std::string& why);

} // namespace lw
