// The mail layer: the eight operations the mail session needs from a mail system (log on,
// resolve a name, send, find next, read, delete, free, log off), served over IMAP, POP3 or a
// Maildir for the inbox and SMTP, sendmail or a Maildir for sending. It knows nothing of the
// cache or the user interface, and keeps the mail library out of this header.
//
// Every operation returns a CMailResult (MailResult.h): its code and, on failure, the reason.
// Nothing is logged here; reasons never hold the password.
#pragma once

#include "mail/MailMessage.h"
#include "mail/MailResult.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QSettings;

namespace lw {

// What the Windows mail profile held: where the mail comes from and goes to, and the account.
struct CMailProfile
{
    // imap://host[:port], imaps://..., pop3://..., pop3s://... or maildir:///absolute/path
    std::string inbox{};
    // smtp://host[:port], smtps://..., sendmail:///path/to/sendmail or maildir:///absolute/path
    std::string sender{};
    std::string userName{};
    std::string password{};
    // The From address of every mail sent; when empty, login name @ host name.
    std::string address{};
    // Mail/MaxMailKB: the largest mail the letterweb robot is asked to send, in KiB.
    int maxMailKB = 1024;
    // Gateway/PageBudgetKB: what a page asked in text or lean mode may take with its resources.
    int pageBudgetKB = 100;
    // Extra PEM certificates trusted besides the system store; empty for none.
    std::string caFile{};
    // Seconds without progress after which any network operation fails.
    int timeoutSeconds = 60;
};

struct CMailRecipient
{
    std::string name{};
    std::string address{};
};

// The embedded profile: Maildirs "Inbox" and "Outbox" under $XDG_DATA_HOME/letterweb. Only
// names them; MailProfileFromSettings creates them when it falls back to them.
CMailProfile DefaultMailProfile();

// The profile from settings section "Mail" (keys "Inbox", "Sender", "CAFile", "Timeout") and
// the account the caller keeps elsewhere. A missing or empty "Inbox" or "Sender" takes the
// embedded default, whose Maildir is created (cur, new, tmp) when it does not exist yet.
CMailProfile MailProfileFromSettings(QSettings& settings, const std::string& userName,
                                     const std::string& password, const std::string& address);

// What can be checked without the network: known schemes, well-formed URLs, Maildirs that exist,
// a sendmail program, a valid From address (Failure otherwise), and an account for the
// servers that need one (LogOnFailure when the user name or password is missing).
CMailResult CheckMailProfile(const CMailProfile& profile);

// Whether the account's password is used: for an IMAP or POP3 inbox or an SMTP sender, and only
// with a user name. Maildirs and sendmail never need it.
bool AccountNeedsPassword(const std::string& inbox, const std::string& sender, const std::string& userName);

// Makes path a Maildir (path/cur, path/new, path/tmp, mode 0700). True when it is one.
bool CreateMaildir(const std::string& path, std::string* error = nullptr);

class CMailSystem
{
public:
    CMailSystem();
    CMailSystem(const CMailSystem&) = delete;
    CMailSystem& operator=(const CMailSystem&) = delete;
    // Logs off.
    ~CMailSystem();

    // Checks the profile and connects to the inbox and, for SMTP, to the sender, so that a wrong
    // password or certificate shows now and not at the first send. Failure for an unknown
    // scheme or a store that cannot be opened, LogOnFailure for a refused log-on, Unreachable
    // for a server that cannot be reached or does not answer. Logging on again first logs off.
    CMailResult LogOn(const CMailProfile& profile);
    // Closes the connections and removes the attachment folder with anything left in it.
    void LogOff();
    bool IsLoggedOn() const;

    // While the flag is set, every network wait ends at once as a timeout (Unreachable):
    // another thread sets it to stop this one's work within moments. Set before LogOn.
    void SetCancelFlag(std::shared_ptr<const std::atomic<bool>> cancelled);

    // For these transports a recipient is an address: "user@domain" or "Name <user@domain>".
    // Failure when it is empty or not an address.
    CMailResult ResolveName(const std::string& name, CMailRecipient& recipient);

    // One plain-text mail from the profile's address to one recipient. Refused when the server
    // refused it for good, Unreachable when it could not be handed over now. *sentBytes, when
    // given, is the size of the whole mail handed over.
    CMailResult SendMail(const CMailRecipient& to, const std::string& subject, const std::string& noteText,
                         std::size_t* sentBytes = nullptr);

    // One whole, already composed mail (RFC 5322 text; lone LF line ends become CR LF) to one
    // recipient through the profile's sender. The text goes as it stands, From and all; the
    // envelope sender is the profile's address. Failure when the text has no From address or
    // holds a NUL byte; otherwise as SendMail.
    CMailResult SendMessage(const CMailRecipient& to, const std::string& message);

    // The identifier of the message after previousId in the inbox's order, or of the first one
    // when previousId is empty (which also re-reads the inbox, so a new walk sees new mail).
    // Identifiers are stable: IMAP UIDVALIDITY and UID, POP3 UIDL, the Maildir unique name.
    // NoMessages after the last message; messages that arrive during a walk come at its end.
    CMailResult FindNext(const std::string& previousId, std::string& foundId);
    // How many messages the current walk has listed so far (for progress).
    int WalkLength() const;
    // Which messages the caller will read whole after reading their envelope: where the
    // transport allows, those are fetched several at a time ahead of their reads (over IMAP),
    // which spares a round trip each. Empty (the default): each read fetches its own.
    void SetReadAhead(std::function<bool(const CMailMessage& envelope)> filter);

    // envelopeOnly: sender and subject only, and the message keeps its unread state. Otherwise
    // also the note text (CR LF line ends) and the attachments, each written to a new file in a
    // private folder under a generated name; the message is marked as read (over IMAP with the
    // next batch of marks, at the latest when the walk ends or at log-off). Release the files
    // with FreeMessage.
    CMailResult ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message);

    // Removes exactly the message with this identifier; UnknownMessage when it cannot be found
    // (nothing is removed then).
    CMailResult DeleteMail(const std::string& id);

    // Moves exactly that message to the folder `folder` beside the inbox (made when missing):
    // a sibling Maildir, or a mailbox on the IMAP server. A POP3 inbox has no folders: the mail
    // stays on the server, and the answer is Failure with that reason.
    CMailResult MoveAside(const std::string& id, const std::string& folder);

    // Deletes the attachment files a read wrote (only files in this layer's own folder) and
    // clears the message.
    void FreeMessage(CMailMessage& message);

private:
    class CImpl;
    std::unique_ptr<CImpl> m_impl;
};

} // namespace lw
