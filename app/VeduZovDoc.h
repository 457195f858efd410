// The configuration document: the server settings, and the running parts it owns (listener,
// cache database, hit queue).
#pragma once

#include "CacheDatabase.h"
#include "ListenSocket.h"
#include "ProxyDocument.h"
#include "Request.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <ctime>
#include <deque>
#include <memory>

namespace lw {

class CMessageSink;

class CVeduZovDoc : public QObject, public CProxyDocument
{
    Q_OBJECT

public:
    static constexpr int DefaultPort = 8080;

    explicit CVeduZovDoc(CMessageSink& messages, QObject* parent = nullptr);
    ~CVeduZovDoc() override;

    // The new-document sequence: defaults, settings, database, listener, title.
    bool NewConfiguration();
    // The close-document sequence.
    void CloseConfiguration();

    void ReadSettings();
    void WriteSettings();
    bool StartListening();
    void StopListening();
    void UpdateTitle(const QString* baseTitle = nullptr);
    QString Title() const { return m_title; }

    // Idle work: logs one finished hit. TRUE while more finished hits wait.
    bool ProcessPendingHit();
    void WriteHitLog(const CRequest& request);

    // CProxyDocument
    CRequestSocket* CreateConnection() override;
    void RecordHit(CRequest* request) override;
    void HitFinished(CRequest* request) override;
    CCacheDatabase& CacheDatabase() override { return m_database; }

    bool IsListening() const { return m_listener != nullptr; }
    int ListeningPort() const;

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
    std::unique_ptr<CListenSocket> m_listener;
    CCacheDatabase m_database;
    QString m_mailUser;
    QString m_mailPassword;
    QString m_mailAddress;
    QString m_cachePath;
    bool m_settingsChanged = false;
    bool m_cacheChanged = false;
    bool m_portChanged = false;
    bool m_startFailed = false;

signals:
    void TitleChanged(const QString& title);

private:
    void OnIdle();

    CMessageSink& m_messages;
    QString m_title;
    QTimer m_idleTimer;
    int m_finishedHits = 0; // hits whose connection has ended, not yet logged
};

// The host name shown in the title.
QString MachineHostName();

} // namespace lw
