// A folder of files kept for a while: each written whole under a name of its own (a temporary
// file renamed into place, so that two writers never clash and a reader never sees half of one),
// dropped once older than their time or, least recently written first, while all together take
// more bytes than they may; a temporary file a writer left behind goes after an hour.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

class CKeptFolder
{
public:
    // `isName` says which names in the folder are kept files; others are never touched.
    CKeptFolder(std::string folder, std::int64_t keptSeconds, std::uint64_t maxBytes,
                std::function<bool(std::string_view)> isName);

    // Writes `bytes` under `name` (which `isName` accepts), making the folder (0700) when missing.
    // False with *error when it cannot be written.
    bool Write(const std::string& name, std::string_view bytes, std::string* error) const;
    // The file kept under `name`; nothing when there is none or `isName` refuses it.
    std::optional<std::string> Read(const std::string& name) const;
    // Drops files older than their time at `now`, then the least recently written while all
    // together take more than the bytes they may; and temporary files left for an hour.
    void Prune(std::int64_t now) const;

    const std::string& Folder() const { return m_folder; }
    std::string PathOf(const std::string& name) const { return m_folder + "/" + name; }

private:
    std::string m_folder;
    std::int64_t m_keptSeconds;
    std::uint64_t m_maxBytes;
    std::function<bool(std::string_view)> m_isName;
};

} // namespace lw
