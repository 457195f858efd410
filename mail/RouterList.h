// The configured routers, the active one through which every request is mailed, and their
// settings. Replies are offered to the routers in name order and belong to the first that
// recognises the sender. A letterweb router gets its key (RouterKeys.h) when it is added, and
// loses it when it is deleted.
//
// Settings, section "Routers":
//   "End"          index of the last entry; -1 or missing: no routers stored
//   "0" ... "End"  "type;name;address;returned address;active", active "1" or "0"
// Entries above "End" left from earlier saves are never read. A field that is empty or holds ";"
// would make the entry unreadable on the next start, so such routers are refused when added, and
// so are control characters, which have no place in an address or a mail subject.
//
// The built-in default router (type agora, its address serving for requests and replies alike)
// stands in when nothing is stored or nothing stored is readable. Its two values, section "Gateway":
//   "DefaultRouterName"     default "Agora"; cut to 10 characters
//   "DefaultRouterAddress"  default "agora@example.org"
#pragma once

#include "mail/Router.h"
#include "mail/RouterKeys.h"
#include "resources/Messages.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QSettings;

namespace lw {

class CRouterList
{
public:
    // Loads the routers from `settings`. Both references must outlive the list: it saves
    // itself to `settings` when destroyed after a change, and reports through `messages`.
    // `keys` holds the letterweb routers' keys.
    CRouterList(QSettings& settings, CMessageSink& messages, CRouterKeys keys = CRouterKeys::Default());
    CRouterList(const CRouterList&) = delete;
    CRouterList& operator=(const CRouterList&) = delete;
    virtual ~CRouterList();

    // A new router of type "agora", "w3mail", "getweb" or "letterweb" (exact), or null when the
    // type is unknown, the name is taken, or a field cannot be stored (see above). A letterweb
    // router's key is made now (kept if it has one); when it cannot be written the router is not
    // added, and `messages` hears why.
    CRouter* AddRouter(std::string_view type, std::string_view name, std::string_view address,
                       std::string_view returnAddress);
    CRouter* FindRouter(std::string_view name) const;
    // False, changing nothing, for an unknown name or the active router. A letterweb router's
    // key goes with it.
    bool DeleteRouter(std::string_view name);
    // False for an unknown name.
    bool SetActiveRouter(std::string_view name);
    CRouter* GetActiveRouter() const { return m_active; }
    // In name order: byte-wise, so upper-case initials come first.
    std::vector<CRouter*> Routers() const;
    bool IsModified() const { return m_modified; }
    const CRouterKeys& Keys() const { return m_keys; }

    // Adds the routers stored in the settings; without any, the built-in default router (with
    // a message when entries were stored but none could be read). The constructor clears the
    // modified flag afterwards, so the default router alone is not written back.
    void Load();
    // Writes every router and "End", then clears the modified flag.
    void Save();

    static constexpr int MaxNameLength = 10;

private:
    // Adds the built-in router and makes it active; gives its address.
    std::string AddDefaultRouter();
    // AddRouter without making keys: a stored router keeps whatever key it has.
    CRouter* InsertRouter(std::string_view type, std::string_view name, std::string_view address,
                          std::string_view returnAddress);

    QSettings& m_settings;
    CMessageSink& m_messages;
    CRouterKeys m_keys;
    std::map<std::string, std::unique_ptr<CRouter>, std::less<>> m_routers;
    // Points into m_routers; the active router cannot be deleted, so it never dangles.
    CRouter* m_active = nullptr;
    bool m_modified = false;
};

} // namespace lw
