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

class CMailSystem::CImpl
{
public:
    ~CImpl() { LogOff(); }

    int LogOn(const CMailProfile& profile, std::string* error);
    void LogOff();
    bool IsLoggedOn() const { return m_loggedOn; }
    int WalkLength() const { return static_cast<int>(m_walk.size()); }
    int SendMail(const CMailRecipient& to, const std::string& subject, const std::string& noteText,
                 std::string* error, std::size_t* sentBytes);
    int SendMessage(const CMailRecipient& to, const std::string& message, std::string* error);
    int FindNext(const std::string& previousId, std::string& foundId, std::string* error);
    int ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message, std::string* error);
    int DeleteMail(const std::string& id, std::string* error);
    int MoveAside(const std::string& id, const std::string& folder, std::string* error);
    void FreeMessage(CMailMessage& message);

    void SetReadAhead(CMailInbox::ReadAheadFilter filter)
    {
        m_readAhead = std::move(filter);
        if (m_inbox)
            m_inbox->SetReadAhead(m_readAhead);
    }

    std::shared_ptr<const std::atomic<bool>> m_cancelled;

private:
    CServiceSettings SettingsFor(const CMailUrl& url, bool implicitTls) const;
    // After a failure the inbox connection is dropped; the next operation connects anew.
    int NetworkFailure(const std::exception& e, std::string* error);

    bool m_loggedOn = false;
    CMailProfile m_profile;
    std::string m_from;
    std::unique_ptr<CMailInbox> m_inbox;
    std::unique_ptr<CMailSender> m_sender;
    CMailInbox::ReadAheadFilter m_readAhead; // handed to every inbox made

    // The walk: identifiers in the order find-next hands them out, re-read when a walk starts.
    std::vector<std::string> m_walk;
    std::unordered_map<std::string, std::size_t> m_walkIndex;
    // Set once find-next has walked past the last message: deletes from then on take effect at
    // once instead of waiting for the next walk.
    bool m_walkOver = true;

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

int CMailSystem::CImpl::LogOn(const CMailProfile& profile, std::string* error)
{
    LogOff();

    const auto inboxUrl = ParseMailUrl(profile.inbox, error);
    if (!inboxUrl)
        return MailFailure;
    const auto senderUrl = ParseMailUrl(profile.sender, error);
    if (!senderUrl)
        return MailFailure;
    const std::string& in = inboxUrl->scheme;
    const std::string& out = senderUrl->scheme;
    const bool remoteInbox = in == "imap" || in == "imaps" || in == "pop3" || in == "pop3s";
    if (!remoteInbox && in != "maildir")
        return MailFail(error, MailFailure, "unknown inbox scheme \"" + in + "\"");
    const bool smtp = out == "smtp" || out == "smtps";
    if (!smtp && out != "sendmail" && out != "maildir")
        return MailFail(error, MailFailure, "unknown sender scheme \"" + out + "\"");
    if (!profile.address.empty() && !IsValidMailAddress(profile.address))
        return MailFail(error, MailFailure, "not a valid From address: \"" + profile.address + "\"");
    m_from = profile.address.empty() ? FallbackMailAddress() : profile.address;
    m_profile = profile;
    if (m_profile.timeoutSeconds <= 0)
        m_profile.timeoutSeconds = CMailProfile{}.timeoutSeconds;

    if (in == "maildir" && !IsMaildir(inboxUrl->path))
        return MailFail(error, MailFailure, "inbox " + inboxUrl->path + " is not a Maildir (cur, new, tmp)");
    if (out == "maildir" && !IsMaildir(senderUrl->path))
        return MailFail(error, MailFailure,
                        "outbox " + senderUrl->path + " is not a Maildir (cur, new, tmp)");
    if (out == "sendmail") {
        struct stat info
        {};
        if (::stat(senderUrl->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::access(senderUrl->path.c_str(), X_OK) != 0)
            return MailFail(error, MailFailure, "no sendmail program at " + senderUrl->path);
    }

    // Servers need the mail library now; Maildirs and sendmail only once a mail is read or sent.
    const CMimeEngine* engine = nullptr;
    if (remoteInbox || smtp) {
        engine = MimeEngine(error);
        if (engine == nullptr)
            return MailFailure;
    }
    // A server that cannot be reached now is no fault of the profile: the log-on stands, and
    // every later operation connects again; the caller hears MailUnreachable.
    std::string unreachable;
    if (remoteInbox) {
        m_inbox = engine->MakeRemoteInbox(SettingsFor(*inboxUrl, in == "imaps" || in == "pop3s"),
                                          profile.caFile, error);
        if (!m_inbox) {
            LogOff();
            return MailLogonFailure;
        }
        try {
            m_inbox->Connect();
        } catch (const std::exception& e) {
            // Logged on but no inbox to open is a store that cannot be opened; anything before
            // that is a refused log-on.
            const std::string what = "inbox " + in + "://" + inboxUrl->host + ": " + engine->Reason(e);
            if (engine->IsReachProblem(e)) {
                m_inbox->Disconnect(false);
                unreachable = what;
            } else {
                const int code =
                    dynamic_cast<const CInboxUnavailable*>(&e) != nullptr ? MailFailure : MailLogonFailure;
                MailFail(error, code, what);
                LogOff();
                return code;
            }
        }
    } else {
        m_inbox = std::make_unique<CMaildirInbox>(inboxUrl->path);
    }
    m_inbox->SetReadAhead(m_readAhead);
    if (smtp) {
        m_sender = engine->MakeSmtpSender(SettingsFor(*senderUrl, out == "smtps"), profile.caFile, error);
        if (!m_sender) {
            LogOff();
            return MailLogonFailure;
        }
        try {
            m_sender->Connect();
        } catch (const std::exception& e) {
            const std::string what = "sender " + out + "://" + senderUrl->host + ": " + engine->Reason(e);
            if (engine->IsReachProblem(e)) {
                m_sender->Disconnect(false);
                unreachable += (unreachable.empty() ? "" : "; ") + what;
            } else {
                MailFail(error, MailLogonFailure, what);
                LogOff();
                return MailLogonFailure;
            }
        }
    } else if (out == "sendmail") {
        m_sender = std::make_unique<CSendmailSender>(senderUrl->path, m_profile.timeoutSeconds);
    } else {
        m_sender = std::make_unique<CMaildirSender>(senderUrl->path);
    }
    m_loggedOn = true;
    if (!unreachable.empty())
        return MailFail(error, MailUnreachable, unreachable);
    return MailOk;
}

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

int CMailSystem::CImpl::NetworkFailure(const std::exception& e, std::string* error)
{
    // Without our goodbyes when the connection itself failed: they could only wait for the
    // timeout again.
    m_inbox->Disconnect(!IsConnectionFailure(e));
    return MailFail(error, IsReachFailure(e) ? MailUnreachable : MailFailure, FailureReason(e));
}

int CMailSystem::CImpl::SendMail(const CMailRecipient& to, const std::string& subject,
                                 const std::string& noteText, std::string* error, std::size_t* sentBytes)
{
    if (!m_loggedOn)
        return MailFail(error, MailFailure, "not logged on");
    if (!IsValidMailAddress(to.address))
        return MailFail(error, MailFailure, "not a valid recipient address: \"" + to.address + "\"");
    const CMimeEngine* engine = MimeEngine(error);
    if (engine == nullptr)
        return MailFailure;
    std::string raw;
    try {
        raw = engine->ComposeTextMail(m_from, to, subject, noteText);
    } catch (const std::exception& e) {
        return MailFail(error, MailFailure, engine->Describe(e));
    }
    const int result = m_sender->Send(raw, m_from, to.address, error);
    if (result == MailOk && sentBytes != nullptr)
        *sentBytes = raw.size();
    return result;
}

int CMailSystem::CImpl::SendMessage(const CMailRecipient& to, const std::string& message, std::string* error)
{
    if (!m_loggedOn)
        return MailFail(error, MailFailure, "not logged on");
    if (!IsValidMailAddress(to.address))
        return MailFail(error, MailFailure, "not a valid recipient address: \"" + to.address + "\"");
    if (message.find('\0') != std::string::npos)
        return MailFail(error, MailFailure, "the message holds a NUL byte");
    std::string raw = ToCrLf(message);
    if (raw.empty() || raw.back() != '\n')
        raw += "\r\n";
    // The From is never invented here: a message without one is not a composed message.
    const CMimeEngine* engine = MimeEngine(error);
    if (engine == nullptr)
        return MailFailure;
    const auto headerEnd = raw.find("\r\n\r\n");
    try {
        if (engine->HeaderSender(raw.substr(0, headerEnd == std::string::npos ? raw.size() : headerEnd + 2))
                .empty())
            return MailFail(error, MailFailure, "the message has no From address");
    } catch (const std::exception& e) {
        return MailFail(error, MailFailure, "not a mail: " + engine->Describe(e));
    }
    return m_sender->Send(raw, m_from, to.address, error);
}

int CMailSystem::CImpl::FindNext(const std::string& previousIdIn, std::string& foundId, std::string* error)
{
    // The caller may hand in one buffer for both, as the retrieval pass's seed and result.
    const std::string previousId = previousIdIn; // NOLINT(performance-unnecessary-copy-initialization)
    foundId.clear();
    if (!m_loggedOn)
        return MailFail(error, MailFailure, "not logged on");
    try {
        if (previousId.empty()) {
            m_walkOver = false;
            m_walk = m_inbox->List(true);
            m_walkIndex.clear();
            for (std::size_t i = 0; i < m_walk.size(); ++i)
                m_walkIndex.emplace(m_walk[i], i);
            if (m_walk.empty()) {
                m_walkOver = true;
                return MailNoMessages;
            }
            foundId = m_walk.front();
            return MailOk;
        }
        const auto position = m_walkIndex.find(previousId);
        if (position == m_walkIndex.end())
            return MailFail(error, MailUnknownMessage,
                            "not an identifier of this walk: \"" + previousId + "\"");
        // Messages deleted during the walk are passed over.
        for (std::size_t next = position->second + 1; next < m_walk.size(); ++next) {
            if (!m_inbox->IsDeletePending(m_walk[next])) {
                foundId = m_walk[next];
                return MailOk;
            }
        }
        // At the end: mail that arrived during the walk joins it.
        const std::size_t before = m_walk.size();
        for (const auto& id : m_inbox->List(false)) {
            if (m_walkIndex.emplace(id, m_walk.size()).second)
                m_walk.push_back(id);
        }
        if (m_walk.size() == before) {
            m_walkOver = true;
            m_inbox->EndWalk();
            return MailNoMessages;
        }
        foundId = m_walk[before];
        return MailOk;
    } catch (const std::exception& e) {
        return NetworkFailure(e, error);
    }
}

int CMailSystem::CImpl::ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message,
                                 std::string* error)
{
    message = CMailMessage{};
    if (!m_loggedOn)
        return MailFail(error, MailFailure, "not logged on");
    if (id.empty() || id.size() > MaxMailIdLength)
        return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
    int result = MailFailure;
    try {
        result = m_inbox->Read(id, envelopeOnly, message, m_attachments, error);
    } catch (const std::exception& e) {
        result = NetworkFailure(e, error);
    }
    if (result != MailOk)
        FreeMessage(message);
    else
        message.id = id;
    return result;
}

int CMailSystem::CImpl::DeleteMail(const std::string& id, std::string* error)
{
    if (!m_loggedOn)
        return MailFail(error, MailFailure, "not logged on");
    if (id.empty() || id.size() > MaxMailIdLength)
        return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
    try {
        return m_inbox->Delete(id, m_walkOver, error);
    } catch (const std::exception& e) {
        return NetworkFailure(e, error);
    }
}

int CMailSystem::CImpl::MoveAside(const std::string& id, const std::string& folder, std::string* error)
{
    if (!m_loggedOn)
        return MailFail(error, MailFailure, "not logged on");
    if (id.empty() || id.size() > MaxMailIdLength)
        return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
    try {
        return m_inbox->MoveAside(id, folder, error);
    } catch (const std::exception& e) {
        return NetworkFailure(e, error);
    }
}

void CMailSystem::CImpl::FreeMessage(CMailMessage& message)
{
    for (const auto& file : message.attachmentPaths)
        m_attachments.Remove(file);
    message = CMailMessage{};
}

// ---- public face

CInboxUnavailable::~CInboxUnavailable() = default;

CMailSystem::CMailSystem() : m_impl(std::make_unique<CImpl>()) {}

CMailSystem::~CMailSystem() = default;

int CMailSystem::LogOn(const CMailProfile& profile, std::string* error)
{
    try {
        return m_impl->LogOn(profile, error);
    } catch (const std::exception& e) {
        m_impl->LogOff();
        return MailFail(error, MailFailure, DescribeFailure(e));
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

void CMailSystem::SetCancelFlag(std::shared_ptr<const std::atomic<bool>> cancelled)
{
    m_impl->m_cancelled = std::move(cancelled);
}

int CMailSystem::ResolveName(const std::string& name, CMailRecipient& recipient, std::string* error)
{
    const auto parsed = ParseRecipient(name);
    if (!parsed)
        return MailFail(error, MailFailure, "not a mail address: \"" + name + "\"");
    recipient = *parsed;
    return MailOk;
}

int CMailSystem::SendMail(const CMailRecipient& to, const std::string& subject, const std::string& noteText,
                          std::string* error, std::size_t* sentBytes)
{
    try {
        return m_impl->SendMail(to, subject, noteText, error, sentBytes);
    } catch (const std::exception& e) {
        return MailFail(error, MailFailure, DescribeFailure(e));
    }
}

int CMailSystem::SendMessage(const CMailRecipient& to, const std::string& message, std::string* error)
{
    try {
        return m_impl->SendMessage(to, message, error);
    } catch (const std::exception& e) {
        return MailFail(error, MailFailure, DescribeFailure(e));
    }
}

int CMailSystem::FindNext(const std::string& previousId, std::string& foundId, std::string* error)
{
    try {
        return m_impl->FindNext(previousId, foundId, error);
    } catch (const std::exception& e) {
        return MailFail(error, MailFailure, DescribeFailure(e));
    }
}

int CMailSystem::ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message, std::string* error)
{
    try {
        return m_impl->ReadMail(id, envelopeOnly, message, error);
    } catch (const std::exception& e) {
        m_impl->FreeMessage(message);
        return MailFail(error, MailFailure, DescribeFailure(e));
    }
}

int CMailSystem::DeleteMail(const std::string& id, std::string* error)
{
    try {
        return m_impl->DeleteMail(id, error);
    } catch (const std::exception& e) {
        return MailFail(error, MailFailure, DescribeFailure(e));
    }
}

int CMailSystem::MoveAside(const std::string& id, const std::string& folder, std::string* error)
{
    try {
        return m_impl->MoveAside(id, folder, error);
    } catch (const std::exception& e) {
        return MailFail(error, MailFailure, DescribeFailure(e));
    }
}

void CMailSystem::FreeMessage(CMailMessage& message)
{
    m_impl->FreeMessage(message);
}

} // namespace lw
