// What the IMAP and POP3 inboxes share: a store of the mail library, its default folder, and
// connecting on demand.
#pragma once

#include "mail/MailInbox.h"
#include "mail/VmimeService.h"

#include <vmime/net/folder.hpp>
#include <vmime/net/message.hpp>
#include <vmime/net/session.hpp>
#include <vmime/net/store.hpp>

namespace lw {

class CTlsVerifier;

class CRemoteInbox : public CMailInbox
{
public:
    CRemoteInbox(vmime::shared_ptr<vmime::net::session> session, CServiceSettings settings,
                 vmime::shared_ptr<CTlsVerifier> verifier);

    void Connect() override;
    void Disconnect(bool polite) override;

protected:
    // Connects unless the store and folder are open.
    void EnsureConnected();
    // Connection state the subclass keeps, dropped with the connection.
    virtual void Forget() {}
    // The whole message, as sent, ending with a line end. Over IMAP this sets \Seen unless peek.
    static std::string WholeText(vmime::net::message& message, bool peek);

    vmime::shared_ptr<vmime::net::session> m_session;
    CServiceSettings m_settings;
    vmime::shared_ptr<CTlsVerifier> m_verifier;
    vmime::shared_ptr<vmime::net::store> m_store;
    vmime::shared_ptr<vmime::net::folder> m_folder;
};

} // namespace lw
