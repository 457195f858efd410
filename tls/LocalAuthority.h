// The certificate authority of this installation: made on first use, kept in the user's data
// folder with its key readable by the user only, and used to sign short-lived certificates for
// the hosts whose https:// pages the browser asks the proxy for. The browser trusts these only
// once the user has installed the exported authority certificate.
#pragma once

#include <chrono>
#include <cstddef>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lw {

// A host's certificate and key, ready for a TLS server session.
class CLeafCredentials
{
public:
    CLeafCredentials(gnutls_certificate_credentials_t credentials,
                     std::chrono::system_clock::time_point expires)
        : m_credentials(credentials), m_expires(expires)
    {}
    CLeafCredentials(const CLeafCredentials&) = delete;
    CLeafCredentials& operator=(const CLeafCredentials&) = delete;
    ~CLeafCredentials();

    gnutls_certificate_credentials_t Handle() const { return m_credentials; }
    std::chrono::system_clock::time_point Expires() const { return m_expires; }

private:
    gnutls_certificate_credentials_t m_credentials;
    std::chrono::system_clock::time_point m_expires;
};

class CLocalAuthority
{
public:
    static constexpr const char* KeyFileName = "ca-key.pem";
    static constexpr const char* CertificateFileName = "ca-cert.pem";
    // Host certificates kept at once; the least recently used one goes first.
    static constexpr std::size_t MaxLeaves = 256;
    static constexpr std::chrono::hours LeafValidity{24 * 30};

    CLocalAuthority(const CLocalAuthority&) = delete;
    CLocalAuthority& operator=(const CLocalAuthority&) = delete;
    ~CLocalAuthority();

    // Loads the authority kept in `folder`, or makes a new one there when the folder holds
    // neither file. A folder holding only one of the two, or files that do not parse, is an
    // error: replacing an authority the user may have installed would break every browser that
    // trusts it, silently. nullptr with `error` set on failure.
    static std::unique_ptr<CLocalAuthority> LoadOrCreate(const std::string& folder, std::string* error);
    // Loads an existing authority only; nullptr with `error` set when there is none.
    static std::unique_ptr<CLocalAuthority> Load(const std::string& folder, std::string* error);

    // The authority certificate in PEM, for the browser's or the system's trust store.
    const std::string& CertificatePem() const { return m_certificatePem; }

    // Credentials for `host` (a DNS name or an IP literal, without port or brackets), signed on
    // first use and reused while they are valid for at least another day. nullptr with `error`
    // set for a name no certificate can carry.
    std::shared_ptr<const CLeafCredentials> LeafFor(std::string_view host, std::string* error);

    // How many host certificates were signed since start (a reused one is not counted).
    std::size_t SignedCount() const { return m_signed; }

private:
    CLocalAuthority() = default;
    bool Adopt(const std::string& keyPem, const std::string& certificatePem, std::string* error);
    std::shared_ptr<const CLeafCredentials> SignLeaf(const std::string& host, std::string* error);

    gnutls_x509_privkey_t m_key = nullptr;
    gnutls_x509_crt_t m_certificate = nullptr;
    std::string m_certificatePem;
    // One key for every host certificate: generating a key per host would cost more than the
    // signature, and the key never leaves this process.
    gnutls_x509_privkey_t m_leafKey = nullptr;

    using LruList = std::list<std::string>;
    struct CachedLeaf
    {
        std::shared_ptr<const CLeafCredentials> leaf;
        LruList::iterator position;
    };
    LruList m_lru; // most recently used first
    std::unordered_map<std::string, CachedLeaf> m_leaves;
    std::size_t m_signed = 0;
};

// TRUE for a name a certificate may carry: a DNS name of letters, digits, '-', '_' and dots, or
// an IPv4/IPv6 literal.
bool IsCertifiableHost(std::string_view host);

} // namespace lw
