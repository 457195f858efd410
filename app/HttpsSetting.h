// How the program handles https:// pages: whether CONNECT is answered, which ports a tunnel may
// lead to, and where the certificate authority that signs the host certificates lives.
#pragma once

#include <QString>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace lw {

enum class HttpsMode
{
    Auto, // on once the authority exists
    On,   // on; the authority is made when missing
    Off,
};

// "on"/"off"/"auto", with yes/no, true/false and 1/0 taken too; blank is Auto. Nothing for
// anything else.
std::optional<HttpsMode> ParseHttpsMode(const QString& text);
const char* HttpsModeName(HttpsMode mode);

// The ports of the entries; entries that are no port land in `invalid`. No entries at all means
// the default port.
std::set<int> ParseHttpsPorts(const std::vector<std::string>& entries, std::vector<std::string>* invalid);

// $XDG_DATA_HOME/letterweb (~/.local/share/letterweb without it).
std::string AuthorityFolder();

// Writes the certificate of the authority kept in `folder` (made there when missing) in PEM to
// `file`, or to `out` when `file` is empty. `created` tells whether the authority is new.
bool ExportAuthority(const std::string& folder, const std::string& file, std::ostream& out, bool* created,
                     std::string* error);

} // namespace lw
