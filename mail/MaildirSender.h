// Sending by dropping the mail into a Maildir (the embedded profile's Outbox), for any tool to
// carry or forward.
#pragma once

#include "mail/MailSender.h"

namespace lw {

class CMaildirSender : public CMailSender
{
public:
    explicit CMaildirSender(std::string path) : m_path(std::move(path)) {}
    CMailResult Send(const std::string& message, const std::string& from, const std::string& to) override;

private:
    std::string m_path;
};

} // namespace lw
