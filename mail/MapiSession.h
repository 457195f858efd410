// The mail session: the program's one connection to the mail system. It owns the router list,
// mails the requests waiting in the cache (at idle time), and brings the robots' replies back
// into the cache (the retrieval pass).
#pragma once

#include "MailSystem.h"
#include "RouterList.h"

#include <QSettings>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace lw {

class CCacheDatabase;
class CMessageSink;
class CPendingRequests;

class CMapiSession
{
public:
    // Asked, on the desktop, when the log-on fails: may change the profile (the "Mail Login"
    // dialog) and gives TRUE to try again, FALSE to give up.
    using LogOnPrompt = std::function<bool(CMailProfile& profile, int failure, const std::string& reason)>;

    static constexpr int MailSystemMissing = -1;
    static constexpr int LogOnFailed = -2;
    // How often one find-next failure is tried again before the pass gives up.
    static constexpr int FindNextRetries = 3;

    // Loads the router list first, then logs on. Throws int MailSystemMissing (-1: unknown
    // scheme, a store that cannot be opened) or LogOnFailed (-2: refused or cancelled log-on).
    CMapiSession(CCacheDatabase& database, CMessageSink& messages, CMailProfile profile,
                 const LogOnPrompt& prompt = {});
    CMapiSession(const CMapiSession&) = delete;
    CMapiSession& operator=(const CMapiSession&) = delete;
    // Logs off, then the router list saves itself when it changed.
    virtual ~CMapiSession();

    // Mails the request for `url` through the active router; gives the router's name. 1 on
    // success; throws int -1 when the recipient cannot be resolved or the mail cannot be sent.
    int SendRequest(const std::string& url, std::string& routerName);
    void SendPendingRequests();
    void SetSendPending() { m_sendPending = true; }
    bool IsSendPending() const { return m_sendPending; }
    // Idle work: sends when requests are pending. Always 0: it never asks for more idle time.
    int SendIfPending();
    // The same pass in slices, for the server's idle time: mails pending requests for at most
    // `budget`, so that browsers never wait long behind a send pass. TRUE while the pass has
    // rows left. A request that arrives during a pass is mailed by the next one.
    bool SendPendingFor(std::chrono::milliseconds budget);
    // One retrieval pass over the inbox.
    void RetrieveMail();

    CRouterList& Routers() { return m_routers; }
    CMailSystem& MailSystem() { return m_mail; }

private:
    void SendRow(CPendingRequests& pending);

    // The router list lives in the settings, which must outlive it.
    QSettings m_settings;
    CRouterList m_routers;
    CCacheDatabase& m_database;
    bool m_sendPending = false;
    std::unique_ptr<CPendingRequests> m_slicedPass; // the pass SendPendingFor is working through
    CMailSystem m_mail;
};

} // namespace lw
