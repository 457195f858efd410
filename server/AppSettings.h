// The program's settings store: company "MURO", application "Letterweb Proxy/Gateway". On Linux
// an INI file, $XDG_CONFIG_HOME/MURO/Letterweb Proxy/Gateway.conf.
#pragma once

#include "Strings.h"

#include <QSettings>
#include <QString>

namespace lw {

inline QString SettingsCompany()
{
    return QStringLiteral("MURO");
}

inline QString SettingsApplication()
{
    return QString::fromUtf8(LoadString(IdsAppName));
}

inline QSettings OpenSettings()
{
    return QSettings(SettingsCompany(), SettingsApplication());
}

} // namespace lw
