// The server part of a configuration as a ".hsc" file holds it (ConfigFile.h): web root, server
// name, start time and the flags, with the file the document was opened from. The port, mail
// user and cache of the file are the gateway settings' (GatewaySettings.h).
#pragma once

#include "app/ConfigFile.h"

#include <QString>
#include <ctime>
#include <string>

namespace lw {

struct CGatewaySettings;

struct CServerConfig
{
    QString baseTitle = QStringLiteral("default");
    QString webRoot{};
    QString serverName{};
    std::time_t startTime = 0;
    int useGivenName = 0;
    int logHits = 0;
    int showIcons = 0;
    int allowListing = 1;
    // The opened configuration file; empty for a new configuration.
    QString file{};

    // The new-document values: the computer's name, no flags but the listing.
    void ApplyDefaults(const QString& hostName);
    // Reads `path` over these fields and the settings' port (an empty file changes nothing).
    // FALSE, with the text to show in `error`, when the file cannot be read.
    bool Read(const QString& path, const QString& hostName, CGatewaySettings& settings, std::string& error);
    // Writes fields 1 to 11 (the password never) to `path`.
    bool Save(const QString& path, const CGatewaySettings& settings, QString* error) const;

private:
    CConfigFields Fields(const CGatewaySettings& settings) const;
};

} // namespace lw
