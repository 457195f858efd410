/*
 * Tests CRobotState, which records each reply's time, size and sender, the mailbox entries left
 * alone and the nonces of signed requests, and its text form through FormatRobotState and
 * ParseRobotState. It also tests CRobotStateFile, which locks, loads and rewrites that text on
 * disk. The in-memory tests place every event around the fixed instant T, so that window queries,
 * Forget's pruning and the nonce checks can be traced with exact numbers. The file test then
 * drives Open, Save and Close on a real directory and probes the lock from a second descriptor.
 */
#include "robot/RobotState.h"

#include "resources/FileIo.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace lw {
namespace {

// A fixed clock, so every window below is worked out from known numbers.
constexpr std::int64_t T = 1'800'000'000; // a moment in 2027

TEST(RobotStateTest, WindowsPerSender)
{
    CRobotState state;
    state.replies = {{T - 3600, 100, "a@ship.example"},
                     {T - 3599, 200, "a@ship.example"},
                     {T - 10, 400, "a@ship.example"},
                     {T - 10, 800, "b@ship.example"},
                     {T - 86400, 1600, "a@ship.example"}};
    // An hour back: the reply at exactly T - 3600 has left the window.
    EXPECT_EQ(state.RepliesSince("a@ship.example", T - 3600), 2);
    // The second sender's single reply at T - 10 falls inside the hour.
    EXPECT_EQ(state.RepliesSince("b@ship.example", T - 3600), 1);
    EXPECT_EQ(state.RepliesSince("c@ship.example", T - 3600), 0);
    // The lower bound is exclusive. Sender a counts 100 + 200 + 400 = 700, while the 1600 at
    // exactly T - 86400 is left out.
    EXPECT_EQ(state.BytesSince("a@ship.example", T - 86400), 700u);

    // The key is a pair: a mailbox identifier and a message identifier within it.
    state.leftAlone[{"box", "old"}] = T - 7 * 86400;
    state.leftAlone[{"box", "recent"}] = T - 6 * 86400;
    state.replies.push_back({T + 2 * 86400, 1, "a@ship.example"}); // written by a clock far ahead
    // Forget drops replies at or before T - 86400 and replies dated after T, leaving 4 of 6. It
    // keeps left-alone entries 6 days old and drops those 7 days old.
    state.Forget(T);
    EXPECT_EQ(state.replies.size(), 4u);
    // Still 700: the reply dated ahead held 1 byte and is gone, so it no longer counts.
    EXPECT_EQ(state.BytesSince("a@ship.example", T - 86400), 700u);
    EXPECT_EQ(state.leftAlone.size(), 1u);
    EXPECT_EQ(state.leftAlone.count({"box", "recent"}), 1u);
}

TEST(RobotStateTest, WrittenAndReadBack)
{
    CRobotState state;
    // Addresses and identifiers come from outside: spaces, line ends and '%' must not break lines.
    state.replies = {{T, 1234, "a@ship.example"}, {T + 1, 0, "\"x y\"@ship.example\n%"}};
    // The identifiers include characters that could break the line format: ':', ',', and in the
    // next entry spaces and a CRLF that reads like another record.
    state.leftAlone[{"0123abcd", "1700000000.M1P2.host:2,S"}] = T;
    state.leftAlone[{"0123abcd", "uid 7\r\nreply 1 1 x"}] = T + 5;
    state.seenNonces["0f8e0f8e0f8e0f8e0f8e0f8e0f8e0f8e"] = T - 100;
    state.seenNonces["odd nonce\n"] = T;
    state.nonceFloor = T - 200;
    const std::string text = FormatRobotState(state);
    const auto read = ParseRobotState(text);
    ASSERT_TRUE(read.has_value()) << text;
    ASSERT_EQ(read->replies.size(), 2u);
    EXPECT_EQ(read->replies[1].sender, "\"x y\"@ship.example\n%");
    EXPECT_EQ(read->replies[0].bytes, 1234u);
    EXPECT_EQ(read->leftAlone, state.leftAlone);
    EXPECT_EQ(read->seenNonces, state.seenNonces);
    EXPECT_EQ(read->nonceFloor, T - 200);
    // Formatting the parsed state reproduces the text byte for byte, so equal states always format
    // alike.
    EXPECT_EQ(FormatRobotState(*read), text);
}

// A signed request is taken once, and only while its time is near the robot's clock; the nonces
// remembered for that stay bounded without letting an old request through.
TEST(RobotStateTest, SignedRequestsAreTakenOnceWithinTheirWindow)
{
    CRobotState state;
    const std::string nonce = "0f8e0f8e0f8e0f8e0f8e0f8e0f8e0f8e";
    struct Case
    {
        std::int64_t time;
        bool taken;
    };
    // The window is inclusive at both ends: exactly SignedRequestWindow away is taken, one second
    // beyond is refused.
    const Case cases[] = {
        {T, true},
        {T - SignedRequestWindow, true},
        {T + SignedRequestWindow, true},
        {T - SignedRequestWindow - 1, false},
        {T + SignedRequestWindow + 1, false},
    };
    // An empty refusal string means the request is taken; otherwise it holds the reason.
    for (const Case& c : cases)
        EXPECT_EQ(state.SignedRequestRefusal(c.time, nonce, T).empty(), c.taken) << c.time - T;
    state.RememberNonce(nonce, T - 10);
    // A nonce already remembered is refused even when its time is exactly the clock.
    EXPECT_NE(state.SignedRequestRefusal(T, nonce, T).find("answered before"), std::string::npos);
    EXPECT_TRUE(state.SignedRequestRefusal(T, "another", T).empty());

    // Remembered while its time could still be taken.
    state.Forget(T + SignedRequestWindow - 10);
    // The nonce remembered at T - 10 is still within the window of T + SignedRequestWindow - 10,
    // so Forget must have kept it.
    EXPECT_FALSE(state.SignedRequestRefusal(T - 10, nonce, T + SignedRequestWindow - 10).empty());
    // At T + SignedRequestWindow the time T - 10 can no longer be taken, so the nonce may go.
    state.Forget(T + SignedRequestWindow);
    EXPECT_TRUE(state.seenNonces.empty());

    // Beyond the bound the oldest go, and nothing signed at or before them is taken any more.
    for (std::size_t i = 0; i <= MaxSeenNonces; ++i)
        state.RememberNonce("n" + std::to_string(i), T - 1000 + static_cast<std::int64_t>(i % 500));
    // One nonce over the bound is evicted, leaving exactly MaxSeenNonces.
    EXPECT_EQ(state.seenNonces.size(), MaxSeenNonces);
    // After the eviction the floor stands at T - 999. A request signed at T - 1000 is then refused
    // even with a nonce never seen, and one at T - 999 is taken.
    EXPECT_EQ(state.nonceFloor, T - 999);
    EXPECT_FALSE(state.SignedRequestRefusal(T - 1000, "never seen", T).empty());
    EXPECT_TRUE(state.SignedRequestRefusal(T - 999, "never seen", T).empty());
}

TEST(RobotStateTest, WhatIsNoStateFile)
{
    // The state is aggregate-initialised with one reply and no entries left alone.
    const std::string good = FormatRobotState(CRobotState{{{T, 10, "a@ship.example"}}, {}});
    // Rejected: an empty text, an unknown format version, a wrong first line, a missing final line
    // end, non-numeric, negative or overflowing numbers, a missing or extra field, broken '%'
    // escapes, an empty identifier, an unknown record, and a raw NUL or tab in a field.
    const std::string bad[] = {
        "",
        "letterweb-robot state 2\n",
        "some other file\nreply 1 1 a\n",
        good.substr(0, good.size() - 1), // cut short
        "letterweb-robot state 1\nreply x 1 a@ship.example\n",
        "letterweb-robot state 1\nreply 1 -5 a@ship.example\n",
        "letterweb-robot state 1\nreply 1 1\n",
        "letterweb-robot state 1\nreply 1 1 a b\n",
        "letterweb-robot state 1\nreply 1 99999999999999999999999 a\n",
        "letterweb-robot state 1\nreply 1 1 %4\n",
        "letterweb-robot state 1\nreply 1 1 %zz\n",
        "letterweb-robot state 1\nleft 1 box \n",
        "letterweb-robot state 1\nsomething 1 2 3\n",
        "letterweb-robot state 1\nnonce x abc\n",
        "letterweb-robot state 1\nnonce 1\n",
        "letterweb-robot state 1\nnonce-floor\n",
        "letterweb-robot state 1\nnonce-floor 1 2\n",
        std::string("letterweb-robot state 1\nreply 1 1 a\0b\n", 38),
        "letterweb-robot state 1\nreply 1 1 a\tb\n",
    };
    // Any one bad line rejects the whole text; no partial state is returned.
    for (const std::string& text : bad)
        EXPECT_FALSE(ParseRobotState(text).has_value()) << text;
    EXPECT_TRUE(ParseRobotState(good).has_value());
}

// Whether another process could take the lock now; it does not wait.
bool LockIsFree(const std::string& lockPath)
{
    // If the lock file does not exist, nothing holds it, so it counts as free.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    // flock locks belong to an open file description, so this separate open conflicts with a lock
    // held elsewhere in the same process. LOCK_NB makes the attempt fail at once instead of
    // waiting, and closing the descriptor releases the lock if it was taken.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// The state file sits two directories down that do not exist yet, so the first Open must create
// them.
TEST(RobotStateTest, TheFileIsLockedReplacedWholeAndStartsAfreshWhenDamaged)
{
    test::CTempDir dir;
    const std::string path = dir.File("data/letterweb-robot/state");
    CRobotStateFile file(path);
    CRobotState state;
    std::string error, notice;
    // With no file present, Open succeeds with an empty state and says a new file is started.
    ASSERT_TRUE(file.Open(state, &error, &notice)) << error;
    EXPECT_NE(notice.find("starting a new state file"), std::string::npos) << notice;
    // The created directory is readable and writable by its owner alone: mode 0700.
    EXPECT_EQ(std::filesystem::status(dir.File("data/letterweb-robot")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // The lock is held from Open until Close.
    EXPECT_FALSE(LockIsFree(path + ".lock"));
    state.replies.push_back({T, 5000, "a@ship.example"});
    ASSERT_TRUE(file.Save(state, &error)) << error;
    // Save writes beside the file and replaces it, leaving no ".new" file behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    file.Close();
    EXPECT_TRUE(LockIsFree(path + ".lock"));

    CRobotState again;
    notice.clear();
    ASSERT_TRUE(file.Open(again, &error, &notice)) << error;
    // A good file gives no notice.
    EXPECT_TRUE(notice.empty()) << notice;
    EXPECT_EQ(again.BytesSince("a@ship.example", T - 1), 5000u);
    file.Close();

    // Damage in both forms: text that is no state, and a valid state cut to 30 bytes.
    for (const std::string& damage : {std::string("garbage\n"), FormatRobotState(again).substr(0, 30)}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damage;
        // Open still succeeds on a damaged file, with a notice and an emptied state.
        ASSERT_TRUE(file.Open(again, &error, &notice)) << error;
        EXPECT_NE(notice.find("is damaged: starting afresh"), std::string::npos) << notice;
        EXPECT_TRUE(again.replies.empty());
        file.Close();
    }

    // A folder that cannot be made is an error, not an empty state that would lift every limit.
    std::ofstream(dir.File("plain-file")) << "x";
    // A path below a regular file can never become a directory.
    CRobotStateFile blocked(dir.File("plain-file/state"));
    EXPECT_FALSE(blocked.Open(again, &error, &notice));
    // The error names the path that could not be made.
    EXPECT_NE(error.find("plain-file"), std::string::npos) << error;
}

} // namespace
} // namespace lw
