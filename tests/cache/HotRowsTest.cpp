// The rows kept in memory: their bound and order, and every write that must make the database
// forget them (and the response counts that must not).
#include "cache/HotRows.h"

#include "cache/CacheTable.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace lw {
namespace {

// Builds a row whose reply is an empty header block (CR LF CR LF) followed by pageBytes of 'p', so
// bodyOffset 4 lands on the first page byte and the reply is pageBytes + 4 bytes long.
CHotRow RowOf(int id, std::size_t pageBytes)
{
    CHotRow row;
    row.id = id;
    row.bodyOffset = 4;
    row.reply = std::make_shared<const std::string>("\r\n\r\n" + std::string(pageBytes, 'p'));
    return row;
}

std::size_t Cost(std::string_view url, std::size_t pageBytes)
{
    return url.size() + 4 + pageBytes + CHotRows::RowOverheadBytes;
}

TEST(HotRows, TheLeastRecentlyServedGoFirstAndTheBoundHolds)
{
    CHotRows rows;
    // Every URL in this test is nine characters, so this bound holds exactly three rows of 1000
    // page bytes.
    rows.SetBound(3 * Cost("http://a/", 1000));
    rows.Admit("http://a/", RowOf(1, 1000));
    rows.Admit("http://b/", RowOf(2, 1000));
    rows.Admit("http://c/", RowOf(3, 1000));
    ASSERT_EQ(rows.Count(), 3u);
    ASSERT_NE(rows.Find("http://a/"), nullptr); // a is now the most recent; b the least
    // A fourth row needs room, so the least recently served row, b, is evicted.
    rows.Admit("http://d/", RowOf(4, 1000));
    EXPECT_EQ(rows.Find("http://b/"), nullptr);
    EXPECT_NE(rows.Find("http://a/"), nullptr);
    EXPECT_NE(rows.Find("http://c/"), nullptr);
    EXPECT_NE(rows.Find("http://d/"), nullptr);
    EXPECT_LE(rows.Bytes(), rows.Bound());

    // A larger row pushes out as many as it needs, oldest first.
    rows.Admit("http://e/", RowOf(5, 2000));
    // The Find calls above left the order a, c, d from oldest; with O the overhead the bound is
    // 3039 + 3O, and dropping a alone leaves d, c and e at 4039 + 3O, so c must go too, leaving
    // 3026 + 2O.
    EXPECT_EQ(rows.Find("http://a/"), nullptr);
    EXPECT_EQ(rows.Find("http://c/"), nullptr);
    EXPECT_NE(rows.Find("http://d/"), nullptr);
    EXPECT_NE(rows.Find("http://e/"), nullptr);
    EXPECT_LE(rows.Bytes(), rows.Bound());

    // A smaller bound evicts at once; zero keeps nothing.
    rows.SetBound(Cost("http://e/", 2000));
    // d and e together exceed the new bound, which holds e alone; e was served after d above, so d
    // is the one evicted.
    EXPECT_EQ(rows.Count(), 1u);
    EXPECT_NE(rows.Find("http://e/"), nullptr);
    // A zero bound drops the remaining row e at once, and f cannot be admitted at all.
    rows.SetBound(0);
    rows.Admit("http://f/", RowOf(6, 10));
    EXPECT_EQ(rows.Count(), 0u);
    EXPECT_EQ(rows.Bytes(), 0u);
}

TEST(HotRows, WhatIsNotKept)
{
    struct Case
    {
        const char* what;
        std::size_t bound;
        CHotRow row;
    };
    // Left without a reply, unlike every row RowOf builds.
    CHotRow noReply;
    noReply.id = 7;
    // In the second case the 2000-byte page costs more than the whole 1000-byte bound on its own,
    // before any eviction could help.
    const Case cases[] = {
        {"a page above the row limit", CHotRows::DefaultBoundBytes, RowOf(7, CHotRows::RowLimitBytes + 1)},
        {"a row above the whole bound", 1000, RowOf(7, 2000)},
        {"a row without its reply", CHotRows::DefaultBoundBytes, noReply},
    };
    // Each case starts from a fresh store holding one small row, then offers the row that must be
    // refused; the bound check shows the refusal leaves the byte count within bound.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CHotRows rows;
        rows.SetBound(c.bound);
        rows.Admit("http://kept/", RowOf(1, 10));
        rows.Admit("http://x/", c.row);
        EXPECT_EQ(rows.Find("http://x/"), nullptr);
        EXPECT_LE(rows.Bytes(), c.bound);
    }
    // Uses the default bound; with the first case above this shows the row limit is inclusive:
    // RowLimitBytes of page is kept, one byte more is refused.
    CHotRows rows;
    rows.Admit("http://x/", RowOf(1, CHotRows::RowLimitBytes));
    EXPECT_NE(rows.Find("http://x/"), nullptr) << "a page of exactly the limit is kept";
}

TEST(HotRows, ARowAdmittedAgainReplacesTheOldOne)
{
    CHotRows rows;
    rows.Admit("http://a/", RowOf(1, 100));
    // Same URL, new id and a larger page: the old row's cost is released, so Bytes equals one
    // row's cost and HighestId follows the new id 9.
    rows.Admit("http://a/", RowOf(9, 300));
    ASSERT_EQ(rows.Count(), 1u);
    EXPECT_EQ(rows.Bytes(), Cost("http://a/", 300));
    EXPECT_EQ(rows.Find("http://a/")->id, 9);
    EXPECT_EQ(rows.HighestId(), 9);
    // A replacement too large to keep leaves nothing behind, not the old version.
    rows.Admit("http://a/", RowOf(1, CHotRows::RowLimitBytes + 1));
    EXPECT_EQ(rows.Find("http://a/"), nullptr);
    EXPECT_EQ(rows.Bytes(), 0u);
}

// Opens one cache file twice: m_db through CCacheDatabase, whose kept rows are under test, and
// m_other as a bare SQLite connection that acts as another writer and reads back what m_db
// committed.
class HotRowsDatabaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(m_path));
        ASSERT_TRUE(m_db.Open(m_path));
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &m_other), SQLITE_OK);
        // Five-second busy timeout so m_other waits for locks held by m_db instead of failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(m_other, 5000);
        Reset();
    }
    void TearDown() override { sqlite3_close(m_other); }
    // Two stored rows, the later one kept in memory; nothing else.
    void Reset()
    {
        // Reset runs before every case on the same m_db, so each case starts from exactly these
        // two rows.
        test::ExecSql(m_db.Handle(), "DELETE FROM CacheEntry");
        CCacheTable table(m_db);
        table.StoreContent("http://example.org/old", "old", false);
        table.StoreContent("http://example.org/kept", "kept", false);
        m_keptId = std::stoi(
            test::QueryValue(m_db.Handle(), "SELECT ID FROM Cache WHERE URL = 'http://example.org/kept'"));
        // Clears whatever the stores above kept, then looks at other writers for turn 1, so a
        // later CheckOtherWriters(1) in a test finds that turn already looked at.
        m_db.ForgetHotRows();
        m_db.CheckOtherWriters(1);
        Keep();
    }
    // Admits the kept URL under its real database id; the four page bytes in memory need not match
    // the stored content.
    void Keep() { m_db.HotRows().Admit("http://example.org/kept", RowOf(m_keptId, 4)); }
    bool Kept() { return m_db.HotRows().Find("http://example.org/kept") != nullptr; }

    test::CTempDir m_dir;
    std::string m_path;
    CCacheDatabase m_db;
    sqlite3* m_other = nullptr;
    int m_keptId = -1;
};

TEST_F(HotRowsDatabaseTest, OurOwnWritesForgetKeptRowsButCountsDoNot)
{
    struct Case
    {
        const char* what;
        std::function<void(CCacheDatabase&, int kept)> write;
        bool forgets;
        bool counts = false;
    };
    const Case cases[] = {
        {"a response counted", [](CCacheDatabase& db, int kept) { CCacheTable(db).CountResponse(kept); },
         false, true},
        {"responses counted in a round",
         [](CCacheDatabase& db, int kept) {
             // EndRound must leave the counted response committed, since m_other reads it below;
             // group commit is switched off again because m_db and its settings carry over into
             // the next case.
             db.SetGroupCommit(true);
             CCacheTable(db).CountResponse(kept);
             db.EndRound();
             db.SetGroupCommit(false);
         },
         false, true},
        {"a new URL queued",
         [](CCacheDatabase& db, int) { CCacheTable(db).AddRequest("http://example.org/new", false); }, false},
        {"the page stored again",
         [](CCacheDatabase& db, int) {
             CCacheTable(db).StoreContent("http://example.org/kept", "new", false);
         },
         true},
        {"the row deleted", [](CCacheDatabase& db, int kept) { CCacheTable(db).DeleteRequest(kept); }, true},
        {"the row asked for again", [](CCacheDatabase& db, int kept) { CCacheTable(db).RequestAgain(kept); },
         true},
        {"the row asked for in another mode",
         [](CCacheDatabase& db, int kept) { CCacheTable(db).RequestInMode(kept, "text"); }, true},
        {"an older row of the same URL made live, which hides the kept one",
         [](CCacheDatabase& db, int) {
             // Changed with raw SQL on m_db's own handle rather than through CCacheTable, and the
             // kept row must still be forgotten.
             test::ExecSql(db.Handle(), "UPDATE CacheEntry SET URL = 'http://example.org/kept' WHERE URL = "
                                        "'http://example.org/old'");
         },
         true},
    };
    // Each case resets, makes one write through m_db and then starts turn 2, so whether the kept
    // row survives depends only on that write.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        ASSERT_TRUE(Kept());
        c.write(m_db, m_keptId);
        m_db.CheckOtherWriters(2); // another turn: our own commits are not another writer's
        EXPECT_EQ(Kept(), !c.forgets);
        if (c.counts) {
            // Read through m_other, so the count must have been committed, not merely held by
            // m_db, even in the cases where the kept row stays.
            EXPECT_EQ(test::QueryValue(m_other,
                                       "SELECT Responses FROM Cache WHERE ID = " + std::to_string(m_keptId)),
                      "1")
                << "counted all the same";
        }
    }
}

TEST_F(HotRowsDatabaseTest, AnotherConnectionsCommitIsSeenOncePerTurn)
{
    test::ExecSql(m_other,
                  "UPDATE Cache SET Content = CAST('changed' AS BLOB) WHERE URL = 'http://example.org/kept'");
    // Turn 1 was already looked at during Reset, so m_other's commit goes unseen until turn 2.
    m_db.CheckOtherWriters(1);
    EXPECT_TRUE(Kept()) << "within the turn already looked at, nothing is looked at again";
    m_db.CheckOtherWriters(2);
    EXPECT_FALSE(Kept());

    // Outside a turn (0) every call looks; a read by the other connection changes nothing.
    Keep();
    // Only a read by m_other; it commits nothing, so the next look keeps the row.
    EXPECT_EQ(test::QueryValue(m_other, "SELECT count(*) FROM Cache"), "2");
    m_db.CheckOtherWriters(0);
    EXPECT_TRUE(Kept());
    // This commit deletes the other row, not the kept one, yet the kept row is forgotten all the
    // same.
    test::ExecSql(m_other, "DELETE FROM Cache WHERE URL = 'http://example.org/old'");
    m_db.CheckOtherWriters(0);
    EXPECT_FALSE(Kept());
}

TEST_F(HotRowsDatabaseTest, RollbacksForgetWhatWasKeptMeanwhile)
{
    struct Case
    {
        const char* what;
        std::function<void(CCacheDatabase&)> undo;
    };
    const Case cases[] = {
        {"a transaction rolled back",
         [](CCacheDatabase& db) {
             // Destroyed without Commit, so the added request is rolled back.
             CTransaction transaction(db);
             CCacheTable(db).AddRequest("http://example.org/undone", false);
             db.HotRows().Admit("http://example.org/undone", RowOf(99, 4));
         }},
        {"a write scope rolled back inside a transaction that commits",
         [](CCacheDatabase& db) {
             CTransaction transaction(db);
             {
                 // The scope ends without committing, undoing its own write, while the outer
                 // transaction still commits afterwards.
                 CWriteScope scope(db);
                 CCacheTable(db).AddRequest("http://example.org/undone", false);
                 db.HotRows().Admit("http://example.org/undone", RowOf(99, 4));
             }
             transaction.Commit();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        c.undo(m_db);
        // Both the row admitted inside the undone work and the row kept before it began are gone,
        // and the database holds no undone request.
        EXPECT_EQ(m_db.HotRows().Find("http://example.org/undone"), nullptr);
        EXPECT_FALSE(Kept());
        EXPECT_EQ(test::QueryValue(m_db.Handle(),
                                   "SELECT count(*) FROM Cache WHERE URL = 'http://example.org/undone'"),
                  "0");
    }
}

} // namespace
} // namespace lw
