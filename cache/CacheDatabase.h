// The cache database: one SQLite connection shared by the whole program, the schema, and the
// prepared statements every recordset reuses (preparing one costs more than running it).
#pragma once

#include "cache/HotRows.h"
#include "cache/PreparedStatement.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace lw {

// Every engine error of the cache layer. The cache operations never catch it; their callers do.
class CDbError : public std::runtime_error
{
public:
    CDbError(int code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    int Code() const { return m_code; }
    // Another connection holds the write lock (or wrote past our snapshot): waiting may help.
    bool IsBusy() const;

private:
    int m_code;
};

// A prepared statement that is reset and unbound again when the using scope ends.
class CStatement
{
public:
    explicit CStatement(sqlite3_stmt* statement) : m_statement(statement) {}
    explicit CStatement(const CPreparedStatement& statement) : m_statement(statement.get()) {}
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
struct CReaderPool;

// The content of one row read on a connection of its own, inside a read transaction of its own:
// the whole page and its attributes come from one snapshot however long the client takes, while
// the program's shared connection stays free to write and to see other programs' writes.
// Destroying the stream ends its read transaction and gives the connection back to the pool.
class CContentStream
{
public:
    CContentStream(const CContentStream&) = delete;
    CContentStream& operator=(const CContentStream&) = delete;
    ~CContentStream();

    int Status() const { return m_status; }
    const std::string& ServiceEnd() const { return m_serviceEnd; }
    // Empty when the row has none.
    const std::string& ContentType() const { return m_contentType; }
    long long Size() const { return m_size; }
    // Copies the next bytes; 0 at the end. Throws CDbError when the content cannot be read.
    std::size_t Read(char* destination, std::size_t capacity);

    struct Reader;

private:
    friend class CCacheDatabase;
    CContentStream(std::shared_ptr<CReaderPool> pool, Reader* reader);

    std::shared_ptr<CReaderPool> m_pool;
    Reader* m_reader;
    sqlite3_blob* m_blob = nullptr;
    int m_id = -1;
    int m_status = 0;
    std::string m_serviceEnd;
    std::string m_contentType;
    long long m_size = 0;
    long long m_position = 0;
};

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
        LookupStatement,
        DataVersionStatement,
        StatementCount
    };

    CCacheDatabase() = default;
    CCacheDatabase(const CCacheDatabase&) = delete;
    CCacheDatabase& operator=(const CCacheDatabase&) = delete;
    ~CCacheDatabase();

    // Makes an empty cache database (table and indexes). Refuses an existing path.
    static bool Create(const std::string& path, std::string* error = nullptr);

    // Opens an existing cache database read-write and shared: other programs may read it while
    // we run. Fails on an empty path, a missing file or a file without the Cache table. A file
    // of an earlier layout is brought up to this one first, keeping every row.
    bool Open(const std::string& path, std::string* error = nullptr);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Path() const { return m_path; }

    sqlite3* Handle() const { return m_db; }
    // A prepared statement, ready to bind. Throws CDbError when the database is closed.
    CStatement Statement(StatementId id);
    // Prepares a one-off statement (for queries whose text varies).
    CPreparedStatement Prepare(std::string_view sql);
    [[noreturn]] void Fail(int code) const;

    // Group commit, for the server: the writes of one round of socket notifications share one
    // transaction, and served responses are counted in it too, so that a busy server pays for one
    // commit per round instead of one per request. The round's transaction is opened by the first
    // request that joins it and ended by EndRound, which the server calls once all handlers of
    // the round have returned (before any reply that waits for the commit is sent).
    void SetGroupCommit(bool on) { m_groupCommit = on; }
    bool GroupCommit() const { return m_groupCommit; }
    // TRUE when the round's write transaction is open; FALSE when another connection held the
    // write lock beyond the serving wait (the caller then waits, not the loop).
    bool JoinRound();
    // `done` runs when the round's transaction ends, with TRUE when its writes are committed.
    void AfterRoundCommit(std::function<void(bool committed)> done);
    void EndRound();
    long long TotalChanges() const;

    void CountResponse(int id, const std::string& now);
    // Writes the counts kept for the round. Counts that another writer's lock keeps out stay
    // for a later flush (the held-counts handler is told, to arrange one); other failures drop
    // them, as retrying cannot mend them.
    void FlushCounts();
    bool CountsWaiting() const { return !m_pendingCounts.empty(); }
    void SetCountsHeldHandler(std::function<void()> handler) { m_countsHeld = std::move(handler); }
    bool HasCountsHeldHandler() const { return static_cast<bool>(m_countsHeld); }

    // How long the serving loop waits for another connection's write lock before it answers
    // without writing (the request waits, not the loop). Other callers wait the busy timeout.
    void SetServingBusyWait(std::chrono::milliseconds wait) { m_servingBusyWait = wait; }
    std::chrono::milliseconds ServingBusyWait() const { return m_servingBusyWait; }
    // BEGIN IMMEDIATE within `wait`: FALSE when another connection kept the write lock.
    bool TryBeginWrite(std::chrono::milliseconds wait);

    // A stream of the row's content from a pooled read connection; null when the row is gone.
    std::unique_ptr<CContentStream> OpenContentStream(int id);

    // The rows the proxy serves from memory. They are forgotten whenever a row might have changed:
    // at every write of this connection to a row that may be kept (counting a response is not
    // such a write), at every rollback, and when CheckOtherWriters finds another connection's
    // commit.
    CHotRows& HotRows() { return m_hotRows; }
    void ForgetHotRows() { m_hotRows.Clear(); }
    // Forgets the hot rows when another connection (another program, or another thread of ours)
    // has committed since the last look; TRUE when they are kept. Looking runs a statement; with
    // the same non-zero `turn` as the last look, for one turn of the event loop, nothing is
    // looked at again: a write that the request waited for was committed before the turn began.
    bool CheckOtherWriters(std::uint64_t turn);

    // Expires when the database object goes: lets a timer tell whether it may still use it.
    std::weak_ptr<void> AliveToken() const { return m_alive; }

    static constexpr std::chrono::milliseconds BusyTimeout{5000};

private:
    bool m_groupCommit = false;
    bool m_roundOpen = false;
    std::chrono::steady_clock::time_point m_writeRefusedAt{};
    std::chrono::milliseconds m_servingBusyWait{20};
    std::vector<std::function<void(bool)>> m_roundWaiters;
    struct PendingCount
    {
        int responses = 0;
        std::string lastResponse;
    };
    std::unordered_map<int, PendingCount> m_pendingCounts; // by row ID
    std::function<void()> m_countsHeld;
    std::shared_ptr<CReaderPool> m_readers;
    std::shared_ptr<void> m_alive = std::make_shared<char>(0);

    void CloseReaders();
    bool WriteRefusedJustNow() const;
    static void RowWritten(void* database, int operation, const char* schema, const char* table,
                           long long rowId);
    static void RolledBack(void* database);

    CHotRows m_hotRows;
    long long m_dataVersion = -1; // as last looked at; -1 before the first look
    std::uint64_t m_checkedTurn = 0;
    bool m_countingResponses = false; // the writes now are response counts only

    sqlite3* m_db = nullptr;
    CPreparedStatement m_statements[StatementCount];
    std::string m_path;
};

// Local wall-clock time as stored in the table: "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(std::time_t time);
// The current local time in that form, formatted at most once per second.
const std::string& NowText();
// Parses the stored form back; FALSE for anything else.
bool ParseLocalTimeText(std::string_view text, std::tm& fields);

} // namespace lw
