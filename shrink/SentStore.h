// The page bodies the robot sent, kept under its data folder by their short hash, so that a
// gateway's refresh naming what it holds can be answered with "unchanged" or a patch against
// it. Bounded by age and by bytes, the least recently sent dropped first. Each body is a file
// of its own written whole and renamed into place, so that two robots on one folder never read
// half of one.
#pragma once

#include "resources/KeptFolder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lw {

inline constexpr int DefaultSentStoreDays = 30;
inline constexpr int DefaultSentStoreMB = 200;

class CSentStore
{
public:
    CSentStore(std::string folder, std::int64_t keptSeconds, std::uint64_t maxBytes);

    // Keeps `bytes` under `name` (16 lower-case hex digits, the caller's hash of them); a body
    // already kept is only marked as sent now. False with *error when it cannot be written.
    bool Keep(const std::string& name, std::string_view bytes, std::string* error);
    // The body kept under `name`; nothing when it is not kept or `name` is no store name.
    std::optional<std::string> Find(const std::string& name) const;
    // Drops bodies not sent for longer than their time at `now`, then the least recently sent
    // while all together take more than the bytes they may; and files a writer left half made.
    void Prune(std::int64_t now) const;

    const std::string& Folder() const { return m_files.Folder(); }

private:
    CKeptFolder m_files;
};

// 16 lower-case hex digits: the names the store keeps bodies under.
bool IsSentStoreName(std::string_view name);

} // namespace lw
