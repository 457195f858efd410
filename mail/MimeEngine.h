// The MIME engine: everything of the mail layer that runs on the mail library (vmime and, for
// its TLS, GnuTLS): reading and writing mail text, and the IMAP, POP3 and SMTP connections. The
// rest of the mail layer (the profile, the walk, Maildirs, sendmail) needs none of it, so that a
// gateway on Maildirs that has neither read nor sent a mail has not loaded the library at all.
//
// Where the engine comes from is chosen when a program is linked (mail/CMakeLists.txt): built in
// (LinkedMimeEngine.cpp, for the robot and the tests), or the module letterweb-mime.so, which the
// gateway loads at its first use (app/MimeModule.cpp).
#pragma once

#include "mail/MailMessage.h"
#include "mail/MailResult.h"
#include "mail/ServiceSettings.h"

#include <exception>
#include <memory>
#include <string>

namespace lw {

class CAttachmentFolder;
class CMailInbox;
class CMailSender;
struct CMailRecipient;

class CMimeEngine
{
public:
    virtual ~CMimeEngine() = default;

    // See MimeReader.h: the envelope from a mail's text (throws std::exception for text the
    // library cannot take at all), and envelope, note text and attachment files (Ok, or Failure
    // with a reason; throws nothing).
    virtual void ReadEnvelope(const std::string& raw, CMailMessage& message) const = 0;
    virtual CMailResult ReadWholeMail(const std::string& raw, CMailMessage& message,
                                      CAttachmentFolder& folder) const = 0;
    // The address of the first mailbox of the From field of a composed mail's header, as the
    // library reads it; empty when there is none. Throws std::exception for a header it cannot
    // take.
    virtual std::string HeaderSender(const std::string& header) const = 0;
    // See MimeWriter.h.
    virtual std::string ComposeTextMail(const std::string& from, const CMailRecipient& to,
                                        const std::string& subject, const std::string& noteText) const = 0;

    // An IMAP or POP3 inbox (by the URL's scheme), or an SMTP sender, not connected yet, whose
    // server certificates are checked against the system store and the PEM file caFile (unless
    // empty). Null, with the reason, when those certificates cannot be read.
    virtual std::unique_ptr<CMailInbox> MakeRemoteInbox(const CServiceSettings& settings,
                                                        const std::string& caFile,
                                                        std::string* error) const = 0;
    virtual std::unique_ptr<CMailSender>
    MakeSmtpSender(const CServiceSettings& settings, const std::string& caFile, std::string* error) const = 0;

    // See MailErrors.h: the engine's exceptions told apart and put into words.
    virtual std::string Describe(const std::exception& e) const = 0;
    virtual std::string Reason(const std::exception& e) const = 0;
    virtual bool IsReachProblem(const std::exception& e) const = 0;
    virtual bool IsConnectionProblem(const std::exception& e) const = 0;
};

// Defined by what the program links (see above). Whether the engine can be had, without
// loading it: FALSE, with the reason, when its module is not where it is looked for.
bool FindMimeEngine(std::string* error);
// Loads the engine; null with the reason. Called once, by MimeEngine.
const CMimeEngine* LoadMimeEngine(std::string* error);

// The engine, loaded at the first call from any thread; null, with the same reason at every
// call, when it cannot be loaded.
const CMimeEngine* MimeEngine(std::string* error);

// What the rest of the mail layer makes of an exception it caught: the engine's account when
// the engine is loaded (only then can one of its exceptions exist), else the plain text.
std::string DescribeFailure(const std::exception& e);
std::string FailureReason(const std::exception& e);
bool IsReachFailure(const std::exception& e);
bool IsConnectionFailure(const std::exception& e);

} // namespace lw
