#include "app/ListenerOwner.h"

#include "app/GatewaySettings.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"

namespace lw {

bool CListenerOwner::Start(const CGatewaySettings& settings)
{
    Stop();
    // A text that is no number, and port 0 (any free port) for the program itself, never reach
    // the socket layer; ports out of range are its to refuse.
    if (!settings.badPort.isEmpty() || (m_fixedPortRequired && settings.port == 0)) {
        const QString shown = settings.badPort.isEmpty() ? QString::number(settings.port)
                                                         : QStringLiteral("\"%1\"").arg(settings.badPort);
        m_messages.ShowMessage(FormatText(LoadString(IdsCantListen), {shown.toStdString()}) +
                                   "\nA port is a number from 1 to 65535: set it with letterweb --set " +
                                   PortKey().toStdString() + " NUMBER.",
                               MessageIcon::Stop);
        return false;
    }
    m_listener = std::make_unique<CListenerSet>(&m_document);
    m_listener->SetMessageSink(&m_messages);
    const bool listening = m_listener->Start(settings.listen, settings.port, settings.allowFrom);
    if (!listening) {
        std::string text = FormatText(LoadString(m_listener->AddressInUse() ? IdsPortInUse : IdsCantListen),
                                      {std::to_string(settings.port)});
        // Addresses the user configured get their own reasons; the loopback default needs none.
        if (!settings.listen.empty() && !m_listener->FailureText().empty())
            text += "\n\n" + m_listener->FailureText();
        m_messages.ShowMessage(text, MessageIcon::Stop);
        m_listener.reset();
    } else if (!m_listener->FailureText().empty()) {
        // Some addresses listen; say which were left out rather than failing quietly.
        m_messages.ShowMessage(m_listener->FailureText(), MessageIcon::None);
    }
    for (const std::string& entry :
         m_listener ? m_listener->InvalidAllowEntries() : std::vector<std::string>{})
        m_messages.ShowMessage(AllowFromKey().toStdString() + ": '" + entry +
                                   "' is not a network (address/bits); left out",
                               MessageIcon::None);
    return listening;
}

} // namespace lw
