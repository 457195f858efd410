// The inbox on an IMAP server. Identifiers are "UIDVALIDITY:UID". Inside a walk a delete is a
// \Deleted mark sent with the next ones in one command (at most MarkBatch at a time), and the
// expunge comes once, when the walk ends, the next one starts, or at log-off; until then the
// marked messages are not found any more. A mark lost with the process only leaves a message
// whose page is stored already: the next pass stores it again and deletes it. Outside a walk a
// delete takes effect at once. Whole reads are peeks, and their \Seen marks go the same way as
// the deletes: a server that sets \Seen while it answers a fetch writes its flags once per
// message, which costs more than the fetch itself. Envelopes come 250 to a command and, for the
// messages the walk says it will read whole, whole texts 50 to a command (SetReadAhead), by UID
// on the store's own connection with the inbox selected there too: a round trip per message is
// what a long walk over a slow link would cost.
#pragma once

#include "mail/RemoteInbox.h"

#include <set>
#include <unordered_map>

namespace vmime::net::imap {
class IMAPConnection;
}

namespace lw {

class CImapInbox : public CRemoteInbox
{
public:
    using CRemoteInbox::CRemoteInbox;

    void Close() override;
    std::vector<std::string> List(bool newWalk) override;
    bool IsDeletePending(const std::string& id) const override { return m_marked.count(id) != 0; }
    void EndWalk() override;
    void SetReadAhead(ReadAheadFilter filter) override { m_readAhead = std::move(filter); }
    CMailResult Read(const std::string& id, bool envelopeOnly, CMailMessage& message,
                     CAttachmentFolder& folder) override;
    CMailResult Delete(const std::string& id, bool walkOver) override;
    // MOVE where the server offers it, else COPY and a delete; the mailbox is created first
    // when missing.
    CMailResult MoveAside(const std::string& id, const std::string& folder) override;

private:
    void Forget() override;
    vmime::shared_ptr<vmime::net::message> LookUp(const std::string& id);
    vmime::shared_ptr<vmime::net::message> ListedMessage(const std::string& id);
    bool FetchEnvelopes(const std::string& id);
    bool FetchWholeTexts(const std::string& id);
    // The store's own connection with the inbox selected on it, for commands vmime's folder
    // does not offer; null when the folder is not the inbox.
    vmime::shared_ptr<vmime::net::imap::IMAPConnection> InboxOnStore();
    void ExpungeMarked();
    // Sends the marks not sent yet, one command for the deletes and one for the reads.
    void SendMarks();
    // Expunges now if it can; on failure the marks stay on the server and this process still
    // skips them, and the next walk or the log-off expunges them.
    void TryExpunge();

    // The message objects of the last listing on the current connection, in UID order, so that
    // reads and deletes need not look a message up by UID again, and the envelopes fetched for
    // them in batches.
    std::vector<std::string> m_listed;
    std::unordered_map<std::string, std::size_t> m_listedIndex;
    std::unordered_map<std::string, vmime::shared_ptr<vmime::net::message>> m_messages;
    struct CEnvelope
    {
        CMailMessage message{}; // sender and subject
        std::size_t size = 0;
    };
    std::unordered_map<std::string, CEnvelope> m_envelopes;
    // Whole texts fetched ahead (FetchWholeTexts), until their read takes them.
    ReadAheadFilter m_readAhead;
    std::unordered_map<std::string, std::string> m_wholeTexts;
    bool m_inboxOnStore = false; // selected on the store's connection, with the folder's UIDVALIDITY
    // Messages this process deleted and has not expunged yet; of those, the ones whose mark is
    // still to be sent.
    std::set<std::string> m_marked;
    std::vector<std::string> m_unsent;
    std::vector<std::string> m_unsentSeen;
};

} // namespace lw
