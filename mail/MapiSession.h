// The mail session: the program's one connection to the mail system. It owns the router list,
// has the requests waiting in the cache mailed, and the robots' replies brought back into the
// cache (the retrieval pass).
//
// Threads: this object, the router list and the mail state belong to the serving thread, which
// calls every operation here and hears every result there. The mail calls themselves run on the
// mail worker (MailWorker.h): the session posts units of work to it, each with an immutable copy
// of the routers (RouterSnapshot.h), and nothing here ever waits for a mail server.
#pragma once

#include "cache/MailTally.h"
#include "mail/LetterwebRouter.h"
#include "mail/MailPasses.h"
#include "mail/MailSystem.h"
#include "mail/RouterList.h"

#include <QSettings>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace lw {

class CCacheDatabase;
class CMailWorker;
class CMessageSink;

// What the mail session is doing and how its last attempts went: for the tray's tool tip and the
// lines a headless program writes.
struct CMailState
{
    enum class EActivity
    {
        LoggingOn,
        Idle,
        Sending,
        Retrieving,
    };
    EActivity activity = EActivity::LoggingOn;
    int done = 0; // of the running pass
    int total = 0;
    bool hasLastPass = false;
    std::time_t lastPassTime = 0;
    int lastStored = 0;      // pages stored by the last retrieval pass
    int lastLeft = 0;        // mails it left in the inbox
    std::string lastError{}; // empty once the next attempt succeeded
    std::time_t lastErrorTime = 0;
    std::optional<CMailTally> today{}; // the mail bytes of today, as of the last pass

    // One line: "Mail: idle; last pass 14:02, 3 pages stored, 1 mail left" and the like.
    std::string Text() const;
};

// Why a session could not be made: its mail system is not there (unknown scheme, a Maildir or
// sendmail that is missing), or no account is given where one is needed.
enum class LogOnFailure
{
    MailSystemMissing,
    LogOnFailed,
};

class CLogOnError : public std::runtime_error
{
public:
    CLogOnError(LogOnFailure code, const std::string& reason);
    LogOnFailure Code() const { return m_code; }

private:
    LogOnFailure m_code;
};

class CMapiSession
{
public:
    // Asked, on the desktop, when the log-on is refused: may change the profile (the "Mail
    // Login" dialog) and gives TRUE to try again, FALSE to give up.
    using LogOnPrompt = std::function<bool(CMailProfile& profile, const CMailResult& failure)>;

    static constexpr std::chrono::milliseconds DefaultRetryBase{60'000};
    // The back-off doubles from the base up to this many times the base (1 min to 30 min).
    static constexpr int RetryCeilingFactor = 30;

    // Loads the router list first, then checks the profile without the network and has the
    // worker log on. Throws CLogOnError: MailSystemMissing, or LogOnFailed when no account is
    // given where one is needed and the prompt, if any, was cancelled. A server that cannot be reached is no
    // failure here: it is the mail state, and the log-on is tried again with a back-off. A server that
    // refuses the account later brings the prompt (desktop) or message 61424.
    CMapiSession(CCacheDatabase& database, CMessageSink& messages, CMailProfile profile,
                 const LogOnPrompt& prompt = {});
    CMapiSession(const CMapiSession&) = delete;
    CMapiSession& operator=(const CMapiSession&) = delete;
    // Stops the worker (at most 1.5 s, whatever the servers do), then the router list saves
    // itself when it changed.
    virtual ~CMapiSession();

    // A request waits to be mailed: a send pass is posted now (or right after the running one).
    void SetSendPending();
    bool IsSendPending() const { return m_sendPasses > 0; }
    // Has a retrieval pass run, or joins the one that runs or waits already. `done` runs on this
    // thread when that pass has ended.
    void RetrieveMail(std::function<void()> done = {});
    bool IsRetrieving() const { return m_retrievalQueued || m_retrievalRunning; }

    // Runs this thread's events until no unit of work is queued or running, or `bound` passed.
    // TRUE when idle. For tests and the end of the program; the server never waits for mail.
    bool WaitUntilIdle(std::chrono::milliseconds bound);
    // Cancels whatever the worker does and ends it within `bound`. Later work is refused.
    // The default leaves the program time to end within 2 s of Close or SIGTERM.
    void Stop(std::chrono::milliseconds bound = std::chrono::milliseconds(1500));

    // The first delay of the back-off after a failed attempt (default 1 min).
    void SetRetryBase(std::chrono::milliseconds base);
    std::chrono::milliseconds NextRetryDelay() const { return m_retryDelay; }
    bool RetryScheduled() const { return m_retryTimer.isActive(); }

    const CMailState& State() const { return m_state; }
    // Called on every change of the state.
    void SetStateListener(std::function<void(const CMailState&)> listener)
    {
        m_stateListener = std::move(listener);
    }
    // Called with one line at the start and end of each pass and for each error.
    void SetReportListener(std::function<void(const std::string&)> listener)
    {
        m_reportListener = std::move(listener);
    }

    CRouterList& Routers() { return m_routers; }

private:
    // What the letterweb routers of a snapshot need from the profile.
    CLeanRoad LeanRoad() const;
    void PostLogOn();
    void LogOnDone(const CMailResult& result);
    void PostSendPass();
    void SendPassDone(const CSendOutcome& outcome);
    void PostRetrieval();
    void RetrievalDone(const CRetrievalOutcome& outcome);
    void Progress(CMailState::EActivity activity, int done, int total);
    void SetActivity(CMailState::EActivity activity, int done = 0, int total = 0);
    void Failed(const std::string& reason);
    void ScheduleRetry();
    void Report(const std::string& line);
    void Changed();
    // "; today's mail: ..." as the state knows it; empty when unknown.
    std::string TallyText() const;

    // The router list lives in the settings, which must outlive it.
    QSettings m_settings;
    CRouterList m_routers;
    CMessageSink& m_messages;
    CMailProfile m_profile;
    LogOnPrompt m_prompt;
    std::unique_ptr<CMailWorker> m_worker;

    bool m_logOnRunning = false;
    bool m_logOnRefused = false;
    int m_sendPasses = 0; // posted and not ended
    // Set by the worker when the last pass posted has taken its list of rows: until then a new
    // request is in that list anyway, and no further pass is needed.
    std::shared_ptr<std::atomic<bool>> m_sendTaken;
    bool m_retrievalQueued = false;
    bool m_retrievalRunning = false;
    std::vector<std::function<void()>> m_retrievalWaiters; // of the queued or running pass
    // Rows whose mail the server refused for good: not offered again in this run.
    std::set<int> m_refusedRows;

    std::chrono::milliseconds m_retryBase = DefaultRetryBase;
    std::chrono::milliseconds m_retryDelay = DefaultRetryBase;
    QTimer m_retryTimer;
    bool m_retryLogOn = false; // the timer logs on again (else it sends the pending rows)

    CMailState m_state;
    std::function<void(const CMailState&)> m_stateListener;
    std::function<void(const std::string&)> m_reportListener;
};

} // namespace lw
