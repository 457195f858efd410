#include "app/VeduZovDoc.h"

#include "app/SecretStore.h"
#include "mail/LetterwebRouter.h"
#include "mail/MimeEngine.h"
#include "proxy/ProxyHandler.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"
#include "server/ConnectionRegistry.h"
#include "server/HitLog.h"
#include "tls/TlsEngine.h"

#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

std::string Latin1(const QString& text)
{
    return text.toLatin1().toStdString();
}

QString FromLatin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Whether the stored mail profile, with this user name, uses the password.
bool PasswordNeeded(const QSettings& settings, const QString& userName)
{
    return AccountNeedsPassword(settings.value(MailInboxKey()).toString().toStdString(),
                                settings.value(MailSenderKey()).toString().toStdString(),
                                userName.toStdString());
}

} // namespace

QString MachineHostName()
{
    QString name = QSysInfo::machineHostName();
    if (name.isEmpty()) {
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) == 0)
            name = QString::fromLocal8Bit(buffer).toLower();
    }
    return name;
}

CVeduZovDoc::CVeduZovDoc(CMessageSink& messages, QString hostName, QObject* parent)
    : QObject(parent), m_messages(messages), m_hostName(std::move(hostName))
{
    m_database.SetGroupCommit(true);
    CSocketDispatcher::Instance().SetRoundEndHandler([this] { m_database.EndRound(); });
    m_gatherTimer.setSingleShot(true);
    connect(&m_gatherTimer, &QTimer::timeout, this, [this] { PostSendPass(); });
}

CVeduZovDoc::~CVeduZovDoc()
{
    CSocketDispatcher::Instance().SetRoundEndHandler({});
    StopListening();
    // No connection may outlive the document and the database its statements belong to.
    CConnectionRegistry::Instance().CloseAll();
    m_mailSession.reset();
    m_database.Close();
    m_hitQueue.clear(); // queued hits are released without being logged
}

void CVeduZovDoc::ApplyDefaults()
{
    m_serverName = m_hostName;
    m_port = DefaultPort;
    m_useGivenName = 0;
    m_logHits = 0;
    m_allowListing = 1;
    m_showIcons = 0;
    m_startFailed = false;
}

bool CVeduZovDoc::OpenCache(std::string& reason)
{
    const QFileInfo file(m_cachePath);
    if (m_cachePath.isEmpty()) {
        reason = "no cache database is configured (setting " + CacheKey().toStdString() + ")";
        return false;
    }
    // SQLite would open a read-only file read-only, and every new request would then fail.
    // (A file without any write permission counts as read-only for root too.)
    constexpr auto anyWrite = QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    if (file.exists() && (!file.isWritable() || !(file.permissions() & anyWrite))) {
        reason =
            m_cachePath.toStdString() + ": the file is read-only, and Letterweb stores every request in it";
        return false;
    }
    if (file.exists() && !QFileInfo(file.absolutePath()).isWritable()) {
        reason = m_cachePath.toStdString() +
                 ": its folder is read-only, and SQLite keeps its journal files beside the database";
        return false;
    }
    std::string error;
    if (m_database.Open(m_cachePath.toStdString(), &error))
        return true;
    reason = m_cachePath.toStdString() + ": " + error;
    return false;
}

void CVeduZovDoc::OpenDatabase()
{
    std::string reason;
    if (OpenCache(reason))
        return;
    m_messages.ShowMessage(FormatText(LoadString(IdsCacheOpenFailed), {reason}), MessageIcon::None);
    m_startFailed = true;
}

bool CVeduZovDoc::CreateMailSession()
{
    m_mailSession.reset(); // the old session logs off before a new one logs on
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
    const CMailProfile profile = MailProfileFromSettings(
        settings, m_mailUser.toStdString(), m_mailPassword.toStdString(), m_mailAddress.toStdString());
    // What is wrong with the profile as stored, for the message.
    const CMailResult check = CheckMailProfile(profile);
    try {
        m_mailSession = std::make_unique<CMapiSession>(m_database, m_messages, profile, m_logOnPrompt);
        m_mailSession->SetStateListener(
            [this](const CMailState& state) { emit MailStateChanged(QString::fromStdString(state.Text())); });
        m_mailSession->SetReportListener(
            [this](const std::string& line) { emit MailReport(QString::fromStdString(line)); });
        // Seconds; tests and slow links may want another first step of the back-off.
        bool ok = false;
        const int retrySeconds = settings.value(MailRetryBaseKey()).toInt(&ok);
        if (ok && retrySeconds > 0)
            m_mailSession->SetRetryBase(std::chrono::seconds(retrySeconds));
    } catch (const CLogOnError&) {
        // Only the password is missing, because the secret store did not answer or could not be
        // loaded: the run goes on without mail, as its message has said.
        const bool noStore = CSecretStore::GaveUp() || !CSecretStore::LoadProblem().empty();
        if (noStore && check == EMailResult::LogOnFailure && !m_mailUser.isEmpty() &&
            m_mailPassword.isEmpty())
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

bool CVeduZovDoc::NewConfiguration()
{
    const QString base = QStringLiteral("default");
    UpdateTitle(&base);
    m_configFile.clear();
    ApplyDefaults();
    ReadSettings();
    OpenDatabase();
    if (!CreateMailSession())
        return false;
    if (!m_startFailed)
        StartListening();
    UpdateTitle();
    return true;
}

bool CVeduZovDoc::OpenConfiguration(const QString& path, bool firstDocument)
{
    if (firstDocument) {
        // A gateway started from a file must still serve its cache: take the settings and open
        // the database as a new document would, then let the file override the server part.
        ApplyDefaults();
        ReadSettings();
        OpenDatabase();
        if (!CreateMailSession())
            return false;
    }
    CConfigFields fields = ConfigFields();
    std::string error;
    const ConfigRead result = ReadConfigFile(path.toStdString(), Latin1(m_hostName), fields, &error);
    if (result == ConfigRead::Failed) {
        m_messages.ShowMessage(error, MessageIcon::Stop);
        return false;
    }
    if (result == ConfigRead::Read)
        TakeConfigFields(fields);
    if (!StartListening())
        return false;
    m_configFile = QFileInfo(path).absoluteFilePath();
    const QString base = QFileInfo(path).completeBaseName();
    UpdateTitle(&base);
    return true;
}

bool CVeduZovDoc::SaveConfiguration(const QString& path, QString* error)
{
    std::string why;
    if (!WriteConfigFile(path.toStdString(), ConfigFields(), &why)) {
        if (error != nullptr)
            *error = QString::fromStdString(why);
        return false;
    }
    return true;
}

CConfigFields CVeduZovDoc::ConfigFields() const
{
    CConfigFields fields;
    fields.webRoot = Latin1(m_webRoot);
    fields.serverName = Latin1(m_serverName);
    fields.startTime = m_startTime;
    fields.port = m_port;
    fields.useGivenName = m_useGivenName;
    fields.logHits = m_logHits;
    fields.showIcons = m_showIcons;
    fields.allowListing = m_allowListing;
    fields.mailUser = Latin1(m_mailUser);
    fields.cachePath = Latin1(m_cachePath); // the password is never written to a file
    return fields;
}

void CVeduZovDoc::TakeConfigFields(const CConfigFields& fields)
{
    m_webRoot = FromLatin1(fields.webRoot);
    m_serverName = FromLatin1(fields.serverName);
    m_startTime = fields.startTime;
    m_port = fields.port;
    m_useGivenName = fields.useGivenName;
    m_logHits = fields.logHits;
    m_showIcons = fields.showIcons;
    m_allowListing = fields.allowListing;
}

void CVeduZovDoc::CloseConfiguration()
{
    StopListening();
    CConnectionRegistry::Instance().CloseAll();
    m_database.Close();
    m_mailSession.reset(); // logs off; the router list saves itself when it changed
    if (m_settingsChanged)
        WriteSettings();
}

void CVeduZovDoc::ReadSettings()
{
    QSettings settings = OpenSettings();
    // A port that is no number is refused when listening starts, with the text as stored.
    const QString portText = settings.value(PortKey(), DefaultPort).toString();
    bool isNumber = false;
    m_port = portText.trimmed().toInt(&isNumber);
    m_badPortSetting = isNumber ? QString() : portText;
    if (!isNumber)
        m_port = -1;
    m_storedPort = portText;
    m_mailUser = settings.value(UserNameKey()).toString();
    m_cachePath = settings.value(CacheKey()).toString();
    m_storedCache = m_cachePath;
    m_mailAddress = settings.value(UserAddressKey()).toString();
    ReadNetworkSettings(settings);
    // An account without a password (Maildirs, sendmail) leaves the secret store alone: asking
    // it would load the keychain and its libraries for nothing.
    if (!PasswordNeeded(settings, m_mailUser)) {
        if (settings.contains(UserPasswordKey()))
            m_mailPassword = settings.value(UserPasswordKey()).toString();
        m_settingsChanged = false;
        return;
    }
    // The secret store first; a plain value someone put in the settings file is still honoured.
    // A store that does not answer takes nothing away: the password the run has stays (one typed
    // into the Mail Login dialog, or none).
    const CSecretStore::CReadResult secret = CSecretStore::Read(UserPasswordKey());
    if (secret.answer == CSecretStore::EAnswer::Found)
        m_mailPassword = secret.secret;
    else if (settings.contains(UserPasswordKey()))
        m_mailPassword = settings.value(UserPasswordKey()).toString();
    else if (secret.answer == CSecretStore::EAnswer::NotStored)
        m_mailPassword.clear();
    if (secret.answer == CSecretStore::EAnswer::TimedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(CSecretStore::AnswerBound());
        m_messages.ShowMessage(
            FormatText(LoadString(m_logOnPrompt ? IdsSecretStoreSilentAsk : IdsSecretStoreSilent),
                       {std::to_string(seconds.count())}),
            MessageIcon::None);
    }
    const std::string loadProblem = CSecretStore::LoadProblem();
    if (!loadProblem.empty() && !m_secretModuleWarningShown) {
        m_secretModuleWarningShown = true;
        m_messages.ShowMessage(
            FormatText(LoadString(m_logOnPrompt ? IdsSecretModuleMissingAsk : IdsSecretModuleMissing),
                       {loadProblem}),
            MessageIcon::None);
    }
    m_settingsChanged = false;
}

void CVeduZovDoc::ReadNetworkSettings(const QSettings& settings)
{
    m_listen = SettingList(settings, ListenKey());
    m_allowFrom = SettingList(settings, AllowFromKey());
    CConnectionRegistry::Instance().SetTimeouts(
        std::chrono::seconds(settings.value(RequestTimeoutKey(), DefaultRequestTimeoutSeconds).toInt()),
        std::chrono::seconds(settings.value(StallTimeoutKey(), DefaultStallTimeoutSeconds).toInt()));
    ReadHttpsSettings(settings);
}

void CVeduZovDoc::ReadHttpsSettings(const QSettings& settings)
{
    const QString modeText = settings.value(HttpsKey()).toString();
    const std::optional<HttpsMode> mode = ParseHttpsMode(modeText);
    m_httpsProblem.clear();
    if (!mode) {
        // Off rather than a guess: a mistyped value must not make an authority nobody asked for.
        m_httpsMode = HttpsMode::Off;
        m_httpsProblem = HttpsKey().toStdString() + " is \"" + modeText.toStdString() +
                         "\", which is none of on, off, auto";
        m_messages.ShowMessage(m_httpsProblem + ": https:// requests are refused.", MessageIcon::None);
    } else {
        m_httpsMode = *mode;
    }
    std::vector<std::string> invalid;
    m_httpsPorts = ParseHttpsPorts(SettingList(settings, HttpsPortsKey()), &invalid);
    for (const std::string& entry : invalid)
        m_messages.ShowMessage(HttpsPortsKey().toStdString() + ": '" + entry + "' is not a port; left out",
                               MessageIcon::None);

    m_httpsOn = false;
    if (m_httpsMode == HttpsMode::Off)
        return;
    if (!m_authority) {
        const std::string folder = AuthorityFolder();
        const std::string certificate = folder + "/" + CLocalAuthority::CertificateFileName;
        const std::string key = folder + "/" + CLocalAuthority::KeyFileName;
        const bool exists = QFileInfo::exists(QString::fromStdString(certificate)) ||
                            QFileInfo::exists(QString::fromStdString(key));
        if (m_httpsMode == HttpsMode::Auto && !exists)
            return; // the user has not exported one, so no browser trusts one yet
        std::string error;
        if (TlsEngine(&error) == nullptr) {
            m_httpsProblem = error;
            m_messages.ShowMessage(FormatText(LoadString(IdsTlsModuleMissing), {error}), MessageIcon::None);
            return;
        }
        m_authority = LoadLocalAuthority(folder, m_httpsMode == HttpsMode::On, &error);
        if (!m_authority) {
            m_httpsProblem = error;
            m_messages.ShowMessage("The certificate authority for https:// pages cannot be used: " + error +
                                       "\nhttps:// requests are refused until it is repaired or removed.",
                                   MessageIcon::None);
            return;
        }
    }
    m_httpsOn = true;
}

std::string CVeduZovDoc::HttpsState() const
{
    if (m_httpsOn) {
        std::string ports;
        for (int port : m_httpsPorts)
            ports += (ports.empty() ? "" : ", ") + std::to_string(port);
        return "on, tunnels to port " + ports +
               "; the browser must trust the authority (letterweb --export-ca FILE)";
    }
    if (!m_httpsProblem.empty())
        return "OFF (" + m_httpsProblem + ")";
    if (m_httpsMode == HttpsMode::Off)
        return "off (" + HttpsKey().toStdString() + "=off)";
    return "off until the certificate authority exists: letterweb --export-ca FILE makes it, then install "
           "FILE in the browser (README, \"HTTPS pages\")";
}

void CVeduZovDoc::WriteSettings()
{
    QSettings settings = OpenSettings();
    // An opened file's port, and the cache it was opened with, are the file's: the store keeps
    // its own unless the Server page changed them.
    if (m_configFile.isEmpty() || m_portChanged) {
        settings.setValue(PortKey(), m_port);
        m_storedPort = QString::number(m_port);
    }
    settings.setValue(UserNameKey(), m_mailUser);
    if (m_configFile.isEmpty() || m_cacheChanged) {
        settings.setValue(CacheKey(), m_cachePath);
        m_storedCache = m_cachePath;
    }
    // Nothing to keep and no account that would read it: the secret store is left alone.
    const bool keep = !m_mailPassword.isEmpty() || PasswordNeeded(settings, m_mailUser);
    if (keep && CSecretStore::Write(UserPasswordKey(), m_mailPassword)) {
        settings.remove(UserPasswordKey()); // a plain copy from earlier days is no longer needed
    } else if (!m_mailPassword.isEmpty() && !m_secretWarningShown) {
        m_secretWarningShown = true;
        m_messages.ShowMessage(std::string(LoadString(IdsSecretNotStored)), MessageIcon::None);
    }
    settings.sync();
    m_settingsChanged = false;
}

bool CVeduZovDoc::StartListening()
{
    StopListening();
    m_startTime = std::time(nullptr);
    // A text that is no number, and port 0 (any free port) for the program itself, never reach
    // the socket layer; ports out of range are its to refuse.
    if (!m_badPortSetting.isEmpty() || (m_fixedPortRequired && m_port == 0)) {
        const QString shown = m_badPortSetting.isEmpty() ? QString::number(m_port)
                                                         : QStringLiteral("\"%1\"").arg(m_badPortSetting);
        m_messages.ShowMessage(FormatText(LoadString(IdsCantListen), {shown.toStdString()}) +
                                   "\nA port is a number from 1 to 65535: set it with letterweb --set " +
                                   PortKey().toStdString() + " NUMBER.",
                               MessageIcon::Stop);
        return false;
    }
    m_listener = std::make_unique<CListenerSet>(this);
    m_listener->SetMessageSink(&m_messages);
    const bool listening = m_listener->Start(m_listen, m_port, m_allowFrom);
    if (!listening) {
        std::string text = FormatText(LoadString(m_listener->AddressInUse() ? IdsPortInUse : IdsCantListen),
                                      {std::to_string(m_port)});
        // Addresses the user configured get their own reasons; the loopback default needs none.
        if (!m_listen.empty() && !m_listener->FailureText().empty())
            text += "\n\n" + m_listener->FailureText();
        m_messages.ShowMessage(text, MessageIcon::Stop);
        m_listener.reset();
    } else if (!m_listener->FailureText().empty()) {
        // Some addresses listen; say which were left out rather than failing quietly.
        m_messages.ShowMessage(m_listener->FailureText(), MessageIcon::None);
    }
    for (const std::string& entry :
         m_listener ? m_listener->InvalidAllowEntries() : std::vector<std::string>{})
        m_messages.ShowMessage(AllowFromKey().toStdString() + ": '" + entry +
                                   "' is not a network (address/bits); left out",
                               MessageIcon::None);
    return listening;
}

void CVeduZovDoc::StopListening()
{
    m_listener.reset();
}

int CVeduZovDoc::ListeningPort() const
{
    return m_listener ? m_listener->Port() : -1;
}

void CVeduZovDoc::UpdateTitle(const QString* baseTitle)
{
    if (baseTitle != nullptr)
        m_baseTitle = *baseTitle;
    const std::string base = m_baseTitle.toStdString();
    const std::string server = m_serverName.toStdString();
    std::string title;
    if (m_serverName.isEmpty())
        title = base;
    else if (!m_listener)
        title = FormatText(LoadString(IdsNotListeningTitle), {base});
    else if (m_port == DefaultPort)
        title = FormatText(LoadString(IdsTitleDefaultPort), {base, server});
    else
        title = FormatText(LoadString(IdsTitleWithPort), {base, server, std::to_string(m_port)});
    m_title = QString::fromStdString(title);
    emit TitleChanged(m_title);
}

void CVeduZovDoc::ShowOptions()
{
    if (!m_optionsSheet)
        return;
    m_cacheChanged = false;
    m_portChanged = false;
    m_storedSettingsChanged = false;
    m_listenChanged = false;
    if (m_mailSession) {
        m_optionsSheet(*this, m_mailSession->Routers());
        // A signal may have closed the document while the sheet was open.
        if (!m_mailSession)
            return;
        // Stored at once rather than at close, so that a command-line change made meanwhile
        // is not overwritten by a stale list, and nothing is lost if the program is killed.
        if (m_mailSession->Routers().IsModified())
            m_mailSession->Routers().Save();
    } else {
        // No mail session to hold the routers: the sheet edits them in the settings directly,
        // and the list saves itself when it goes out of scope.
        QSettings settings = OpenSettings();
        CRouterList routers(settings, m_messages);
        m_optionsSheet(*this, routers);
    }
    if (m_settingsChanged)
        WriteSettings();
    ApplyOptionChanges();
}

void CVeduZovDoc::ReloadSettings()
{
    const QString oldCache = m_cachePath;
    const int oldPort = m_port;
    const QString oldBadPort = m_badPortSetting;
    const QString oldStoredPort = m_storedPort;
    const QString oldStoredCache = m_storedCache;
    const std::vector<std::string> oldListen = m_listen;
    const std::vector<std::string> oldAllowFrom = m_allowFrom;
    // Whatever the sheet changed is in the store already, so the store is the whole truth, but
    // for an opened file: it is the document, and its port and cache stay.
    ReadSettings();
    if (!m_configFile.isEmpty()) {
        m_port = oldPort;
        m_badPortSetting = oldBadPort;
        m_cachePath = oldCache;
        if (m_storedPort != oldStoredPort || m_storedCache != oldStoredCache)
            m_messages.ShowMessage(
                FormatText(LoadString(IdsFileKeepsServerPart),
                           {m_configFile.toStdString(), std::to_string(m_port), m_cachePath.toStdString(),
                            PortKey().toStdString(), CacheKey().toStdString()}),
                MessageIcon::None);
    }
    m_cacheChanged = m_cachePath != oldCache || !m_database.IsOpen();
    m_portChanged = m_port != oldPort || !m_listener;
    m_storedSettingsChanged = false; // read just now
    m_listenChanged = m_listen != oldListen || m_allowFrom != oldAllowFrom;
    const bool reopened = m_cacheChanged;
    ApplyOptionChanges();
    if (!reopened)
        CreateMailSession(); // the routers and the mail profile as they are stored now
}

void CVeduZovDoc::SetPort(int port)
{
    m_port = port;
    m_badPortSetting.clear();
}

void CVeduZovDoc::SetMailAccount(const QString& user, const QString& password, const QString& address)
{
    m_mailUser = user;
    m_mailPassword = password;
    m_mailAddress = address;
    m_settingsChanged = true;
}

void CVeduZovDoc::TakeServerOptions(const QString& cachePath, int port)
{
    if (cachePath != m_cachePath) {
        m_cachePath = cachePath;
        m_cacheChanged = true;
    }
    if (port != m_port) {
        m_port = port;
        m_portChanged = true;
        m_badPortSetting.clear();
    }
    if (m_cacheChanged || m_portChanged)
        m_settingsChanged = true;
}

void CVeduZovDoc::TakeStoredSettings(const std::vector<std::pair<QString, QVariant>>& values)
{
    if (values.empty())
        return;
    QSettings settings = OpenSettings();
    for (const auto& [key, value] : values) {
        settings.setValue(key, value);
        if (key == ListenKey() || key == AllowFromKey())
            m_listenChanged = true;
    }
    settings.sync();
    m_storedSettingsChanged = true;
    m_settingsChanged = true;
}

void CVeduZovDoc::ApplyOptionChanges()
{
    // The request filter follows the store by itself; the rest is taken here.
    if (m_storedSettingsChanged)
        ReadNetworkSettings(OpenSettings());
    bool listen = m_portChanged || m_listenChanged;
    if (m_cacheChanged) {
        m_database.Close();
        std::string reason;
        if (!OpenCache(reason)) {
            // The engine's reason (or ours); the new port, if any, is in the document already
            // and is written at close.
            m_messages.ShowMessage(reason, MessageIcon::Stop);
            return;
        }
        m_startFailed = false;
        // The mail worker keeps a connection of its own to the cache it was started with: a
        // new session follows the new file, so that arriving pages are stored where they are
        // served from.
        if (m_mailSession)
            CreateMailSession();
        // A cache made usable is served: a start without one never listened.
        listen = listen || !m_listener;
    }
    if (listen) {
        StartListening();
        UpdateTitle();
    }
}

void CVeduZovDoc::SetSendPending()
{
    if (!m_mailSession)
        return;
    // A lean router carries every waiting URL in one mail, and each mail costs a connection on a
    // paid link. The requests of one page view (the page, then what the browser asks for next)
    // come within moments of each other: they are gathered until the browser has been quiet for
    // a moment, and never held longer than a few seconds.
    const CRouter* active = m_mailSession->Routers().GetActiveRouter();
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

void CVeduZovDoc::PostSendPass()
{
    // Only posts, and only once this round's transaction is committed: the worker reads the
    // pending rows through a connection of its own, which sees committed rows only.
    if (!m_mailSession || m_sendPosted)
        return;
    m_sendPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_sendPosted = false;
            if (m_mailSession)
                m_mailSession->SetSendPending();
        },
        Qt::QueuedConnection);
}

void CVeduZovDoc::RetrieveMail()
{
    if (m_mailSession)
        m_mailSession->RetrieveMail();
}

void CVeduZovDoc::RequestRetrieval(std::chrono::milliseconds wait, RetrievalDone done)
{
    if (!m_mailSession) {
        done(RetrievalOutcome::Finished);
        return;
    }
    // Exactly once: whichever comes first, the end of the pass or the bound, takes `done`.
    auto pending = std::make_shared<RetrievalDone>(std::move(done));
    const auto finish = [pending](RetrievalOutcome outcome) {
        if (!*pending)
            return;
        RetrievalDone take = std::move(*pending);
        *pending = nullptr;
        take(outcome);
    };
    QTimer::singleShot(wait, this, [finish] { finish(RetrievalOutcome::StillRunning); });
    m_mailSession->RetrieveMail([finish] { finish(RetrievalOutcome::Finished); });
}

void CVeduZovDoc::RecordHit(CRequest& request)
{
    m_hitQueue.push_back(CRequestRef::Share(&request));
}

void CVeduZovDoc::HitFinished(CRequest* /*request*/)
{
    // Idle work exists only once a connection has ended, so an open connection never keeps
    // the idle pass spinning.
    ++m_finishedHits;
    emit IdleWorkArrived();
}

bool CVeduZovDoc::ProcessPendingHit()
{
    if (m_hitQueue.empty()) {
        m_finishedHits = 0;
        return false;
    }
    CRequestRef request = std::move(m_hitQueue.front());
    m_hitQueue.pop_front();
    if (request->m_finished) {
        WriteHitLog(*request);
        if (m_finishedHits > 0)
            --m_finishedHits;
    } else {
        m_hitQueue.push_back(std::move(request)); // still being answered: look again later
    }
    return m_finishedHits > 0 && !m_hitQueue.empty();
}

void CVeduZovDoc::WriteHitLog(const CRequest& request)
{
    if (m_logHits == 0)
        return;
    std::string error;
    if (AppendHitLogLine({}, m_baseTitle.toStdString(), request, &error)) {
        m_logFailureShown = false;
        return;
    }
    // The line is lost; say so once per run of failures, and let the idle work go on.
    if (!m_logFailureShown) {
        m_logFailureShown = true;
        const std::string name = HitLogFileName(m_baseTitle.toStdString(), request.m_time);
        m_messages.ShowMessage(FormatText(LoadString(IdsHitLogFailed), {name, error}), MessageIcon::None);
    }
}

} // namespace lw
