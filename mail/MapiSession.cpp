#include "MapiSession.h"

#include "AppSettings.h"
#include "CacheDatabase.h"
#include "CacheTable.h"
#include "PendingRequests.h"
#include "Strings.h"

#include <cstring>

namespace lw {

CMapiSession::CMapiSession(CCacheDatabase& database, CMessageSink& messages, CMailProfile profile,
                           const LogOnPrompt& prompt)
    : m_settings(SettingsCompany(), SettingsApplication()), m_routers(m_settings, messages),
      m_database(database)
{
    for (;;) {
        std::string reason;
        const int result = m_mail.LogOn(profile, &reason);
        if (result == MailOk)
            return;
        // The desktop offers the log-on dialog for a profile that is incomplete or refused, as
        // a mail system's own log-on would; headless there is no one to ask.
        if (!prompt || !prompt(profile, result, reason))
            throw result == MailLogonFailure || prompt ? LogOnFailed : MailSystemMissing;
    }
}

CMapiSession::~CMapiSession()
{
    m_mail.LogOff();
}

int CMapiSession::SendRequest(const std::string& url, std::string& routerName)
{
    std::string recipientText, subject, body;
    m_routers.ComposeRequest(url, routerName, recipientText, subject, body);
    CMailRecipient recipient;
    if (m_mail.ResolveName(recipientText, recipient) != MailOk)
        throw MailSystemMissing;
    if (m_mail.SendMail(recipient, subject, body) != MailOk)
        throw MailSystemMissing;
    return 1;
}

void CMapiSession::SendRow(CPendingRequests& pending)
{
    try {
        pending.Edit();
        pending.m_serviceStart = NowText();
        pending.m_status = StatusRequested;
        std::string routerName;
        SendRequest(pending.m_url, routerName);
        pending.m_contentProvider = routerName.substr(0, CRouterList::MaxNameLength);
        pending.Update();
    } catch (int) {
        // Not sent: the row stays pending with its old values.
    } catch (const CDbError&) {
        // Sent but not marked: the row stays pending and is mailed again later.
    }
}

void CMapiSession::SendPendingRequests()
{
    CPendingRequests pending(m_database);
    pending.Open();
    for (; !pending.IsEOF(); pending.MoveNext())
        SendRow(pending);
    pending.Close();
    m_sendPending = false;
}

bool CMapiSession::SendPendingFor(std::chrono::milliseconds budget)
{
    if (!m_slicedPass) {
        if (!m_sendPending)
            return false;
        auto pass = std::make_unique<CPendingRequests>(m_database);
        try {
            pass->Open();
        } catch (const CDbError&) {
            return false; // the flag stays: the next request that raises it tries again
        }
        // Cleared when the pass starts, so that a request stored meanwhile raises it again.
        m_sendPending = false;
        m_slicedPass = std::move(pass);
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!m_slicedPass->IsEOF()) {
        SendRow(*m_slicedPass);
        m_slicedPass->MoveNext();
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    if (!m_slicedPass->IsEOF())
        return true;
    m_slicedPass.reset();
    return m_sendPending;
}

int CMapiSession::SendIfPending()
{
    if (m_sendPending) {
        try {
            SendPendingRequests();
        } catch (const CDbError&) {
            // The pending rows could not even be listed; the flag stays for the next idle pass.
        }
    }
    return 0;
}

void CMapiSession::RetrieveMail()
{
    // Replies are deleted only once their pages are committed. A transaction the server still
    // holds open for its round would keep them uncommitted, so it is finished first.
    if (m_database.IsOpen())
        m_database.EndRound();

    std::string previousId;
    bool deletePending = false;
    int failures = 0;
    for (;;) {
        std::string foundId;
        const int found = m_mail.FindNext(previousId, foundId);
        if (deletePending) {
            // Deferred until now so that the deleted message could still seed this find-next.
            m_mail.DeleteMail(previousId);
            deletePending = false;
        }
        if (found == MailNoMessages)
            return;
        if (found != MailOk) {
            if (++failures > FindNextRetries)
                return;
            continue;
        }
        failures = 0;
        previousId = foundId;

        CMailMessage envelope;
        if (m_mail.ReadMail(foundId, true, envelope) != MailOk)
            continue;
        std::string url;
        if (m_routers.ParseReply(envelope, url) != ReplyOk)
            continue; // not a reply we can use: it stays, unread if it was

        CMailMessage message;
        if (m_mail.ReadMail(foundId, false, message) != MailOk)
            continue;
        std::string content;
        const ReplyCode result = m_routers.GetReplyContent(message, url, content);
        m_mail.FreeMessage(message); // the attachment files go, whatever the result
        if (result != ReplyOk)
            continue;

        // The page is stored as text: up to its first zero byte.
        content.resize(std::strlen(content.c_str()));
        try {
            CCacheTable table(m_database);
            if (table.FindByUrl(url) == 0)
                continue; // nobody asked for this page: the reply stays in the inbox
            table.StoreContent(url, content, false);
            deletePending = true;
        } catch (const CDbError&) {
            // Not stored: the reply stays for a later pass.
        }
    }
}

} // namespace lw
