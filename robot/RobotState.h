// What the robot remembers from one run to the next, in one small file under its data folder:
// the replies it sent in the last day (when, to whom, how many bytes), which hold each sender to
// its requests an hour and its bytes a day however often the robot is started; the mails it
// left alone, so that each is read and reported once, not at every pass; and the nonces of the
// signed requests it answered, so that none is answered twice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw {

struct CSentReply
{
    std::int64_t time = 0; // seconds since the epoch
    std::uint64_t bytes = 0;
    std::string sender{}; // bare address, lower case
};

// How far a signed request's time may be from the robot's clock. A request mail may wait for
// days in the gateway's outbox while the link is away and in mail queues (Exim retries for four
// days); three days take that in, and bound how long each nonce must be remembered.
inline constexpr std::int64_t SignedRequestWindow = 3 * 24 * 3600;
// Nonces remembered at most: far above what every gateway's hourly allowance lets through in
// the window, yet a state file that is written at every reply stays small.
inline constexpr std::size_t MaxSeenNonces = 20000;

struct CRobotState
{
    std::vector<CSentReply> replies{};
    // (mailbox key, mail identifier) -> when the mail was last seen in its mailbox.
    std::map<std::pair<std::string, std::string>, std::int64_t> leftAlone{};
    // Nonce of each signed request answered -> the time it was signed.
    std::map<std::string, std::int64_t> seenNonces{};
    // No signed request from before this time is taken: nonces that old were dropped to keep
    // the list bounded.
    std::int64_t nonceFloor = 0;

    // Why a signed request of `time` and `nonce` must not be answered at `now`; empty when it may.
    std::string SignedRequestRefusal(std::int64_t time, const std::string& nonce, std::int64_t now) const;
    // Remembers an answered request's nonce; beyond MaxSeenNonces the oldest go, and the floor
    // rises to the time of the last one dropped.
    void RememberNonce(const std::string& nonce, std::int64_t time);

    int RepliesSince(std::string_view sender, std::int64_t since) const;
    std::uint64_t BytesSince(std::string_view sender, std::int64_t since) const;
    // Drops what no longer counts: replies older than a day, and mails left alone that no pass
    // has seen for a week (their mailbox is gone, or read by other settings), and nonces of
    // requests that their time alone now refuses.
    void Forget(std::int64_t now);
};

std::string FormatRobotState(const CRobotState& state);
// The state in `text`; nothing when it is not a state file this robot wrote (then the robot
// starts afresh rather than trusting part of it).
std::optional<CRobotState> ParseRobotState(std::string_view text);

// The state file and its lock. The lock is a file of its own beside it, held from Open to Close:
// the state file is replaced by renaming, which a lock on the file itself would not survive.
// Two robots sharing a state file take turns, pass by pass.
class CRobotStateFile
{
public:
    explicit CRobotStateFile(std::string path);
    CRobotStateFile(const CRobotStateFile&) = delete;
    CRobotStateFile& operator=(const CRobotStateFile&) = delete;
    ~CRobotStateFile();

    // Creates the folder when missing (owner only), waits for the lock and reads the state.
    // FALSE with *error when the lock cannot be had. A missing, unreadable or corrupt file gives
    // an empty state and a line in *notice.
    bool Open(CRobotState& state, std::string* error, std::string* notice);
    // Writes the whole state to a new file and renames it over the old one, so that a reader
    // or a crash sees the old state or the new one, never half of one.
    bool Save(const CRobotState& state, std::string* error);
    // Releases the lock.
    void Close();

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_lock = -1;
};

// $XDG_DATA_HOME/letterweb-robot/state (~/.local/share/... without it).
std::string DefaultRobotStatePath();

} // namespace lw
