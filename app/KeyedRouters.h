// Routers added and deleted together with their keys: a letterweb router is of no use without the
// key its robot shares, and a deleted router's key must not wait for a new router of its name.
// The Routers page and the command line both go through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw {

class CRouter;
class CRouterKeys;
class CRouterList;

// Whether routers of `type` have a key.
bool HasKey(std::string_view type);

// Adds the router as CRouterList::AddRouter does; a letterweb router gets its key too (a key
// still stored under its name is kept). Null when the list refuses it, or when the key cannot be
// stored: `why` then says so (empty for the list's own refusal) and the list is as it was.
CRouter* AddRouterWithKey(CRouterList& routers, CRouterKeys& keys, std::string_view type,
                          std::string_view name, std::string_view address, std::string_view returnAddress,
                          std::string& why);
// Deletes as CRouterList::DeleteRouter does, and forgets the router's key.
bool DeleteRouterWithKey(CRouterList& routers, CRouterKeys& keys, std::string_view name);

// The key of the letterweb router `name` as the user copies it to its robot, made now when the
// router has none (its keys file was lost, or the router was written into the settings by hand).
// Nothing, with `why`, for an unknown router, a router of another type, or a keys file that
// cannot be read or written.
std::optional<std::string> RouterKeyText(const CRouterList& routers, CRouterKeys& keys, std::string_view name,
                                         std::string& why);

} // namespace lw
