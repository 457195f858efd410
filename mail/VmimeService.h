// What every network service of the mail library needs from us: a timeout handler that also
// answers to a cancel flag, the account, and the server's address and TLS policy.
#pragma once

#include "mail/MailUrl.h"

#include <atomic>
#include <memory>
#include <string>
#include <vmime/net/service.hpp>

namespace lw {

class CTlsVerifier;

// Sets the library's platform handler, once per process.
void InitialiseVmime();

struct CServiceSettings
{
    CMailUrl url{};
    // smtps, imaps, pop3s: TLS from the first byte; otherwise STARTTLS.
    bool implicitTls = false;
    std::string userName{};
    std::string password{};
    int timeoutSeconds = 60;
    std::shared_ptr<const std::atomic<bool>> cancelled{};
};

// Address, port, TLS (STARTTLS required off loopback, and verified wherever it is used), one
// SASL mechanism, the timeout handler and the certificate verifier.
void ConfigureService(vmime::net::service& service, const CServiceSettings& settings,
                      const vmime::shared_ptr<CTlsVerifier>& verifier);

// The authenticator for the account, for getStore/getTransport.
vmime::shared_ptr<vmime::security::authenticator> MakeAuthenticator(const CServiceSettings& settings);

} // namespace lw
