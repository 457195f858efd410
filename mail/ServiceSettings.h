// What a connection to a mail server is made with: the server, its TLS policy, the account and
// the limits. Kept apart from the mail library, so that the core can hand it to the engine.
#pragma once

#include "mail/MailUrl.h"

#include <atomic>
#include <memory>
#include <string>

namespace lw {

struct CServiceSettings
{
    CMailUrl url{};
    // smtps, imaps, pop3s: TLS from the first byte; otherwise STARTTLS.
    bool implicitTls = false;
    std::string userName{};
    std::string password{};
    int timeoutSeconds = 60;
    std::shared_ptr<const std::atomic<bool>> cancelled{};
};

} // namespace lw
