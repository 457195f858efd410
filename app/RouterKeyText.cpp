/*
 * Gives the text of a letterweb router's key after checking, in order, that the router exists,
 * that its type has a key, and that a key is found or can be made.
 */
#include "app/RouterKeyText.h"

#include "lean/LeanKey.h"
#include "mail/LetterwebRouter.h"
#include "mail/RouterKeys.h"
#include "mail/RouterList.h"

#include <stdexcept>

namespace lw {

bool HasKey(std::string_view type)
{
    return type == CLetterwebRouter::Type;
}

std::optional<std::string> RouterKeyText(const CRouterList& routers, std::string_view name, std::string& why)
{
    why.clear();
    const CRouter* router = routers.FindRouter(name);
    if (router == nullptr) {
        why = "There is no router named " + std::string(name) + ".";
        return std::nullopt;
    }
    if (!HasKey(router->GetType())) {
        why = "Router " + std::string(name) + " is of type " + std::string(router->GetType()) + ": only " +
              std::string(CLetterwebRouter::Type) + " routers have a key.";
        return std::nullopt;
    }
    CRouterKeys keys = routers.Keys();
    if (const std::optional<lean::CKey> key = keys.Find(name, &why))
        return lean::KeyText(*key);
    // A non-empty why from Find stops here, so no new key is made over a file that could not be
    // read. An empty why means there is simply no key yet.
    if (!why.empty())
        return std::nullopt;
    // Ensure makes the missing key; a runtime_error it throws becomes the reason returned in why.
    try {
        return lean::KeyText(keys.Ensure(name));
    } catch (const std::runtime_error& e) {
        why = e.what();
        return std::nullopt;
    }
}

} // namespace lw
