// The cache database: one SQLite connection shared by the whole program, the schema, and the
// prepared statements every recordset reuses (preparing one costs more than running it).
#pragma once

#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace lw {

// Every engine error of the cache layer. The cache operations never catch it; their callers do.
class CDbError : public std::runtime_error
{
public:
    CDbError(int code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    int Code() const { return m_code; }

private:
    int m_code;
};

// A prepared statement that is reset and unbound again when the using scope ends.
class CStatement
{
public:
    explicit CStatement(sqlite3_stmt* statement) : m_statement(statement) {}
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;
    ~CStatement();

    CStatement& Bind(int index, int value);
    CStatement& Bind(int index, long long value);
    CStatement& Bind(int index, std::string_view text);
    CStatement& BindBlob(int index, std::string_view bytes);
    CStatement& BindNull(int index);
    // TRUE while a row is available; FALSE when done. Throws CDbError on failure.
    bool Step();
    void Execute()
    {
        while (Step()) {
        }
    }

    bool IsNull(int column) const;
    int Int(int column) const;
    long long Int64(int column) const;
    std::string Text(int column) const;
    std::string_view Blob(int column) const;

private:
    sqlite3_stmt* m_statement;
};

class CCacheDatabase;

// Several writes that stand or fall together. Nests inside an open transaction; what is not
// committed when the scope ends is rolled back.
class CWriteScope
{
public:
    explicit CWriteScope(CCacheDatabase& database);
    CWriteScope(const CWriteScope&) = delete;
    CWriteScope& operator=(const CWriteScope&) = delete;
    ~CWriteScope();
    void Commit();

private:
    CCacheDatabase& m_database;
    bool m_done = false;
};

// A transaction around several statements, so that they share one snapshot and one round of
// file locking instead of one each. Inside an open transaction it does nothing. Rolled back when
// the scope ends without Commit.
class CTransaction
{
public:
    explicit CTransaction(CCacheDatabase& database);
    CTransaction(const CTransaction&) = delete;
    CTransaction& operator=(const CTransaction&) = delete;
    ~CTransaction();
    void Commit();

private:
    CCacheDatabase& m_database;
    bool m_owner = false;
};

class CCacheDatabase
{
public:
    enum StatementId
    {
        FindByUrlStatement,
        FindByIdStatement,
        SeekIdStatement,
        InsertStatement,
        RequestAgainStatement,
        DeleteStatement,
        CompleteStatement,
        StoreContentStatement,
        CountResponseStatement,
        SetRequestedStatement,
        SavepointStatement,
        ReleaseStatement,
        RollbackStatement,
        BeginStatement,
        CommitStatement,
        RollbackAllStatement,
        StatementCount
    };

    CCacheDatabase() = default;
    CCacheDatabase(const CCacheDatabase&) = delete;
    CCacheDatabase& operator=(const CCacheDatabase&) = delete;
    ~CCacheDatabase();

    // Makes an empty cache database (table and indexes). Refuses an existing path.
    static bool Create(const std::string& path, std::string* error = nullptr);

    // Opens an existing cache database read-write and shared: other programs may read it while
    // we run. Fails on an empty path, a missing file or a file without the Cache table.
    bool Open(const std::string& path, std::string* error = nullptr);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Path() const { return m_path; }

    sqlite3* Handle() const { return m_db; }
    // A prepared statement, ready to bind. Throws CDbError when the database is closed.
    CStatement Statement(StatementId id);
    // Prepares a one-off statement (for queries whose text varies). The caller finalizes it.
    sqlite3_stmt* Prepare(std::string_view sql);
    [[noreturn]] void Fail(int code) const;

    // Group commit, for the server: the writes of one round of socket notifications share one
    // transaction, and served responses are counted in it too, so that a busy server pays for one
    // commit per round instead of one per request. The round's transaction is opened by the first
    // request that joins it and ended by EndRound, which the server calls once all handlers of
    // the round have returned (before any reply that waits for the commit is sent).
    void SetGroupCommit(bool on) { m_groupCommit = on; }
    bool GroupCommit() const { return m_groupCommit; }
    void JoinRound();
    // `done` runs when the round's transaction ends, with TRUE when its writes are committed.
    void AfterRoundCommit(std::function<void(bool committed)> done);
    void EndRound();
    long long TotalChanges() const;

    void CountResponse(int id, const std::string& now);
    // Writes the counts kept for the round. A count that cannot be written is dropped: it is
    // only a statistic.
    void FlushCounts();

private:
    bool m_groupCommit = false;
    bool m_roundOpen = false;
    std::vector<std::function<void(bool)>> m_roundWaiters;
    std::vector<std::pair<int, std::string>> m_pendingCounts;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_statements[StatementCount] = {};
    std::string m_path;
};

// Local wall-clock time as stored in the table: "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(std::time_t time);
// The current local time in that form, formatted at most once per second.
const std::string& NowText();
// Parses the stored form back; FALSE for anything else.
bool ParseLocalTimeText(std::string_view text, std::tm& fields);

} // namespace lw
