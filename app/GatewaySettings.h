// The gateway's own settings as a value: read from the settings store, compared, written back.
// The password is not read here: it lives in the secret store (SecretStore.h), which the
// document asks.
#pragma once

#include <QString>
#include <string>
#include <vector>

class QSettings;

namespace lw {

struct CGatewaySettings
{
    static constexpr int DefaultPort = 8080;

    int port = DefaultPort; // -1 when the stored text is no number
    QString badPort{};      // "Server/Port" as stored when it is no number: refused when listening
    QString cachePath{};
    QString mailUser{};
    QString mailPassword{};
    QString mailAddress{};
    // "Server"/"Listen" and "Server"/"AllowFrom": where the proxy listens and who may use it.
    std::vector<std::string> listen{};
    std::vector<std::string> allowFrom{};
    // The port (as text) and cache as the store holds them: a document opened from a file keeps
    // its own, and says so when the stored ones change.
    QString storedPort{};
    QString storedCache{};

    bool operator==(const CGatewaySettings& other) const = default;

    // Port, cache, mail user and address, and where to listen for whom; the password stays as
    // it is.
    void Read(const QSettings& settings);
    // Where to listen and for whom, as the store holds it now.
    void ReadListening(const QSettings& settings);
    // Writes the mail user, and the port and cache where asked; the password is the caller's.
    void Write(QSettings& settings, bool withPort, bool withCache);

    // A port given as a number (never a bad text).
    void SetPort(int value)
    {
        port = value;
        badPort.clear();
    }
};

} // namespace lw
