/*
 * Moves a server configuration between CServerConfig, the gateway settings and a ".hsc" file
 * through one CConfigFields value. Fields gathers this object's fields plus the settings' port,
 * mail user and cache path, and Save passes that to WriteConfigFile. Read seeds the same value,
 * lets ReadConfigFile fill it, and copies back the server fields and the port. Text crosses in
 * both directions as Latin-1.
 */
#include "app/ServerConfig.h"

#include "app/GatewaySettings.h"

namespace lw {
namespace {

// Characters outside Latin-1 do not survive toLatin1; Qt puts '?' in their place.
std::string Latin1(const QString& text)
{
    return text.toLatin1().toStdString();
}

QString FromLatin1(const std::string& text)
{
    // The explicit length keeps any embedded zero bytes instead of stopping at the first one.
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// Leaves webRoot, startTime, baseTitle and file as they were.
void CServerConfig::ApplyDefaults(const QString& hostName)
{
    serverName = hostName;
    useGivenName = 0;
    logHits = 0;
    allowListing = 1;
    showIcons = 0;
}

bool CServerConfig::Read(const QString& path, const QString& hostName, CGatewaySettings& settings,
                         std::string& error)
{
    // ReadConfigFile starts from the current values. Any answer other than Failed or Read copies
    // nothing back and still returns TRUE.
    CConfigFields fields = Fields(settings);
    const ConfigRead result = ReadConfigFile(path.toStdString(), Latin1(hostName), fields, &error);
    if (result == ConfigRead::Failed)
        return false;
    if (result == ConfigRead::Read) {
        webRoot = FromLatin1(fields.webRoot);
        serverName = FromLatin1(fields.serverName);
        startTime = fields.startTime;
        // Only the port goes back into the settings; the mail user and cache path that the file
        // holds are not copied.
        settings.port = fields.port;
        useGivenName = fields.useGivenName;
        logHits = fields.logHits;
        showIcons = fields.showIcons;
        allowListing = fields.allowListing;
    }
    return true;
}

bool CServerConfig::Save(const QString& path, const CGatewaySettings& settings, QString* error) const
{
    std::string why;
    // `error` may be null; the reason is then dropped.
    if (!WriteConfigFile(path.toStdString(), Fields(settings), &why)) {
        if (error != nullptr)
            *error = QString::fromStdString(why);
        return false;
    }
    return true;
}

CConfigFields CServerConfig::Fields(const CGatewaySettings& settings) const
{
    CConfigFields fields;
    fields.webRoot = Latin1(webRoot);
    fields.serverName = Latin1(serverName);
    fields.startTime = startTime;
    fields.port = settings.port;
    fields.useGivenName = useGivenName;
    fields.logHits = logHits;
    fields.showIcons = showIcons;
    fields.allowListing = allowListing;
    fields.mailUser = Latin1(settings.mailUser);
    fields.cachePath = Latin1(settings.cachePath); // the password is never written to a file
    return fields;
}

} // namespace lw
