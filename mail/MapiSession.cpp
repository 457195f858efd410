#include "mail/MapiSession.h"

#include "cache/CacheDatabase.h"
#include "cache/MailTally.h"
#include "mail/MailAddress.h"
#include "mail/MailWorker.h"
#include "mail/RouterSnapshot.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

namespace lw {
namespace {

std::string ClockText(std::time_t time)
{
    std::tm fields{};
    localtime_r(&time, &fields);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M", &fields);
    return text;
}

// Today's mail bytes as the worker's connection reads them after a pass: the serving thread's
// connection is left to the browsers. Nothing when the cache cannot say (closed, or busy just now).
std::optional<CMailTally> ReadTally(CCacheDatabase& database)
{
    try {
        return TodaysMailBytes(database);
    } catch (const CDbError&) {
        return std::nullopt;
    }
}

std::string Plural(int count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

CLogOnError::CLogOnError(LogOnFailure code, const std::string& reason)
    : std::runtime_error(
          std::string(code == LogOnFailure::LogOnFailed ? "mail log-on failed" : "mail system missing") +
          (reason.empty() ? "" : ": " + reason)),
      m_code(code)
{}

std::string CMailState::Text() const
{
    std::string text = "Mail: ";
    switch (activity) {
    case EActivity::LoggingOn:
        text += "logging on";
        break;
    case EActivity::Idle:
        text += "idle";
        break;
    case EActivity::Sending:
        text += "sending " + std::to_string(done) + " of " + std::to_string(total);
        break;
    case EActivity::Retrieving:
        text += "retrieving " + std::to_string(done) + " of " + std::to_string(total);
        break;
    }
    if (hasLastPass)
        text += "; last pass " + ClockText(lastPassTime) + ", " + Plural(lastStored, "page", "pages") +
                " stored, " + Plural(lastLeft, "mail", "mails") + " left";
    if (!lastError.empty())
        text += "; error at " + ClockText(lastErrorTime) + ": " + lastError;
    if (today)
        text += "; " + MailTallyText(*today);
    return text;
}

CMapiSession::CMapiSession(CCacheDatabase& database, CMessageSink& messages, CMailProfile profile,
                           const LogOnPrompt& prompt)
    : m_settings(SettingsCompany(), SettingsApplication()), m_routers(m_settings, messages),
      m_messages(messages), m_profile(std::move(profile)), m_prompt(prompt)
{
    for (;;) {
        const CMailResult result = CheckMailProfile(m_profile);
        if (result.Ok())
            break;
        // The desktop offers the log-on dialog for a profile that is incomplete, as a mail
        // system's own log-on would; headless there is no one to ask.
        if (!m_prompt || !m_prompt(m_profile, result))
            throw CLogOnError(result == EMailResult::LogOnFailure || m_prompt
                                  ? LogOnFailure::LogOnFailed
                                  : LogOnFailure::MailSystemMissing,
                              result.text);
    }
    m_retryTimer.setSingleShot(true);
    QObject::connect(&m_retryTimer, &QTimer::timeout, &m_retryTimer, [this] {
        if (m_retryLogOn)
            PostLogOn();
        else
            PostSendPass();
    });
    m_worker = std::make_unique<CMailWorker>(database.Path());
    PostLogOn();
}

CMapiSession::~CMapiSession()
{
    Stop();
}

void CMapiSession::Stop(std::chrono::milliseconds bound)
{
    m_retryTimer.stop();
    if (m_worker)
        m_worker->Stop(bound);
    // Whoever waits for a pass hears that it has ended: nothing more will come.
    auto waiters = std::move(m_retrievalWaiters);
    m_retrievalWaiters.clear();
    m_retrievalQueued = m_retrievalRunning = m_logOnRunning = false;
    m_sendPasses = 0;
    for (auto& done : waiters)
        done();
}

void CMapiSession::SetRetryBase(std::chrono::milliseconds base)
{
    m_retryBase = std::max(base, std::chrono::milliseconds(1));
    m_retryDelay = m_retryBase;
}

// ---- log-on

void CMapiSession::PostLogOn()
{
    if (m_logOnRunning || !m_worker || m_worker->IsCancelled())
        return;
    m_logOnRunning = true;
    SetActivity(CMailState::EActivity::LoggingOn);
    m_worker->Post([this, profile = m_profile](CMailWorker::CResources& work) {
        // The state shows what today cost so far from the start.
        work.Reply([this, result = work.mail.LogOn(profile), today = ReadTally(work.database)] {
            m_state.today = today;
            LogOnDone(result);
        });
    });
}

void CMapiSession::LogOnDone(const CMailResult& result)
{
    m_logOnRunning = false;
    if (result.Ok() || result == EMailResult::Unreachable) {
        m_logOnRefused = false;
        if (result.Ok()) {
            m_state.lastError.clear();
            m_retryDelay = m_retryBase;
        } else {
            // The profile stands; each pass connects again. The log-on is tried again to learn
            // when the server is back, and then the pending rows go.
            Failed("server not reached: " + result.text);
            m_retryLogOn = true;
            ScheduleRetry();
        }
        SetActivity(CMailState::EActivity::Idle);
        if (result.Ok())
            PostSendPass(); // rows left pending by an earlier run, or while the server was away
        return;
    }
    m_logOnRefused = true;
    Failed(result.text);
    SetActivity(CMailState::EActivity::Idle);
    // A refused account or a store that cannot be opened: the desktop asks for a better profile
    // (the real reason in the dialog); otherwise the message says which, once.
    if (result == EMailResult::LogOnFailure && m_prompt && m_prompt(m_profile, result)) {
        PostLogOn();
        return;
    }
    m_messages.ShowMessage(
        std::string(LoadString(result == EMailResult::LogOnFailure ? IdsMailLogonFailed : IdsMailMissing)),
        MessageIcon::None);
}

// ---- sending

CLeanRoad CMapiSession::LeanRoad() const
{
    // The mail system sends from the same address when the profile names none.
    return {m_profile.address.empty() ? FallbackMailAddress() : m_profile.address, m_profile.maxMailKB,
            m_profile.pageBudgetKB};
}

void CMapiSession::SetSendPending()
{
    PostSendPass();
}

void CMapiSession::PostSendPass()
{
    // A pass that has not taken its list of rows yet takes every row committed until then; one
    // that has is followed by another for the rows stored meanwhile.
    if (!m_worker || m_worker->IsCancelled() || m_logOnRefused)
        return;
    if (m_sendTaken && !m_sendTaken->load())
        return;
    m_sendTaken = std::make_shared<std::atomic<bool>>(false);
    ++m_sendPasses;
    m_retryTimer.stop();
    auto snapshot = std::make_shared<const CRouterSnapshot>(m_routers, LeanRoad());
    m_worker->Post(
        [this, snapshot, skip = m_refusedRows, taken = m_sendTaken](CMailWorker::CResources& work) {
            taken->store(true);
            CPassControl control;
            control.cancelled = work.cancelled;
            control.progress = [this, reply = work.Reply](int done, int total) {
                reply([this, done, total] { Progress(CMailState::EActivity::Sending, done, total); });
            };
            CSendOutcome outcome;
            try {
                outcome = SendPendingRows(work.mail, work.database, *snapshot, skip, control);
            } catch (const CDbError& e) {
                outcome.failed = 1;
                outcome.lastFailure = CMailResult(EMailResult::Failure, std::string("cache: ") + e.what());
            }
            work.Reply([this, outcome, today = ReadTally(work.database)] {
                m_state.today = today;
                SendPassDone(outcome);
            });
        });
}

void CMapiSession::SendPassDone(const CSendOutcome& outcome)
{
    m_sendPasses = std::max(0, m_sendPasses - 1);
    if (outcome.total > 0 || outcome.failed > 0)
        Report("mail: sent " + std::to_string(outcome.sent) + " of " + std::to_string(outcome.total) +
               " requests" +
               (outcome.failed > 0 ? ", " + std::to_string(outcome.failed) + " left pending" : "") +
               (outcome.gaveUp ? "; gave up: " + outcome.lastFailure.text : "") +
               (outcome.cancelled ? "; cancelled" : "") + TallyText());
    for (std::size_t i = 0; i < outcome.refused.size(); ++i) {
        // Said once: the row stays pending but is not offered again in this run.
        m_refusedRows.insert(outcome.refused[i]);
        Failed("request for " + outcome.refusedUrls[i] + " refused: " + outcome.refusedReasons[i]);
    }
    if (outcome.failed > 0 || outcome.gaveUp) {
        if (!outcome.gaveUp) {
            Failed(outcome.lastFailure.text);
        } else {
            // The end-of-pass line has said it already.
            m_state.lastError = outcome.lastFailure.text;
            m_state.lastErrorTime = std::time(nullptr);
        }
        m_retryLogOn = false;
        ScheduleRetry();
    } else if (outcome.sent > 0) {
        m_retryDelay = m_retryBase;
        if (outcome.refused.empty())
            m_state.lastError.clear();
    }
    SetActivity(m_retrievalRunning ? CMailState::EActivity::Retrieving : CMailState::EActivity::Idle,
                m_state.done, m_state.total);
}

void CMapiSession::ScheduleRetry()
{
    if (!m_worker || m_worker->IsCancelled())
        return;
    m_retryTimer.start(m_retryDelay);
    m_retryDelay = std::min(m_retryDelay * 2, m_retryBase * RetryCeilingFactor);
}

// ---- retrieval

void CMapiSession::RetrieveMail(std::function<void()> done)
{
    if (!m_worker || m_worker->IsCancelled() || m_logOnRefused) {
        if (done)
            done();
        return;
    }
    if (done)
        m_retrievalWaiters.push_back(std::move(done));
    if (m_retrievalQueued || m_retrievalRunning)
        return; // the pass that waits or runs serves this request too
    PostRetrieval();
}

void CMapiSession::PostRetrieval()
{
    m_retrievalQueued = true;
    auto snapshot = std::make_shared<const CRouterSnapshot>(m_routers, LeanRoad());
    m_worker->Post([this, snapshot](CMailWorker::CResources& work) {
        work.Reply([this] {
            m_retrievalQueued = false;
            m_retrievalRunning = true;
            SetActivity(CMailState::EActivity::Retrieving);
            Report("mail: retrieval pass started");
        });
        CPassControl control;
        control.cancelled = work.cancelled;
        control.progress = [this, reply = work.Reply](int done, int total) {
            reply([this, done, total] { Progress(CMailState::EActivity::Retrieving, done, total); });
        };
        const CRetrievalOutcome outcome = RetrievalPass(work.mail, work.database, *snapshot, control);
        work.Reply([this, outcome, today = ReadTally(work.database)] {
            m_state.today = today;
            RetrievalDone(outcome);
        });
    });
}

void CMapiSession::RetrievalDone(const CRetrievalOutcome& outcome)
{
    m_retrievalRunning = false;
    m_state.hasLastPass = true;
    m_state.lastPassTime = std::time(nullptr);
    m_state.lastStored = outcome.stored;
    m_state.lastLeft = outcome.left;
    std::string line = "mail: retrieval pass ended: " + Plural(outcome.seen, "mail", "mails") + " read, " +
                       Plural(outcome.stored, "page", "pages") + " stored, " +
                       Plural(outcome.left, "mail", "mails") + " left";
    if (outcome.refused > 0)
        line += ", " + Plural(outcome.refused, "reply", "replies") + " refused";
    if (outcome.gaveUp)
        line += "; gave up after " + std::to_string(PassFailureLimit) +
                " failures in a row: " + outcome.lastError;
    if (outcome.cancelled)
        line += "; cancelled";
    line += TallyText();
    for (const std::string& ignored : outcome.ignoredParts)
        Report(ignored);
    for (const std::string& refusal : outcome.refusals)
        Report(refusal);
    Report(line);
    if (outcome.askedAgain > 0)
        PostSendPass(); // whole now, so that a refresh that came as a useless difference is not left waiting
    if (outcome.gaveUp) {
        m_state.lastError = "retrieval gave up: " + outcome.lastError;
        m_state.lastErrorTime = std::time(nullptr);
    } else if (!outcome.cancelled && outcome.lastError.empty() && !m_retryTimer.isActive()) {
        m_state.lastError.clear();
    }
    SetActivity(m_sendPasses > 0 ? CMailState::EActivity::Sending : CMailState::EActivity::Idle);
    auto waiters = std::move(m_retrievalWaiters);
    m_retrievalWaiters.clear();
    for (auto& done : waiters)
        done();
}

// ---- state

void CMapiSession::Progress(CMailState::EActivity activity, int done, int total)
{
    if (activity == CMailState::EActivity::Sending && done == 0 && total > 0)
        Report("mail: sending " + Plural(total, "pending request", "pending requests"));
    SetActivity(activity, done, total);
}

void CMapiSession::SetActivity(CMailState::EActivity activity, int done, int total)
{
    m_state.activity = activity;
    m_state.done = done;
    m_state.total = total;
    Changed();
}

void CMapiSession::Failed(const std::string& reason)
{
    m_state.lastError = reason;
    m_state.lastErrorTime = std::time(nullptr);
    Report("mail: error: " + reason);
    Changed();
}

void CMapiSession::Report(const std::string& line)
{
    if (m_reportListener)
        m_reportListener(line);
}

std::string CMapiSession::TallyText() const
{
    return m_state.today ? "; " + MailTallyText(*m_state.today) : std::string();
}

void CMapiSession::Changed()
{
    if (m_stateListener)
        m_stateListener(m_state);
}

bool CMapiSession::WaitUntilIdle(std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Sleeps until the worker posts something (or the tick comes to check the bound): a loop
    // that only polled would take a core from the worker it waits for.
    QTimer tick;
    tick.start(20);
    while (m_logOnRunning || m_sendPasses > 0 || m_retrievalQueued || m_retrievalRunning) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace lw
