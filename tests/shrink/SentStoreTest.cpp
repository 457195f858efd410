#include "shrink/SentStore.h"

#include "tests/support/TempDir.h"

#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lw {
namespace {

// Real time: a body sent again is marked with the clock's time.
const std::int64_t Now = std::time(nullptr);
constexpr std::int64_t Day = 86400;

std::string Name(int i)
{
    std::string name = "0000000000000000" + std::to_string(i);
    return name.substr(name.size() - 16);
}

void SetTime(const std::string& path, std::int64_t time)
{
    const timespec times[2] = {{time, 0}, {time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool Exists(const std::string& path)
{
    struct stat info
    {};
    return ::lstat(path.c_str(), &info) == 0;
}

TEST(SentStoreTest, KeepsAndFindsBodiesByName)
{
    test::CTempDir dir;
    CSentStore store(dir.File("sent"), 30 * Day, 1024 * 1024);
    const std::string body("<p>a page\0with a NUL</p>", 24);
    std::string error;
    ASSERT_TRUE(store.Keep(Name(1), body, &error)) << error;
    ASSERT_TRUE(store.Keep(Name(2), "", &error)) << error;
    EXPECT_EQ(store.Find(Name(1)), body);
    EXPECT_EQ(store.Find(Name(2)), "");
    EXPECT_EQ(store.Find(Name(3)), std::nullopt);
    // Names that are no short hash never reach the file system.
    std::ofstream(dir.File("secret")) << "not the store's";
    for (const std::string& bad : {std::string("../secret"), std::string("000000000000000A"), Name(1) + "0",
                                   std::string(""), Name(1).substr(1)}) {
        EXPECT_FALSE(IsSentStoreName(bad)) << bad;
        EXPECT_FALSE(store.Keep(bad, "x", &error)) << bad;
        EXPECT_NE(error.find("no name"), std::string::npos) << error;
        EXPECT_EQ(store.Find(bad), std::nullopt) << bad;
    }
    // Where no folder can be made, it says so.
    CSentStore blocked(dir.File("secret/sent"), Day, 1024);
    EXPECT_FALSE(blocked.Keep(Name(1), body, &error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// Pruned by age, then by bytes, the least recently sent first; sending a body again renews it.
TEST(SentStoreTest, PrunesTheLeastRecentlySentFirst)
{
    struct Case
    {
        const char* what;
        std::int64_t keptDays;
        std::uint64_t maxBytes;
        std::vector<bool> stays; // of bodies sent 40, 20, 10 and 1 days ago, 100 bytes each
    };
    const Case cases[] = {
        {"by age", 30, 1000, {false, true, true, true}},
        {"by bytes", 365, 250, {false, false, true, true}},
        {"by both", 15, 150, {false, false, false, true}},
        {"nothing kept", 30, 0, {false, false, false, false}},
    };
    const std::int64_t sentDaysAgo[] = {40, 20, 10, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::CTempDir dir;
        CSentStore store(dir.File("sent"), c.keptDays * Day, c.maxBytes);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(store.Keep(Name(i), std::string(100, 'a'), nullptr));
            SetTime(dir.File("sent/" + Name(i)), Now - sentDaysAgo[i] * Day);
        }
        store.Prune(Now);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(store.Find(Name(i)).has_value(), c.stays[static_cast<std::size_t>(i)]) << i;
    }

    // The oldest body sent again today is the newest: the bytes bound drops the others.
    test::CTempDir dir;
    CSentStore store(dir.File("sent"), 365 * Day, 250);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(store.Keep(Name(i), std::string(100, 'a'), nullptr));
        SetTime(dir.File("sent/" + Name(i)), Now - sentDaysAgo[i] * Day);
    }
    ASSERT_TRUE(store.Keep(Name(0), std::string(100, 'a'), nullptr));
    store.Prune(Now);
    EXPECT_TRUE(store.Find(Name(0)));
    EXPECT_TRUE(store.Find(Name(3)));
    EXPECT_FALSE(store.Find(Name(1)));
}

// What a writer that died left half made goes once it is old; other files are not the store's.
TEST(SentStoreTest, PruningLeavesWhatIsNotItsOwn)
{
    test::CTempDir dir;
    CSentStore store(dir.File("sent"), Day, 1024);
    ASSERT_TRUE(store.Keep(Name(1), "page", nullptr));
    const std::string abandoned = dir.File("sent/" + Name(2) + ".new-AbCdEf");
    const std::string writing = dir.File("sent/" + Name(3) + ".new-XyZ123");
    const std::string foreign = dir.File("sent/notes.txt");
    for (const std::string& path : {abandoned, writing, foreign}) {
        std::ofstream(path) << "partial";
        SetTime(path, Now - 2 * Day);
    }
    SetTime(writing, Now - 60);
    store.Prune(Now);
    EXPECT_FALSE(Exists(abandoned));
    EXPECT_TRUE(Exists(writing));
    EXPECT_TRUE(Exists(foreign));
}

} // namespace
} // namespace lw
