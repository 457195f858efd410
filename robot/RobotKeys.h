// The keys the robot shares with the letterweb gateways it serves, one line per gateway in a
// file only its owner may read ("Robot/KeysFile"):
//
//   # comment
//   user@ship.example 0f8e...(64 hex digits, as the gateway's --router-key prints it)
//
// A gateway is named by its own address (its Gateway/UserAddress), which it signs into each
// request; the key checks that signature and signs the reply.
#pragma once

#include "lean/LeanKey.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

struct CGatewayKey
{
    std::string address{};
    lean::CKey key{};
};

class CRobotKeys
{
public:
    CRobotKeys() = default;
    explicit CRobotKeys(std::vector<CGatewayKey> keys) : m_keys(std::move(keys)) {}

    // The key of the gateway `address` names, compared as mailboxes; nothing for a stranger.
    std::optional<lean::CKey> KeyFor(std::string_view address) const;
    bool Empty() const { return m_keys.empty(); }
    std::size_t Size() const { return m_keys.size(); }

private:
    std::vector<CGatewayKey> m_keys;
};

// The keys in `text`; each line that is not blank, a comment or "ADDRESS KEY" is left out and
// named in `badLines` ("line N: why"), as is a second line for the same gateway.
CRobotKeys ParseRobotKeys(std::string_view text, std::vector<std::string>& badLines);

// Reads the keys file at `path`. FALSE with `problem` when it cannot be read, is no regular file
// or group or others may read it (the keys would be anybody's on this computer).
bool ReadRobotKeysFile(const std::string& path, CRobotKeys& keys, std::vector<std::string>& badLines,
                       std::string& problem);

} // namespace lw
