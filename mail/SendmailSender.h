// Sending through a local sendmail program (Exim's, Postfix's, msmtp...).
#pragma once

#include "mail/MailSender.h"

namespace lw {

class CSendmailSender : public CMailSender
{
public:
    CSendmailSender(std::string program, int timeoutSeconds)
        : m_program(std::move(program)), m_timeoutSeconds(timeoutSeconds)
    {}
    CMailResult Send(const std::string& message, const std::string& from, const std::string& to) override;

private:
    std::string m_program;
    int m_timeoutSeconds;
};

} // namespace lw
