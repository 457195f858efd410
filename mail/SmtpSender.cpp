#include "mail/SmtpSender.h"

#include "mail/MailCommon.h"
#include "mail/MailErrors.h"
#include "mail/MailResult.h"
#include "mail/TlsVerifier.h"

#include <vmime/vmime.hpp>

namespace lw {

CSmtpSender::CSmtpSender(vmime::shared_ptr<vmime::net::session> session, CServiceSettings settings,
                         vmime::shared_ptr<CTlsVerifier> verifier)
    : m_session(std::move(session)), m_settings(std::move(settings)), m_verifier(std::move(verifier))
{}

void CSmtpSender::Connect()
{
    Disconnect(true);
    auto transport = m_session->getTransport(m_settings.url.scheme, MakeAuthenticator(m_settings));
    if (!transport)
        throw vmime::exceptions::no_factory_available();
    ConfigureService(*transport, m_settings, m_verifier);
    transport->setProperty("options.need-authentication", !m_settings.userName.empty());
    // Always DATA, so that the mail ends the same way whatever the server offers (see Send).
    transport->setProperty("options.chunking", false);
    m_transport = transport;
    transport->connect();
}

void CSmtpSender::Disconnect(bool polite)
{
    auto transport = std::move(m_transport);
    m_transport.reset();
    try {
        if (polite && transport && transport->isConnected())
            transport->disconnect();
    } catch (const std::exception&) {
    }
}

CMailResult CSmtpSender::Send(const std::string& message, const std::string& from, const std::string& to)
{
    try {
        // An idle connection is dropped by the server sooner or later; check it first.
        if (m_transport && m_transport->isConnected()) {
            try {
                m_transport->noop();
            } catch (const std::exception&) {
                Disconnect(false);
            }
        }
        if (!m_transport || !m_transport->isConnected())
            Connect();
        // The text goes as it stands (the library dot-stuffs it); the envelope names the two
        // ends, whatever the header says. The library closes the data with CR LF "." CR LF
        // whatever the text ends with, so the text's own last line end is left to that CR LF:
        // else every mail would arrive with an empty line more.
        vmime::mailboxList recipients;
        recipients.appendMailbox(vmime::make_shared<vmime::mailbox>(vmime::emailAddress(to)));
        std::size_t length = message.size();
        if (length >= 2 && message.compare(length - 2, 2, "\r\n") == 0)
            length -= 2;
        else if (length >= 1 && message.back() == '\n')
            length -= 1;
        vmime::utility::inputStreamStringAdapter stream(message, 0, length);
        m_transport->send(vmime::mailbox(vmime::emailAddress(from)), recipients, stream, length);
        return EMailResult::Ok;
    } catch (const std::exception& e) {
        Disconnect(!IsConnectionProblem(e));
        const EMailResult code = IsPermanentRefusal(e) ? EMailResult::Refused
                                 : IsReachProblem(e)   ? EMailResult::Unreachable
                                                       : EMailResult::Failure;
        return CMailResult(code, "sender " + m_settings.url.host + ": " + MailReason(e));
    }
}

} // namespace lw
