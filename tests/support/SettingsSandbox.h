// Points the program's settings (QSettings, user scope) at a private temporary folder for the
// life of one test, so tests neither see nor touch the real user's settings.
#pragma once

#include "tests/support/TempDir.h"

#include <QSettings>
#include <QString>

namespace lw::test {

class CSettingsSandbox
{
public:
    CSettingsSandbox()
    {
        const QString path = QString::fromStdString(m_dir.Path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
        // The embedded mail profile keeps its Maildirs under the data folder.
        qputenv("XDG_DATA_HOME", (path + QStringLiteral("/data")).toLocal8Bit());
    }
    // The INI file the program writes: "<folder>/MURO/Letterweb Proxy/Gateway.conf".
    QString File() const
    {
        return QString::fromStdString(m_dir.Path()) + QStringLiteral("/MURO/Letterweb Proxy/Gateway.conf");
    }
    // $XDG_DATA_HOME while the sandbox stands.
    std::string DataFolder() const { return m_dir.Path() + "/data"; }
    QSettings Settings() const
    {
        return QSettings(QStringLiteral("MURO"), QStringLiteral("Letterweb Proxy/Gateway"));
    }

private:
    CTempDir m_dir;
};

} // namespace lw::test
