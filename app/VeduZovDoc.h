// The configuration document: the server settings and the running parts it owns (listener,
// cache database, mail session, hit queue), with the new-, open- and close-document sequences.
#pragma once

#include "app/ConfigFile.h"
#include "app/HttpsSetting.h"
#include "cache/CacheDatabase.h"
#include "mail/MapiSession.h"
#include "proxy/ProxyDocument.h"
#include "resources/AppSettings.h"
#include "server/ListenerSet.h"
#include "server/Request.h"
#include "tls/LocalAuthority.h"
#include "tls/TlsEngine.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace lw {

class CMessageSink;

// The computer's host name: the network host name, or else the machine name in lower case.
QString MachineHostName();

class CVeduZovDoc : public QObject, public CProxyDocument
{
    Q_OBJECT

public:
    static constexpr int DefaultPort = 8080;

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
    // The Server page closed with OK: takes the values that differ and raises the flags.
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
    const QString& ConfigFile() const { return m_configFile; }
    const QString& CachePath() const { return m_cachePath; }
    int Port() const { return m_port; }

    // Idle work: looks at one queued hit and logs it when its connection has ended. TRUE while
    // finished hits remain.
    bool ProcessPendingHit();
    void WriteHitLog(const CRequest& request);

    // CProxyDocument
    void RecordHit(CRequest& request) override;
    void HitFinished(CRequest* request) override;
    CCacheDatabase& CacheDatabase() override { return m_database; }
    void SetSendPending() override;
    void RequestRetrieval(std::chrono::milliseconds wait, RetrievalDone done) override;
    CLocalAuthority* LocalAuthority() override { return m_httpsOn ? m_authority.get() : nullptr; }
    bool TunnelPortAllowed(int port) const override { return m_httpsPorts.count(port) != 0; }
    // Whether CONNECT is answered, and why not when it is not, for the start-up block.
    bool HttpsOn() const { return m_httpsOn; }
    std::string HttpsState() const;
    const std::set<int>& HttpsPorts() const { return m_httpsPorts; }
    // Has a retrieval pass run (the Retrieve Mail command), or joins the one that runs already;
    // returns at once. Nothing without a mail session.
    void RetrieveMail();

    // Asked on the desktop when the mail log-on fails (the "Mail Login" dialog); none headless.
    void SetLogOnPrompt(CMapiSession::LogOnPrompt prompt) { m_logOnPrompt = std::move(prompt); }

    // Refuse port 0 (any free port, which tests use) besides ports out of range: a gateway
    // whose browsers must be told its port needs a fixed one.
    void SetFixedPortRequired(bool required) { m_fixedPortRequired = required; }

    bool IsListening() const { return m_listener != nullptr; }
    int ListeningPort() const;
    // The addresses listened on, as text; empty when not listening.
    std::vector<std::string> ListeningAddresses() const
    {
        return m_listener ? m_listener->Addresses() : std::vector<std::string>{};
    }
    const QString& HostName() const { return m_hostName; }

    // The document's state, for the start-up block, the options sheet and the tests.
    const QString& BaseTitle() const { return m_baseTitle; }
    const QString& ServerName() const { return m_serverName; }
    const QString& WebRoot() const { return m_webRoot; }
    std::time_t StartTime() const { return m_startTime; }
    bool LogsHits() const { return m_logHits != 0; }
    const QString& MailUser() const { return m_mailUser; }
    const QString& MailPassword() const { return m_mailPassword; }
    const QString& MailAddress() const { return m_mailAddress; }
    bool CacheOpen() const { return m_database.IsOpen(); }
    // The mail session; none before the document starts, or when its profile was refused.
    CMapiSession* MailSession() { return m_mailSession.get(); }
    const CMapiSession* MailSession() const { return m_mailSession.get(); }
    // The hits waiting to be logged, oldest first.
    const std::deque<CRequestRef>& HitQueue() const { return m_hitQueue; }
    // What the last options sheet (or reload) changed, and whether the start was refused.
    bool SettingsChanged() const { return m_settingsChanged; }
    bool CacheChanged() const { return m_cacheChanged; }
    bool PortChanged() const { return m_portChanged; }
    bool ListenChanged() const { return m_listenChanged; }
    bool StartFailed() const { return m_startFailed; }

    // The port the next StartListening binds (0: any free one), without marking the settings
    // changed: for a server run by another program or a test.
    void SetPort(int port);
    // The host name in the title and the proxy's own pages, as a configuration file gives it.
    void SetServerName(const QString& name) { m_serverName = name; }
    // Whether finished hits are written to the hit log, as a configuration file says.
    void SetLogHits(bool on) { m_logHits = on ? 1 : 0; }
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
    // Has the mail worker send what waits, once this round is committed.
    void PostSendPass();
    void ApplyDefaults();
    void OpenDatabase();
    // Opens the cache at m_cachePath for writing; FALSE with the path and the reason.
    bool OpenCache(std::string& reason);
    bool CreateMailSession();
    // Where to listen, for whom, the deadlines and the HTTPS settings.
    void ReadNetworkSettings(const QSettings& settings);
    // Takes "Server/HTTPS" and "Server/HTTPSPorts": loads (or, when on, makes) the authority.
    void ReadHttpsSettings(const QSettings& settings);
    CConfigFields ConfigFields() const;
    void TakeConfigFields(const CConfigFields& fields);

    // The configuration (a file's fields and the settings), the parts it runs, what changed last.
    QString m_baseTitle = QStringLiteral("default");
    QString m_webRoot;
    QString m_serverName;
    std::time_t m_startTime = 0;
    int m_port = DefaultPort;
    int m_useGivenName = 0;
    int m_logHits = 0;
    int m_showIcons = 0;
    int m_allowListing = 1;
    std::deque<CRequestRef> m_hitQueue;
    std::unique_ptr<CListenerSet> m_listener;
    // "Server"/"Listen" and "Server"/"AllowFrom": where the proxy listens and who may use it.
    std::vector<std::string> m_listen;
    std::vector<std::string> m_allowFrom;
    CCacheDatabase m_database;
    std::unique_ptr<CMapiSession> m_mailSession;
    QString m_mailUser;
    QString m_mailPassword;
    QString m_mailAddress;
    QString m_cachePath;
    // The opened configuration file, and the stored port (as text) and cache as last read: a
    // document opened from a file keeps its own, and says so when the stored ones change.
    QString m_configFile;
    QString m_storedPort;
    QString m_storedCache;
    bool m_settingsChanged = false;
    bool m_cacheChanged = false;
    bool m_portChanged = false;
    // Network settings were written to the store; where or whom to listen for among them.
    bool m_storedSettingsChanged = false;
    bool m_listenChanged = false;
    bool m_startFailed = false;

    CMessageSink& m_messages;
    CMapiSession::LogOnPrompt m_logOnPrompt;
    OptionsSheet m_optionsSheet;
    QString m_hostName;
    QString m_title;
    int m_finishedHits = 0; // queued hits whose connection has ended
    bool m_sendPosted = false;
    // Requests for a lean router wait here for the rest of their burst (SetSendPending).
    QTimer m_gatherTimer;
    std::chrono::steady_clock::time_point m_gatherSince{};
    bool m_fixedPortRequired = false;
    QString m_badPortSetting; // "Server/Port" as stored when it is no number
    bool m_logFailureShown = false;
    bool m_secretWarningShown = false;
    bool m_secretModuleWarningShown = false;
    bool m_mimeWarningShown = false;
    HttpsMode m_httpsMode = HttpsMode::Auto;
    std::set<int> m_httpsPorts{DefaultHttpsPort};
    // Kept once loaded, with its host certificates, for the life of the document: tunnels that
    // are open use it, and turning HTTPS off and on again needs no new signatures.
    LocalAuthorityPtr m_authority;
    bool m_httpsOn = false;
    std::string m_httpsProblem; // why HTTPS is off against the setting's wish
};

} // namespace lw
