// The inbox on an IMAP server. Identifiers are "UIDVALIDITY:UID". Deletes mark \Deleted at once
// (durable on the server) and expunge once, when the walk ends, the next one starts, or at
// log-off; until then the marked messages are not found any more.
#pragma once

#include "RemoteInbox.h"

#include <set>
#include <unordered_map>

namespace lw {

class CImapInbox : public CRemoteInbox
{
public:
    using CRemoteInbox::CRemoteInbox;

    void Close() override;
    std::vector<std::string> List(bool newWalk) override;
    bool IsDeletePending(const std::string& id) const override { return m_marked.count(id) != 0; }
    void EndWalk() override;
    int Read(const std::string& id, bool envelopeOnly, CMailMessage& message, CAttachmentFolder& folder,
             std::string* error) override;
    int Delete(const std::string& id, bool walkOver, std::string* error) override;

private:
    void Forget() override;
    vmime::shared_ptr<vmime::net::message> LookUp(const std::string& id);
    vmime::shared_ptr<vmime::net::message> ListedMessage(const std::string& id);
    bool FetchEnvelopes(const std::string& id);
    void ExpungeMarked();
    // Expunges now if it can; on failure the marks stay on the server and this process still
    // skips them, and the next walk or the log-off expunges them.
    void TryExpunge();

    // The message objects of the last listing on the current connection, in UID order, so that
    // reads and deletes need not look a message up by UID again, and which of them hold their
    // envelope already (fetched in batches, by sequence number, and checked by UID).
    std::vector<std::string> m_listed;
    std::unordered_map<std::string, std::size_t> m_listedIndex;
    std::unordered_map<std::string, vmime::shared_ptr<vmime::net::message>> m_messages;
    std::set<std::string> m_envelopes;
    // Messages this process marked \Deleted and has not expunged yet.
    std::set<std::string> m_marked;
};

} // namespace lw
