/*
 * Converts IPv4 and IPv6 addresses between text, socket addresses and a family-tagged 16-byte
 * store in network order, and builds CIDR networks on top of them. CNetwork clears the host bits
 * at construction, so equal networks compare equal. Contains compares whole bytes and then a
 * partial last byte. InterfaceNetworks walks the host's interfaces, turns each netmask into a
 * prefix length with PrefixFromMask, and drops duplicate networks.
 */
#include "server/NetAddress.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace lw {
namespace {

int PrefixFromMask(const CNetAddress& mask)
{
    int bits = 0;
    const int bytes = mask.Bits() / 8;
    for (int i = 0; i < bytes; ++i) {
        std::uint8_t b = mask.Bytes()[i];
        while ((b & 0x80u) != 0) {
            ++bits;
            b = static_cast<std::uint8_t>(b << 1);
        }
        if (mask.Bytes()[i] != 0xff)
            break;
    }
    return bits;
}

} // namespace

std::optional<CNetAddress> CNetAddress::Parse(std::string_view text)
{
    // Brackets as used around IPv6 in URLs are removed, so "[::1]" parses like "::1"; a one-sided
    // bracket stays and fails.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string copy(text);
    CNetAddress address;
    // IPv4 is tried first; for AF_INET only 4 bytes are written and the rest stay zero, which
    // keeps the defaulted == exact.
    if (::inet_pton(AF_INET, copy.c_str(), address.m_bytes.data()) == 1) {
        address.m_family = AF_INET;
        return address;
    }
    if (::inet_pton(AF_INET6, copy.c_str(), address.m_bytes.data()) == 1) {
        address.m_family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

std::optional<CNetAddress> CNetAddress::FromSockaddr(const sockaddr* address, socklen_t length)
{
    CNetAddress out;
    if (address == nullptr)
        return std::nullopt;
    // The length check ensures the buffer really holds a structure of that family.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        out.m_family = AF_INET;
        std::memcpy(out.m_bytes.data(), &v4->sin_addr, 4);
        return out;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // Dual-stack sockets report IPv4 peers as ::ffff:a.b.c.d; keeping only the last 4 bytes
        // lets them equal IPv4 addresses and match IPv4 networks.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            out.m_family = AF_INET;
            std::memcpy(out.m_bytes.data(), v6->sin6_addr.s6_addr + 12, 4);
        } else {
            out.m_family = AF_INET6;
            std::memcpy(out.m_bytes.data(), v6->sin6_addr.s6_addr, 16);
        }
        return out;
    }
    return std::nullopt;
}

CNetAddress CNetAddress::LoopbackV4()
{
    return *Parse("127.0.0.1");
}

CNetAddress CNetAddress::LoopbackV6()
{
    return *Parse("::1");
}

bool CNetAddress::IsLoopback() const
{
    if (m_family == AF_INET)
        return m_bytes[0] == 127;
    return *this == LoopbackV6();
}

bool CNetAddress::IsAny() const
{
    if (!IsValid())
        return false;
    for (int i = 0; i < Bits() / 8; ++i)
        if (m_bytes[static_cast<std::size_t>(i)] != 0)
            return false;
    return true;
}

std::string CNetAddress::Text() const
{
    if (!IsValid())
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(m_family, m_bytes.data(), text, sizeof text);
    return text;
}

socklen_t CNetAddress::ToSockaddr(sockaddr_storage& out, int port) const
{
    // Zeroing first leaves the fields not set below (flow info, scope id, padding) at zero.
    out = {};
    if (m_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&v4->sin_addr, m_bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    if (m_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(v6->sin6_addr.s6_addr, m_bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

CNetAddress CNetAddress::Masked(int prefixBits) const
{
    CNetAddress out = *this;
    for (int bit = prefixBits < 0 ? 0 : prefixBits; bit < Bits(); ++bit) {
        auto& byte = out.m_bytes[static_cast<std::size_t>(bit / 8)];
        // 0x80 >> (bit % 8) picks the bit within its byte, counting from the most significant bit.
        byte = static_cast<std::uint8_t>(byte & ~(0x80u >> (bit % 8)));
    }
    return out;
}

CNetwork::CNetwork(const CNetAddress& address, int prefixBits)
    : m_prefix(prefixBits < 0 ? 0 : (prefixBits > address.Bits() ? address.Bits() : prefixBits))
{
    // Keep only the network part, so that equal networks compare equal.
    m_address = address.Masked(m_prefix);
}

std::optional<CNetwork> CNetwork::Parse(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const auto address = CNetAddress::Parse(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    // A bare address is a one-host network: /32 or /128.
    if (slash == std::string_view::npos)
        return CNetwork(*address, address->Bits());
    const std::string_view digits = text.substr(slash + 1);
    int prefix = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || prefix < 0 ||
        prefix > address->Bits())
        return std::nullopt;
    return CNetwork(*address, prefix);
}

bool CNetwork::Contains(const CNetAddress& address) const
{
    // A default-constructed network has family 0 and contains nothing; an IPv4 address is never
    // inside an IPv6 network.
    if (!m_address.IsValid() || address.Family() != m_address.Family())
        return false;
    const std::uint8_t* a = address.Bytes();
    const std::uint8_t* n = m_address.Bytes();
    int bit = 0;
    for (; bit + 8 <= m_prefix; bit += 8)
        if (a[bit / 8] != n[bit / 8])
            return false;
    if (bit < m_prefix) {
        // For the remaining 1 to 7 bits, e.g. /20 leaves 4 after bit 16 and gives mask 0xf0. The
        // network side already has its host bits cleared, so only the address side needs masking.
        const auto mask = static_cast<std::uint8_t>(0xffu << (8 - (m_prefix - bit)));
        if ((a[bit / 8] & mask) != n[bit / 8])
            return false;
    }
    return true;
}

std::string CNetwork::Text() const
{
    return m_address.Text() + "/" + std::to_string(m_prefix);
}

std::vector<CNetwork> InterfaceNetworks()
{
    std::vector<CNetwork> networks;
    ifaddrs* list = nullptr;
    // If the interfaces can't be listed, the result is simply empty.
    if (::getifaddrs(&list) != 0)
        return networks;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != entry->ifa_netmask->sa_family)
            continue;
        // The length follows the family; entries of other families get the IPv4 length and
        // FromSockaddr refuses them by family.
        const socklen_t length =
            entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        const auto address = CNetAddress::FromSockaddr(entry->ifa_addr, length);
        const auto mask = CNetAddress::FromSockaddr(entry->ifa_netmask, length);
        if (!address)
            continue;
        // Without a usable mask, the interface address counts as a one-host network.
        const CNetwork network(*address, mask ? PrefixFromMask(*mask) : address->Bits());
        bool known = false;
        // Two addresses in the same subnet yield the same masked network, which is kept once.
        for (const CNetwork& other : networks)
            known = known || other == network;
        if (!known)
            networks.push_back(network);
    }
    ::freeifaddrs(list);
    return networks;
}

} // namespace lw
