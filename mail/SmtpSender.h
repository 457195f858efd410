// Sending over SMTP (STARTTLS or smtps), keeping the connection between mails.
#pragma once

#include "mail/MailSender.h"
#include "mail/VmimeService.h"

#include <vmime/net/session.hpp>
#include <vmime/net/transport.hpp>

namespace lw {

class CTlsVerifier;

// Keeps one SMTP transport open across Send calls; Send probes it with NOOP first and reconnects
// through Connect when it was dropped or never opened.
class CSmtpSender : public CMailSender
{
public:
    CSmtpSender(vmime::shared_ptr<vmime::net::session> session, CServiceSettings settings,
                vmime::shared_ptr<CTlsVerifier> verifier);

    void Connect() override;
    void Disconnect(bool polite) override;
    CMailResult Send(const std::string& message, const std::string& from, const std::string& to) override;

private:
    vmime::shared_ptr<vmime::net::session> m_session;
    CServiceSettings m_settings;
    vmime::shared_ptr<CTlsVerifier> m_verifier;
    // Null until Connect and after Disconnect; it is set before connect() runs, so a connect that
    // throws still leaves it for Send's catch to drop.
    vmime::shared_ptr<vmime::net::transport> m_transport;
};

} // namespace lw
