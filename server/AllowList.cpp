/*
 * Builds the set of networks whose peers are let in, either from configured text entries or from
 * the addresses being listened on, and answers whether a peer falls in any of them. Both builders
 * add through Add, which drops duplicates, so Networks() holds each network once, in the order
 * first seen.
 */
#include "server/AllowList.h"

#include <algorithm>

namespace lw {

CAllowList CAllowList::Parse(const std::vector<std::string>& entries, std::vector<std::string>* invalid)
{
    CAllowList list;
    for (const std::string& entry : entries) {
        // Empty entries are skipped silently and never reported as invalid.
        if (entry.empty())
            continue;
        if (const auto network = CNetwork::Parse(entry))
            list.Add(*network);
        else if (invalid != nullptr)
            invalid->push_back(entry);
    }
    return list;
}

CAllowList CAllowList::ForListening(const std::vector<CNetAddress>& listening,
                                    const std::vector<CNetwork>& interfaceNetworks)
{
    CAllowList list;
    // Loopback of both families is always allowed, whatever is listened on.
    list.Add(*CNetwork::Parse("127.0.0.0/8"));
    list.Add(*CNetwork::Parse("::1/128"));
    for (const CNetAddress& address : listening) {
        bool found = false;
        for (const CNetwork& network : interfaceNetworks) {
            if (address.IsAny() ? network.Family() == address.Family() : network.Contains(address)) {
                list.Add(network);
                found = true;
            }
        }
        // A wildcard with no interface network of its family adds nothing beyond loopback.
        if (!found && !address.IsAny())
            list.Add(CNetwork(address, address.Bits())); // at least this host itself
    }
    return list;
}

void CAllowList::Add(const CNetwork& network)
{
    if (std::find(m_networks.begin(), m_networks.end(), network) == m_networks.end())
        m_networks.push_back(network);
}

bool CAllowList::Allows(const CNetAddress& peer) const
{
    // An empty list, possible from Parse, allows no peer.
    return std::any_of(m_networks.begin(), m_networks.end(),
                       [&](const CNetwork& network) { return network.Contains(peer); });
}

} // namespace lw
