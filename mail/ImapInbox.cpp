#include "mail/ImapInbox.h"

#include "mail/MailCommon.h"
#include "mail/MailErrors.h"
#include "mail/MailResult.h"
#include "mail/MimeReader.h"
#include "resources/AsciiCase.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/net/imap/IMAPParser.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/vmime.hpp>

namespace lw {
namespace {

// One round trip per this many deletes instead of one each.
constexpr std::size_t MarkBatch = 100;
// Whole texts fetched ahead in one command: at most this many messages and bytes (a bigger
// message still comes, alone).
constexpr std::size_t ReadAheadCount = 50;
constexpr std::size_t ReadAheadBytes = 1024 * 1024;

using CResponse = std::unique_ptr<vmime::net::imap::IMAPParser::response>;

// Sends a command of our own and reads its answer; throws unless the server said OK.
CResponse RunCommand(const vmime::shared_ptr<vmime::net::imap::IMAPConnection>& connection,
                     const std::string& command)
{
    vmime::net::imap::IMAPCommand::createCommand(command)->send(connection);
    CResponse response(connection->readResponse());
    if (response->isBad() || response->response_done()->response_tagged()->resp_cond_state()->status() !=
                                 vmime::net::imap::IMAPParser::resp_cond_state::OK)
        throw vmime::exceptions::command_error(command.substr(0, command.find(' ', 4)),
                                               response->getErrorLog(), "bad response");
    return response;
}

// The items of one FETCH answer that our UID FETCH commands ask for.
struct CFetchedItems
{
    std::string uid;
    std::optional<std::size_t> size;
    const std::string* body = nullptr; // the body section asked for: header fields or whole text
};

// Hands each FETCH answer of `response` to `each`. Another session's flag changes come as
// fetches too: `each` keeps only what was asked for.
void ForEachFetch(const CResponse& response, const std::function<void(const CFetchedItems&)>& each)
{
    using Parser = vmime::net::imap::IMAPParser;
    for (const auto* data : response->continue_req_or_response_data()) {
        const auto* responseData = data->response_data();
        const auto* messageData = responseData ? responseData->message_data() : nullptr;
        if (!messageData || messageData->type() != Parser::message_data::FETCH)
            continue;
        CFetchedItems fetched;
        for (const auto* item : messageData->msg_att()->items()) {
            if (item->type() == Parser::msg_att_item::UID && item->unique_id())
                fetched.uid = std::to_string(item->unique_id()->value());
            else if (item->type() == Parser::msg_att_item::RFC822_SIZE && item->number())
                fetched.size = item->number()->value();
            else if (item->type() == Parser::msg_att_item::BODY_SECTION && item->nstring() &&
                     !item->nstring()->isNIL())
                fetched.body = &item->nstring()->value();
        }
        each(fetched);
    }
}

bool IsUidNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

} // namespace

void CImapInbox::Forget()
{
    m_listed.clear();
    m_listedIndex.clear();
    m_messages.clear();
    m_envelopes.clear();
    m_wholeTexts.clear();
    m_inboxOnStore = false;
}

void CImapInbox::Close()
{
    if (m_folder) {
        try {
            ExpungeMarked();
        } catch (const std::exception&) {
            // The marks stay on the server; another session's expunge removes the messages.
        }
    }
    m_marked.clear();
    m_unsent.clear();
    m_unsentSeen.clear();
    Disconnect(true);
}

void CImapInbox::SendMarks()
{
    if (m_unsent.empty() && m_unsentSeen.empty())
        return;
    EnsureConnected();
    const auto folder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
    const std::string validity = std::to_string(folder->getUIDValidity());
    // Marks of another UIDVALIDITY name messages that no longer exist under those UIDs.
    const auto uidsOf = [&validity](const std::vector<std::string>& ids) {
        std::vector<vmime::net::message::uid> uids;
        for (const auto& id : ids) {
            const auto colon = id.find(':');
            if (id.substr(0, colon) == validity)
                uids.emplace_back(id.substr(colon + 1));
        }
        return uids;
    };
    if (const auto uids = uidsOf(m_unsentSeen); !uids.empty())
        m_folder->setMessageFlags(vmime::net::messageSet::byUID(uids), vmime::net::message::FLAG_SEEN,
                                  vmime::net::message::FLAG_MODE_ADD);
    m_unsentSeen.clear();
    if (const auto uids = uidsOf(m_unsent); !uids.empty())
        m_folder->deleteMessages(vmime::net::messageSet::byUID(uids));
    m_unsent.clear();
}

std::vector<std::string> CImapInbox::List(bool newWalk)
{
    // NOOP lets the server report what arrived since the last command.
    if (m_folder) {
        try {
            vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder)->noop();
        } catch (const std::exception&) {
            // A walk starts on a fresh connection if the old one went stale meanwhile.
            if (!newWalk)
                throw;
            Disconnect(false);
        }
    }
    EnsureConnected();
    // What this process marked during the last walk goes before the new one is listed.
    if (newWalk)
        ExpungeMarked();
    const auto folder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
    const std::string validity = std::to_string(folder->getUIDValidity());
    // By UID range, not by number: vmime's message count lags behind an EXPUNGE, and a number
    // range beyond the last message is an error. The objects are kept: their sequence numbers
    // are the server's as of this listing.
    std::vector<std::pair<unsigned long, vmime::shared_ptr<vmime::net::message>>> listed;
    for (const auto& message : folder->getMessages(vmime::net::messageSet::byUID("1", "*"))) {
        const std::string uid = static_cast<std::string>(message->getUID());
        if (IsUidNumber(uid))
            listed.emplace_back(std::stoul(uid), message);
    }
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Forget();
    std::vector<std::string> ids;
    for (const auto& [uid, message] : listed) {
        std::string id = validity + ":" + std::to_string(uid);
        if (m_marked.count(id) != 0 || !m_messages.emplace(id, message).second)
            continue;
        m_listedIndex.emplace(id, m_listed.size());
        m_listed.push_back(id);
        ids.push_back(std::move(id));
    }
    return ids;
}

void CImapInbox::EndWalk()
{
    TryExpunge();
}

void CImapInbox::TryExpunge()
{
    try {
        ExpungeMarked();
    } catch (const std::exception& e) {
        Disconnect(!IsConnectionProblem(e));
    }
}

// The message with this UID, provided the mailbox is still the one the UID was given for.
vmime::shared_ptr<vmime::net::message> CImapInbox::LookUp(const std::string& id)
{
    const auto colon = id.find(':');
    if (colon == std::string::npos)
        return nullptr;
    const std::string validity = id.substr(0, colon), uid = id.substr(colon + 1);
    if (!IsUidNumber(validity) || !IsUidNumber(uid) || uid == "0")
        return nullptr;
    const auto folder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
    if (std::to_string(folder->getUIDValidity()) != validity)
        return nullptr;
    for (const auto& message : folder->getMessages(vmime::net::messageSet::byUID(uid))) {
        if (static_cast<std::string>(message->getUID()) == uid)
            return message;
    }
    return nullptr;
}

// The message object of the current listing, else the message looked up by UID.
vmime::shared_ptr<vmime::net::message> CImapInbox::ListedMessage(const std::string& id)
{
    if (m_marked.count(id) != 0)
        return nullptr;
    if (const auto found = m_messages.find(id); found != m_messages.end())
        return found->second;
    return LookUp(id);
}

// Fetches the envelopes (sender and subject, from the header fields themselves) and sizes of
// this message and of the next ones of the listing in one command, by UID on the store's
// connection: vmime's folder would fetch by sequence number and then read each answer twice.
// A header peek leaves \Seen alone. True when this message's envelope is there.
bool CImapInbox::FetchEnvelopes(const std::string& id)
{
    constexpr std::size_t BatchSize = 250;
    const auto position = m_listedIndex.find(id);
    if (position == m_listedIndex.end() || m_messages.count(id) == 0)
        return false;
    std::string set;
    std::size_t count = 0;
    for (std::size_t i = position->second; i < m_listed.size() && count < BatchSize; ++i) {
        const std::string& candidate = m_listed[i];
        if (m_messages.count(candidate) == 0 || m_envelopes.count(candidate) != 0 ||
            m_marked.count(candidate) != 0)
            continue;
        set += (set.empty() ? "" : ",") + candidate.substr(candidate.find(':') + 1);
        ++count;
    }
    const auto connection = count > 0 ? InboxOnStore() : nullptr;
    if (!connection)
        return false;
    const CResponse response = RunCommand(
        connection, "UID FETCH " + set + " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])");
    const std::string validity = id.substr(0, id.find(':'));
    ForEachFetch(response, [&](const CFetchedItems& fetched) {
        const std::string fetchedId = validity + ":" + fetched.uid;
        if (fetched.body == nullptr || !fetched.size || m_messages.count(fetchedId) == 0 ||
            m_marked.count(fetchedId) != 0)
            return;
        CEnvelope envelope;
        envelope.size = *fetched.size;
        try {
            ReadEnvelope(*fetched.body, envelope.message);
        } catch (const std::exception&) {
            return; // read alone, the usual way, when it is asked for
        }
        m_envelopes[fetchedId] = std::move(envelope);
    });
    return m_envelopes.count(id) != 0;
}

vmime::shared_ptr<vmime::net::imap::IMAPConnection> CImapInbox::InboxOnStore()
{
    const auto folder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
    const auto store = vmime::dynamicCast<vmime::net::imap::IMAPStore>(m_store);
    auto connection = store ? store->getConnection() : nullptr;
    if (!connection || folder->getFullPath().getSize() != 1 ||
        AsciiLowered(folder->getName().getBuffer()) != "inbox")
        return nullptr;
    if (m_inboxOnStore)
        return connection;
    // UIDs name the folder's messages only under the folder's UIDVALIDITY.
    const CResponse response = RunCommand(connection, "SELECT INBOX");
    for (const auto* data : response->continue_req_or_response_data()) {
        const auto* responseData = data->response_data();
        const auto* state = responseData ? responseData->resp_cond_state() : nullptr;
        const auto* code = state ? state->resp_text()->resp_text_code() : nullptr;
        if (code && code->type() == vmime::net::imap::IMAPParser::resp_text_code::UIDVALIDITY &&
            code->nz_number() && code->nz_number()->value() == folder->getUIDValidity())
            m_inboxOnStore = true;
    }
    return m_inboxOnStore ? connection : nullptr;
}

// Fetches in one command the whole texts of this message and of the next listed ones the walk
// will read whole (their envelope is here and passes the read-ahead filter), as peeks, up to
// ReadAheadCount messages and ReadAheadBytes: one round trip for many instead of one each. The
// fetch goes by UID on the store's connection (vmime's folder fetches whole texts one at a
// time). True when this message's text is there.
bool CImapInbox::FetchWholeTexts(const std::string& id)
{
    const auto position = m_listedIndex.find(id);
    if (!m_readAhead || position == m_listedIndex.end())
        return false;
    std::vector<std::string> uids;
    std::size_t bytes = 0;
    for (std::size_t i = position->second; i < m_listed.size() && uids.size() < ReadAheadCount; ++i) {
        const std::string& candidate = m_listed[i];
        if (m_marked.count(candidate) != 0 || m_wholeTexts.count(candidate) != 0)
            continue;
        if (m_messages.count(candidate) == 0 || m_envelopes.count(candidate) == 0)
            break; // what comes next is still to be listed or have its envelope fetched
        const CEnvelope& envelope = m_envelopes.at(candidate);
        if (i != position->second && !m_readAhead(envelope.message))
            continue;
        const std::size_t size = envelope.size;
        if (!uids.empty() && bytes + size > ReadAheadBytes)
            break;
        bytes += size;
        uids.push_back(candidate.substr(candidate.find(':') + 1));
    }
    if (uids.size() < 2)
        return false;
    const auto connection = InboxOnStore();
    if (!connection)
        return false;
    std::string set;
    for (const auto& uid : uids)
        set += (set.empty() ? "" : ",") + uid;
    const CResponse response = RunCommand(connection, "UID FETCH " + set + " (UID BODY.PEEK[])");
    const std::string validity = id.substr(0, id.find(':'));
    ForEachFetch(response, [&](const CFetchedItems& fetched) {
        if (fetched.body == nullptr || std::find(uids.begin(), uids.end(), fetched.uid) == uids.end())
            return;
        std::string raw = *fetched.body;
        if (!raw.empty() && raw.back() != '\n')
            raw += "\r\n";
        m_wholeTexts[validity + ":" + fetched.uid] = std::move(raw);
    });
    return m_wholeTexts.count(id) != 0;
}

// With UIDPLUS only the marked messages go, by UID; without it a plain EXPUNGE, which also
// removes what other clients marked \Deleted in this mailbox. Either way the message objects of
// the listing are dropped: vmime does not renumber them after this command.
void CImapInbox::ExpungeMarked()
{
    SendMarks();
    if (m_marked.empty())
        return;
    const auto folder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
    const std::string validity = std::to_string(folder->getUIDValidity());
    // Sets of at most 500 UIDs keep each command line well below the servers' limits.
    std::vector<std::string> uidSets;
    std::size_t inSet = 0;
    for (const auto& id : m_marked) {
        // Marks of another UIDVALIDITY name messages that no longer exist under those UIDs.
        const auto colon = id.find(':');
        if (id.substr(0, colon) != validity)
            continue;
        if (uidSets.empty() || inSet == 500) {
            uidSets.emplace_back();
            inSet = 0;
        }
        uidSets.back() += (inSet++ == 0 ? "" : ",") + id.substr(colon + 1);
    }
    Forget();
    if (!uidSets.empty()) {
        // vmime keeps the folder's own connection to itself; the store's connection, idle after
        // the log-in, selects the inbox too and sends the UID EXPUNGE. The folder's connection
        // hears of the removals at its next command.
        const auto store = vmime::dynamicCast<vmime::net::imap::IMAPStore>(m_store);
        const auto connection = store ? store->getConnection() : nullptr;
        const auto run = [&](const std::string& command) { RunCommand(connection, command); };
        if (connection && connection->hasCapability("UIDPLUS") && folder->getFullPath().getSize() == 1 &&
            AsciiLowered(folder->getName().getBuffer()) == "inbox") {
            run("SELECT INBOX");
            for (const auto& uids : uidSets)
                run("UID EXPUNGE " + uids);
            // Until told, the folder's session may still answer for the removed UIDs.
            folder->noop();
        } else {
            m_folder->expunge();
        }
    }
    m_marked.clear();
}

CMailResult CImapInbox::Read(const std::string& id, bool envelopeOnly, CMailMessage& message,
                             CAttachmentFolder& folder)
{
    EnsureConnected();
    auto remote = ListedMessage(id);
    if (!remote)
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    if (envelopeOnly) {
        const bool listed = m_messages.count(id) != 0;
        if (listed && (m_envelopes.count(id) != 0 || FetchEnvelopes(id))) {
            const CMailMessage& envelope = m_envelopes.at(id).message;
            message.senderName = envelope.senderName;
            message.senderAddress = envelope.senderAddress;
            message.subject = envelope.subject;
            return EMailResult::Ok;
        }
        // Not in the listing, or not in the batch's answer: the message alone. Its sender is
        // the mail library's reading of the field; the whole read that storing needs reads the
        // field itself again.
        m_folder->fetchMessage(remote, vmime::net::fetchAttributes(vmime::net::fetchAttributes::ENVELOPE));
        FillEnvelope(*remote->getHeader(), message);
        return EMailResult::Ok;
    }
    std::string raw;
    if (m_wholeTexts.count(id) != 0 || FetchWholeTexts(id)) {
        const auto fetched = m_wholeTexts.find(id);
        raw = std::move(fetched->second);
        m_wholeTexts.erase(fetched);
    } else {
        raw = WholeText(*remote, true);
        // A UID FETCH of a message another client expunged since the listing answers nothing.
        if (raw.empty() && !LookUp(id))
            return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    }
    m_unsentSeen.push_back(id);
    if (m_unsentSeen.size() >= MarkBatch) {
        try {
            SendMarks();
        } catch (const std::exception& e) {
            // The marks wait for the next batch, the end of the walk or the log-off.
            Disconnect(!IsConnectionProblem(e));
        }
    }
    return ReadWholeMail(raw, message, folder);
}

CMailResult CImapInbox::Delete(const std::string& id, bool walkOver)
{
    EnsureConnected();
    // By UID: the UID and UIDVALIDITY name exactly one message.
    if (!ListedMessage(id))
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    m_marked.insert(id);
    m_unsent.push_back(id);
    m_envelopes.erase(id);
    m_wholeTexts.erase(id);
    // vmime visits every live message object for each fetch answer it hears: the objects of
    // messages passed over go.
    m_messages.erase(id);
    if (walkOver) {
        // Durable before the answer; a mark that did not reach the server deleted nothing.
        try {
            SendMarks();
        } catch (const std::exception&) {
            m_marked.erase(id);
            m_unsent.erase(std::remove(m_unsent.begin(), m_unsent.end(), id), m_unsent.end());
            throw;
        }
        TryExpunge();
    } else if (m_unsent.size() >= MarkBatch) {
        try {
            SendMarks();
        } catch (const std::exception& e) {
            // The marks wait for the next batch, the end of the walk or the log-off.
            Disconnect(!IsConnectionProblem(e));
        }
    }
    return EMailResult::Ok;
}

CMailResult CImapInbox::MoveAside(const std::string& id, const std::string& folder)
{
    EnsureConnected();
    if (!ListedMessage(id))
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    const auto connection = InboxOnStore();
    if (!connection)
        return CMailResult(EMailResult::Failure, "the inbox is not the server's INBOX: the mail stays there");
    const std::string uid = id.substr(id.find(':') + 1);
    const std::string mailbox = "\"" + folder + "\"";
    try {
        RunCommand(connection, "CREATE " + mailbox);
    } catch (const vmime::exceptions::command_error&) {
        // It is there already (or cannot be made, which the copy below says).
    }
    if (connection->hasCapability("MOVE")) {
        RunCommand(connection, "UID MOVE " + uid + " " + mailbox);
        // Gone from the inbox: the walk passes over it as over a deleted one, and the listing's
        // sequence numbers no longer hold.
        m_marked.insert(id);
        Forget();
        vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder)->noop();
        return EMailResult::Ok;
    }
    RunCommand(connection, "UID COPY " + uid + " " + mailbox);
    return Delete(id, false);
}

} // namespace lw
