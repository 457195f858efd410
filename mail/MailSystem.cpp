// The public face of the mail layer: picks the inbox and sender for the profile's schemes and
// runs the find-next walk over the inbox. Owned by one thread (the mail worker's); only the
// cancel flag is shared, read-only here.
#include "mail/MailSystem.h"

#include "mail/AttachmentFolder.h"
#include "mail/MailAddress.h"
#include "mail/MailCommon.h"
#include "mail/MailUrl.h"
#include "mail/Maildir.h"
#include "mail/MaildirInbox.h"
#include "mail/MaildirSender.h"
#include "mail/MimeEngine.h"
#include "mail/SendmailSender.h"

#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace lw {

// Holds the transports, the profile and the walk state behind the facade. Each facade method below
// forwards here inside a try block, so exceptions that escape these methods become Failure there.
class CMailSystem::CImpl
{
public:
    // Ends the session on destruction, so the connections close and the attachment folder is
    // removed.
    ~CImpl() { LogOff(); }

    CMailResult LogOn(const CMailProfile& profile);
    void LogOff();
    bool IsLoggedOn() const { return m_loggedOn; }
    int WalkLength() const { return static_cast<int>(m_walk.size()); }
    CMailResult SendMail(const CMailRecipient& to, const std::string& subject, const std::string& noteText,
                         std::size_t* sentBytes);
    CMailResult SendMessage(const CMailRecipient& to, const std::string& message);
    CMailResult FindNext(const std::string& previousId, std::string& foundId);
    CMailResult ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message);
    CMailResult DeleteMail(const std::string& id);
    CMailResult MoveAside(const std::string& id, const std::string& folder);
    void FreeMessage(CMailMessage& message);

    void SetReadAhead(CMailInbox::ReadAheadFilter filter)
    {
        m_readAhead = std::move(filter);
        if (m_inbox)
            m_inbox->SetReadAhead(m_readAhead);
    }

    // Copied into each transport's settings by SettingsFor during LogOn; a flag set afterwards
    // does not reach transports already made.
    std::shared_ptr<const std::atomic<bool>> m_cancelled;

private:
    // The inbox and sender share the profile's user name, password, timeout and cancel flag; only
    // the URL and whether TLS starts at once differ.
    CServiceSettings SettingsFor(const CMailUrl& url, bool implicitTls) const;
    // After a failure the inbox connection is dropped; the next operation connects anew.
    CMailResult NetworkFailure(const std::exception& e);

    bool m_loggedOn = false;
    CMailProfile m_profile;
    // The envelope sender and the From of composed mails: the profile's address, or
    // FallbackMailAddress when that is empty.
    std::string m_from;
    std::unique_ptr<CMailInbox> m_inbox;
    std::unique_ptr<CMailSender> m_sender;
    CMailInbox::ReadAheadFilter m_readAhead; // handed to every inbox made

    // The walk: identifiers in the order find-next hands them out, re-read when a walk starts.
    std::vector<std::string> m_walk;
    // Maps each identifier to its position in m_walk. It serves the lookup in FindNext and keeps
    // mail listed again at the end of a walk from being added twice.
    std::unordered_map<std::string, std::size_t> m_walkIndex;
    // Set once find-next has walked past the last message: deletes from then on take effect at
    // once instead of waiting for the next walk.
    bool m_walkOver = true;

    // Files written by reads; FreeMessage removes them one message at a time and LogOff removes
    // all of them at once.
    CAttachmentFolder m_attachments;
};

CServiceSettings CMailSystem::CImpl::SettingsFor(const CMailUrl& url, bool implicitTls) const
{
    CServiceSettings settings;
    settings.url = url;
    settings.implicitTls = implicitTls;
    settings.userName = m_profile.userName;
    settings.password = m_profile.password;
    settings.timeoutSeconds = m_profile.timeoutSeconds;
    settings.cancelled = m_cancelled;
    return settings;
}

CMailResult CMailSystem::CImpl::LogOn(const CMailProfile& profile)
{
    // Whatever the outcome, the previous session's connections, walk and attachment files are gone
    // first, so a refused profile leaves the system logged off.
    LogOff();

    std::string error;
    const auto inboxUrl = ParseMailUrl(profile.inbox, &error);
    if (!inboxUrl)
        return CMailResult(EMailResult::Failure, error);
    const auto senderUrl = ParseMailUrl(profile.sender, &error);
    if (!senderUrl)
        return CMailResult(EMailResult::Failure, error);
    const std::string& in = inboxUrl->scheme;
    const std::string& out = senderUrl->scheme;
    const bool remoteInbox = in == "imap" || in == "imaps" || in == "pop3" || in == "pop3s";
    if (!remoteInbox && in != "maildir")
        return CMailResult(EMailResult::Failure, "unknown inbox scheme \"" + in + "\"");
    const bool smtp = out == "smtp" || out == "smtps";
    if (!smtp && out != "sendmail" && out != "maildir")
        return CMailResult(EMailResult::Failure, "unknown sender scheme \"" + out + "\"");
    if (!profile.address.empty() && !IsValidMailAddress(profile.address))
        return CMailResult(EMailResult::Failure, "not a valid From address: \"" + profile.address + "\"");
    m_from = profile.address.empty() ? FallbackMailAddress() : profile.address;
    m_profile = profile;
    // Zero or negative timeouts become the default; the stored profile is the one SettingsFor
    // hands to the transports.
    if (m_profile.timeoutSeconds <= 0)
        m_profile.timeoutSeconds = CMailProfile{}.timeoutSeconds;

    if (in == "maildir" && !IsMaildir(inboxUrl->path))
        return CMailResult(EMailResult::Failure,
                           "inbox " + inboxUrl->path + " is not a Maildir (cur, new, tmp)");
    if (out == "maildir" && !IsMaildir(senderUrl->path))
        return CMailResult(EMailResult::Failure,
                           "outbox " + senderUrl->path + " is not a Maildir (cur, new, tmp)");
    if (out == "sendmail") {
        struct stat info
        {};
        // Unlike in CheckMailProfile, the program must also be a regular file.
        if (::stat(senderUrl->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::access(senderUrl->path.c_str(), X_OK) != 0)
            return CMailResult(EMailResult::Failure, "no sendmail program at " + senderUrl->path);
    }

    // Servers need the mail library now; Maildirs and sendmail only once a mail is read or sent.
    const CMimeEngine* engine = nullptr;
    if (remoteInbox || smtp) {
        engine = MimeEngine(&error);
        if (engine == nullptr)
            return CMailResult(EMailResult::Failure, error);
    }
    // A server that cannot be reached now is no fault of the profile: the log-on stands, and
    // every later operation connects again; the caller hears Unreachable.
    std::string unreachable;
    if (remoteInbox) {
        // TLS starts at once for imaps and pop3s. A null inbox means it could not be set up, which
        // is reported as a refused log-on.
        m_inbox = engine->MakeRemoteInbox(SettingsFor(*inboxUrl, in == "imaps" || in == "pop3s"),
                                          profile.caFile, &error);
        if (!m_inbox) {
            LogOff();
            return CMailResult(EMailResult::LogOnFailure, error);
        }
        try {
            m_inbox->Connect();
        } catch (const std::exception& e) {
            // Logged on but no inbox to open is a store that cannot be opened; anything before
            // that is a refused log-on.
            const std::string what = "inbox " + in + "://" + inboxUrl->host + ": " + engine->Reason(e);
            // A reach problem keeps the inbox object, disconnected, and the log-on goes on; any
            // other error ends it.
            if (engine->IsReachProblem(e)) {
                m_inbox->Disconnect(false);
                unreachable = what;
            } else {
                const EMailResult code = dynamic_cast<const CInboxUnavailable*>(&e) != nullptr
                                             ? EMailResult::Failure
                                             : EMailResult::LogOnFailure;
                LogOff();
                return CMailResult(code, what);
            }
        }
    } else {
        m_inbox = std::make_unique<CMaildirInbox>(inboxUrl->path);
    }
    // Given to every inbox, remote or Maildir, so a filter set before LogOn takes effect.
    m_inbox->SetReadAhead(m_readAhead);
    if (smtp) {
        m_sender = engine->MakeSmtpSender(SettingsFor(*senderUrl, out == "smtps"), profile.caFile, &error);
        if (!m_sender) {
            LogOff();
            return CMailResult(EMailResult::LogOnFailure, error);
        }
        try {
            m_sender->Connect();
        } catch (const std::exception& e) {
            const std::string what = "sender " + out + "://" + senderUrl->host + ": " + engine->Reason(e);
            if (engine->IsReachProblem(e)) {
                m_sender->Disconnect(false);
                unreachable += (unreachable.empty() ? "" : "; ") + what;
            } else {
                LogOff();
                return CMailResult(EMailResult::LogOnFailure, what);
            }
        }
    } else if (out == "sendmail") {
        m_sender = std::make_unique<CSendmailSender>(senderUrl->path, m_profile.timeoutSeconds);
    } else {
        m_sender = std::make_unique<CMaildirSender>(senderUrl->path);
    }
    // Logged on even when a server was out of reach; the answer then carries the reasons with
    // Unreachable.
    m_loggedOn = true;
    if (!unreachable.empty())
        return CMailResult(EMailResult::Unreachable, unreachable);
    return EMailResult::Ok;
}

// Each step checks for an absent transport or tolerates one, so calling it twice, or from the
// destructor after an explicit log-off, does nothing more. The sender gets a polite goodbye.
// Resetting the walk with m_walkOver true means no walk is running.
void CMailSystem::CImpl::LogOff()
{
    if (m_sender)
        m_sender->Disconnect(true);
    if (m_inbox)
        m_inbox->Close();
    m_sender.reset();
    m_inbox.reset();
    m_walk.clear();
    m_walkIndex.clear();
    m_walkOver = true;
    m_attachments.RemoveAll();
    m_loggedOn = false;
}

// Only the inbox is disconnected, since every caller of this is an inbox operation. A reach
// failure, a cancel included, gives Unreachable; anything else gives Failure.
CMailResult CMailSystem::CImpl::NetworkFailure(const std::exception& e)
{
    // Without our goodbyes when the connection itself failed: they could only wait for the
    // timeout again.
    m_inbox->Disconnect(!IsConnectionFailure(e));
    return CMailResult(IsReachFailure(e) ? EMailResult::Unreachable : EMailResult::Failure, FailureReason(e));
}

CMailResult CMailSystem::CImpl::SendMail(const CMailRecipient& to, const std::string& subject,
                                         const std::string& noteText, std::size_t* sentBytes)
{
    // Checked in this order: logged on, recipient address, engine, composition. Each failure
    // returns before anything is handed to the sender.
    if (!m_loggedOn)
        return CMailResult(EMailResult::Failure, "not logged on");
    if (!IsValidMailAddress(to.address))
        return CMailResult(EMailResult::Failure, "not a valid recipient address: \"" + to.address + "\"");
    std::string error;
    // The engine is fetched for each mail because LogOn loads it only for server transports; a
    // Maildir or sendmail sender needs it first here.
    const CMimeEngine* engine = MimeEngine(&error);
    if (engine == nullptr)
        return CMailResult(EMailResult::Failure, error);
    std::string raw;
    try {
        raw = engine->ComposeTextMail(m_from, to, subject, noteText);
    } catch (const std::exception& e) {
        return CMailResult(EMailResult::Failure, engine->Describe(e));
    }
    CMailResult result = m_sender->Send(raw, m_from, to.address);
    // The size is written only on Ok, so a caller's counter keeps its old value after a failure.
    if (result.Ok() && sentBytes != nullptr)
        *sentBytes = raw.size();
    return result;
}

CMailResult CMailSystem::CImpl::SendMessage(const CMailRecipient& to, const std::string& message)
{
    if (!m_loggedOn)
        return CMailResult(EMailResult::Failure, "not logged on");
    if (!IsValidMailAddress(to.address))
        return CMailResult(EMailResult::Failure, "not a valid recipient address: \"" + to.address + "\"");
    if (message.find('\0') != std::string::npos)
        return CMailResult(EMailResult::Failure, "the message holds a NUL byte");
    // Lone LFs become CR LF, and the text is made to end with a line end: "From: a@b\n\nhi"
    // becomes "From: a@b\r\n\r\nhi\r\n".
    std::string raw = ToCrLf(message);
    if (raw.empty() || raw.back() != '\n')
        raw += "\r\n";
    // The From is never invented here: a message without one is not a composed message.
    std::string error;
    const CMimeEngine* engine = MimeEngine(&error);
    if (engine == nullptr)
        return CMailResult(EMailResult::Failure, error);
    // The header is everything up to and including the CR LF that ends its last line; a text with
    // no blank line is taken whole as its header.
    const auto headerEnd = raw.find("\r\n\r\n");
    try {
        if (engine->HeaderSender(raw.substr(0, headerEnd == std::string::npos ? raw.size() : headerEnd + 2))
                .empty())
            return CMailResult(EMailResult::Failure, "the message has no From address");
    } catch (const std::exception& e) {
        return CMailResult(EMailResult::Failure, "not a mail: " + engine->Describe(e));
    }
    // Sent unchanged apart from line ends; m_from is only the envelope sender.
    return m_sender->Send(raw, m_from, to.address);
}

CMailResult CMailSystem::CImpl::FindNext(const std::string& previousIdIn, std::string& foundId)
{
    // The caller may hand in one buffer for both, as the retrieval pass's seed and result.
    const std::string previousId = previousIdIn; // NOLINT(performance-unnecessary-copy-initialization)
    foundId.clear();
    if (!m_loggedOn)
        return CMailResult(EMailResult::Failure, "not logged on");
    try {
        // An empty previousId starts a new walk: the inbox is listed afresh and the index rebuilt.
        // An empty inbox ends the walk at once with NoMessages.
        if (previousId.empty()) {
            m_walkOver = false;
            m_walk = m_inbox->List(true);
            m_walkIndex.clear();
            for (std::size_t i = 0; i < m_walk.size(); ++i)
                m_walkIndex.emplace(m_walk[i], i);
            if (m_walk.empty()) {
                m_walkOver = true;
                return EMailResult::NoMessages;
            }
            foundId = m_walk.front();
            return EMailResult::Ok;
        }
        const auto position = m_walkIndex.find(previousId);
        // An identifier from an earlier walk, or one never handed out, is not in the index.
        if (position == m_walkIndex.end())
            return CMailResult(EMailResult::UnknownMessage,
                               "not an identifier of this walk: \"" + previousId + "\"");
        // Messages deleted during the walk are passed over.
        for (std::size_t next = position->second + 1; next < m_walk.size(); ++next) {
            if (!m_inbox->IsDeletePending(m_walk[next])) {
                foundId = m_walk[next];
                return EMailResult::Ok;
            }
        }
        // At the end: mail that arrived during the walk joins it.
        const std::size_t before = m_walk.size();
        // Emplace succeeds only for identifiers not yet in the walk, so only new mail is appended,
        // in listing order. With a walk of a, b: after b, a listing of a, b, c appends c at
        // position 2 and returns it. After c, the same listing adds nothing, so the walk ends.
        for (const auto& id : m_inbox->List(false)) {
            if (m_walkIndex.emplace(id, m_walk.size()).second)
                m_walk.push_back(id);
        }
        if (m_walk.size() == before) {
            // Within FindNext, only here and at an empty first listing does a walk end; a failure
            // partway leaves m_walkOver false.
            m_walkOver = true;
            m_inbox->EndWalk();
            return EMailResult::NoMessages;
        }
        foundId = m_walk[before];
        return EMailResult::Ok;
    } catch (const std::exception& e) {
        return NetworkFailure(e);
    }
}

CMailResult CMailSystem::CImpl::ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message)
{
    // The message is cleared first, so a failed read never leaves data from an earlier one.
    // Identifiers that are empty or longer than MaxMailIdLength give UnknownMessage without
    // touching the inbox.
    message = CMailMessage{};
    if (!m_loggedOn)
        return CMailResult(EMailResult::Failure, "not logged on");
    if (id.empty() || id.size() > MaxMailIdLength)
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    CMailResult result(EMailResult::Failure);
    try {
        result = m_inbox->Read(id, envelopeOnly, message, m_attachments);
    } catch (const std::exception& e) {
        result = NetworkFailure(e);
    }
    // On failure, any attachment files the read already wrote are removed; the id is stamped only
    // on success.
    if (!result.Ok())
        FreeMessage(message);
    else
        message.id = id;
    return result;
}

CMailResult CMailSystem::CImpl::DeleteMail(const std::string& id)
{
    if (!m_loggedOn)
        return CMailResult(EMailResult::Failure, "not logged on");
    if (id.empty() || id.size() > MaxMailIdLength)
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    try {
        // m_walkOver tells the inbox whether a walk is running; while one is, FindNext passes over
        // the message through IsDeletePending.
        return m_inbox->Delete(id, m_walkOver);
    } catch (const std::exception& e) {
        return NetworkFailure(e);
    }
}

CMailResult CMailSystem::CImpl::MoveAside(const std::string& id, const std::string& folder)
{
    if (!m_loggedOn)
        return CMailResult(EMailResult::Failure, "not logged on");
    if (id.empty() || id.size() > MaxMailIdLength)
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    try {
        // The folder name goes to the inbox as given; only the id is checked here.
        return m_inbox->MoveAside(id, folder);
    } catch (const std::exception& e) {
        return NetworkFailure(e);
    }
}

void CMailSystem::CImpl::FreeMessage(CMailMessage& message)
{
    // Only the files listed in the message are removed from the folder; the folder itself stays
    // until LogOff.
    for (const auto& file : message.attachmentPaths)
        m_attachments.Remove(file);
    message = CMailMessage{};
}

// ---- public face

CInboxUnavailable::~CInboxUnavailable() = default;

CMailSystem::CMailSystem() : m_impl(std::make_unique<CImpl>()) {}

CMailSystem::~CMailSystem() = default;

// An exception escaping the log-on logs off, so no half-made session remains, and becomes Failure.
CMailResult CMailSystem::LogOn(const CMailProfile& profile)
{
    try {
        return m_impl->LogOn(profile);
    } catch (const std::exception& e) {
        m_impl->LogOff();
        return CMailResult(EMailResult::Failure, DescribeFailure(e));
    }
}

void CMailSystem::LogOff()
{
    m_impl->LogOff();
}

bool CMailSystem::IsLoggedOn() const
{
    return m_impl->IsLoggedOn();
}

int CMailSystem::WalkLength() const
{
    return m_impl->WalkLength();
}

void CMailSystem::SetReadAhead(std::function<bool(const CMailMessage& envelope)> filter)
{
    m_impl->SetReadAhead(std::move(filter));
}

// Only stored here; transports made by a later LogOn take it up through SettingsFor.
void CMailSystem::SetCancelFlag(std::shared_ptr<const std::atomic<bool>> cancelled)
{
    m_impl->m_cancelled = std::move(cancelled);
}

// Parsing only: it needs no log-on and touches no server.
CMailResult CMailSystem::ResolveName(const std::string& name, CMailRecipient& recipient)
{
    const auto parsed = ParseRecipient(name);
    if (!parsed)
        return CMailResult(EMailResult::Failure, "not a mail address: \"" + name + "\"");
    recipient = *parsed;
    return EMailResult::Ok;
}

CMailResult CMailSystem::SendMail(const CMailRecipient& to, const std::string& subject,
                                  const std::string& noteText, std::size_t* sentBytes)
{
    // As in every facade method, an exception is turned into Failure with DescribeFailure's
    // reason.
    try {
        return m_impl->SendMail(to, subject, noteText, sentBytes);
    } catch (const std::exception& e) {
        return CMailResult(EMailResult::Failure, DescribeFailure(e));
    }
}

CMailResult CMailSystem::SendMessage(const CMailRecipient& to, const std::string& message)
{
    try {
        return m_impl->SendMessage(to, message);
    } catch (const std::exception& e) {
        return CMailResult(EMailResult::Failure, DescribeFailure(e));
    }
}

CMailResult CMailSystem::FindNext(const std::string& previousId, std::string& foundId)
{
    try {
        return m_impl->FindNext(previousId, foundId);
    } catch (const std::exception& e) {
        return CMailResult(EMailResult::Failure, DescribeFailure(e));
    }
}

CMailResult CMailSystem::ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message)
{
    try {
        return m_impl->ReadMail(id, envelopeOnly, message);
    } catch (const std::exception& e) {
        // An exception from the read also releases the message's attachment files.
        m_impl->FreeMessage(message);
        return CMailResult(EMailResult::Failure, DescribeFailure(e));
    }
}

CMailResult CMailSystem::DeleteMail(const std::string& id)
{
    try {
        return m_impl->DeleteMail(id);
    } catch (const std::exception& e) {
        return CMailResult(EMailResult::Failure, DescribeFailure(e));
    }
}

CMailResult CMailSystem::MoveAside(const std::string& id, const std::string& folder)
{
    try {
        return m_impl->MoveAside(id, folder);
    } catch (const std::exception& e) {
        return CMailResult(EMailResult::Failure, DescribeFailure(e));
    }
}

void CMailSystem::FreeMessage(CMailMessage& message)
{
    m_impl->FreeMessage(message);
}

} // namespace lw
