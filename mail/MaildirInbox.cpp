#include "mail/MaildirInbox.h"

#include "mail/MailCommon.h"
#include "mail/MailSystem.h" // CreateMaildir
#include "mail/Maildir.h"
#include "mail/MimeEngine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace lw {

std::vector<std::string> CMaildirInbox::List(bool /*newWalk*/)
{
    std::vector<CMaildirEntry> entries;
    if (!ListMaildir(m_path, entries))
        throw std::runtime_error("cannot read Maildir " + m_path);
    std::vector<std::string> ids;
    m_listed.clear();
    for (auto& entry : entries) {
        if (!IsMaildirId(entry.unique))
            continue;
        // Two files with one unique name break the rules: neither is remembered, so a read
        // or delete looks and finds the name ambiguous.
        if (!ids.empty() && ids.back() == entry.unique) {
            m_listed.erase(entry.unique);
            continue;
        }
        ids.push_back(entry.unique);
        m_listed.emplace(entry.unique, entry);
    }
    return ids;
}

std::optional<CMaildirEntry> CMaildirInbox::Locate(const std::string& id, bool lookAgain)
{
    if (!lookAgain) {
        if (const auto found = m_listed.find(id); found != m_listed.end())
            return found->second;
    }
    auto entry = LocateInMaildir(m_path, id);
    if (entry)
        m_listed[id] = *entry;
    else
        m_listed.erase(id);
    return entry;
}

CMailResult CMaildirInbox::Read(const std::string& id, bool envelopeOnly, CMailMessage& message,
                                CAttachmentFolder& folder)
{
    if (!IsMaildirId(id))
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    // Another reader may move the file from new/ to cur/ at any moment: look again once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto entry = Locate(id, attempt > 0);
        if (!entry)
            return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
        std::string raw;
        if (!ReadMessageFile(m_path + "/" + entry->folder + "/" + entry->file, envelopeOnly, raw)) {
            if (errno == ENOENT)
                continue;
            return CMailResult(EMailResult::Failure,
                               "cannot read message \"" + id + "\": " + std::strerror(errno));
        }
        // The mail library is loaded at the first message read.
        std::string error;
        const CMimeEngine* engine = MimeEngine(&error);
        if (engine == nullptr)
            return CMailResult(EMailResult::Failure, error);
        if (envelopeOnly) {
            try {
                engine->ReadEnvelope(raw, message);
            } catch (const std::exception& e) {
                return CMailResult(EMailResult::Failure, engine->Describe(e));
            }
            return EMailResult::Ok;
        }
        CMailResult result = engine->ReadWholeMail(raw, message, folder);
        if (result.Ok()) {
            // Its new name is remembered: a delete that had to look for it would read the
            // whole folder again, once per message of a walk.
            if (const auto moved = MarkSeenInMaildir(m_path, *entry))
                m_listed[id] = *moved;
            else
                m_listed.erase(id);
        }
        return result;
    }
    return CMailResult(EMailResult::UnknownMessage, "message \"" + id + "\" keeps moving");
}

CMailResult CMaildirInbox::Delete(const std::string& id, bool /*walkOver*/)
{
    if (!IsMaildirId(id))
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto entry = Locate(id, attempt > 0);
        if (!entry)
            return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
        const std::string file = m_path + "/" + entry->folder + "/" + entry->file;
        if (::unlink(file.c_str()) == 0) {
            m_listed.erase(id);
            return EMailResult::Ok;
        }
        if (errno != ENOENT)
            return CMailResult(EMailResult::Failure, "cannot delete " + file + ": " + std::strerror(errno));
        // Renamed by another reader between the look and the unlink: look again.
    }
    return CMailResult(EMailResult::Failure, "message \"" + id + "\" keeps moving");
}

CMailResult CMaildirInbox::MoveAside(const std::string& id, const std::string& folder)
{
    if (!IsMaildirId(id))
        return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
    std::string path = m_path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string aside = path.substr(0, path.rfind('/') + 1) + folder;
    if (std::string error; !CreateMaildir(aside, &error))
        return CMailResult(EMailResult::Failure, error);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto entry = Locate(id, attempt > 0);
        if (!entry)
            return CMailResult(EMailResult::UnknownMessage, "no message \"" + id + "\"");
        const std::string from = m_path + "/" + entry->folder + "/" + entry->file;
        const std::string to = aside + "/" + entry->folder + "/" + entry->file;
        // A rename within one file system: the message is in one folder or the other, never both
        // or neither.
        if (::rename(from.c_str(), to.c_str()) == 0) {
            m_listed.erase(id);
            return EMailResult::Ok;
        }
        if (errno != ENOENT)
            return CMailResult(EMailResult::Failure,
                               "cannot move " + from + " to " + aside + ": " + std::strerror(errno));
    }
    return CMailResult(EMailResult::Failure, "message \"" + id + "\" keeps moving");
}

} // namespace lw
