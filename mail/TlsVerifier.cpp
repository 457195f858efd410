/*
 * Builds a GnuTLS trust list from the system store plus an optional PEM CA file, then checks each
 * chain vmime hands over against it. Load must succeed before verify, since verify rejects every
 * chain while the trust list is null. verify writes each certificate of the chain as DER, imports
 * it into GnuTLS, and asks GnuTLS to verify the chain for the host given to SetHost and for TLS
 * server use. The imported certificates are released on every exit path, and the destructor frees
 * the trust list together with the certificates it holds.
 */
#include "mail/TlsVerifier.h"

#include "mail/MailCommon.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <vector>
#include <vmime/vmime.hpp>

namespace lw {

CTlsVerifier::~CTlsVerifier()
{
    if (m_trust != nullptr)
        gnutls_x509_trust_list_deinit(m_trust, 1);
}

bool CTlsVerifier::Load(const std::string& caFile, std::string* error)
{
    if (gnutls_x509_trust_list_init(&m_trust, 0) < 0) {
        m_trust = nullptr;
        PutMailError(error, "cannot set up certificate verification");
        return false;
    }
    // The system store's result is not checked; only the CA file's read can make Load fail after
    // the list is set up.
    gnutls_x509_trust_list_add_system_trust(m_trust, 0, 0);
    // The add call returns how many certificates it took, so zero counts as failure and a file
    // with no PEM certificate is rejected.
    if (!caFile.empty() && gnutls_x509_trust_list_add_trust_file(m_trust, caFile.c_str(), nullptr,
                                                                 GNUTLS_X509_FMT_PEM, 0, 0) <= 0) {
        PutMailError(error, "no certificate could be read from CA file " + caFile);
        return false;
    }
    return true;
}

void CTlsVerifier::verify(vmime::shared_ptr<vmime::security::cert::certificateChain> chain,
                          const vmime::string& /* vmime's idea of the host name */)
{
    using namespace vmime::security::cert;
    if (m_trust == nullptr || !chain || chain->getCount() == 0)
        throw certificateNotTrustedException();
    std::vector<gnutls_x509_crt_t> certificates;
    const auto release = [&certificates] {
        for (auto certificate : certificates)
            gnutls_x509_crt_deinit(certificate);
    };
    try {
        for (std::size_t i = 0; i < chain->getCount(); ++i) {
            const auto x509 = vmime::dynamicCast<X509Certificate>(chain->getAt(i));
            if (!x509)
                throw unsupportedCertificateTypeException(chain->getAt(i)->getType());
            std::string der;
            vmime::utility::outputStreamStringAdapter stream(der);
            x509->write(stream, X509Certificate::FORMAT_DER);
            gnutls_x509_crt_t certificate = nullptr;
            gnutls_x509_crt_init(&certificate);
            // Pushed before the import, so a certificate that fails to import is still freed by
            // release.
            certificates.push_back(certificate);
            gnutls_datum_t datum{reinterpret_cast<unsigned char*>(der.data()),
                                 static_cast<unsigned>(der.size())};
            if (gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER) < 0)
                throw certificateException("the server sent a certificate that cannot be read");
        }
        unsigned char address[16] = {};
        gnutls_typed_vdata_st data[2] = {};
        if (inet_pton(AF_INET, m_host.c_str(), address) == 1) {
            data[0] = {GNUTLS_DT_IP_ADDRESS, address, 4};
        } else if (inet_pton(AF_INET6, m_host.c_str(), address) == 1) {
            data[0] = {GNUTLS_DT_IP_ADDRESS, address, 16};
        } else {
            data[0] = {GNUTLS_DT_DNS_HOSTNAME,
                       reinterpret_cast<unsigned char*>(const_cast<char*>(m_host.c_str())), 0};
        }
        data[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
                   reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
        unsigned status = 0;
        const int result = gnutls_x509_trust_list_verify_crt2(m_trust, certificates.data(),
                                                              static_cast<unsigned>(certificates.size()),
                                                              data, 2, 0, &status, nullptr);
        // When the call itself fails, status carries no answer, so the GnuTLS explanation of
        // status is added only when result is not negative.
        if (result < 0 || status != 0) {
            std::string reason = "certificate of " + m_host + " not trusted";
            gnutls_datum_t text{};
            if (result >= 0 &&
                gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
                reason += ": " + TrimBlanks(std::string(reinterpret_cast<const char*>(text.data), text.size));
                gnutls_free(text.data);
            }
            throw certificateException(reason);
        }
    } catch (...) {
        release();
        throw;
    }
    release();
}

} // namespace lw
