/*
 * Moves CGatewaySettings to and from QSettings, keeping the stored port text and cache path beside
 * the working values so that later changes in the store can be seen.
 */
#include "app/GatewaySettings.h"

#include "resources/AppSettings.h"

#include <QSettings>

namespace lw {

void CGatewaySettings::Read(const QSettings& settings)
{
    // A port that is no number is refused when listening starts, with the text as stored.
    const QString portText = settings.value(PortKey(), DefaultPort).toString();
    bool isNumber = false;
    // Blanks are trimmed before parsing, so " 8080 " gives 8080; "80a" gives port -1, with "80a"
    // kept in badPort.
    port = portText.trimmed().toInt(&isNumber);
    badPort = isNumber ? QString() : portText;
    if (!isNumber)
        port = -1;
    storedPort = portText;
    mailUser = settings.value(UserNameKey()).toString();
    cachePath = settings.value(CacheKey()).toString();
    storedCache = cachePath;
    mailAddress = settings.value(UserAddressKey()).toString();
    ReadListening(settings);
}

void CGatewaySettings::ReadListening(const QSettings& settings)
{
    listen = SettingList(settings, ListenKey());
    allowFrom = SettingList(settings, AllowFromKey());
}

void CGatewaySettings::Write(QSettings& settings, bool withPort, bool withCache)
{
    if (withPort) {
        settings.setValue(PortKey(), port);
        // The stored text follows the number written, so a later comparison matches.
        storedPort = QString::number(port);
    }
    settings.setValue(UserNameKey(), mailUser);
    if (withCache) {
        settings.setValue(CacheKey(), cachePath);
        storedCache = cachePath;
    }
}

} // namespace lw
