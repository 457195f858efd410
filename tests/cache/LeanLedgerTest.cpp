// The lean road's ledger on a real SQLite file: what it keeps across openings, the rule by which
// missing parts are asked for again, and files of earlier layouts gaining its tables.
#include "cache/LeanLedger.h"

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/CacheTable.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace lw {
namespace {

// A fixed clock reading passed as now, so every age below is an exact difference from it.
constexpr std::int64_t Now = 1'800'000'000;

class LeanLedgerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(m_path));
        ASSERT_TRUE(m_db.Open(m_path));
    }
    std::string Value(const std::string& sql) { return test::QueryValue(m_db.Handle(), sql); }
    void Exec(const std::string& sql) { test::ExecSql(m_db.Handle(), sql); }

    // Inserts straight into CacheEntry, bypassing CCacheTable, with the given status, and returns
    // the new row's id from m_db's handle.
    int AddRow(const std::string& url, int status)
    {
        Exec("INSERT INTO CacheEntry (Request, URL, Responses, Status) VALUES ('GET', '" + url + "', 0, " +
             std::to_string(status) + ")");
        return static_cast<int>(sqlite3_last_insert_rowid(m_db.Handle()));
    }

    // Only bundle, part numbers, answers and time vary by call; the reply nonce and mail size
    // follow the part number, so part 2 reports 1002 mail bytes.
    static CLedgerPart Part(const std::string& bundle, int part, int parts, std::vector<std::int64_t> answers,
                            std::int64_t received)
    {
        CLedgerPart kept;
        kept.bundle = bundle;
        kept.part = part;
        kept.parts = parts;
        kept.requestNonce = "request-1";
        kept.replyNonce = "reply-" + std::to_string(part);
        kept.answers = std::move(answers);
        // Built with an explicit length of 8 because the text starts with a zero byte, where a
        // C-string constructor would stop; with a one-digit part number the result is nine bytes.
        kept.bytes = std::string("\0\xff part ", 8) + std::to_string(part);
        kept.mailBytes = 1000 + part;
        kept.received = received;
        return kept;
    }

    test::CTempDir m_dir;
    std::string m_path;
    CCacheDatabase m_db;
};

TEST_F(LeanLedgerTest, RequestsRepliesAndPartsOutliveTheConnection)
{
    const int row = AddRow("http://a.example/", StatusRequested);
    {
        CLeanLedger ledger(m_db);
        // row + 1 has no CacheEntry row, yet it is stored and read back alongside row.
        ledger.AddRequest("request-1", "Lean", Now, {row, row + 1});
        ledger.NoteReplySeen("reply-1", "request-1", Now);
        // Part 2 goes in before part 1, and Parts still returns them ordered by part number.
        EXPECT_TRUE(ledger.AddPart(Part("bundle-1", 2, 3, {row}, Now)));
        EXPECT_TRUE(ledger.AddPart(Part("bundle-1", 1, 3, {row}, Now)));
        CLedgerPart again = Part("bundle-1", 1, 3, {row}, Now);
        again.bytes = "other bytes";
        EXPECT_FALSE(ledger.AddPart(again)) << "a part kept already stays as it came first";
    }
    // Closing and reopening shows everything checked below was written to the file, not held by
    // the ledger object.
    m_db.Close();
    ASSERT_TRUE(m_db.Open(m_path));
    CLeanLedger ledger(m_db);
    EXPECT_EQ(ledger.RequestRouter("request-1"), "Lean");
    EXPECT_EQ(ledger.RequestRouter("request-2"), std::nullopt);
    EXPECT_EQ(ledger.RequestRows("request-1"), (std::vector<std::int64_t>{row, row + 1}));
    EXPECT_TRUE(ledger.ReplySeen("reply-1"));
    EXPECT_FALSE(ledger.ReplySeen("reply-2"));
    const std::vector<CLedgerPart> parts = ledger.Parts("bundle-1");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].part, 1);
    EXPECT_EQ(parts[0].bytes, std::string("\0\xff part 1", 9)) << "every byte kept";
    EXPECT_EQ(parts[1].answers, std::vector<std::int64_t>{row});
    EXPECT_EQ(parts[1].mailBytes, 1002);

    ledger.DropParts("bundle-1");
    EXPECT_TRUE(ledger.Parts("bundle-1").empty());
    // Dropping the request also takes away the rows listed with it.
    ledger.DropRequest("request-1");
    EXPECT_EQ(ledger.RequestRouter("request-1"), std::nullopt);
    EXPECT_TRUE(ledger.RequestRows("request-1").empty());
}

TEST_F(LeanLedgerTest, OldEntriesAreForgotten)
{
    CLeanLedger ledger(m_db);
    // One second past the keep window, so Prune must drop every record stamped with it while those
    // stamped Now stay.
    const std::int64_t old = Now - CLeanLedger::KeepSeconds - 1;
    ledger.AddRequest("old", "Lean", old, {1});
    ledger.AddRequest("new", "Lean", Now, {2});
    ledger.NoteReplySeen("old-reply", "old", old);
    ledger.NoteReplySeen("new-reply", "new", Now);
    ledger.AddPart(Part("old-bundle", 1, 2, {1}, old));
    ledger.AddPart(Part("new-bundle", 1, 2, {2}, Now));
    ledger.Prune(Now);
    EXPECT_EQ(ledger.RequestRouter("old"), std::nullopt);
    EXPECT_EQ(ledger.RequestRouter("new"), "Lean");
    EXPECT_FALSE(ledger.ReplySeen("old-reply"));
    EXPECT_TRUE(ledger.ReplySeen("new-reply"));
    EXPECT_TRUE(ledger.Parts("old-bundle").empty());
    EXPECT_EQ(ledger.Parts("new-bundle").size(), 1u);
    // The old request's row link went with it; only the new request's single row remains.
    EXPECT_EQ(Value("SELECT count(*) FROM LeanRequestRow"), "1");
}

// Missing parts are asked for once the newest part is an hour old, again after as long, at most
// three times, only while a row the bundle answers still waits, and only of the router the
// request went through.
TEST_F(LeanLedgerTest, MissingPartsAreAskedForByTheRule)
{
    const std::int64_t quiet = CLeanLedger::ResendAfterSeconds;
    struct CCase
    {
        const char* name;
        std::int64_t newestPart; // seconds before Now
        int rowStatus;
        int askedBefore;    // times already asked
        std::int64_t asked; // seconds before Now of the last asking
        const char* router;
        bool asks;
    };
    // "quiet long enough" sits exactly on ResendAfterSeconds and asks while "a part only late" is
    // ten seconds short and does not, so the wait is inclusive; the same holds for the time since
    // the last asking.
    const CCase cases[] = {
        {"a part only late", quiet - 10, StatusRequested, 0, 0, "Lean", false},
        {"quiet long enough", quiet, StatusRequested, 0, 0, "Lean", true},
        {"asked a while ago", 3 * quiet, StatusRequested, 1, quiet, "Lean", true},
        {"asked just now", 3 * quiet, StatusRequested, 1, 10, "Lean", false},
        {"asked enough times", 10 * quiet, StatusRequested, CLeanLedger::MaxResends, 5 * quiet, "Lean",
         false},
        {"its rows are answered", 3 * quiet, StatusAvailable, 0, 0, "Lean", false},
        {"another router's request", 3 * quiet, StatusRequested, 0, 0, "Other", false},
    };
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.name);
        // m_db is shared across cases, so every ledger table and the cache rows are emptied first.
        Exec("DELETE FROM LeanPart; DELETE FROM LeanResend; DELETE FROM LeanRequest; DELETE FROM CacheEntry");
        const int row = AddRow("http://a.example/", test.rowStatus);
        CLeanLedger ledger(m_db);
        // The request predates every part and goes through the case's router, while the query
        // below always asks for Lean.
        ledger.AddRequest("request-1", test.router, Now - 4 * quiet, {row});
        // Parts 1 and 3 of 4 are kept, so any asking names parts 2 and 4; part 1 is 100 seconds
        // older, so part 3 sets how long the bundle has been quiet.
        ledger.AddPart(Part("bundle-1", 1, 4, {row}, Now - test.newestPart - 100));
        ledger.AddPart(Part("bundle-1", 3, 4, {row}, Now - test.newestPart));
        for (int i = 0; i < test.askedBefore; ++i)
            ledger.NoteAsked("bundle-1", Now - test.asked);
        const std::vector<CMissingParts> missing = ledger.PartsToAskFor("Lean", Now);
        if (!test.asks) {
            EXPECT_TRUE(missing.empty());
            continue;
        }
        ASSERT_EQ(missing.size(), 1u);
        EXPECT_EQ(missing[0].bundle, "bundle-1");
        EXPECT_EQ(missing[0].parts, (std::vector<int>{2, 4}));
    }
}

// A file of an earlier layout gains the ledger's tables when opened, keeping every row; opening
// it again finds them there.
TEST(LeanLedgerUpgrade, OlderFilesGainTheTablesAndKeepTheirRows)
{
    test::CTempDir dir;
    const std::string path = dir.File("Old.db");
    {
        // LW_FIXTURES_DIR comes from the build; the script builds a file in the earlier layout
        // through a bare SQLite connection, without CCacheDatabase.
        std::ifstream in(std::string(LW_FIXTURES_DIR) + "/cache-previous-schema.sql");
        const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty script would mean the fixture was not read, and sqlite3_exec would succeed on
        // it without building anything.
        ASSERT_FALSE(sql.empty());
        sqlite3* old = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &old), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(old, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(old);
        sqlite3_close(old);
    }
    // The first opening adds the tables and records a request; the second must find that request,
    // so opening an upgraded file neither recreates nor empties them.
    for (int opening = 0; opening < 2; ++opening) {
        CCacheDatabase db;
        std::string error;
        ASSERT_TRUE(db.Open(path, &error)) << error;
        CLeanLedger ledger(db);
        if (opening == 0)
            ledger.AddRequest("request-1", "Lean", Now, {2});
        EXPECT_EQ(ledger.RequestRouter("request-1"), "Lean");
        CCacheTable table(db);
        // This URL and the count of three rows come from the script, showing the earlier rows
        // survive the upgrade.
        EXPECT_EQ(table.FindByUrl("http://mailed.example/"), StatusRequested);
        EXPECT_EQ(test::QueryValue(db.Handle(), "SELECT count(*) FROM Cache"), "3");
    }
}

} // namespace
} // namespace lw
