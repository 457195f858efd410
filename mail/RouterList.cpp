/*
 * Keeps the routers in a name-keyed map that owns them, with a raw pointer to the active one and a
 * flag that every change sets. Load reads the numbered entries of the "Routers" group, splits each
 * at ";" and feeds the fields through InsertRouter, which refuses unstorable fields, unknown types
 * and taken names. Save writes the map back in name order and clears the flag, and the destructor
 * calls it only while the flag is set. AddRouter and DeleteRouter also make and drop a letterweb
 * router's key through CRouterKeys, so the key file follows the list.
 */
#include "mail/RouterList.h"

#include "mail/LetterwebRouter.h"
#include "mail/RouterSnapshot.h"
#include "resources/AppSettings.h"
#include "resources/QtText.h"
#include "resources/Strings.h"

#include <QSettings>
#include <QStringList>
#include <algorithm>
#include <charconv>
#include <optional>

namespace lw {
namespace {

// Within the routers section: the index of the last entry.
const QString EndKey = QStringLiteral("End");
constexpr std::string_view DefaultName = "Agora";
constexpr std::string_view DefaultAddress = "agora@example.org";
// Type, name, address, returned address and active flag; Load skips an entry with fewer fields and
// ignores any beyond the fifth.
constexpr int EntryFields = 5;

// Whether a text survives a "Routers" entry: the fields are split at ";" with empty fields
// dropped. Control characters are refused too: they end up in mail headers.
bool IsStorableField(std::string_view text)
{
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return c == ';' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// Splits at ";" the way strtok does: runs of separators count as one, and leading or trailing
// ones produce no empty field.
std::vector<std::string> SplitFields(std::string_view entry)
{
    std::vector<std::string> fields;
    std::size_t position = 0;
    while (position < entry.size()) {
        // Example: ";agora;;Name;" gives "agora" (start 1, end 6), then "Name" (start 8, end 12),
        // then finds no non-separator from 12 and stops.
        const std::size_t start = entry.find_first_not_of(';', position);
        if (start == std::string_view::npos)
            break;
        // The last field has no ";" after it, so find gives npos; clamping to the size takes the
        // rest and ends the loop.
        const std::size_t end = std::min(entry.find(';', start), entry.size());
        fields.emplace_back(entry.substr(start, end - start));
        position = end;
    }
    return fields;
}

std::string LowerText(const std::string& text)
{
    return ToStd(ToQt(text).toLower());
}

// The index a key "0", "1", ... stands for; keys with leading zeros or other text are no entries.
std::optional<int> EntryIndex(const QString& key)
{
    const std::string text = ToStd(key);
    // Rejecting "07" keeps two keys from naming the same index, and a sign fails the digit test;
    // from_chars then refuses overflow such as "99999999999".
    if (text.empty() || text[0] < '0' || text[0] > '9' || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    int index = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return index;
}

// Opens a settings group for one scope.
class CGroupScope
{
public:
    CGroupScope(QSettings& settings, const QString& group) : m_settings(settings)
    {
        m_settings.beginGroup(group);
    }
    CGroupScope(const CGroupScope&) = delete;
    CGroupScope& operator=(const CGroupScope&) = delete;
    // Ending the group in the destructor closes it on every return path; copying is deleted so it
    // is ended once.
    ~CGroupScope() { m_settings.endGroup(); }

private:
    QSettings& m_settings;
};

} // namespace

CRouterList::CRouterList(QSettings& settings, CMessageSink& messages, CRouterKeys keys)
    : m_settings(settings), m_messages(messages), m_keys(std::move(keys))
{
    Load();
    // Loaded routers set the flag through InsertRouter; clearing it means entries Load skipped as
    // unreadable stay in the settings untouched unless something changes.
    m_modified = false;
}

CRouterList::~CRouterList()
{
    if (m_modified)
        Save();
}

CRouter* CRouterList::AddRouter(std::string_view type, std::string_view name, std::string_view address,
                                std::string_view returnAddress)
{
    CRouter* router = InsertRouter(type, name, address, returnAddress);
    // The key is made only after the insert succeeded, so a refused router never leaves a key
    // behind.
    if (router == nullptr || type != CLetterwebRouter::Type)
        return router;
    try {
        m_keys.Ensure(name);
    } catch (const std::runtime_error& e) {
        // A router without its key could sign nothing and believe nothing.
        m_routers.erase(router->Name());
        m_messages.ShowMessage(std::string(LoadString(IdsRouterKeyNotMade)) + e.what(), MessageIcon::None);
        return nullptr;
    }
    return router;
}

CRouter* CRouterList::InsertRouter(std::string_view type, std::string_view name, std::string_view address,
                                   std::string_view returnAddress)
{
    if (!IsStorableField(name) || !IsStorableField(address) || !IsStorableField(returnAddress))
        return nullptr;
    std::unique_ptr<CRouter> router = MakeRouter(type, name, address, returnAddress);
    if (!router)
        return nullptr;
    // On a taken name try_emplace leaves `router` unmoved: the new object is freed at the end of
    // the scope and the stored router stays.
    const auto [it, inserted] = m_routers.try_emplace(std::string(name), std::move(router));
    if (!inserted)
        return nullptr;
    m_modified = true;
    return it->second.get();
}

CRouter* CRouterList::FindRouter(std::string_view name) const
{
    // The transparent comparator lets a string_view find a std::string key without building a
    // string.
    const auto it = m_routers.find(name);
    return it == m_routers.end() ? nullptr : it->second.get();
}

bool CRouterList::DeleteRouter(std::string_view name)
{
    const auto it = m_routers.find(name);
    // Refusing the active router is what keeps m_active from dangling.
    if (it == m_routers.end() || it->second.get() == m_active)
        return false;
    // The type is read before the erase; Remove's result is ignored, so a key that cannot be
    // removed does not stop the deletion.
    if (it->second->GetType() == CLetterwebRouter::Type)
        m_keys.Remove(name);
    m_routers.erase(it);
    m_modified = true;
    return true;
}

bool CRouterList::SetActiveRouter(std::string_view name)
{
    CRouter* router = FindRouter(name);
    if (router == nullptr)
        return false;
    m_active = router;
    m_modified = true;
    return true;
}

std::vector<CRouter*> CRouterList::Routers() const
{
    std::vector<CRouter*> routers;
    routers.reserve(m_routers.size());
    for (const auto& [name, router] : m_routers)
        routers.push_back(router.get());
    return routers;
}

void CRouterList::Load()
{
    bool isNumber = false;
    // Read by its full path, before the group is opened below.
    const int end = m_settings.value(RoutersSection() + QStringLiteral("/") + EndKey).toInt(&isNumber);
    // A missing or non-numeric "End", or -1, means nothing stored: the default router comes
    // without a message. Another negative value reaches the loop, finds no entry and ends with the
    // message.
    if (!isNumber || end == -1) {
        AddDefaultRouter();
        return;
    }

    CRouter* created = nullptr;
    CRouter* flagged = nullptr;
    {
        CGroupScope group(m_settings, RoutersSection());
        // Only the entries that exist are visited, in index order: a missing entry reads as
        // empty and is skipped anyway, and a damaged "End" of two billion must not stall the start.
        std::vector<std::pair<int, QString>> entries;
        for (const QString& key : m_settings.childKeys()) {
            const std::optional<int> index = EntryIndex(key);
            if (index && *index <= end)
                entries.emplace_back(*index, key);
        }
        // Pairs sort by index first, so "10" comes after "9", not after "1".
        std::sort(entries.begin(), entries.end());

        for (const auto& [index, key] : entries) {
            const std::vector<std::string> fields = SplitFields(ToStd(m_settings.value(key).toString()));
            if (fields.size() < EntryFields)
                continue;
            // Addresses are lower-cased; type and name stay as written, and the type must match
            // exactly.
            CRouter* router = InsertRouter(fields[0], fields[1], LowerText(fields[2]), LowerText(fields[3]));
            if (router == nullptr)
                continue;
            created = router;
            // Only "0" means inactive, so "x" counts as active; of several flagged entries the
            // last in index order wins. fields[4] is never empty, as SplitFields drops empty
            // fields.
            if (fields[4][0] != '0')
                flagged = router;
        }
    }

    // Entries were stored but none was usable: the default router stands in and the message ends
    // with its address.
    if (created == nullptr) {
        const std::string address = AddDefaultRouter();
        m_messages.ShowMessage(std::string(LoadString(IdsNoRoutersLoaded)) + address, MessageIcon::None);
        return;
    }
    // With no entry flagged, the router from the highest readable index becomes active.
    m_active = flagged != nullptr ? flagged : created;
}

std::string CRouterList::AddDefaultRouter()
{
    // Cut to MaxNameLength UTF-16 units before the check, so an over-long stored name is shortened
    // rather than refused.
    std::string name = ToStd(m_settings.value(DefaultRouterNameKey()).toString().left(MaxNameLength));
    std::string address = LowerText(ToStd(m_settings.value(DefaultRouterAddressKey()).toString()));
    if (!IsStorableField(name))
        name = DefaultName;
    if (!IsStorableField(address))
        address = DefaultAddress;
    if (CRouter* router = InsertRouter("agora", name, address, address))
        m_active = router;
    return address;
}

void CRouterList::Save()
{
    {
        CGroupScope group(m_settings, RoutersSection());
        // Entries are renumbered from 0 in name order: three routers are written as "0", "1", "2"
        // with "End" 2, and an empty list writes "End" -1, which Load reads as nothing stored.
        int index = 0;
        for (const auto& [name, router] : m_routers) {
            const std::string entry = std::string(router->GetType()) + ";" + router->Name() + ";" +
                                      router->Address() + ";" + router->ReturnAddress() + ";" +
                                      (router.get() == m_active ? "1" : "0");
            m_settings.setValue(QString::number(index++), ToQt(entry));
        }
        m_settings.setValue(EndKey, index - 1);
    }
    // Flushes to storage now rather than whenever QSettings would.
    m_settings.sync();
    m_modified = false;
}

} // namespace lw
