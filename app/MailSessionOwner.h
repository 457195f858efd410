// The document's mail session: made for the stored profile and the account the document holds,
// made again when the cache or the profile changes, and the one way requests and retrievals
// reach it. Without the mail library, or with a profile refused, there is none and the gateway
// serves its cache.
#pragma once

#include "mail/MapiSession.h"
#include "pages/PageHost.h"

#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace lw {

class CCacheDatabase;
class CMessageSink;

class CMailSessionOwner
{
public:
    CMailSessionOwner(CCacheDatabase& database, CMessageSink& messages);
    CMailSessionOwner(const CMailSessionOwner&) = delete;
    CMailSessionOwner& operator=(const CMailSessionOwner&) = delete;

    // Asked on the desktop when the mail log-on fails (the "Mail Login" dialog); none headless.
    void SetLogOnPrompt(CMapiSession::LogOnPrompt prompt) { m_logOnPrompt = std::move(prompt); }
    bool HasLogOnPrompt() const { return static_cast<bool>(m_logOnPrompt); }
    // Told the session's state line on every change, and each line of its report.
    void SetListeners(std::function<void(const std::string&)> state,
                      std::function<void(const std::string&)> report)
    {
        m_stateListener = std::move(state);
        m_reportListener = std::move(report);
    }

    // Ends the session there is (it logs off first) and makes one for the stored profile and
    // this account. FALSE, with the message shown, when the profile is refused; TRUE without a
    // session when the mail library is missing, or only the password is, because the secret
    // store could not be asked (its message has said so).
    bool Renew(const QString& user, const QString& password, const QString& address);
    // Logs off; the router list saves itself when it changed.
    void Reset() { m_session.reset(); }

    CMapiSession* Session() { return m_session.get(); }
    const CMapiSession* Session() const { return m_session.get(); }

    // A request waits to be mailed (see CPageHost::SetSendPending).
    void SetSendPending();
    void RetrieveMail();
    void RequestRetrieval(std::chrono::milliseconds wait, CPageHost::RetrievalDone done);

private:
    // Has the mail worker send what waits, once this round is committed.
    void PostSendPass();

    CCacheDatabase& m_database;
    CMessageSink& m_messages;
    CMapiSession::LogOnPrompt m_logOnPrompt;
    std::function<void(const std::string&)> m_stateListener;
    std::function<void(const std::string&)> m_reportListener;
    std::unique_ptr<CMapiSession> m_session;
    bool m_mimeWarningShown = false;
    bool m_sendPosted = false;
    // Requests for a lean router wait here for the rest of their burst (SetSendPending); also
    // the context of the queued calls, so that none outlives this owner.
    QTimer m_gatherTimer;
    std::chrono::steady_clock::time_point m_gatherSince{};
};

} // namespace lw
