// Clients that shut their sending side down right after the request: the end of the request
// must never end the reply. Also the hit of a rejected request carries the client's address.
#include "app/VeduZovDoc.h"
#include "cache/CacheDatabase.h"
#include "resources/Messages.h"
#include "server/HitLog.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

class HalfCloseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(m_path));
        ASSERT_TRUE(m_doc.CacheDatabase().Open(m_path));
        m_doc.SetPort(0);
        ASSERT_TRUE(m_doc.StartListening());
        m_port = m_doc.ListeningPort();
    }
    void TearDown() override { m_doc.StopListening(); }

    void StoreAvailable(const std::string& url, const std::string& content)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
        {
            const CPreparedStatement statement = test::PrepareSql(
                db, "INSERT INTO Cache (Request, URL, ServiceEnd, Responses, Status, Content) "
                    "VALUES ('2026-01-01 00:00:00', ?1, '2026-01-02 03:04:06', 0, 1, ?2)");
            sqlite3_bind_text(statement.get(), 1, url.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(statement.get(), 2, content.data(), static_cast<int>(content.size()),
                              SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_DONE);
        }
        sqlite3_close(db);
    }

    // Sends the request, shuts the sending side down at once, and reads the whole reply.
    std::string HalfClosedGet(const std::string& url)
    {
        const int fd = test::ConnectLoopback(m_port);
        const std::string request = "GET " + url + " HTTP/1.0\r\n\r\n";
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ::shutdown(fd, SHUT_WR);
        std::string reply = test::ReceiveSome(fd, static_cast<std::size_t>(-1), 10000);
        ::close(fd);
        return reply;
    }

    test::CTempDir m_dir;
    std::string m_path;
    CRecordedMessages m_messages;
    CVeduZovDoc m_doc{m_messages};
    int m_port = 0;
};

TEST_F(HalfCloseTest, LargeCachedPageArrivesWhole)
{
    const std::string page(8 * 1024 * 1024, 'a');
    StoreAvailable("http://example.org/big", page);
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string reply = HalfClosedGet("http://example.org/big");
        const std::size_t bodyStart = reply.find("\r\n\r\n");
        ASSERT_NE(bodyStart, std::string::npos) << "attempt " << attempt;
        EXPECT_EQ(reply.size() - bodyStart - 4, page.size()) << "attempt " << attempt;
    }
    test::PumpServer(20);
    EXPECT_EQ(CConnectionRegistry::Instance().Count(), 0u);
}

TEST_F(HalfCloseTest, WaitingPageArrivesWhole)
{
    // The reply to a new URL waits for its row to be committed, which gives the client's end of
    // sending time to arrive first.
    for (int attempt = 0; attempt < 60; ++attempt) {
        const std::string reply = HalfClosedGet("http://example.org/new" + std::to_string(attempt));
        ASSERT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 404 Not Found") << "attempt " << attempt;
        EXPECT_NE(reply.find("</html>"), std::string::npos) << "attempt " << attempt;
    }
}

TEST_F(HalfCloseTest, RejectedRequestIsLoggedWithTheClientAddress)
{
    const std::string reply =
        test::Exchange(m_port, {"GET http://example.org/" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 400 Bad Request");
    test::PumpServer(5);
    ASSERT_EQ(m_doc.HitQueue().size(), 1u);
    EXPECT_EQ(m_doc.HitQueue()[0]->m_clientAddress, "127.0.0.1");
    EXPECT_NE(HitLogLine(*m_doc.HitQueue()[0]).find(" 400  \t127.0.0.1\t"), std::string::npos);
}

} // namespace
} // namespace lw
