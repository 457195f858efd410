// IPv4 and IPv6 addresses as the server sees them: parsed from settings, taken from accepted
// sockets, compared against networks in CIDR form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace lw {

class CNetAddress
{
public:
    CNetAddress() = default;

    // "192.168.1.5", "::1", "fe80::1%eth0" is refused (no zone); nothing on failure.
    static std::optional<CNetAddress> Parse(std::string_view text);
    // From a socket address of family AF_INET or AF_INET6; an IPv4-mapped IPv6 address
    // (::ffff:a.b.c.d) becomes the IPv4 address it carries.
    static std::optional<CNetAddress> FromSockaddr(const sockaddr* address, socklen_t length);
    static CNetAddress LoopbackV4();
    static CNetAddress LoopbackV6();

    bool IsValid() const { return m_family != 0; }
    bool IsV6() const { return m_family == AF_INET6; }
    int Family() const { return m_family; }
    // 32 for IPv4, 128 for IPv6.
    int Bits() const { return IsV6() ? 128 : 32; }
    bool IsLoopback() const;
    bool IsAny() const;
    // Dotted-decimal or the canonical IPv6 text; empty when not valid.
    std::string Text() const;
    // Fills a socket address with `port`; gives its length (0 when not valid).
    socklen_t ToSockaddr(sockaddr_storage& out, int port) const;

    const std::uint8_t* Bytes() const { return m_bytes.data(); }
    // The address with every bit after the first `prefixBits` cleared.
    CNetAddress Masked(int prefixBits) const;
    bool operator==(const CNetAddress& other) const = default;

private:
    int m_family = 0;
    std::array<std::uint8_t, 16> m_bytes{}; // network order; IPv4 uses the first 4
};

// A network: an address and a prefix length ("10.0.0.0/8", "fd00::/8"; a bare address is the
// network of that one host).
class CNetwork
{
public:
    CNetwork() = default;
    CNetwork(const CNetAddress& address, int prefixBits);

    static std::optional<CNetwork> Parse(std::string_view text);
    bool Contains(const CNetAddress& address) const;
    int Family() const { return m_address.Family(); }
    int PrefixBits() const { return m_prefix; }
    std::string Text() const;
    bool operator==(const CNetwork& other) const = default;

private:
    CNetAddress m_address; // with the host bits cleared
    int m_prefix = 0;
};

// The networks of this computer's interfaces, from getifaddrs: each address with its netmask.
std::vector<CNetwork> InterfaceNetworks();

} // namespace lw
