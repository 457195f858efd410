// What every network service of the mail library needs from us: a timeout handler that also
// answers to a cancel flag, the account, and the server's address and TLS policy.
#pragma once

#include "mail/ServiceSettings.h"

#include <vmime/net/service.hpp>

namespace lw {

class CTlsVerifier;

// Sets the library's platform handler, once per process.
void InitialiseVmime();

// Address, port, TLS (STARTTLS required off loopback, and verified wherever it is used), one
// SASL mechanism, the timeout handler and the certificate verifier.
void ConfigureService(vmime::net::service& service, const CServiceSettings& settings,
                      const vmime::shared_ptr<CTlsVerifier>& verifier);

// The authenticator for the account, for getStore/getTransport.
vmime::shared_ptr<vmime::security::authenticator> MakeAuthenticator(const CServiceSettings& settings);

} // namespace lw
