// Whether the proxy answers CONNECT for https:// pages, to which ports, and the certificate
// authority that signs the host certificates, loaded (or made) as the settings ask.
#pragma once

#include "app/HttpsSetting.h"
#include "resources/AppSettings.h"
#include "tls/TlsEngine.h"

#include <set>
#include <string>

class QSettings;

namespace lw {

class CLocalAuthority;
class CMessageSink;

class CHttpsAuthorityOwner
{
public:
    explicit CHttpsAuthorityOwner(CMessageSink& messages) : m_messages(messages) {}

    // Takes "Server/HTTPS" and "Server/HTTPSPorts": loads (or, when on, makes) the authority.
    // What keeps HTTPS off against the setting's wish is said as a message and kept for State.
    void Read(const QSettings& settings);

    bool IsOn() const { return m_on; }
    // The authority while HTTPS is on; none otherwise.
    CLocalAuthority* Authority() { return m_on ? m_authority.get() : nullptr; }
    const std::set<int>& Ports() const { return m_ports; }
    bool PortAllowed(int port) const { return m_ports.count(port) != 0; }
    // Whether CONNECT is answered, and why not when it is not, for the start-up block.
    std::string State() const;

private:
    CMessageSink& m_messages;
    HttpsMode m_mode = HttpsMode::Auto;
    std::set<int> m_ports{DefaultHttpsPort};
    // Kept once loaded, with its host certificates, for the life of the document: tunnels that
    // are open use it, and turning HTTPS off and on again needs no new signatures.
    LocalAuthorityPtr m_authority;
    bool m_on = false;
    std::string m_problem; // why HTTPS is off against the setting's wish
};

} // namespace lw
