/*
 * Turns the HTTPS settings into a mode, a port set and, when needed, a loaded authority, and
 * describes the outcome for start-up. Read sets m_mode, m_ports, m_problem and m_on in turn, and
 * IsOn, Authority and State reflect the last Read. An authority once loaded stays in m_authority,
 * so a later Read that turns HTTPS on again goes straight to m_on.
 */
#include "app/HttpsAuthorityOwner.h"

#include "resources/Messages.h"
#include "resources/Strings.h"
#include "tls/LocalAuthority.h"

#include <QFileInfo>
#include <QSettings>
#include <optional>
#include <vector>

namespace lw {

void CHttpsAuthorityOwner::Read(const QSettings& settings)
{
    const QString modeText = settings.value(HttpsKey()).toString();
    const std::optional<HttpsMode> mode = ParseHttpsMode(modeText);
    // Cleared on each Read so State reports only the current reason; each failure below sets it
    // again.
    m_problem.clear();
    if (!mode) {
        // Off rather than a guess: a mistyped value must not make an authority nobody asked for.
        m_mode = HttpsMode::Off;
        m_problem = HttpsKey().toStdString() + " is \"" + modeText.toStdString() +
                    "\", which is none of on, off, auto";
        m_messages.ShowMessage(m_problem + ": https:// requests are refused.", MessageIcon::None);
    } else {
        m_mode = *mode;
    }
    std::vector<std::string> invalid;
    // Each unparsable entry is left out with its own message; an empty list yields the default
    // port.
    m_ports = ParseHttpsPorts(SettingList(settings, HttpsPortsKey()), &invalid);
    for (const std::string& entry : invalid)
        m_messages.ShowMessage(HttpsPortsKey().toStdString() + ": '" + entry + "' is not a port; left out",
                               MessageIcon::None);

    // Off until every check below passes, so each early return leaves HTTPS off.
    m_on = false;
    if (m_mode == HttpsMode::Off)
        return;
    if (!m_authority) {
        const std::string folder = AuthorityFolder();
        const std::string certificate = folder + "/" + CLocalAuthority::CertificateFileName;
        const std::string key = folder + "/" + CLocalAuthority::KeyFileName;
        // Either file alone counts as existing, so Auto goes on to load it.
        const bool exists = QFileInfo::exists(QString::fromStdString(certificate)) ||
                            QFileInfo::exists(QString::fromStdString(key));
        if (m_mode == HttpsMode::Auto && !exists)
            return; // the user has not exported one, so no browser trusts one yet
        std::string error;
        if (TlsEngine(&error) == nullptr) {
            m_problem = error;
            m_messages.ShowMessage(FormatText(LoadString(IdsTlsModuleMissing), {error}), MessageIcon::None);
            return;
        }
        // Only On mode lets loading make a missing authority; Auto gets here only because a file
        // exists.
        m_authority = LoadLocalAuthority(folder, m_mode == HttpsMode::On, &error);
        if (!m_authority) {
            m_problem = error;
            m_messages.ShowMessage("The certificate authority for https:// pages cannot be used: " + error +
                                       "\nhttps:// requests are refused until it is repaired or removed.",
                                   MessageIcon::None);
            return;
        }
    }
    m_on = true;
}

std::string CHttpsAuthorityOwner::State() const
{
    if (m_on) {
        std::string ports;
        for (int port : m_ports)
            ports += (ports.empty() ? "" : ", ") + std::to_string(port);
        return "on, tunnels to port " + ports +
               "; the browser must trust the authority (letterweb --export-ca FILE)";
    }
    // A kept problem outranks the plain off setting, so a mistyped mode (stored as Off) reads as
    // "OFF (...)"; what is left is Auto with no authority yet.
    if (!m_problem.empty())
        return "OFF (" + m_problem + ")";
    if (m_mode == HttpsMode::Off)
        return "off (" + HttpsKey().toStdString() + "=off)";
    return "off until the certificate authority exists: letterweb --export-ca FILE makes it, then install "
           "FILE in the browser (README, \"HTTPS pages\")";
}

} // namespace lw
