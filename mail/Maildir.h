// Maildir primitives shared by the Maildir inbox and the Maildir sender. Messages are files in
// new/ and cur/ named "unique[:2,flags]"; the unique part never changes, so it is the message's
// identifier.
#pragma once

#include "mail/MailResult.h"

#include <optional>
#include <string>
#include <vector>

namespace lw {

struct CMaildirEntry
{
    std::string unique{};
    std::string folder{}; // "new" or "cur"
    std::string file{};
};

bool IsDirectory(const std::string& path);
// path/cur, path/new and path/tmp are folders.
bool IsMaildir(const std::string& path);
// A unique name that cannot leave the folder: no slash, colon, NUL or leading dot.
bool IsMaildirId(const std::string& id);

// Every message in new/ and cur/, in delivery order as far as the names tell it.
bool ListMaildir(const std::string& path, std::vector<CMaildirEntry>& entries);
// The one file whose unique part is id; nothing when there is none or, against the rules, more.
std::optional<CMaildirEntry> LocateInMaildir(const std::string& path, const std::string& id);
// A read message moves to cur/ and gets the S (seen) flag, as a mail reader would do it. Returns
// where the message is now, or nothing when another reader moved it first.
std::optional<CMaildirEntry> MarkSeenInMaildir(const std::string& path, const CMaildirEntry& entry);
// Reads a whole message file, or only up to the end of its header when headerOnly.
bool ReadMessageFile(const std::string& path, bool headerOnly, std::string& data);
// Written to tmp/ first, synced and renamed into new/, so a reader never sees half a message.
CMailResult DeliverToMaildir(const std::string& path, const std::string& content);

} // namespace lw
