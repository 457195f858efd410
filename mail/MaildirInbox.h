// The inbox as a local Maildir: no connection, identifiers are the files' unique names.
#pragma once

#include "MailInbox.h"

namespace lw {

class CMaildirInbox : public CMailInbox
{
public:
    explicit CMaildirInbox(std::string path) : m_path(std::move(path)) {}

    std::vector<std::string> List(bool newWalk) override;
    int Read(const std::string& id, bool envelopeOnly, CMailMessage& message, CAttachmentFolder& folder,
             std::string* error) override;
    int Delete(const std::string& id, bool walkOver, std::string* error) override;

private:
    std::string m_path;
};

} // namespace lw
