#include "mail/Pop3Inbox.h"

#include "mail/MailCommon.h"
#include "mail/MailResult.h"
#include "mail/MimeReader.h"

#include <vmime/net/pop3/POP3Command.hpp>
#include <vmime/net/pop3/POP3Response.hpp>
#include <vmime/net/pop3/POP3Store.hpp>
#include <vmime/vmime.hpp>

namespace lw {

std::vector<std::string> CPop3Inbox::List(bool newWalk)
{
    // A POP3 server shows new mail only to a new session.
    if (newWalk)
        Connect();
    EnsureConnected();
    return ListUidls();
}

std::vector<std::string> CPop3Inbox::ListUidls()
{
    m_numbers.clear();
    std::vector<std::string> ids;
    const std::size_t count = m_folder->getMessageCount();
    if (count == 0)
        return ids;
    auto messages = m_folder->getMessages(vmime::net::messageSet::byNumber(1, count));
    m_folder->fetchMessages(messages, vmime::net::fetchAttributes(vmime::net::fetchAttributes::UID));
    for (const auto& message : messages) {
        const std::string uid = static_cast<std::string>(message->getUID());
        if (uid.empty() || uid.size() > MaxMailIdLength)
            continue;
        auto& numbers = m_numbers[uid];
        if (numbers.empty())
            ids.push_back(uid);
        numbers.push_back(message->getNumber());
    }
    return ids;
}

std::optional<std::size_t> CPop3Inbox::NumberOf(const std::string& id, bool relist)
{
    if (relist || m_numbers.empty())
        ListUidls();
    const auto found = m_numbers.find(id);
    if (found == m_numbers.end() || found->second.size() != 1)
        return std::nullopt;
    return found->second.front();
}

CMailResult CPop3Inbox::Read(const std::string& id, bool envelopeOnly, CMailMessage& message,
                             CAttachmentFolder& folder)
{
    EnsureConnected();
    const auto number = NumberOf(id, false);
    if (!number)
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    if (envelopeOnly) {
        ReadEnvelope(HeaderText(*number), message);
        return EMailResult::Ok;
    }
    return ReadWholeMail(WholeText(*m_folder->getMessage(*number), false), message, folder);
}

std::string CPop3Inbox::HeaderText(std::size_t number)
{
    // The header's text itself (vmime's own TOP keeps only its reading of the fields).
    const auto store = vmime::dynamicCast<vmime::net::pop3::POP3Store>(m_store);
    if (!store)
        throw vmime::exceptions::illegal_state("not a POP3 store");
    const auto connection = store->getConnection();
    vmime::net::pop3::POP3Command::TOP(number, 0)->send(connection);
    std::string header;
    vmime::utility::outputStreamStringAdapter stream(header);
    const auto response = vmime::net::pop3::POP3Response::readLargeResponse(connection, stream, nullptr, 0);
    if (!response->isSuccess())
        throw vmime::exceptions::command_error("TOP", response->getFirstLine());
    return header;
}

CMailResult CPop3Inbox::Delete(const std::string& id, bool /*walkOver*/)
{
    EnsureConnected();
    // Deletes go by number: list the UIDLs again right now and delete only the one number that
    // carries this UIDL. The deletion takes effect when the session ends, so end it here; the
    // next operation connects anew.
    const auto number = NumberOf(id, true);
    if (!number)
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    m_folder->deleteMessages(vmime::net::messageSet::byNumber(*number));
    auto folderObject = std::move(m_folder);
    auto store = std::move(m_store);
    m_folder.reset();
    m_store.reset();
    m_numbers.clear();
    folderObject->close(true); // true: no RSET, which would undo the DELE
    store->disconnect();
    return EMailResult::Ok;
}

} // namespace lw
