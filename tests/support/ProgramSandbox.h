// For tests that run the built program as a child process: settings, data and runtime folders of
// its own and no display, so the child neither sees nor touches the user's, and a desktop session
// around the test changes nothing.
#pragma once

#include "tests/support/TempDir.h"

#include <QProcessEnvironment>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace lw::test {

class CProgramSandbox
{
public:
    CProgramSandbox()
    {
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(m_dir.File("config")));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(m_dir.File("data")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(m_dir.Path()));
        m_env.remove(QStringLiteral("DISPLAY"));
        m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }

    // Writes one key of the settings file the child reads.
    void Set(const QString& key, const QVariant& value) const
    {
        QSettings settings(m_settings, QSettings::IniFormat);
        settings.setValue(key, value);
    }

    CTempDir m_dir;
    QProcessEnvironment m_env = QProcessEnvironment::systemEnvironment();
    // The INI file the child reads: "<config>/MURO/Letterweb Proxy/Gateway.conf".
    const QString m_settings =
        QString::fromStdString(m_dir.File("config")) + QStringLiteral("/MURO/Letterweb Proxy/Gateway.conf");
};

} // namespace lw::test
