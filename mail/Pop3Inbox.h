// The inbox on a POP3 server. Identifiers are UIDLs; messages are read and deleted by number,
// looked up by UIDL on the current connection.
#pragma once

#include "mail/RemoteInbox.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace lw {

class CPop3Inbox : public CRemoteInbox
{
public:
    using CRemoteInbox::CRemoteInbox;

    std::vector<std::string> List(bool newWalk) override;
    CMailResult Read(const std::string& id, bool envelopeOnly, CMailMessage& message,
                     CAttachmentFolder& folder) override;
    CMailResult Delete(const std::string& id, bool walkOver) override;

private:
    void Forget() override { m_numbers.clear(); }
    std::vector<std::string> ListUidls();
    std::optional<std::size_t> NumberOf(const std::string& id, bool relist);
    // The header of message `number` as sent (a TOP: the message stays as it was).
    std::string HeaderText(std::size_t number);

    // Message numbers hold only within one connection: UIDL -> numbers (more than one number
    // means the server broke the uniqueness rule, and the message is left alone).
    std::unordered_map<std::string, std::vector<std::size_t>> m_numbers;
};

} // namespace lw
