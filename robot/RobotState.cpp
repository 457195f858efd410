/*
 * Keeps the robot's memory between runs as a line-based text file. FormatRobotState writes a fixed
 * first line, then one "reply", "left", "nonce" or "nonce-floor" line per entry. ParseRobotState
 * takes back only a whole file in that form and refuses all of it on any bad line. CRobotState's
 * methods count a sender's recent replies, judge a signed request's time and nonce, and drop
 * entries that have grown too old. CRobotStateFile holds an exclusive flock on a separate ".lock"
 * file from Open to Close; Open reads the state under that lock, and Save replaces the file by
 * writing ".new", syncing it and renaming it over the old one.
 */
#include "robot/RobotState.h"

#include "resources/FileIo.h"

#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

// Compared exactly, LF included, with the start of the file; any other first line makes
// ParseRobotState refuse the file.
constexpr std::string_view FirstLine = "letterweb-robot state 1";
constexpr std::int64_t SecondsPerDay = 24 * 3600;
constexpr std::int64_t Week = 7 * SecondsPerDay;
// Far above what a day of replies and a mailbox of junk write; anything larger was not written
// by this robot.
constexpr std::size_t MaxStateBytes = 16 * 1024 * 1024;

// Words of the file are separated by spaces: addresses and mail identifiers, which come from
// outside, have their spaces, controls and '%' written as %XX.
std::string Escaped(std::string_view text)
{
    // Each byte at or below space, at or above DEL, or equal to '%' becomes '%' and two upper-case
    // hex digits, so no word holds the separating space: "a b%" gives "a%20b%25".
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '%') {
            out += '%';
            out += Hex[byte >> 4];
            out += Hex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reverses Escaped using upper-case digits only. It refuses what Escaped never writes: a raw
// space, a control or non-ASCII byte, or a '%' without two hex digits after it, so "a%2" gives
// nothing.
std::optional<std::string> Unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte <= 0x20 || byte >= 0x7f)
            return std::nullopt; // written as %XX, or not by this robot
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// from_chars must succeed and consume the whole word, so "12x", "" and out-of-range values give
// nothing.
template <typename Number> std::optional<Number> ParseNumber(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Two spaces in a row give an empty word between them, which changes the word count; one trailing
// space adds no word.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos)
            break;
        line.remove_prefix(space + 1);
    }
    return words;
}

// False for an unknown keyword, a wrong word count or a word that fails to parse, and that refuses
// the whole file. A later "left" or "nonce" line with the same key overwrites an earlier one,
// while "reply" lines only accumulate.
bool ParseLine(std::string_view line, CRobotState& state)
{
    const std::vector<std::string_view> words = Words(line);
    if (words.size() == 4 && words[0] == "reply") {
        const auto time = ParseNumber<std::int64_t>(words[1]);
        const auto bytes = ParseNumber<std::uint64_t>(words[2]);
        auto sender = Unescaped(words[3]);
        if (!time || !bytes || !sender || sender->empty())
            return false;
        state.replies.push_back({*time, *bytes, std::move(*sender)});
        return true;
    }
    if (words.size() == 4 && words[0] == "left") {
        const auto time = ParseNumber<std::int64_t>(words[1]);
        auto mailbox = Unescaped(words[2]);
        auto id = Unescaped(words[3]);
        if (!time || !mailbox || !id || id->empty())
            return false;
        state.leftAlone[{std::move(*mailbox), std::move(*id)}] = *time;
        return true;
    }
    if (words.size() == 3 && words[0] == "nonce") {
        const auto time = ParseNumber<std::int64_t>(words[1]);
        auto nonce = Unescaped(words[2]);
        if (!time || !nonce || nonce->empty())
            return false;
        state.seenNonces[std::move(*nonce)] = *time;
        return true;
    }
    if (words.size() == 2 && words[0] == "nonce-floor") {
        const auto time = ParseNumber<std::int64_t>(words[1]);
        if (!time)
            return false;
        state.nonceFloor = *time;
        return true;
    }
    return false;
}

std::string ParentFolder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Every missing folder on the way, owner only.
bool MakeFolders(const std::string& path, std::string* error)
{
    // Tries each prefix ending before a '/', then the whole path. The search starts at index 1 so
    // a leading '/' gives no empty name: "/x/y" tries "/x", then "/x/y". EEXIST is passed over,
    // and 0700 applies only to folders made here.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error != nullptr)
                *error = "cannot create " + folder + ": " + std::strerror(errno);
            return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

} // namespace

// Counts replies strictly after `since` whose sender equals `sender` byte for byte, so `sender`
// must be in the stored bare lower-case form.
int CRobotState::RepliesSince(std::string_view sender, std::int64_t since) const
{
    int count = 0;
    for (const CSentReply& reply : replies)
        if (reply.time > since && reply.sender == sender)
            ++count;
    return count;
}

std::uint64_t CRobotState::BytesSince(std::string_view sender, std::int64_t since) const
{
    std::uint64_t bytes = 0;
    for (const CSentReply& reply : replies)
        if (reply.time > since && reply.sender == sender)
            bytes += reply.bytes;
    return bytes;
}

// Checks the window first, then the floor, then the nonce, and names the first that fails. A time
// exactly SignedRequestWindow away from `now` is still taken.
std::string CRobotState::SignedRequestRefusal(std::int64_t time, const std::string& nonce,
                                              std::int64_t now) const
{
    if (time < now - SignedRequestWindow || time > now + SignedRequestWindow)
        return "signed at " + std::to_string(time) + ", more than " +
               std::to_string(SignedRequestWindow / 3600) + " hours from now (" + std::to_string(now) + ")";
    if (time < nonceFloor)
        return "signed at " + std::to_string(time) + ", before the oldest request still remembered (" +
               std::to_string(nonceFloor) + ")";
    if (seenNonces.count(nonce) != 0)
        return "its nonce " + nonce + " was answered before (a replay)";
    return {};
}

// While more than MaxSeenNonces remain, drops the earliest-signed nonce and raises nonceFloor to
// one second after it. A request signed at or before a dropped time is then refused by the floor
// even though its nonce is gone; std::max keeps the floor from falling.
void CRobotState::RememberNonce(const std::string& nonce, std::int64_t time)
{
    seenNonces[nonce] = time;
    while (seenNonces.size() > MaxSeenNonces) {
        const auto oldest =
            std::min_element(seenNonces.begin(), seenNonces.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        nonceFloor = std::max(nonceFloor, oldest->second + 1);
        seenNonces.erase(oldest);
    }
}

void CRobotState::Forget(std::int64_t now)
{
    // A reply "from the future" (the clock was set back) still counts until it is a day old by
    // the new clock; one more than a day ahead was never written by this clock.
    std::erase_if(replies, [now](const CSentReply& reply) {
        return reply.time <= now - SecondsPerDay || reply.time > now + SecondsPerDay;
    });
    std::erase_if(leftAlone, [now](const auto& entry) { return entry.second <= now - Week; });
    // A nonce goes once its time is older than the window, which SignedRequestRefusal refuses
    // anyway; nonceFloor stays as it is.
    std::erase_if(seenNonces, [now](const auto& entry) { return entry.second < now - SignedRequestWindow; });
}

// Replies come out in stored order, mails and nonces in map order. The floor line is written only
// when it is not zero, which is the value a parse without that line gives.
std::string FormatRobotState(const CRobotState& state)
{
    std::string text(FirstLine);
    text += '\n';
    for (const CSentReply& reply : state.replies)
        text += "reply " + std::to_string(reply.time) + " " + std::to_string(reply.bytes) + " " +
                Escaped(reply.sender) + "\n";
    for (const auto& [mail, seen] : state.leftAlone)
        text +=
            "left " + std::to_string(seen) + " " + Escaped(mail.first) + " " + Escaped(mail.second) + "\n";
    for (const auto& [nonce, time] : state.seenNonces)
        text += "nonce " + std::to_string(time) + " " + Escaped(nonce) + "\n";
    if (state.nonceFloor != 0)
        text += "nonce-floor " + std::to_string(state.nonceFloor) + "\n";
    return text;
}

// An empty body after the first line gives an empty state; text over MaxStateBytes is refused
// without being parsed.
std::optional<CRobotState> ParseRobotState(std::string_view text)
{
    if (text.size() > MaxStateBytes || text.substr(0, FirstLine.size() + 1) != std::string(FirstLine) + "\n")
        return std::nullopt;
    text.remove_prefix(FirstLine.size() + 1);
    CRobotState state;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt; // cut short: not the file a whole write leaves
        if (!ParseLine(text.substr(0, end), state))
            return std::nullopt;
        text.remove_prefix(end + 1);
    }
    return state;
}

CRobotStateFile::CRobotStateFile(std::string path) : m_path(std::move(path)) {}

CRobotStateFile::~CRobotStateFile()
{
    Close();
}

// Resets `state` first and closes any lock still held. A false return never keeps the lock. Once
// the lock is taken, Open returns true even when the file cannot be read or parsed, leaving an
// empty state and a notice.
bool CRobotStateFile::Open(CRobotState& state, std::string* error, std::string* notice)
{
    Close();
    state = CRobotState{};
    if (!MakeFolders(ParentFolder(m_path), error))
        return false;
    const std::string lockPath = m_path + ".lock";
    m_lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0) {
        if (error != nullptr)
            *error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return false;
    }
    int locked = -1;
    // flock waits without limit; an interruption by a signal (EINTR) makes it wait again.
    do {
        locked = ::flock(m_lock, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (error != nullptr)
            *error = "cannot lock " + lockPath + ": " + std::strerror(errno);
        Close();
        return false;
    }
    const std::optional<std::string> text = ReadWholeFile(m_path);
    if (!text) {
        // ENOENT from the read counts as a first run; any other error is named in the notice.
        if (notice != nullptr)
            *notice = errno == ENOENT ? "starting a new state file " + m_path
                                      : "cannot read the state file " + m_path + " (" + std::strerror(errno) +
                                            "): starting afresh";
        return true;
    }
    if (auto parsed = ParseRobotState(*text)) {
        state = std::move(*parsed);
    } else if (notice != nullptr) {
        *notice = "the state file " + m_path + " is damaged: starting afresh";
    }
    return true;
}

// The ".new" file is truncated on open, so one left by an earlier failed Save does no harm. After
// a failed write or rename it is removed, and m_path stays as it was.
bool CRobotStateFile::Save(const CRobotState& state, std::string* error)
{
    const std::string temporary = m_path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error != nullptr)
            *error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = WriteAll(fd, FormatRobotState(state)) && ::fsync(fd) == 0;
    // Taken before close, which may change errno.
    const int savedErrno = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        if (error != nullptr)
            *error = "cannot write " + temporary + ": " + std::strerror(savedErrno);
        return false;
    }
    if (::rename(temporary.c_str(), m_path.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        if (error != nullptr)
            *error = "cannot replace " + m_path + ": " + std::strerror(renameErrno);
        return false;
    }
    return true;
}

void CRobotStateFile::Close()
{
    if (m_lock >= 0)
        ::close(m_lock); // releases the lock
    m_lock = -1;
}

std::string DefaultRobotStatePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() +
           "/letterweb-robot/state";
}

} // namespace lw
