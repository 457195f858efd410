// Server certificates checked by GnuTLS against the system store plus the profile's CA file.
#pragma once

#include <gnutls/x509.h>
#include <string>
#include <vmime/security/cert/certificateVerifier.hpp>

namespace lw {

// vmime's own verifier checks the chain by issuer names only and trusts nothing by default, and
// vmime hands it a reverse-DNS name for numeric hosts; so the chain is verified by GnuTLS, for
// the host the profile names (a DNS name or an IP address), as a TLS server certificate.
class CTlsVerifier : public vmime::security::cert::certificateVerifier
{
public:
    CTlsVerifier() = default;
    CTlsVerifier(const CTlsVerifier&) = delete;
    CTlsVerifier& operator=(const CTlsVerifier&) = delete;
    ~CTlsVerifier() override;

    // The system store and, unless empty, every certificate in caFile. False (with a reason) when
    // the store cannot be set up or caFile holds no certificate.
    bool Load(const std::string& caFile, std::string* error);
    void SetHost(const std::string& host) { m_host = host; }

    // Throws a certificate exception with the reason when the chain is not trusted for the host.
    void verify(vmime::shared_ptr<vmime::security::cert::certificateChain> chain,
                const vmime::string& hostName) override;

private:
    gnutls_x509_trust_list_t m_trust = nullptr;
    std::string m_host;
};

} // namespace lw
