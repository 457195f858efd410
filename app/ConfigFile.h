// The ".hsc" configuration file: the server part of a configuration as a headerless binary
// record. Texts are bytes in the program's single-byte code page (Latin-1 when they cross to
// QString: QString::fromLatin1 / toLatin1).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace lw {

// The fields in file order. Flags are kept as stored: non-zero means set.
struct CConfigFields
{
    std::string webRoot;
    std::string serverName;
    std::time_t startTime = 0;
    std::int32_t port = 8080;
    std::int32_t useGivenName = 0;
    std::int32_t logHits = 0;
    std::int32_t showIcons = 0;
    std::int32_t allowListing = 1;
    std::string mailUser;
    std::string mailPassword; // never written: the file holds an empty text in its place
    std::string cachePath;
};

enum class ConfigRead
{
    Read,   // fields 1 to 8 taken
    Empty,  // an empty file is not read at all: every field keeps its value
    Failed, // nothing taken; the error text says why
};

// Reads fields 1 to 8 into `fields`; mailUser, mailPassword and cachePath are never touched, so
// they keep the values the caller got from the settings. When the file's useGivenName is 0, the
// server name becomes `hostName`, whatever the file holds. On failure `fields` is left as it was
// and `error` gets the text to show: a file that ends early, or whose length prefix runs past
// its end, gives string 61875 with `path`. A length read from the file is checked against what
// remains before anything is allocated.
ConfigRead ReadConfigFile(const std::string& path, std::string_view hostName, CConfigFields& fields,
                          std::string* error = nullptr);
// The same over bytes already in memory; `path` only names the file in the error text.
ConfigRead ReadConfigBytes(std::string_view bytes, const std::string& path, std::string_view hostName,
                           CConfigFields& fields, std::string* error = nullptr);

// Fields 1 to 11, the password as an empty text. The start time is stored in 32 bits; a time
// outside that range is clamped to its nearest end.
std::string ConfigBytes(const CConfigFields& fields);
// Replaces the file as a whole (written aside, then renamed over it): a failed write leaves the
// old file intact.
bool WriteConfigFile(const std::string& path, const CConfigFields& fields, std::string* error = nullptr);

} // namespace lw
