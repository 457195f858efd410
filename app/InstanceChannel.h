// One running instance per user: a second start with a configuration file hands the file's path
// to the running instance and ends. The channel is a local socket named per user.
//
// On the wire the client sends the path's length as 4 bytes (big-endian) and the path in UTF-8;
// the running instance answers one byte once it has taken the path.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;

namespace lw {

class CInstanceChannel : public QObject
{
    Q_OBJECT

public:
    static constexpr int HandOverTimeoutMs = 3000;
    static constexpr quint32 MaxPathBytes = 64 * 1024;

    explicit CInstanceChannel(QObject* parent = nullptr);
    ~CInstanceChannel() override;

    // The user's socket: in $XDG_RUNTIME_DIR when there is one, else in the temporary folder
    // with the user id in its name.
    static QString DefaultServerName();

    // TRUE when a running instance answered that it took the path. A relative path is made
    // absolute first, since the running instance has its own working folder. Blocks for at most
    // the timeout.
    static bool HandToRunningInstance(const QString& hscPath);
    static bool HandToRunningInstance(const QString& hscPath, const QString& serverName,
                                      int timeoutMs = HandOverTimeoutMs);

    // Starts listening. FALSE when another instance answers on the name, or the socket cannot
    // be made. A socket file left by an instance that died is removed first.
    bool Listen(const QString& serverName = DefaultServerName());
    QString ServerName() const { return m_server.fullServerName(); }

signals:
    void OpenRequested(const QString& path);

private:
    void OnNewConnection();
    void OnReadyRead(QLocalSocket* socket);

    QLocalServer m_server;
};

} // namespace lw
