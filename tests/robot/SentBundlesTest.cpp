/*
 * Checks that a kept bundle round-trips through its folder with every field, that lookups take
 * nothing but an exact id, and that Prune drops bundles first by age and then oldest first until
 * the rest fits the byte limit.
 */
#include "robot/SentBundles.h"

#include "tests/support/TempDir.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <utime.h>

namespace lw {
namespace {

// Thirty-two copies of one character: the shape of a bundle id used throughout, so Id('a') and
// Id('A') differ only in case.
std::string Id(char digit)
{
    return std::string(32, digit);
}

// Sets when the bundle was kept, as its file says.
void KeptAt(const std::string& folder, const std::string& id, std::int64_t time)
{
    // Access and modification time both get the same value; Prune judges age by the file's time.
    const utimbuf times{static_cast<time_t>(time), static_cast<time_t>(time)};
    // A failing ASSERT here returns only from this helper, not from the calling test.
    ASSERT_EQ(::utime((folder + "/" + id).c_str(), &times), 0);
}

TEST(SentBundlesTest, KeptAsSentAndFoundOnlyByABundleId)
{
    test::CTempDir dir;
    CSentBundles bundles(dir.File("bundles"));
    // The explicit length of 16 keeps the leading NUL; NUL, CR LF and a high byte show the packed
    // bytes come back unchanged.
    const std::string packed("\0bundle\nbytes\r\n\xff", 16);
    std::string error;
    ASSERT_TRUE(bundles.Keep({Id('a'), "captain@ship.example", 30000, {17, -1, 18}, packed}, &error))
        << error;
    const auto found = bundles.Find(Id('a'));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->gateway, "captain@ship.example");
    EXPECT_EQ(found->capacity, 30000u);
    EXPECT_EQ(found->answers, (std::vector<std::int64_t>{17, -1, 18}));
    EXPECT_EQ(found->packed, packed);
    // The folder is created with owner-only permissions.
    EXPECT_EQ(std::filesystem::status(dir.File("bundles")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A request names the bundle: nothing but an id reaches the folder.
    for (const std::string& id : {Id('b'), std::string("../state"), Id('A'), Id('a') + "0", std::string()})
        EXPECT_FALSE(bundles.Find(id)) << id;
    // An id with path parts is refused on the way in, as it is on lookup.
    EXPECT_FALSE(bundles.Keep({"../escape", "captain@ship.example", 1, {}, "x"}, &error));

    // A damaged file is no bundle.
    std::ofstream(dir.File("bundles/" + Id('c')), std::ios::binary)
        << "letterweb-robot bundle 1\ngateway x\n";
    EXPECT_FALSE(bundles.Find(Id('c')));
}

TEST(SentBundlesTest, BoundedByAgeAndBytesOldestFirst)
{
    test::CTempDir dir;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // Bundles older than 3600 seconds go, and the rest may hold at most 2500 bytes.
    CSentBundles bundles(dir.File("bundles"), 3600, 2500);
    for (const char digit : {'1', '2', '3', '4'})
        ASSERT_TRUE(
            bundles.Keep({Id(digit), "captain@ship.example", 1000, {1}, std::string(1000, digit)}, nullptr));
    KeptAt(bundles.Folder(), Id('1'), now - 3601); // too old
    KeptAt(bundles.Folder(), Id('2'), now - 300);  // the oldest of the rest: beyond the bytes
    KeptAt(bundles.Folder(), Id('3'), now - 200);
    KeptAt(bundles.Folder(), Id('4'), now - 100);
    // Bundle 1 is pruned by age; the other three hold at least 3000 packed bytes, so the oldest of
    // them, bundle 2, goes too, leaving 3 and 4.
    bundles.Prune(now);
    EXPECT_FALSE(bundles.Find(Id('1')));
    EXPECT_FALSE(bundles.Find(Id('2')));
    EXPECT_TRUE(bundles.Find(Id('3')));
    EXPECT_TRUE(bundles.Find(Id('4')));
}

} // namespace
} // namespace lw
