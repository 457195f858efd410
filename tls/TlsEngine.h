// The TLS engine: everything that runs on GnuTLS (the local authority, the server sessions inside
// CONNECT tunnels). A gateway that answers no https:// page (no authority made yet, or
// Server/HTTPS off) needs none of it, so it is loaded only when an authority is.
//
// Where the engine comes from is chosen when a program is linked (tls/CMakeLists.txt): built in
// (LinkedTlsEngine.cpp, for the tests), or the module letterweb-tls.so, which the gateway loads
// when it first needs the authority (app/TlsModule.cpp).
#pragma once

#include <memory>
#include <string>

namespace lw {

class CLocalAuthority;
class CStreamFilter;

class CTlsEngine
{
public:
    virtual ~CTlsEngine() = default;

    // See LocalAuthority.h: the authority kept in `folder` (made there first with `create`);
    // null with the reason. Deleted with DeleteAuthority.
    virtual CLocalAuthority* LoadAuthority(const std::string& folder, bool create,
                                           std::string* error) const = 0;
    virtual void DeleteAuthority(CLocalAuthority* authority) const = 0;
    // See TlsSessionFilter.h: TLS on the socket `fd` of a tunnel to `host`.
    virtual std::unique_ptr<CStreamFilter> MakeServerFilter(CLocalAuthority& authority, std::string host,
                                                            int fd) const = 0;
};

// Defined by what the program links (see above). Loads the engine; null with the reason. Called
// once, by TlsEngine.
const CTlsEngine* LoadTlsEngine(std::string* error);

// The engine, loaded at the first call; null, with the same reason at every call, when it
// cannot be loaded. The serving thread's.
const CTlsEngine* TlsEngine(std::string* error);

struct CAuthorityDeleter
{
    void operator()(CLocalAuthority* authority) const;
};
using LocalAuthorityPtr = std::unique_ptr<CLocalAuthority, CAuthorityDeleter>;

// The authority kept in `folder`, made there first with `create` (see LocalAuthority.h), through
// the engine; null with the reason, which names the engine when it could not be loaded.
LocalAuthorityPtr LoadLocalAuthority(const std::string& folder, bool create, std::string* error);

} // namespace lw
