#include "app/MailSessionOwner.h"

#include "app/SecretStore.h"
#include "cache/CacheDatabase.h"
#include "mail/LetterwebRouter.h"
#include "mail/MimeEngine.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"

#include <QSettings>
#include <algorithm>

namespace lw {

CMailSessionOwner::CMailSessionOwner(CCacheDatabase& database, CMessageSink& messages)
    : m_database(database), m_messages(messages)
{
    m_gatherTimer.setSingleShot(true);
    QObject::connect(&m_gatherTimer, &QTimer::timeout, &m_gatherTimer, [this] { PostSendPass(); });
}

bool CMailSessionOwner::Renew(const QString& user, const QString& password, const QString& address)
{
    m_session.reset(); // the old session logs off before a new one logs on
    // Without the mail library the gateway still serves its cache: mail is off, as desktop
    // faces are without theirs.
    std::string missing;
    if (!FindMimeEngine(&missing)) {
        if (!m_mimeWarningShown)
            m_messages.ShowMessage(FormatText(LoadString(IdsMimeModuleMissing), {missing}),
                                   MessageIcon::None);
        m_mimeWarningShown = true;
        return true;
    }
    QSettings settings = OpenSettings(); // the profile reads its own "Mail/..." keys
    const CMailProfile profile =
        MailProfileFromSettings(settings, user.toStdString(), password.toStdString(), address.toStdString());
    // What is wrong with the profile as stored, for the message.
    const CMailResult check = CheckMailProfile(profile);
    try {
        m_session = std::make_unique<CMapiSession>(m_database, m_messages, profile, m_logOnPrompt);
        m_session->SetStateListener([this](const CMailState& state) {
            if (m_stateListener)
                m_stateListener(state.Text());
        });
        m_session->SetReportListener([this](const std::string& line) {
            if (m_reportListener)
                m_reportListener(line);
        });
        // Seconds; tests and slow links may want another first step of the back-off.
        bool ok = false;
        const int retrySeconds = settings.value(MailRetryBaseKey()).toInt(&ok);
        if (ok && retrySeconds > 0)
            m_session->SetRetryBase(std::chrono::seconds(retrySeconds));
    } catch (const CLogOnError&) {
        // Only the password is missing, because the secret store did not answer or could not be
        // loaded: the run goes on without mail, as its message has said.
        const bool noStore = CSecretStore::GaveUp() || !CSecretStore::LoadProblem().empty();
        if (noStore && check == EMailResult::LogOnFailure && !user.isEmpty() && password.isEmpty())
            return true;
        // The profile's own check says which it is, whatever the session's code.
        const int id = check == EMailResult::LogOnFailure ? IdsMailLogonFailed : IdsMailMissing;
        std::string text(LoadString(id));
        if (!check.text.empty())
            text += "\n" + check.text;
        m_messages.ShowMessage(text, MessageIcon::None);
        return false;
    }
    return true;
}

void CMailSessionOwner::SetSendPending()
{
    if (!m_session)
        return;
    // A lean router carries every waiting URL in one mail, and each mail costs a connection on a
    // paid link. The requests of one page view (the page, then what the browser asks for next)
    // come within moments of each other: they are gathered until the browser has been quiet for
    // a moment, and never held longer than a few seconds.
    const CRouter* active = m_session->Routers().GetActiveRouter();
    if (active != nullptr && active->GetType() == CLetterwebRouter::Type) {
        constexpr auto quiet = std::chrono::milliseconds(1500);
        constexpr auto longest = std::chrono::milliseconds(8000);
        const auto now = std::chrono::steady_clock::now();
        if (!m_gatherTimer.isActive())
            m_gatherSince = now;
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_gatherSince);
        m_gatherTimer.start(std::max(std::chrono::milliseconds(0), std::min(quiet, longest - held)));
        return;
    }
    PostSendPass();
}

void CMailSessionOwner::PostSendPass()
{
    // Only posts, and only once this round's transaction is committed: the worker reads the
    // pending rows through a connection of its own, which sees committed rows only.
    if (!m_session || m_sendPosted)
        return;
    m_sendPosted = true;
    QMetaObject::invokeMethod(
        &m_gatherTimer,
        [this] {
            m_sendPosted = false;
            if (m_session)
                m_session->SetSendPending();
        },
        Qt::QueuedConnection);
}

void CMailSessionOwner::RetrieveMail()
{
    if (m_session)
        m_session->RetrieveMail();
}

void CMailSessionOwner::RequestRetrieval(std::chrono::milliseconds wait, CPageHost::RetrievalDone done)
{
    if (!m_session) {
        done(RetrievalOutcome::Finished);
        return;
    }
    // Exactly once: whichever comes first, the end of the pass or the bound, takes `done`.
    auto pending = std::make_shared<CPageHost::RetrievalDone>(std::move(done));
    const auto finish = [pending](RetrievalOutcome outcome) {
        if (!*pending)
            return;
        CPageHost::RetrievalDone take = std::move(*pending);
        *pending = nullptr;
        take(outcome);
    };
    // A pass that starts only after other mail work (the log-on, a send pass of many rows) is
    // not waited for: the page lists what is stored and says that the retrieval runs.
    if (m_session->IsSendPending() || m_session->State().activity == CMailState::EActivity::LoggingOn)
        wait = std::chrono::milliseconds::zero();
    QTimer::singleShot(wait, &m_gatherTimer, [finish] { finish(RetrievalOutcome::StillRunning); });
    m_session->RetrieveMail([finish] { finish(RetrievalOutcome::Finished); });
}

} // namespace lw
