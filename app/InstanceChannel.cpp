#include "app/InstanceChannel.h"

#include "resources/AppSettings.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>
#include <unistd.h>

namespace lw {
namespace {

constexpr char Taken = '\x01';
// A client that connects and sends nothing is dropped after this long.
constexpr int ClientIdleMs = 10000;
// Enough for a live instance on the same machine to accept; a socket file without a listener
// refuses at once.
constexpr int ProbeTimeoutMs = 1000;

bool SomeoneAnswers(const QString& serverName)
{
    QLocalSocket probe;
    probe.connectToServer(serverName);
    const bool connected = probe.waitForConnected(ProbeTimeoutMs);
    probe.abort();
    return connected;
}

} // namespace

CInstanceChannel::CInstanceChannel(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QLocalServer::newConnection, this, &CInstanceChannel::OnNewConnection);
}

CInstanceChannel::~CInstanceChannel() = default;

QString CInstanceChannel::DefaultServerName()
{
    return ServerNameFor(OpenSettings().fileName());
}

QString CInstanceChannel::ServerNameFor(const QString& settingsFile)
{
    // One instance per settings store: two stores (another XDG_CONFIG_HOME) are two gateways.
    const QString store = QString::fromLatin1(
        QCryptographicHash::hash(settingsFile.toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty() && QFileInfo(runtimeDir).isDir())
        return runtimeDir + QStringLiteral("/letterweb-") + store + QStringLiteral(".socket");
    return QDir::tempPath() + QStringLiteral("/letterweb-") + QString::number(::getuid()) + QLatin1Char('-') +
           store + QStringLiteral(".socket");
}

bool CInstanceChannel::HandToRunningInstance(const QString& hscPath)
{
    return HandToRunningInstance(hscPath, DefaultServerName());
}

bool CInstanceChannel::AskRunningInstanceToReload(const QString& serverName)
{
    return Send({}, serverName, HandOverTimeoutMs);
}

bool CInstanceChannel::HandToRunningInstance(const QString& hscPath, const QString& serverName, int timeoutMs)
{
    const QByteArray path = QFileInfo(hscPath).absoluteFilePath().toUtf8();
    if (path.isEmpty() || static_cast<quint32>(path.size()) > MaxPathBytes)
        return false;
    return Send(path, serverName, timeoutMs);
}

bool CInstanceChannel::Send(const QByteArray& path, const QString& serverName, int timeoutMs)
{

    const QDeadlineTimer deadline(timeoutMs);
    const auto remaining = [&deadline] { return static_cast<int>(deadline.remainingTime()); };
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(remaining()))
        return false;
    char length[4];
    qToBigEndian(static_cast<quint32>(path.size()), length);
    socket.write(length, sizeof length);
    socket.write(path);
    if (!socket.waitForBytesWritten(remaining()))
        return false;
    char answer = 0;
    while (socket.bytesAvailable() == 0) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(remaining()))
            return false;
    }
    return socket.getChar(&answer) && answer == Taken;
}

bool CInstanceChannel::Listen(const QString& serverName)
{
    // Ask before listening: binding over a live instance's socket must not happen, and a socket
    // file that nobody answers on is what an instance that died leaves behind.
    if (SomeoneAnswers(serverName))
        return false;
    QLocalServer::removeServer(serverName);
    return m_server.listen(serverName);
}

void CInstanceChannel::OnNewConnection()
{
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        QTimer::singleShot(ClientIdleMs, socket, &QLocalSocket::abort);
        // Bytes may have arrived with the connection, before readyRead was connected.
        if (socket->bytesAvailable() > 0)
            OnReadyRead(socket);
    }
}

void CInstanceChannel::OnReadyRead(QLocalSocket* socket)
{
    char length[4];
    if (socket->peek(length, sizeof length) < static_cast<qint64>(sizeof length))
        return;
    const quint32 size = qFromBigEndian<quint32>(length);
    if (size > MaxPathBytes) {
        socket->abort();
        return;
    }
    if (socket->bytesAvailable() < static_cast<qint64>(sizeof length) + size)
        return;
    socket->skip(sizeof length);
    const QString path = QString::fromUtf8(socket->read(size));
    // Answer before acting on the request: opening a file may show a message box and block.
    socket->putChar(Taken);
    socket->flush();
    socket->disconnectFromServer();
    if (path.isEmpty())
        emit ReloadRequested();
    else
        emit OpenRequested(path);
}

} // namespace lw
