// An immutable copy of the router list for one unit of mail work. The list itself belongs to the
// serving thread, where the options dialogs change it and its messages are shown; the mail
// worker gets a snapshot made there, with routers of its own, so that nothing the worker reads
// can change under it and no lock is needed. A snapshot is a handful of small objects: one is
// made for each pass.
#pragma once

#include "mail/LetterwebRouter.h"
#include "mail/Router.h"
#include "mail/RouterKeys.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

class CRouterList;

class CRouterSnapshot
{
public:
    // Copies the routers, which one is active and where their keys are. Call on the thread
    // that owns `list`. `lean` is what the letterweb routers need from the profile.
    explicit CRouterSnapshot(const CRouterList& list, CLeanRoad lean = {});
    CRouterSnapshot(const CRouterSnapshot&) = delete;
    CRouterSnapshot& operator=(const CRouterSnapshot&) = delete;

    // The active router's request mail for `url`, and its name. Returns 1, leaving every
    // output untouched, when there is no active router; else the router's result (0).
    int ComposeRequest(std::string_view url, std::string& routerName, std::string& recipient,
                       std::string& subject, std::string& body) const;
    // The result of the first router, in name order, that does not answer ReplyNotOurs, with
    // the outputs it wrote; ReplyNotOurs with the outputs untouched when none claims the mail.
    ReplyCode ParseReply(const CMailMessage& message, std::string& url) const;
    ReplyCode GetReplyContent(const CMailMessage& message, std::string& url, CReplyContent& reply) const;
    // The URL candidates of the router that recognises the reply (see CRouter::UrlCandidates).
    std::vector<std::string> UrlCandidates(const CMailMessage& message) const;
    // The first router, in name order, that claims the mail by its envelope; null when none.
    const CRouter* RouterOf(const CMailMessage& envelope) const;

    const CRouter* Active() const { return m_active; }
    const CRouterKeys& Keys() const { return m_keys; }
    const CLeanRoad& Lean() const { return m_lean; }

private:
    std::vector<std::unique_ptr<CRouter>> m_routers; // in the list's name order
    const CRouter* m_active = nullptr;
    CRouterKeys m_keys;
    CLeanRoad m_lean;
};

// A router of type "agora", "w3mail", "getweb" or "letterweb"; null for another type.
std::unique_ptr<CRouter> MakeRouter(std::string_view type, std::string_view name, std::string_view address,
                                    std::string_view returnAddress);

} // namespace lw
