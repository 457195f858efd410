// The keys of the letterweb routers: one 256-bit key per router, shared with its robot. They
// live in a file of their own that only the owner may read, "router-keys" in the data folder
// ($XDG_DATA_HOME/letterweb), one line per router: "NAME KEY" (KEY as lean::KeyText writes it).
// Never in the settings file, never in a log.
#pragma once

#include "lean/LeanKey.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

class CRouterKeys
{
public:
    // The keys file in `dataFolder` (created with the first key, mode 0600).
    explicit CRouterKeys(std::filesystem::path dataFolder);

    // The file under $XDG_DATA_HOME/letterweb (~/.local/share/letterweb without it).
    static CRouterKeys Default();

    // The router's key; nothing when it has none, or the file cannot be read or is readable by
    // others (then `why` says so in one line, and nothing is signed or believed with it).
    std::optional<lean::CKey> Find(std::string_view routerName, std::string* why = nullptr) const;
    // The router's key, made and stored first when it has none. Throws std::runtime_error with
    // the reason when the file cannot be written.
    lean::CKey Ensure(std::string_view routerName);
    // Forgets the router's key (its router was deleted); true when it had one.
    bool Remove(std::string_view routerName);

    const std::filesystem::path& File() const { return m_file; }

private:
    std::filesystem::path m_file;
};

} // namespace lw
