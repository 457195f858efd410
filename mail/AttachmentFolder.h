// The private folder a mail system writes the attachments of read messages into.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace lw {

// One folder (0700, made at the first file) per logged-on mail system; files inside get
// generated names and mode 0600, so nothing a mail says decides where its attachments land.
// Used by one thread at a time: the one that owns the mail system.
class CAttachmentFolder
{
public:
    CAttachmentFolder() = default;
    CAttachmentFolder(const CAttachmentFolder&) = delete;
    CAttachmentFolder& operator=(const CAttachmentFolder&) = delete;
    ~CAttachmentFolder() { RemoveAll(); }

    // The path of a new file holding data; nothing (and a reason in *error) on failure.
    std::optional<std::string> Write(const std::string& data, std::string* error);
    // Only files this folder made are removed, whatever path a caller hands in.
    void Remove(const std::string& file);
    // Every file, then the folder.
    void RemoveAll();

private:
    std::string m_path;
    std::set<std::string> m_files;
    unsigned long m_counter = 0;
};

} // namespace lw
