// One running instance per user: a second start with a configuration file hands the file's path
// to the running instance and ends. The channel is a local socket named per user.
//
// On the wire the client sends the path's length as 4 bytes (big-endian) and the path in UTF-8;
// the running instance answers one byte once it has taken the path. An empty path asks the
// running instance to read its settings again (after a command-line change).
//
// A Unix socket watched by Qt Core's event loop: Qt Network, with the libraries it brings, is
// not loaded for this one small exchange.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace lw {

class CInstanceChannel : public QObject
{
    Q_OBJECT

public:
    static constexpr int HandOverTimeoutMs = 3000;
    static constexpr quint32 MaxPathBytes = 64 * 1024;

    explicit CInstanceChannel(QObject* parent = nullptr);
    ~CInstanceChannel() override;

    // The socket of this user's settings store: in $XDG_RUNTIME_DIR when there is one, else in
    // the temporary folder with the user id in its name; a digest of the store's path names it.
    static QString DefaultServerName();
    static QString ServerNameFor(const QString& settingsFile);

    // TRUE when a running instance answered that it took the path. A relative path is made
    // absolute first, since the running instance has its own working folder. Blocks for at most
    // the timeout.
    static bool HandToRunningInstance(const QString& hscPath);
    static bool HandToRunningInstance(const QString& hscPath, const QString& serverName,
                                      int timeoutMs = HandOverTimeoutMs);

    // TRUE when a running instance answered that it will read its settings again.
    static bool AskRunningInstanceToReload(const QString& serverName = DefaultServerName());

    // Starts listening. FALSE when another instance answers on the name, or the socket cannot
    // be made. A socket file left by an instance that died is removed first.
    bool Listen(const QString& serverName = DefaultServerName());
    QString ServerName() const { return m_serverName; }

signals:
    void OpenRequested(const QString& path);
    void ReloadRequested();

private:
    class CClient;

    static bool Send(const QByteArray& path, const QString& serverName, int timeoutMs);
    void Close();
    void OnNewConnection();
    void OnReadable(CClient* client);
    void Drop(CClient* client);

    QString m_serverName;
    int m_listener = -1;
    std::unique_ptr<QSocketNotifier> m_listenerWatch;
    std::vector<std::unique_ptr<CClient>> m_clients;
};

} // namespace lw
