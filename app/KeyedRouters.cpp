/*
 * Keeps a router list and its key store in step: adding a keyed router ensures its key, deleting
 * one removes it, and reading a key makes one when none is stored. Only routers of KeyedRouterType
 * take part in key handling.
 */
#include "app/KeyedRouters.h"

#include "lean/LeanKey.h"
#include "mail/RouterKeys.h"
#include "mail/RouterList.h"
#include "mail/RouterTypes.h"

#include <stdexcept>

namespace lw {

bool HasKey(std::string_view type)
{
    return type == KeyedRouterType;
}

CRouter* AddRouterWithKey(CRouterList& routers, CRouterKeys& keys, std::string_view type,
                          std::string_view name, std::string_view address, std::string_view returnAddress,
                          std::string& why)
{
    // Cleared first so that a null return for the list's own refusal leaves why empty.
    why.clear();
    CRouter* router = routers.AddRouter(type, name, address, returnAddress);
    if (router == nullptr || !HasKey(type))
        return router;
    try {
        keys.Ensure(name);
    } catch (const std::runtime_error& e) {
        // A new router is never the active one, so it can go again.
        routers.DeleteRouter(name);
        why = e.what();
        return nullptr;
    }
    return router;
}

bool DeleteRouterWithKey(CRouterList& routers, CRouterKeys& keys, std::string_view name)
{
    const CRouter* router = routers.FindRouter(name);
    // The type is read before deleting, since the router cannot be looked up afterwards.
    const bool keyed = router != nullptr && HasKey(router->GetType());
    if (!routers.DeleteRouter(name))
        return false;
    if (keyed)
        keys.Remove(name);
    return true;
}

std::optional<std::string> RouterKeyText(const CRouterList& routers, CRouterKeys& keys, std::string_view name,
                                         std::string& why)
{
    const CRouter* router = routers.FindRouter(name);
    if (router == nullptr) {
        why = "There is no router named " + std::string(name) + ".";
        return std::nullopt;
    }
    if (!HasKey(router->GetType())) {
        why = "Router " + std::string(name) + " is of type " + std::string(router->GetType()) + ": only " +
              std::string(KeyedRouterType) + " routers have a key.";
        return std::nullopt;
    }
    // Find fills why only when it fails; an empty why with no key means none is stored, so one is
    // made below.
    if (const std::optional<lean::CKey> key = keys.Find(name, &why))
        return lean::KeyText(*key);
    if (!why.empty())
        return std::nullopt;
    try {
        return lean::KeyText(keys.Ensure(name));
    } catch (const std::runtime_error& e) {
        why = e.what();
        return std::nullopt;
    }
}

} // namespace lw
