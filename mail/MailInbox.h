// Where received mail is read: one implementation per transport (IMAP, POP3, Maildir). The walk
// itself (order, stable identifiers, new mail joining at the end) is CMailSystem's; an inbox
// lists, reads and deletes. Owned and used by one thread: the mail system's.
#pragma once

#include "mail/MailMessage.h"
#include "mail/MailResult.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lw {

class CAttachmentFolder;

// The server took the log-on but has no inbox to open.
class CInboxUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    // Out of line: one type for the program and the module that throws it.
    ~CInboxUnavailable() override;
};

class CMailInbox
{
public:
    virtual ~CMailInbox() = default;

    // Opens the connection now, so that a refused log-on shows at once. Throws the mail
    // library's exceptions, or CInboxUnavailable when the server took the log-on but has no
    // inbox to open.
    virtual void Connect() {}
    // Drops the connection; polite: with goodbyes (not when the connection itself failed, they
    // could only wait for the timeout again). The next operation connects anew.
    virtual void Disconnect(bool /*polite*/) {}
    // Before log-off: finishes what deletes left pending while still connected, then
    // disconnects politely. Throws nothing.
    virtual void Close() { Disconnect(true); }

    // The identifiers of the inbox's messages in its order. newWalk: a new walk starts, so the
    // inbox is read afresh (a POP3 server shows new mail only to a new session). Throws on
    // network failures.
    virtual std::vector<std::string> List(bool newWalk) = 0;
    // A message this process deleted whose removal is still to come: a walk passes over it.
    virtual bool IsDeletePending(const std::string& /*id*/) const { return false; }
    // The walk went past its last message: deletes still pending may take effect now. Throws.
    virtual void EndWalk() {}
    // Says which messages the walk will read whole once it has their envelope, so that an inbox
    // that can fetch several in one round trip fetches those ahead. Empty: none.
    using ReadAheadFilter = std::function<bool(const CMailMessage& envelope)>;
    // By value: an inbox that reads ahead keeps it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void SetReadAhead(ReadAheadFilter /*filter*/) {}

    // See CMailSystem::ReadMail; id is non-empty and at most MaxMailIdLength long. Throws on
    // network failures.
    virtual CMailResult Read(const std::string& id, bool envelopeOnly, CMailMessage& message,
                             CAttachmentFolder& folder) = 0;
    // Removes exactly that message. walkOver: no walk is running, so it may take effect at
    // once. Throws on network failures.
    virtual CMailResult Delete(const std::string& id, bool walkOver) = 0;
    // Moves that message to the folder `folder` beside the inbox, made when missing. An inbox
    // that keeps no folders leaves it where it is and says so (Failure). Throws on network
    // failures.
    virtual CMailResult MoveAside(const std::string& /*id*/, const std::string& folder)
    {
        return {EMailResult::Failure, "this inbox has no folder " + folder + ": the mail stays where it is"};
    }
};

} // namespace lw
