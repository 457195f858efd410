// The inbox as a local Maildir: no connection, identifiers are the files' unique names.
#pragma once

#include "mail/MailInbox.h"
#include "mail/Maildir.h"

#include <unordered_map>

namespace lw {

class CMaildirInbox : public CMailInbox
{
public:
    explicit CMaildirInbox(std::string path) : m_path(std::move(path)) {}

    std::vector<std::string> List(bool newWalk) override;
    CMailResult Read(const std::string& id, bool envelopeOnly, CMailMessage& message,
                     CAttachmentFolder& folder) override;
    CMailResult Delete(const std::string& id, bool walkOver) override;
    // Into the Maildir of that name beside this one (its files keep their names and flags).
    CMailResult MoveAside(const std::string& id, const std::string& folder) override;

private:
    // Where the last listing saw the message, checked by opening it; a look through the folders
    // only when it has moved since. Without this every read and delete read both folders, and a
    // pass over n messages read n² names.
    std::optional<CMaildirEntry> Locate(const std::string& id, bool lookAgain);

    std::string m_path;
    std::unordered_map<std::string, CMaildirEntry> m_listed;
};

} // namespace lw
