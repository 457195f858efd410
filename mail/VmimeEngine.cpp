/*
 * Implements the MIME engine on vmime as one process-wide object whose constructor sets the
 * library's platform handler once. Parsing, composing and error classification pass straight
 * through to free functions, and HeaderSender parses a raw header and takes the sender from the
 * envelope it fills. The two factory methods first build a certificate verifier for the profile's
 * host and CA file, returning null with the reason in error when that fails, then give each inbox
 * or sender a fresh vmime session.
 */
#include "mail/VmimeEngine.h"

#include "mail/ImapInbox.h"
#include "mail/MailErrors.h"
#include "mail/MimeReader.h"
#include "mail/MimeWriter.h"
#include "mail/Pop3Inbox.h"
#include "mail/SmtpSender.h"
#include "mail/TlsVerifier.h"
#include "mail/VmimeService.h"

#include <vmime/vmime.hpp>

namespace lw {
namespace {

// Checks the server's certificate for the host the profile names.
vmime::shared_ptr<CTlsVerifier> MakeVerifier(const CServiceSettings& settings, const std::string& caFile,
                                             std::string* error)
{
    auto verifier = vmime::make_shared<CTlsVerifier>();
    // Load has already put its reason in error, so returning null is all the callers need to stop.
    if (!verifier->Load(caFile, error))
        return nullptr;
    verifier->SetHost(settings.url.host);
    return verifier;
}

class CVmimeEngine : public CMimeEngine
{
public:
    CVmimeEngine() { InitialiseVmime(); }

    void ReadEnvelope(const std::string& raw, CMailMessage& message) const override
    {
        lw::ReadEnvelope(raw, message);
    }
    CMailResult ReadWholeMail(const std::string& raw, CMailMessage& message,
                              CAttachmentFolder& folder) const override
    {
        return lw::ReadWholeMail(raw, message, folder);
    }
    std::string HeaderSender(const std::string& header) const override
    {
        vmime::header parsed;
        parsed.parse(header);
        // Only the sender address is used; every other envelope field FillEnvelope sets is
        // dropped.
        CMailMessage envelope;
        FillEnvelope(parsed, envelope);
        return envelope.senderAddress;
    }
    std::string ComposeTextMail(const std::string& from, const CMailRecipient& to, const std::string& subject,
                                const std::string& noteText) const override
    {
        return lw::ComposeTextMail(from, to, subject, noteText);
    }

    std::unique_ptr<CMailInbox> MakeRemoteInbox(const CServiceSettings& settings, const std::string& caFile,
                                                std::string* error) const override
    {
        const auto verifier = MakeVerifier(settings, caFile, error);
        if (!verifier)
            return nullptr;
        const auto session = vmime::net::session::create();
        const std::string& scheme = settings.url.scheme;
        // Any other scheme, "pop3s" for one, gets a POP3 inbox.
        if (scheme == "imap" || scheme == "imaps")
            return std::make_unique<CImapInbox>(session, settings, verifier);
        return std::make_unique<CPop3Inbox>(session, settings, verifier);
    }
    std::unique_ptr<CMailSender> MakeSmtpSender(const CServiceSettings& settings, const std::string& caFile,
                                                std::string* error) const override
    {
        const auto verifier = MakeVerifier(settings, caFile, error);
        if (!verifier)
            return nullptr;
        return std::make_unique<CSmtpSender>(vmime::net::session::create(), settings, verifier);
    }

    std::string Describe(const std::exception& e) const override { return DescribeMailException(e); }
    std::string Reason(const std::exception& e) const override { return MailReason(e); }
    bool IsReachProblem(const std::exception& e) const override { return lw::IsReachProblem(e); }
    bool IsConnectionProblem(const std::exception& e) const override { return lw::IsConnectionProblem(e); }
};

} // namespace

const CMimeEngine& VmimeEngine()
{
    // A function-local static: built on the first call, initialised once even with several
    // threads, and kept until the program ends, so every caller shares one engine.
    static const CVmimeEngine engine;
    return engine;
}

} // namespace lw
