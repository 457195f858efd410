#include "app/VeduZovDoc.h"

#include "mail/RouterList.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"
#include "server/ConnectionRegistry.h"

#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>
#include <chrono>
#include <unistd.h>

namespace lw {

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
    : QObject(parent), m_messages(messages), m_hostName(std::move(hostName)), m_password(messages),
      m_listener(*this, messages), m_mail(m_database, messages), m_hitLogger(messages), m_https(messages)
{
    m_database.SetGroupCommit(true);
    CSocketDispatcher::Instance().SetRoundEndHandler([this] { m_database.EndRound(); });
    m_mail.SetListeners(
        [this](const std::string& state) { emit MailStateChanged(QString::fromStdString(state)); },
        [this](const std::string& line) { emit MailReport(QString::fromStdString(line)); });
}

CVeduZovDoc::~CVeduZovDoc()
{
    CSocketDispatcher::Instance().SetRoundEndHandler({});
    StopListening();
    // No connection may outlive the document and the database its statements belong to.
    CConnectionRegistry::Instance().CloseAll();
    m_mail.Reset();
    m_database.Close();
    m_hitLogger.Clear(); // queued hits are released without being logged
}

void CVeduZovDoc::ApplyDefaults()
{
    m_config.ApplyDefaults(m_hostName);
    m_settings.port = DefaultPort;
    m_startFailed = false;
}

bool CVeduZovDoc::OpenCache(std::string& reason)
{
    const QString& path = m_settings.cachePath;
    const QFileInfo file(path);
    if (path.isEmpty()) {
        reason = "no cache database is configured (setting " + CacheKey().toStdString() + ")";
        return false;
    }
    // SQLite would open a read-only file read-only, and every new request would then fail.
    // (A file without any write permission counts as read-only for root too.)
    constexpr auto anyWrite = QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    if (file.exists() && (!file.isWritable() || !(file.permissions() & anyWrite))) {
        reason = path.toStdString() + ": the file is read-only, and Letterweb stores every request in it";
        return false;
    }
    if (file.exists() && !QFileInfo(file.absolutePath()).isWritable()) {
        reason = path.toStdString() +
                 ": its folder is read-only, and SQLite keeps its journal files beside the database";
        return false;
    }
    std::string error;
    if (m_database.Open(path.toStdString(), &error))
        return true;
    reason = path.toStdString() + ": " + error;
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
    return m_mail.Renew(m_settings.mailUser, m_settings.mailPassword, m_settings.mailAddress);
}

bool CVeduZovDoc::NewConfiguration()
{
    const QString base = QStringLiteral("default");
    UpdateTitle(&base);
    m_config.file.clear();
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
    std::string error;
    if (!m_config.Read(path, m_hostName, m_settings, error)) {
        m_messages.ShowMessage(error, MessageIcon::Stop);
        return false;
    }
    if (!StartListening())
        return false;
    m_config.file = QFileInfo(path).absoluteFilePath();
    const QString base = QFileInfo(path).completeBaseName();
    UpdateTitle(&base);
    return true;
}

bool CVeduZovDoc::SaveConfiguration(const QString& path, QString* error)
{
    return m_config.Save(path, m_settings, error);
}

void CVeduZovDoc::CloseConfiguration()
{
    StopListening();
    CConnectionRegistry::Instance().CloseAll();
    m_database.Close();
    m_mail.Reset(); // logs off; the router list saves itself when it changed
    if (m_change.unsaved)
        WriteSettings();
}

void CVeduZovDoc::ReadSettings()
{
    QSettings settings = OpenSettings();
    m_settings.Read(settings);
    ReadNetworkSettings(settings);
    m_password.Read(settings, m_settings.mailUser, m_settings.mailPassword, m_mail.HasLogOnPrompt());
    m_change.unsaved = false;
}

void CVeduZovDoc::ReadNetworkSettings(const QSettings& settings)
{
    m_settings.ReadListening(settings);
    CConnectionRegistry::Instance().SetTimeouts(
        std::chrono::seconds(settings.value(RequestTimeoutKey(), DefaultRequestTimeoutSeconds).toInt()),
        std::chrono::seconds(settings.value(StallTimeoutKey(), DefaultStallTimeoutSeconds).toInt()));
    m_https.Read(settings);
}

void CVeduZovDoc::WriteSettings()
{
    QSettings settings = OpenSettings();
    // An opened file's port, and the cache it was opened with, are the file's: the store keeps
    // its own unless the Server page changed them.
    const bool newConfiguration = m_config.file.isEmpty();
    m_settings.Write(settings, newConfiguration || m_change.port, newConfiguration || m_change.cache);
    m_password.Write(settings, m_settings.mailUser, m_settings.mailPassword);
    settings.sync();
    m_change.unsaved = false;
}

bool CVeduZovDoc::StartListening()
{
    m_config.startTime = std::time(nullptr);
    return m_listener.Start(m_settings);
}

void CVeduZovDoc::StopListening()
{
    m_listener.Stop();
}

void CVeduZovDoc::UpdateTitle(const QString* baseTitle)
{
    if (baseTitle != nullptr)
        m_config.baseTitle = *baseTitle;
    const std::string base = m_config.baseTitle.toStdString();
    const std::string server = m_config.serverName.toStdString();
    std::string title;
    if (m_config.serverName.isEmpty())
        title = base;
    else if (!m_listener.IsListening())
        title = FormatText(LoadString(IdsNotListeningTitle), {base});
    else if (m_settings.port == DefaultPort)
        title = FormatText(LoadString(IdsTitleDefaultPort), {base, server});
    else
        title = FormatText(LoadString(IdsTitleWithPort), {base, server, std::to_string(m_settings.port)});
    m_title = QString::fromStdString(title);
    emit TitleChanged(m_title);
}

void CVeduZovDoc::ShowOptions()
{
    if (!m_optionsSheet)
        return;
    m_change = CSettingsChange{.unsaved = m_change.unsaved};
    if (CMapiSession* session = m_mail.Session()) {
        m_optionsSheet(*this, session->Routers());
        // A signal may have closed the document while the sheet was open.
        session = m_mail.Session();
        if (session == nullptr)
            return;
        // Stored at once rather than at close, so that a command-line change made meanwhile
        // is not overwritten by a stale list, and nothing is lost if the program is killed.
        if (session->Routers().IsModified())
            session->Routers().Save();
    } else {
        // No mail session to hold the routers: the sheet edits them in the settings directly,
        // and the list saves itself when it goes out of scope.
        QSettings settings = OpenSettings();
        CRouterList routers(settings, m_messages);
        m_optionsSheet(*this, routers);
    }
    if (m_change.unsaved)
        WriteSettings();
    ApplyOptionChanges();
}

void CVeduZovDoc::ReloadSettings()
{
    const CGatewaySettings before = m_settings;
    // Whatever the sheet changed is in the store already, so the store is the whole truth, but
    // for an opened file: it is the document, and its port and cache stay.
    ReadSettings();
    if (!m_config.file.isEmpty()) {
        m_settings.port = before.port;
        m_settings.badPort = before.badPort;
        m_settings.cachePath = before.cachePath;
        if (m_settings.storedPort != before.storedPort || m_settings.storedCache != before.storedCache)
            m_messages.ShowMessage(FormatText(LoadString(IdsFileKeepsServerPart),
                                              {m_config.file.toStdString(), std::to_string(m_settings.port),
                                               m_settings.cachePath.toStdString(), PortKey().toStdString(),
                                               CacheKey().toStdString()}),
                                   MessageIcon::None);
    }
    // Read just now: nothing to write, and the network settings are those of the store.
    m_change = CSettingsChange::Between(before, m_settings);
    // A cache that is not open, or a listener that is not listening, is tried again.
    m_change.cache = m_change.cache || !m_database.IsOpen();
    m_change.port = m_change.port || !m_listener.IsListening();
    const bool reopened = m_change.cache;
    ApplyOptionChanges();
    if (!reopened)
        CreateMailSession(); // the routers and the mail profile as they are stored now
}

void CVeduZovDoc::SetMailAccount(const QString& user, const QString& password, const QString& address)
{
    m_settings.mailUser = user;
    m_settings.mailPassword = password;
    m_settings.mailAddress = address;
    m_change.unsaved = true;
}

void CVeduZovDoc::TakeServerOptions(const QString& cachePath, int port)
{
    CGatewaySettings after = m_settings;
    after.cachePath = cachePath;
    if (port != m_settings.port)
        after.SetPort(port);
    const CSettingsChange change = CSettingsChange::Between(m_settings, after);
    m_settings = after;
    m_change.cache = m_change.cache || change.cache;
    m_change.port = m_change.port || change.port;
    if (m_change.cache || m_change.port)
        m_change.unsaved = true;
}

void CVeduZovDoc::TakeStoredSettings(const std::vector<std::pair<QString, QVariant>>& values)
{
    if (values.empty())
        return;
    QSettings settings = OpenSettings();
    for (const auto& [key, value] : values) {
        settings.setValue(key, value);
        if (key == ListenKey() || key == AllowFromKey())
            m_change.listen = true;
    }
    settings.sync();
    m_change.network = true;
    m_change.unsaved = true;
}

void CVeduZovDoc::ApplyOptionChanges()
{
    // The request filter follows the store by itself; the rest is taken here.
    if (m_change.network)
        ReadNetworkSettings(OpenSettings());
    bool listen = m_change.RestartsListener();
    if (m_change.cache) {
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
        if (m_mail.Session() != nullptr)
            CreateMailSession();
        // A cache made usable is served: a start without one never listened.
        listen = listen || !m_listener.IsListening();
    }
    if (listen) {
        StartListening();
        UpdateTitle();
    }
}

void CVeduZovDoc::HitFinished(CRequest* /*request*/)
{
    // Idle work exists only once a connection has ended, so an open connection never keeps
    // the idle pass spinning.
    m_hitLogger.Finished();
    emit IdleWorkArrived();
}

bool CVeduZovDoc::ProcessPendingHit()
{
    return m_hitLogger.ProcessPending(LogsHits(), m_config.baseTitle.toStdString());
}

void CVeduZovDoc::WriteHitLog(const CRequest& request)
{
    m_hitLogger.Write(request, LogsHits(), m_config.baseTitle.toStdString());
}

} // namespace lw
