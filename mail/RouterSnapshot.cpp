/*
 * Turns a type name into a router object, and builds the snapshot by rebuilding each router of the
 * list through that factory, so the copies share nothing with the originals. The reply methods
 * offer a message to each copied router in turn and stop at the first that does not answer
 * ReplyNotOurs.
 */
#include "mail/RouterSnapshot.h"

#include "mail/AgoraRouter.h"
#include "mail/GetwebRouter.h"
#include "mail/LetterwebRouter.h"
#include "mail/RouterList.h"
#include "mail/W3mailRouter.h"

namespace lw {

std::unique_ptr<CRouter> MakeRouter(std::string_view type, std::string_view name, std::string_view address,
                                    std::string_view returnAddress)
{
    // The constructors take address, returned address and name, in a different order from this
    // function's parameters.
    if (type == "agora")
        return std::make_unique<CAgoraRouter>(address, returnAddress, name);
    if (type == "w3mail")
        return std::make_unique<CW3mailRouter>(address, returnAddress, name);
    if (type == "getweb")
        return std::make_unique<CGetwebRouter>(address, returnAddress, name);
    if (type == CLetterwebRouter::Type)
        return std::make_unique<CLetterwebRouter>(address, returnAddress, name);
    return nullptr;
}

CRouterSnapshot::CRouterSnapshot(const CRouterList& list, CLeanRoad lean)
    : m_keys(list.Keys()), m_lean(std::move(lean))
{
    const CRouter* active = list.GetActiveRouter();
    for (const CRouter* router : list.Routers()) {
        // The copy is rebuilt from the four stored fields alone.
        auto copy = MakeRouter(router->GetType(), router->Name(), router->Address(), router->ReturnAddress());
        // Null only for a type MakeRouter does not know; such a router is left out, and if it was
        // the active one the snapshot has none.
        if (!copy)
            continue;
        // The active router is matched by address, against the pointer read before the loop.
        if (router == active)
            m_active = copy.get();
        m_routers.push_back(std::move(copy));
    }
}

int CRouterSnapshot::ComposeRequest(std::string_view url, std::string& routerName, std::string& recipient,
                                    std::string& subject, std::string& body) const
{
    if (m_active == nullptr)
        return 1;
    routerName = m_active->Name();
    return m_active->ComposeRequest(url, recipient, subject, body);
}

ReplyCode CRouterSnapshot::ParseReply(const CMailMessage& message, std::string& url) const
{
    for (const auto& router : m_routers) {
        // When two routers could both claim a mail, name order decides which answers.
        const ReplyCode result = router->ParseReply(message, url);
        if (result != ReplyNotOurs)
            return result;
    }
    return ReplyNotOurs;
}

ReplyCode CRouterSnapshot::GetReplyContent(const CMailMessage& message, std::string& url,
                                           CReplyContent& reply) const
{
    for (const auto& router : m_routers) {
        const ReplyCode result = router->GetReplyContent(message, url, reply);
        if (result != ReplyNotOurs)
            return result;
    }
    return ReplyNotOurs;
}

const CRouter* CRouterSnapshot::RouterOf(const CMailMessage& envelope) const
{
    std::string url;
    for (const auto& router : m_routers) {
        // ParseReply runs only to learn which router claims the envelope; the URL it writes is
        // discarded.
        if (router->ParseReply(envelope, url) != ReplyNotOurs)
            return router.get();
    }
    return nullptr;
}

std::vector<std::string> CRouterSnapshot::UrlCandidates(const CMailMessage& message) const
{
    std::string url;
    for (const auto& router : m_routers) {
        // The claiming router alone is asked; no claimant gives an empty list.
        if (router->ParseReply(message, url) != ReplyNotOurs)
            return router->UrlCandidates(message);
    }
    return {};
}

} // namespace lw
