// The lean bundles the robot sent, kept for a few days in its data folder so that a part that
// never reached its gateway can be sent again as it was: same bundle, same cut, same bytes.
// Bounded by age and by bytes, oldest dropped first; read and written under the state file's
// lock, as every pass is.
#pragma once

#include "resources/KeptFolder.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

struct CSentBundle
{
    std::string id{};         // 32 lower-case hex digits
    std::string gateway{};    // the address it was sent to: only that gateway may ask again
    std::size_t capacity = 0; // bytes of packed bundle per part, as it was cut
    std::vector<std::int64_t> answers{};
    std::string packed{};
};

// Kept this long (a gateway asks again with its next request, which a link away for days delays)
// and at most this many bytes in all.
inline constexpr std::int64_t KeptBundleSeconds = 5 * 24 * 3600;
inline constexpr std::uint64_t MaxKeptBundleBytes = 128ULL * 1024 * 1024;

class CSentBundles
{
public:
    explicit CSentBundles(std::string folder, std::int64_t keptSeconds = KeptBundleSeconds,
                          std::uint64_t maxBytes = MaxKeptBundleBytes);

    // Writes the bundle: a new file renamed into place.
    bool Keep(const CSentBundle& bundle, std::string* error);
    // The bundle of that id; nothing when it is not kept (never sent, dropped, or damaged), or
    // `id` is not a bundle id.
    std::optional<CSentBundle> Find(const std::string& id) const;
    // Drops bundles kept longer than their time at `now`, then the oldest while all together
    // are more than the bytes they may take.
    void Prune(std::int64_t now) const;

    const std::string& Folder() const { return m_files.Folder(); }

private:
    CKeptFolder m_files;
};

bool IsBundleId(std::string_view id);

} // namespace lw
