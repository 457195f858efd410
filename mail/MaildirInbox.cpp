#include "mail/MaildirInbox.h"

#include "mail/MailCommon.h"
#include "mail/MailSystem.h"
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

int CMaildirInbox::Read(const std::string& id, bool envelopeOnly, CMailMessage& message,
                        CAttachmentFolder& folder, std::string* error)
{
    if (!IsMaildirId(id))
        return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
    // Another reader may move the file from new/ to cur/ at any moment: look again once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto entry = Locate(id, attempt > 0);
        if (!entry)
            return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
        std::string raw;
        if (!ReadMessageFile(m_path + "/" + entry->folder + "/" + entry->file, envelopeOnly, raw)) {
            if (errno == ENOENT)
                continue;
            return MailFail(error, MailFailure,
                            "cannot read message \"" + id + "\": " + std::strerror(errno));
        }
        // The mail library is loaded at the first message read.
        const CMimeEngine* engine = MimeEngine(error);
        if (engine == nullptr)
            return MailFailure;
        if (envelopeOnly) {
            try {
                engine->ReadEnvelope(raw, message);
            } catch (const std::exception& e) {
                return MailFail(error, MailFailure, engine->Describe(e));
            }
            return MailOk;
        }
        const int result = engine->ReadWholeMail(raw, message, folder, error);
        if (result == MailOk) {
            // Its new name is remembered: a delete that had to look for it would read the
            // whole folder again, once per message of a walk.
            if (const auto moved = MarkSeenInMaildir(m_path, *entry))
                m_listed[id] = *moved;
            else
                m_listed.erase(id);
        }
        return result;
    }
    return MailFail(error, MailUnknownMessage, "message \"" + id + "\" keeps moving");
}

int CMaildirInbox::Delete(const std::string& id, bool /*walkOver*/, std::string* error)
{
    if (!IsMaildirId(id))
        return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto entry = Locate(id, attempt > 0);
        if (!entry)
            return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
        const std::string file = m_path + "/" + entry->folder + "/" + entry->file;
        if (::unlink(file.c_str()) == 0) {
            m_listed.erase(id);
            return MailOk;
        }
        if (errno != ENOENT)
            return MailFail(error, MailFailure, "cannot delete " + file + ": " + std::strerror(errno));
        // Renamed by another reader between the look and the unlink: look again.
    }
    return MailFail(error, MailFailure, "message \"" + id + "\" keeps moving");
}

int CMaildirInbox::MoveAside(const std::string& id, const std::string& folder, std::string* error)
{
    if (!IsMaildirId(id))
        return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
    std::string path = m_path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string aside = path.substr(0, path.rfind('/') + 1) + folder;
    if (!CreateMaildir(aside, error))
        return MailFailure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto entry = Locate(id, attempt > 0);
        if (!entry)
            return MailFail(error, MailUnknownMessage, "no message \"" + id + "\"");
        const std::string from = m_path + "/" + entry->folder + "/" + entry->file;
        const std::string to = aside + "/" + entry->folder + "/" + entry->file;
        // A rename within one file system: the message is in one folder or the other, never both
        // or neither.
        if (::rename(from.c_str(), to.c_str()) == 0) {
            m_listed.erase(id);
            return MailOk;
        }
        if (errno != ENOENT)
            return MailFail(error, MailFailure,
                            "cannot move " + from + " to " + aside + ": " + std::strerror(errno));
    }
    return MailFail(error, MailFailure, "message \"" + id + "\" keeps moving");
}

} // namespace lw
