// The keys file of the letterweb routers, on a real file: private from its first moment, read
// only while it stays private, other lines kept through every change.
#include "mail/RouterKeys.h"

#include "tests/support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace lw {
namespace {

std::string Read(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t Mode(const std::filesystem::path& file)
{
    struct stat info
    {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

class RouterKeysTest : public ::testing::Test
{
protected:
    test::CTempDir m_dir;
    // A folder not made yet: the first key makes it.
    CRouterKeys m_keys{std::filesystem::path(m_dir.Path()) / "data" / "letterweb"};
};

// Made 0600 however permissive the umask (a file created with the default mode and narrowed
// afterwards would be readable for a moment), in a folder only the owner may enter.
TEST_F(RouterKeysTest, FirstKeyMakesAPrivateFileWhateverTheUmask)
{
    const mode_t previous = ::umask(0);
    const lean::CKey key = m_keys.Ensure("Lean");
    ::umask(previous);
    EXPECT_EQ(Mode(m_keys.File()), 0600u);
    EXPECT_EQ(Mode(m_keys.File().parent_path()), 0700u);
    EXPECT_EQ(Read(m_keys.File()), "Lean " + lean::KeyText(key) + "\n");
    for (const auto& entry : std::filesystem::directory_iterator(m_keys.File().parent_path()))
        EXPECT_TRUE(entry.path() == m_keys.File() || entry.path().extension() == ".lock")
            << "nothing left behind: " << entry.path();
}

// One key per name, the same on every call; names compared exactly, blanks and case included.
TEST_F(RouterKeysTest, EachNameKeepsItsOwnKey)
{
    std::string why;
    EXPECT_FALSE(m_keys.Find("Lean", &why)) << "no file yet";
    EXPECT_EQ(why, "") << "a missing file is no fault";
    const std::vector<std::string> names = {"Lean", "lean", "Lean ", "My robot", "Le"};
    std::vector<std::string> keys;
    for (const std::string& name : names)
        keys.push_back(lean::KeyText(m_keys.Ensure(name)));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(lean::KeyText(m_keys.Ensure(names[i])), keys[i]) << names[i];
        const auto found = m_keys.Find(names[i]);
        ASSERT_TRUE(found) << names[i];
        EXPECT_EQ(lean::KeyText(*found), keys[i]) << names[i];
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(keys[i], keys[j]) << names[i] << " and " << names[j];
    }
    EXPECT_FALSE(m_keys.Find("Lea"));
    EXPECT_FALSE(m_keys.Find("My"));
    EXPECT_THROW(m_keys.Ensure(""), std::runtime_error);
    EXPECT_THROW(m_keys.Ensure("two\nlines"), std::runtime_error);
}

// Lines the program did not write (another version's, a user's note) survive adding and removing.
TEST_F(RouterKeysTest, OtherLinesAreKeptThroughChanges)
{
    m_keys.Ensure("First");
    const std::string foreign = "# keys of my routers\nOld 0123\n";
    {
        std::ofstream out(m_keys.File(), std::ios::app);
        out << foreign;
    }
    const std::string second = lean::KeyText(m_keys.Ensure("Second"));
    EXPECT_NE(Read(m_keys.File()).find(foreign), std::string::npos);
    EXPECT_TRUE(m_keys.Remove("First"));
    EXPECT_FALSE(m_keys.Remove("First")) << "already gone";
    EXPECT_FALSE(m_keys.Remove("Old")) << "a line without a key is no key";
    EXPECT_EQ(Read(m_keys.File()), foreign + "Second " + second + "\n");
    EXPECT_EQ(Mode(m_keys.File()), 0600u);
}

// A file others could read is not believed and not replaced: its keys may be known, and the
// user must see why rather than find new keys that no robot has.
TEST_F(RouterKeysTest, FileOthersCanReadIsRefused)
{
    const std::string key = lean::KeyText(m_keys.Ensure("Lean"));
    for (const mode_t mode : {0644u, 0640u, 0602u}) {
        ASSERT_EQ(::chmod(m_keys.File().c_str(), mode), 0);
        std::string why;
        EXPECT_FALSE(m_keys.Find("Lean", &why)) << std::oct << mode;
        EXPECT_NE(why.find("chmod 600"), std::string::npos) << why;
        EXPECT_NE(why.find(m_keys.File().string()), std::string::npos) << why;
        EXPECT_EQ(why.find(key), std::string::npos) << "the key is never in a message";
        EXPECT_THROW(m_keys.Ensure("Other"), std::runtime_error);
        EXPECT_FALSE(m_keys.Remove("Lean"));
        EXPECT_EQ(Read(m_keys.File()), "Lean " + key + "\n") << "left as it was";
    }
    ASSERT_EQ(::chmod(m_keys.File().c_str(), 0600), 0);
    EXPECT_TRUE(m_keys.Find("Lean"));
}

// Two programs adding routers at once keep both keys: each reads, adds and writes under the lock.
TEST_F(RouterKeysTest, KeysAddedAtOnceAreAllKept)
{
    constexpr int PerWriter = 20;
    auto add = [this](char writer) {
        CRouterKeys keys(m_keys.File().parent_path());
        for (int i = 0; i < PerWriter; ++i)
            keys.Ensure(std::string(1, writer) + std::to_string(i));
    };
    std::thread first(add, 'a');
    std::thread second(add, 'b');
    first.join();
    second.join();
    for (const char writer : {'a', 'b'})
        for (int i = 0; i < PerWriter; ++i)
            EXPECT_TRUE(m_keys.Find(std::string(1, writer) + std::to_string(i))) << writer << i;
}

} // namespace
} // namespace lw
