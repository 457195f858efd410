// Secrets the robot reads from files of their own (its mail password, the gateways' keys): a
// daemon has no desktop secret store, and the settings file is no place for them.
#pragma once

#include <cstddef>
#include <string>

namespace lw {

// Reads the whole file `path` that setting `settingName` names into `text`. FALSE with `problem`
// (naming the setting and the file, never the contents) when it cannot be read, is no regular
// file, group or others may read it, or it holds more than `maxBytes`.
bool ReadOwnerOnlyFile(const std::string& settingName, const std::string& path, std::size_t maxBytes,
                       std::string& text, std::string& problem);

} // namespace lw
