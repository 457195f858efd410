// The configuration document: wires the gateway's settings (GatewaySettings.h) and the server
// part of a configuration file (ServerConfig.h) to the running parts (the cache database, the
// listener, the mail session, the hit logger, the HTTPS authority), with the new-, open- and
// close-document sequences and what a change of the settings asks of them (SettingsChange.h).
#pragma once

#include "app/AccountPassword.h"
#include "app/GatewaySettings.h"
#include "app/HitLogger.h"
#include "app/HttpsAuthorityOwner.h"
#include "app/ListenerOwner.h"
#include "app/MailSessionOwner.h"
#include "app/ServerConfig.h"
#include "app/SettingsChange.h"
#include "cache/CacheDatabase.h"
#include "mail/MapiSession.h"
#include "proxy/ProxyDocument.h"
#include "server/Request.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lw {

class CMessageSink;
class CRouterList;

// The computer's host name: the network host name, or else the machine name in lower case.
QString MachineHostName();

class CVeduZovDoc : public QObject, public CProxyDocument
{
    Q_OBJECT

public:
    static constexpr int DefaultPort = CGatewaySettings::DefaultPort;

    explicit CVeduZovDoc(CMessageSink& messages, QString hostName = MachineHostName(),
                         QObject* parent = nullptr);
    ~CVeduZovDoc() override;

    // The new-document sequence: defaults, settings, database, listener, title. FALSE when the
    // document is refused.
    bool NewConfiguration();
    // The open-document sequence for a configuration file. With `firstDocument`, the settings,
    // database and mail steps of the new-document sequence run first, so that a gateway started
    // from a file serves its cache. FALSE when the file cannot be read or no listener starts.
    bool OpenConfiguration(const QString& path, bool firstDocument = false);
    // Writes fields 1 to 11 of the configuration to `path`.
    bool SaveConfiguration(const QString& path, QString* error = nullptr);
    void CloseConfiguration();

    void ReadSettings();
    void WriteSettings();
    bool StartListening();
    void StopListening();
    void UpdateTitle(const QString* baseTitle = nullptr);
    QString Title() const { return m_title; }
    // The options sheet (the desktop hands it in; without one, as headless, nothing runs). It
    // edits `routers` live and, closed with OK, hands the Server page's values to
    // TakeServerOptions.
    using OptionsSheet = std::function<void(CVeduZovDoc& doc, CRouterList& routers)>;
    void SetOptionsSheet(OptionsSheet sheet) { m_optionsSheet = std::move(sheet); }
    // Runs the sheet, then acts on what it changed: reopens the database after a new cache
    // path, restarts the listener after a new port, and sets the title.
    void ShowOptions();
    // The Server page closed with OK: takes the values that differ and notes the change.
    void TakeServerOptions(const QString& cachePath, int port);
    // The same for the network settings, which live in the settings store: writes the changed
    // ones (keys and the forms to store) there at once, to be read again after the sheet.
    void TakeStoredSettings(const std::vector<std::pair<QString, QVariant>>& values);
    // What ShowOptions does after the sheet has closed.
    void ApplyOptionChanges();
    // Reads the settings again (changed from the command line) and acts as after the options
    // sheet: the database, the listener, and a new mail session for the routers and profile.
    // A document opened from a configuration file keeps the file's port and the cache it was
    // opened with: the stored ones belong to a new configuration.
    void ReloadSettings();
    // The configuration file the document was opened from; empty for a new configuration.
    const QString& ConfigFile() const { return m_config.file; }
    const QString& CachePath() const { return m_settings.cachePath; }
    int Port() const { return m_settings.port; }

    // Idle work: looks at one queued hit and logs it when its connection has ended. TRUE while
    // finished hits remain.
    bool ProcessPendingHit();
    void WriteHitLog(const CRequest& request);

    // CProxyDocument
    void RecordHit(CRequest& request) override { m_hitLogger.Record(request); }
    void HitFinished(CRequest* request) override;
    CCacheDatabase& CacheDatabase() override { return m_database; }
    void SetSendPending() override { m_mail.SetSendPending(); }
    void RequestRetrieval(std::chrono::milliseconds wait, RetrievalDone done) override
    {
        m_mail.RequestRetrieval(wait, std::move(done));
    }
    CLocalAuthority* LocalAuthority() override { return m_https.Authority(); }
    bool TunnelPortAllowed(int port) const override { return m_https.PortAllowed(port); }
    // Whether CONNECT is answered, and why not when it is not, for the start-up block.
    bool HttpsOn() const { return m_https.IsOn(); }
    std::string HttpsState() const { return m_https.State(); }
    const std::set<int>& HttpsPorts() const { return m_https.Ports(); }
    // Has a retrieval pass run (the Retrieve Mail command), or joins the one that runs already;
    // returns at once. Nothing without a mail session.
    void RetrieveMail() { m_mail.RetrieveMail(); }

    // Asked on the desktop when the mail log-on fails (the "Mail Login" dialog); none headless.
    void SetLogOnPrompt(CMapiSession::LogOnPrompt prompt) { m_mail.SetLogOnPrompt(std::move(prompt)); }

    // Refuse port 0 (any free port, which tests use) besides ports out of range: a gateway
    // whose browsers must be told its port needs a fixed one.
    void SetFixedPortRequired(bool required) { m_listener.SetFixedPortRequired(required); }

    bool IsListening() const { return m_listener.IsListening(); }
    int ListeningPort() const { return m_listener.Port(); }
    // The addresses listened on, as text; empty when not listening.
    std::vector<std::string> ListeningAddresses() const { return m_listener.Addresses(); }
    const QString& HostName() const { return m_hostName; }

    // The document's state, for the start-up block, the options sheet and the tests.
    const QString& BaseTitle() const { return m_config.baseTitle; }
    const QString& ServerName() const { return m_config.serverName; }
    const QString& WebRoot() const { return m_config.webRoot; }
    std::time_t StartTime() const { return m_config.startTime; }
    bool LogsHits() const { return m_config.logHits != 0; }
    const QString& MailUser() const { return m_settings.mailUser; }
    const QString& MailPassword() const { return m_settings.mailPassword; }
    const QString& MailAddress() const { return m_settings.mailAddress; }
    bool CacheOpen() const { return m_database.IsOpen(); }
    // The mail session; none before the document starts, or when its profile was refused.
    CMapiSession* MailSession() { return m_mail.Session(); }
    const CMapiSession* MailSession() const { return m_mail.Session(); }
    // The hits waiting to be logged, oldest first.
    const std::deque<CRequestRef>& HitQueue() const { return m_hitLogger.Queue(); }
    // What the last options sheet (or reload) changed.
    const CSettingsChange& LastChange() const { return m_change; }
    // Whether the start was refused (the cache could not be opened).
    bool StartFailed() const { return m_startFailed; }

    // The port the next StartListening binds (0: any free one), without marking the settings
    // changed: for a server run by another program or a test.
    void SetPort(int port) { m_settings.SetPort(port); }
    // The host name in the title and the proxy's own pages, as a configuration file gives it.
    void SetServerName(const QString& name) { m_config.serverName = name; }
    // Whether finished hits are written to the hit log, as a configuration file says.
    void SetLogHits(bool on) { m_config.logHits = on ? 1 : 0; }
    // The mail account as the Mail Login dialog took it: written to the settings at close.
    void SetMailAccount(const QString& user, const QString& password, const QString& address);

signals:
    void TitleChanged(const QString& title);
    // The mail session's state changed; `state` is its one-line description.
    void MailStateChanged(const QString& state);
    // A line about the mail work for a log: start and end of each pass, each error.
    void MailReport(const QString& line);
    // Idle work has arrived (a finished hit to log): the application runs its idle pass.
    void IdleWorkArrived();

private:
    void ApplyDefaults();
    void OpenDatabase();
    // Opens the cache at the settings' path for writing; FALSE with the path and the reason.
    bool OpenCache(std::string& reason);
    bool CreateMailSession();
    // Where to listen, for whom, the deadlines and the HTTPS settings.
    void ReadNetworkSettings(const QSettings& settings);

    CMessageSink& m_messages;
    QString m_hostName;
    QString m_title;
    CServerConfig m_config;
    CGatewaySettings m_settings;
    CSettingsChange m_change;
    CAccountPassword m_password;
    bool m_startFailed = false;
    CCacheDatabase m_database;
    CListenerOwner m_listener;
    CMailSessionOwner m_mail;
    CHitLogger m_hitLogger;
    CHttpsAuthorityOwner m_https;
    OptionsSheet m_optionsSheet;
};

} // namespace lw
