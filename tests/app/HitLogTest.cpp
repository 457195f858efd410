#include "server/HitLog.h"

#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace lw {
namespace {

// Times in a zone two hours east of UTC, so that local and UTC dates differ around midnight.
constexpr std::time_t Mar15At140327 = 889963407; // Sunday 15 March 1998, 14:03:27 local
constexpr std::time_t Mar15At235959 = 889999199;
constexpr std::time_t Mar16At000000 = 889999200;
constexpr std::time_t Mar16At003000 = 890001000; // still 15 March in UTC

class HitLog : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ::setenv("TZ", "LWT-2", 1);
        ::tzset();
    }

    // Records live on the heap and delete themselves; the reference releases them.
    static CRequestRef Request(std::time_t time, unsigned status = 200, std::string url = "/index.html")
    {
        CRequestRef request(new CRequest);
        request->m_time = time;
        request->m_status = status;
        request->m_clientAddress = "192.168.1.5";
        request->m_url = std::move(url);
        return request;
    }

    static std::string ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::CTempDir m_dir;
};

TEST_F(HitLog, LineBytes)
{
    struct LineCase
    {
        unsigned status;
        std::string url;
        std::string expected;
    };
    const LineCase cases[] = {
        {200, "/index.html", " 200  \t192.168.1.5\t03/15/98 14:03:27\t/index.html \r\n"},
        {404, "http://a.example/x?q=1",
         " 404  \t192.168.1.5\t03/15/98 14:03:27\thttp://a.example/x?q=1 \r\n"},
        {0, "", " 000  \t192.168.1.5\t03/15/98 14:03:27\t \r\n"},
        {7, "/", " 007  \t192.168.1.5\t03/15/98 14:03:27\t/ \r\n"},
        {1000, "/", " 1000  \t192.168.1.5\t03/15/98 14:03:27\t/ \r\n"},
        // A line end inside the URL would forge a second log line.
        {200, "/a\r\n 200  \tfake", " 200  \t192.168.1.5\t03/15/98 14:03:27\t/a%0D%0A 200  \tfake \r\n"},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(HitLogLine(*Request(Mar15At140327, c.status, c.url)), c.expected) << c.status;
}

TEST_F(HitLog, HeaderUsesEnglishNamesAndCrLf)
{
    EXPECT_EQ(HitLogHeader(Mar15At140327), "Hit Log for Sunday, March 15, 1998\r\n\r\n");
    EXPECT_EQ(HitLogHeader(Mar16At003000), "Hit Log for Monday, March 16, 1998\r\n\r\n");
}

TEST_F(HitLog, FileName)
{
    struct NameCase
    {
        std::string title;
        std::time_t time;
        std::string expected;
    };
    const NameCase cases[] = {
        {"default", Mar15At140327, "default Log 19980315.hsl"},
        {"default", Mar15At235959, "default Log 19980315.hsl"},
        {"default", Mar16At000000, "default Log 19980316.hsl"},
        {"default", Mar16At003000, "default Log 19980316.hsl"}, // the local date, not UTC's
        {"My Server-1.0_a", Mar15At140327, "My Server-1.0_a Log 19980315.hsl"},
        {"../etc/x", Mar15At140327, ".._etc_x Log 19980315.hsl"},
        {"a:b*c?\"<>|\\", Mar15At140327, "a_b_c______ Log 19980315.hsl"},
        {"caf\xE9\t", Mar15At140327, "caf__ Log 19980315.hsl"},
        {"", Mar15At140327, " Log 19980315.hsl"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(HitLogFileName(c.title, c.time), c.expected) << c.title;
}

// The first request of a day gets the header, later ones only their lines; a request taken just
// before midnight but logged after one of the next day still goes to its own day's file.
TEST_F(HitLog, DailyFilesAndTheMidnightRule)
{
    std::string error;
    ASSERT_TRUE(AppendHitLogLine(m_dir.Path(), "default", *Request(Mar15At140327), &error)) << error;
    ASSERT_TRUE(AppendHitLogLine(m_dir.Path(), "default", *Request(Mar16At000000, 404), &error)) << error;
    ASSERT_TRUE(AppendHitLogLine(m_dir.Path(), "default", *Request(Mar15At235959, 304, "/late"), &error))
        << error;

    EXPECT_EQ(ReadAll(m_dir.File("default Log 19980315.hsl")),
              "Hit Log for Sunday, March 15, 1998\r\n\r\n"
              " 200  \t192.168.1.5\t03/15/98 14:03:27\t/index.html \r\n"
              " 304  \t192.168.1.5\t03/15/98 23:59:59\t/late \r\n");
    EXPECT_EQ(ReadAll(m_dir.File("default Log 19980316.hsl")),
              "Hit Log for Monday, March 16, 1998\r\n\r\n"
              " 404  \t192.168.1.5\t03/16/98 00:00:00\t/index.html \r\n");
}

TEST_F(HitLog, HeaderOnlyInAnEmptyFile)
{
    const std::string path = m_dir.File("default Log 19980315.hsl");
    const std::string line = " 200  \t192.168.1.5\t03/15/98 14:03:27\t/index.html \r\n";
    std::string error;

    std::ofstream(path, std::ios::binary) << "kept\r\n";
    ASSERT_TRUE(AppendHitLogLine(m_dir.Path(), "default", *Request(Mar15At140327), &error)) << error;
    EXPECT_EQ(ReadAll(path), "kept\r\n" + line);

    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    ASSERT_TRUE(AppendHitLogLine(m_dir.Path(), "default", *Request(Mar15At140327), &error)) << error;
    EXPECT_EQ(ReadAll(path), "Hit Log for Sunday, March 15, 1998\r\n\r\n" + line);
}

TEST_F(HitLog, UnwritableLogIsReported)
{
    std::string error;
    const std::string missing = m_dir.File("no such folder");
    EXPECT_FALSE(AppendHitLogLine(missing, "default", *Request(Mar15At140327), &error));
    EXPECT_NE(error.find(missing + "/default Log 19980315.hsl"), std::string::npos) << error;

    // A folder standing where the file should be.
    ASSERT_EQ(::mkdir(m_dir.File("default Log 19980315.hsl").c_str(), 0700), 0);
    error.clear();
    EXPECT_FALSE(AppendHitLogLine(m_dir.Path(), "default", *Request(Mar15At140327), &error));
    EXPECT_NE(error, "");
}

// Several writers on the same new files (two instances started in one folder): each file gets
// one header, and every line stays whole. Each day starts a new file, so every day is one more
// chance for two writers to both find it empty.
TEST_F(HitLog, ConcurrentWritersKeepLinesWhole)
{
    constexpr int Writers = 4;
    constexpr int Days = 60;
    constexpr std::time_t Day = 24 * 60 * 60;
    const std::string url = "/" + std::string(5000, 'u'); // longer than a pipe's atomic write
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[Writers];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char go = 0;
            ::close(start[1]);
            const bool started = ::read(start[0], &go, 1) == 0; // all begin when the pipe closes
            bool ok = started;
            for (int day = 0; day < Days; ++day)
                ok = AppendHitLogLine(m_dir.Path(), "default",
                                      *Request(Mar15At140327 + day * Day, 200, url)) &&
                     ok;
            ::_exit(ok ? 0 : 1);
        }
    }
    ::close(start[0]);
    ::close(start[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int day = 0; day < Days; ++day) {
        const std::time_t time = Mar15At140327 + day * Day;
        std::string expected = HitLogHeader(time);
        for (int i = 0; i < Writers; ++i)
            expected += HitLogLine(*Request(time, 200, url));
        const std::string log = ReadAll(m_dir.File(HitLogFileName("default", time)));
        EXPECT_EQ(log.size(), expected.size()) << day;
        EXPECT_TRUE(log == expected) << "day " << day << ": header repeated or lines interleaved";
    }
}

} // namespace
} // namespace lw
