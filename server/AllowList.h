// Who may use the proxy: a list of networks a peer's address must fall in.
#pragma once

#include "server/NetAddress.h"

#include <string>
#include <vector>

namespace lw {

class CAllowList
{
public:
    CAllowList() = default;
    explicit CAllowList(std::vector<CNetwork> networks) : m_networks(std::move(networks)) {}

    // Networks in CIDR form ("192.168.1.0/24", "fd00::/8", or a bare address). Entries that do
    // not parse are left out and named in `invalid`.
    static CAllowList Parse(const std::vector<std::string>& entries,
                            std::vector<std::string>* invalid = nullptr);
    // Loopback, plus the networks of the addresses listened on: for an address of an interface,
    // that interface's network; for the wildcard of a family, every interface network of it.
    static CAllowList ForListening(const std::vector<CNetAddress>& listening,
                                   const std::vector<CNetwork>& interfaceNetworks = InterfaceNetworks());

    bool Allows(const CNetAddress& peer) const;
    const std::vector<CNetwork>& Networks() const { return m_networks; }

private:
    void Add(const CNetwork& network);
    std::vector<CNetwork> m_networks;
};

} // namespace lw
