/*
 * Reads the letterweb gateways' keys from a file of lines, each an address and a 64-hex-digit key.
 * Every good line becomes a CGatewayKey in a CRobotKeys, which KeyFor searches by mailbox. Bad
 * lines are reported with their numbers and skipped, so one bad line does not lose the others.
 */
#include "robot/RobotKeys.h"

#include "mail/MailAddress.h"
#include "robot/OwnerOnlyFile.h"

#include <algorithm>

namespace lw {
namespace {

// Far above a line per gateway of any robot: anything larger is not a keys file.
constexpr std::size_t MaxKeysFileBytes = 1024 * 1024;

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

// This is a linear search compared with IsSameMailbox rather than by exact text. It gives nullopt
// for a sender that is no known gateway.
std::optional<lean::CKey> CRobotKeys::KeyFor(std::string_view address) const
{
    const auto found = std::find_if(m_keys.begin(), m_keys.end(), [address](const CGatewayKey& entry) {
        return IsSameMailbox(entry.address, address);
    });
    if (found == m_keys.end())
        return std::nullopt;
    return found->key;
}

CRobotKeys ParseRobotKeys(std::string_view text, std::vector<std::string>& badLines)
{
    std::vector<CGatewayKey> keys;
    int number = 0;
    // The count covers blank and '#' lines too, so reported numbers match the file.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = Trimmed(text.substr(0, end));
        // A last line without '\n' consumes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        // The last blank splits the line, so the key is the final word and the address is
        // everything before it, trimmed.
        const std::size_t blank = line.find_last_of(" \t");
        const auto bad = [&](const std::string& why) {
            badLines.push_back("line " + std::to_string(number) + ": " + why);
        };
        if (blank == std::string_view::npos) {
            bad("not ADDRESS KEY");
            continue;
        }
        const std::string address(Trimmed(line.substr(0, blank)));
        const auto key = lean::ParseKey(line.substr(blank + 1));
        if (!ParseMailbox(address)) {
            bad("'" + address + "' is no mail address");
        } else if (!key) {
            bad("the key of " + address + " is not 64 hex digits");
        } else if (std::any_of(keys.begin(), keys.end(), [&](const CGatewayKey& entry) {
                       return IsSameMailbox(entry.address, address);
                   })) {
            bad(address + " has a key on an earlier line");
        } else {
            keys.push_back({address, *key});
        }
    }
    return CRobotKeys(std::move(keys));
}

bool ReadRobotKeysFile(const std::string& path, CRobotKeys& keys, std::vector<std::string>& badLines,
                       std::string& problem)
{
    std::string text;
    if (!ReadOwnerOnlyFile("Robot/KeysFile", path, MaxKeysFileBytes, text, problem))
        return false;
    keys = ParseRobotKeys(text, badLines);
    return true;
}

} // namespace lw
