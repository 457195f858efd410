#include "cache/CacheDatabase.h"

#include "cache/LeanLedger.h"

#include <algorithm>
#include <cstdio>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utility>

namespace lw {
namespace {

// The page bytes live apart from the row's bookkeeping: SQLite rewrites a whole record on every
// update, so counting a response on a row that also held a 1 GB page would read and rewrite the
// gigabyte. The view `Cache` joins the two back into one row for anyone reading the file,
// and its triggers let other tools write through it as well.
constexpr const char* TableSchema = R"sql(
CREATE TABLE CacheEntry (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    Request TEXT,
    URL TEXT,
    ServiceStart TEXT,
    ServiceEnd TEXT,
    Responses INTEGER,
    LastResponse TEXT,
    Status INTEGER,
    ContentProvider TEXT,
    ContentType TEXT,
    MailBytes INTEGER,
    Mode TEXT,
    BodyHash TEXT
);
CREATE INDEX URL ON CacheEntry (URL);
CREATE INDEX PendingRows ON CacheEntry (ID) WHERE Status = 2;
CREATE TABLE CacheContent (
    ID INTEGER PRIMARY KEY,
    Content BLOB
);
CREATE TRIGGER CacheEntryDeleted AFTER DELETE ON CacheEntry BEGIN
    DELETE FROM CacheContent WHERE ID = OLD.ID;
END;
)sql";

// The view and its triggers; made again when an older file gains a column.
constexpr const char* ViewSchema = R"sql(
CREATE VIEW Cache AS
    SELECT e.ID AS ID, e.Request AS Request, e.URL AS URL, e.ServiceStart AS ServiceStart,
           e.ServiceEnd AS ServiceEnd, e.Responses AS Responses, e.LastResponse AS LastResponse,
           e.Status AS Status, e.ContentProvider AS ContentProvider, c.Content AS Content,
           e.ContentType AS ContentType, e.MailBytes AS MailBytes, e.Mode AS Mode
    FROM CacheEntry e LEFT JOIN CacheContent c ON c.ID = e.ID;
CREATE TRIGGER CacheInsert INSTEAD OF INSERT ON Cache BEGIN
    INSERT INTO CacheEntry (ID, Request, URL, ServiceStart, ServiceEnd, Responses, LastResponse, Status,
                            ContentProvider, ContentType, MailBytes, Mode)
        VALUES (NEW.ID, NEW.Request, NEW.URL, NEW.ServiceStart, NEW.ServiceEnd, NEW.Responses,
                NEW.LastResponse, NEW.Status, NEW.ContentProvider, NEW.ContentType, NEW.MailBytes, NEW.Mode);
    INSERT INTO CacheContent (ID, Content) SELECT last_insert_rowid(), NEW.Content WHERE NEW.Content IS NOT NULL;
END;
CREATE TRIGGER CacheUpdate INSTEAD OF UPDATE ON Cache BEGIN
    UPDATE CacheEntry SET Request = NEW.Request, URL = NEW.URL, ServiceStart = NEW.ServiceStart,
        ServiceEnd = NEW.ServiceEnd, Responses = NEW.Responses, LastResponse = NEW.LastResponse,
        Status = NEW.Status, ContentProvider = NEW.ContentProvider, ContentType = NEW.ContentType,
        MailBytes = NEW.MailBytes, Mode = NEW.Mode
        WHERE ID = OLD.ID;
END;
CREATE TRIGGER CacheUpdateContent INSTEAD OF UPDATE OF Content ON Cache BEGIN
    UPDATE CacheEntry SET BodyHash = NULL WHERE ID = OLD.ID;
    DELETE FROM CacheContent WHERE ID = OLD.ID;
    INSERT INTO CacheContent (ID, Content) SELECT OLD.ID, NEW.Content WHERE NEW.Content IS NOT NULL;
END;
CREATE TRIGGER CacheDelete INSTEAD OF DELETE ON Cache BEGIN
    DELETE FROM CacheEntry WHERE ID = OLD.ID;
END;
)sql";

// The columns later layouts added, each with its type; a file without one gains it in place, and
// the view is made again to show it.
constexpr std::pair<const char*, const char*> AddedColumns[] = {
    {"ContentType", "TEXT"},  // the type a page is served as
    {"MailBytes", "INTEGER"}, // the mail bytes that brought the row; NULL when no lean reply did
    {"Mode", "TEXT"},         // the page mode the row was asked in; NULL: the default of the time
    // lean::ShortHash of the content, set with it by this program; NULL when unknown (stored by an
    // earlier version, or written through the view, which cannot compute it and so clears it).
    {"BodyHash", "TEXT"},
};
constexpr const char* ViewDrop = R"sql(
DROP TRIGGER IF EXISTS CacheInsert;
DROP TRIGGER IF EXISTS CacheUpdate;
DROP TRIGGER IF EXISTS CacheUpdateContent;
DROP TRIGGER IF EXISTS CacheDelete;
DROP VIEW IF EXISTS Cache;
)sql";

// The size of Content in bytes, whatever its storage class. length() of a blob comes from the
// record header without loading the bytes; a text value (another program may write one) counts
// characters, so it is measured as the blob of its bytes instead.
#define LW_CONTENT_SIZE(c)                                                                                   \
    "CASE typeof(" c ") WHEN 'blob' THEN length(" c ") WHEN 'null' THEN 0 "                                  \
    "ELSE length(CAST(" c " AS BLOB)) END"

// The columns of the current row of a table recordset, without the content itself: only its size.
#define LW_ROW_COLUMNS                                                                                       \
    "SELECT ID, Request, URL, ServiceStart, ServiceEnd, Responses, LastResponse, Status, "                   \
    "ContentProvider, (SELECT " LW_CONTENT_SIZE(                                                             \
        "Content") " FROM CacheContent c WHERE c.ID = CacheEntry.ID), "                                      \
                   "NULL, ContentType FROM CacheEntry "

// Status 0 rows are never written by us and count as absent everywhere; skipping them in the
// seek (rather than stopping at one) keeps a stray 0 row from hiding the live row of its URL.
constexpr const char* StatementSql[CCacheDatabase::StatementCount] = {
    (LW_ROW_COLUMNS "WHERE URL = ?1 AND Status <> 0 ORDER BY ID LIMIT 1"),
    (LW_ROW_COLUMNS "WHERE ID = ?1 AND Status <> 0"),
    (LW_ROW_COLUMNS "WHERE ID = ?1"),
    "INSERT INTO CacheEntry (Request, URL, Responses, Status, Mode) VALUES (?1, ?2, 0, ?3, ?4)",
    "UPDATE CacheEntry SET Status = 2, Responses = 0 WHERE ID = ?1 AND Status <> 0",
    "DELETE FROM CacheEntry WHERE ID = ?1 AND Status <> 0",
    // Real bytes end the left-out mark of a placeholder (CCacheTable::StorePlaceholder sets it after).
    ("UPDATE CacheEntry SET ServiceStart = CASE WHEN Status = 2 THEN ?2 ELSE ServiceStart END, "
     "ServiceEnd = ?2, Status = ?3, ContentType = ?4, BodyHash = ?5, "
     "Mode = CASE WHEN Mode = 'left-out' THEN NULL ELSE Mode END WHERE ID = ?1"),
    "INSERT OR REPLACE INTO CacheContent (ID, Content) VALUES (?1, ?2)",
    // A row another program inserted with a null count has been served 0 times so far.
    "UPDATE CacheEntry SET Responses = ifnull(Responses, 0) + ?3, LastResponse = ?2 WHERE ID = ?1",
    // Only a row still pending is marked as mailed: one whose page arrived (or that was deleted)
    // since the list of pending rows was read keeps what it has.
    "UPDATE CacheEntry SET ServiceStart = ?2, Status = ?3, ContentProvider = ?4 WHERE ID = ?1 AND Status = 2",
    "SAVEPOINT lw_write",
    "RELEASE lw_write",
    "ROLLBACK TO lw_write",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // The proxy's lookup: the row, its content size and, when it is servable and no larger than
    // ?2, its content, all from one seek.
    ("SELECT e.ID, e.Request, e.URL, e.ServiceStart, e.ServiceEnd, e.Responses, e.LastResponse, e.Status, "
     "e.ContentProvider, " LW_CONTENT_SIZE(
         "c.Content") ", "
                      "CASE WHEN e.Status IN (1, 4) AND " LW_CONTENT_SIZE(
                          "c.Content") " <= ?2 THEN CAST(c.Content AS BLOB) END, e.ContentType "
                                       "FROM CacheEntry e LEFT JOIN CacheContent c ON c.ID = e.ID "
                                       "WHERE e.URL = ?1 AND e.Status <> 0 ORDER BY e.ID LIMIT 1"),
    // Changes whenever another connection has committed since this one last looked.
    "PRAGMA data_version",
};

// A stream's view of one row: its attributes and what its content is.
constexpr const char* StreamRowSql = "SELECT e.Status, e.ServiceEnd, " LW_CONTENT_SIZE(
    "c.Content") ", typeof(c.Content), e.ContentType "
                 "FROM CacheEntry e LEFT JOIN CacheContent c ON c.ID = e.ID WHERE e.ID = ?1 AND e.Status <> "
                 "0";

#undef LW_ROW_COLUMNS
#undef LW_CONTENT_SIZE

bool HasColumn(sqlite3* db, const char* table, const char* column)
{
    sqlite3_stmt* raw = nullptr;
    const std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?1";
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    const CPreparedStatement statement(raw);
    if (rc != SQLITE_OK)
        return false;
    sqlite3_bind_text(statement.get(), 1, column, -1, SQLITE_STATIC);
    return sqlite3_step(statement.get()) == SQLITE_ROW;
}

std::string MissingColumns(sqlite3* db)
{
    std::string script;
    for (const auto& [column, type] : AddedColumns)
        if (!HasColumn(db, "CacheEntry", column))
            script += std::string("ALTER TABLE CacheEntry ADD COLUMN ") + column + " " + type + ";";
    return script;
}

// Brings a file of an earlier layout up to this one, in one transaction: all or nothing. The
// columns are looked at again under the write lock, as another program may have just added them.
// A file without the table is left alone (it fails as no cache database later).
bool UpgradeSchema(sqlite3* db, std::string& why)
{
    if (!HasColumn(db, "CacheEntry", "ID") || MissingColumns(db).empty())
        return true;
    char* message = nullptr;
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
        const std::string added = MissingColumns(db);
        const std::string script =
            added.empty() ? std::string("COMMIT;") : added + ViewDrop + ViewSchema + "COMMIT;";
        rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
    }
    if (rc == SQLITE_OK)
        return true;
    why = std::string("cannot add the columns of this version to the cache: ") +
          (message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

// Marks the writes of its lifetime as response counts, which leave the hot rows as they are.
class CCountingScope
{
public:
    explicit CCountingScope(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    CCountingScope(const CCountingScope&) = delete;
    CCountingScope& operator=(const CCountingScope&) = delete;
    ~CCountingScope() { m_flag = m_was; }

private:
    bool& m_flag;
    bool m_was;
};

bool IsBusyCode(int code)
{
    return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

} // namespace

bool CDbError::IsBusy() const
{
    return IsBusyCode(m_code);
}

// ---------------------------------------------------------------------------------------------
// CStatement

CStatement::~CStatement()
{
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

CStatement& CStatement::Bind(int index, int value)
{
    sqlite3_bind_int(m_statement, index, value);
    return *this;
}

CStatement& CStatement::Bind(int index, long long value)
{
    sqlite3_bind_int64(m_statement, index, value);
    return *this;
}

CStatement& CStatement::Bind(int index, std::string_view text)
{
    sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

CStatement& CStatement::BindBlob(int index, std::string_view bytes)
{
    // A zero-length blob, not null: stored content of length 0 is still content.
    sqlite3_bind_blob64(m_statement, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC);
    return *this;
}

CStatement& CStatement::BindNull(int index)
{
    sqlite3_bind_null(m_statement, index);
    return *this;
}

bool CStatement::Step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    sqlite3* db = sqlite3_db_handle(m_statement);
    throw CDbError(rc, sqlite3_errmsg(db));
}

bool CStatement::IsNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

int CStatement::Int(int column) const
{
    return sqlite3_column_int(m_statement, column);
}

long long CStatement::Int64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::string CStatement::Text(int column) const
{
    const auto* text = sqlite3_column_text(m_statement, column);
    if (text == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
}

std::string_view CStatement::Blob(int column) const
{
    const void* bytes = sqlite3_column_blob(m_statement, column);
    if (bytes == nullptr)
        return {};
    return {static_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column))};
}

// ---------------------------------------------------------------------------------------------
// CCacheDatabase

CCacheDatabase::~CCacheDatabase()
{
    Close();
}

bool CCacheDatabase::Create(const std::string& path, std::string* error)
{
    struct stat info
    {};
    if (path.empty() || ::stat(path.c_str(), &info) == 0) {
        if (error != nullptr)
            *error = path.empty() ? "no path given" : "'" + path + "' already exists";
        return false;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* message = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, (std::string("BEGIN;") + TableSchema + ViewSchema + "COMMIT;").c_str(), nullptr,
                          nullptr, &message);
    if (rc != SQLITE_OK && error != nullptr)
        *error = message != nullptr ? message : (db != nullptr ? sqlite3_errmsg(db) : "cannot create");
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        std::remove(path.c_str());
    return rc == SQLITE_OK;
}

bool CCacheDatabase::Open(const std::string& path, std::string* error)
{
    Close();
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        Close();
        return false;
    };
    if (path.empty())
        return fail("no cache database path is set");
    // Never creates the file: a wrong path must fail, not leave an empty database behind. One
    // thread uses the connection, so SQLite's own per-call locking is only overhead.
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return fail(m_db != nullptr ? sqlite3_errmsg(m_db) : "cannot open");
    m_path = path;
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, static_cast<int>(BusyTimeout.count()));
    // WAL lets other programs read the file while we write; NORMAL sync is safe with WAL (a
    // power cut may lose the last commits, never corrupt the file).
    // The index of pending rows keeps the idle-time send pass from scanning the whole table;
    // files made before it existed get it here, and the daily mail byte tally (MailTally.h) too.
    const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-4096;"
                        "CREATE INDEX IF NOT EXISTS PendingRows ON CacheEntry (ID) WHERE Status = 2;"
                        "CREATE TABLE IF NOT EXISTS MailTally (Day TEXT PRIMARY KEY, "
                        "BytesOut INTEGER NOT NULL DEFAULT 0, BytesIn INTEGER NOT NULL DEFAULT 0);";
    char* message = nullptr;
    if (sqlite3_exec(m_db, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message != nullptr ? message : "cannot configure";
        sqlite3_free(message);
        return fail(why);
    }
    if (std::string why; !UpgradeSchema(m_db, why))
        return fail(why);
    if (std::string why; HasColumn(m_db, "CacheEntry", "ID") && !CreateLeanLedger(m_db, why))
        return fail(why);
    sqlite3_update_hook(m_db, &CCacheDatabase::RowWritten, this);
    sqlite3_rollback_hook(m_db, &CCacheDatabase::RolledBack, this);
    for (int i = 0; i < StatementCount; ++i) {
        sqlite3_stmt* statement = nullptr;
        const int prepared =
            sqlite3_prepare_v3(m_db, StatementSql[i], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        m_statements[i].reset(statement);
        if (prepared != SQLITE_OK)
            return fail(std::string("not a cache database: ") + sqlite3_errmsg(m_db));
    }
    return true;
}

void CCacheDatabase::Close()
{
    if (m_db != nullptr) {
        EndRound();
        // Counts that a lock kept out so far get the full busy timeout now: it is their last chance.
        if (!m_pendingCounts.empty() && sqlite3_get_autocommit(m_db) != 0) {
            const auto wait = std::exchange(m_servingBusyWait, BusyTimeout);
            FlushCounts();
            m_servingBusyWait = wait;
        }
    }
    CloseReaders();
    for (CPreparedStatement& statement : m_statements)
        statement.reset();
    if (m_db != nullptr)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_path.clear();
    m_hotRows.Clear();
    m_dataVersion = -1;
    m_checkedTurn = 0;
}

void CCacheDatabase::RowWritten(void* database, int /*operation*/, const char* /*schema*/, const char* table,
                                long long rowId)
{
    auto* self = static_cast<CCacheDatabase*>(database);
    if (self->m_countingResponses || self->m_hotRows.Count() == 0)
        return;
    // Any write to a row at or below the highest kept ID may change a kept row or hide it behind
    // another of its URL; such writes are rare (a page stored, deleted, asked for again), so all
    // kept rows go. New rows (a miss queued) come above and leave the set alone.
    const std::string_view name(table);
    if ((name == "CacheEntry" || name == "CacheContent") && rowId <= self->m_hotRows.HighestId())
        self->m_hotRows.Clear();
}

void CCacheDatabase::RolledBack(void* database)
{
    // A kept row may have been read from writes that are gone now.
    static_cast<CCacheDatabase*>(database)->m_hotRows.Clear();
}

bool CCacheDatabase::CheckOtherWriters(std::uint64_t turn)
{
    if (turn != 0 && turn == m_checkedTurn)
        return true;
    CStatement statement = Statement(DataVersionStatement);
    const long long version = statement.Step() ? statement.Int64(0) : -1;
    const bool current = version == m_dataVersion && version != -1;
    if (!current)
        m_hotRows.Clear();
    m_dataVersion = version;
    m_checkedTurn = turn;
    return current;
}

CStatement CCacheDatabase::Statement(StatementId id)
{
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    return CStatement(m_statements[id]);
}

CPreparedStatement CCacheDatabase::Prepare(std::string_view sql)
{
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    CPreparedStatement owned(statement);
    if (rc != SQLITE_OK)
        Fail(rc);
    return owned;
}

void CCacheDatabase::Fail(int code) const
{
    throw CDbError(code, m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(code));
}

// ---------------------------------------------------------------------------------------------
// Times

std::string LocalTimeText(std::time_t time)
{
    std::tm fields{};
    localtime_r(&time, &fields);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return text;
}

const std::string& NowText()
{
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cachedText = LocalTimeText(now);
        cachedSecond = now;
    }
    return cachedText;
}

bool ParseLocalTimeText(std::string_view text, std::tm& fields)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const std::string copy(text);
    char tail = 0;
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second,
                    &tail) != 6)
        return false;
    fields = std::tm{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return true;
}

} // namespace lw

namespace lw {

CWriteScope::CWriteScope(CCacheDatabase& database) : m_database(database)
{
    m_database.Statement(CCacheDatabase::SavepointStatement).Execute();
}

void CWriteScope::Commit()
{
    m_database.Statement(CCacheDatabase::ReleaseStatement).Execute();
    m_done = true;
}

CWriteScope::~CWriteScope()
{
    if (m_done || !m_database.IsOpen())
        return;
    // Rolling back to a savepoint calls no rollback hook: a row kept meanwhile may hold what is
    // undone now.
    m_database.ForgetHotRows();
    try {
        m_database.Statement(CCacheDatabase::RollbackStatement).Execute();
        m_database.Statement(CCacheDatabase::ReleaseStatement).Execute();
    } catch (const CDbError&) {
        // Nothing more can be done from a destructor; the engine has rolled back on its own.
    }
}

} // namespace lw

namespace lw {

CTransaction::CTransaction(CCacheDatabase& database) : m_database(database)
{
    if (m_database.IsOpen() && sqlite3_get_autocommit(m_database.Handle()) == 0)
        return; // already inside a transaction: join it
    m_database.Statement(CCacheDatabase::BeginStatement).Execute();
    m_owner = true;
}

void CTransaction::Commit()
{
    if (!m_owner)
        return;
    m_database.Statement(CCacheDatabase::CommitStatement).Execute();
    m_owner = false;
}

CTransaction::~CTransaction()
{
    if (!m_owner || !m_database.IsOpen() || sqlite3_get_autocommit(m_database.Handle()) != 0)
        return;
    try {
        m_database.Statement(CCacheDatabase::RollbackAllStatement).Execute();
    } catch (const CDbError&) {
        // The engine rolls back on its own when the connection closes.
    }
}

void CCacheDatabase::CountResponse(int id, const std::string& now)
{
    if (m_groupCommit) {
        PendingCount& count = m_pendingCounts[id];
        ++count.responses;
        count.lastResponse = now;
        return;
    }
    const CCountingScope counting(m_countingResponses);
    Statement(CountResponseStatement).Bind(1, id).Bind(2, std::string_view(now)).Bind(3, 1).Execute();
}

void CCacheDatabase::FlushCounts()
{
    if (m_pendingCounts.empty() || m_db == nullptr)
        return;
    const bool ownTransaction = sqlite3_get_autocommit(m_db) != 0;
    try {
        if (ownTransaction && (WriteRefusedJustNow() || !TryBeginWrite(m_servingBusyWait))) {
            if (m_countsHeld)
                m_countsHeld();
            return;
        }
        {
            const CCountingScope counting(m_countingResponses);
            CWriteScope scope(*this);
            for (const auto& [id, count] : m_pendingCounts)
                Statement(CountResponseStatement)
                    .Bind(1, id)
                    .Bind(2, std::string_view(count.lastResponse))
                    .Bind(3, count.responses)
                    .Execute();
            scope.Commit();
        }
        if (ownTransaction)
            Statement(CommitStatement).Execute();
        m_pendingCounts.clear();
    } catch (const CDbError& error) {
        if (ownTransaction && sqlite3_get_autocommit(m_db) == 0)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (error.IsBusy()) {
            if (m_countsHeld)
                m_countsHeld();
            return;
        }
        // Lost counts are a lesser harm than a server that retries a statistic for ever.
        m_pendingCounts.clear();
    }
}

bool CCacheDatabase::TryBeginWrite(std::chrono::milliseconds wait)
{
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    sqlite3_busy_timeout(m_db, static_cast<int>(wait.count()));
    int rc = SQLITE_OK;
    try {
        Statement(BeginStatement).Execute();
    } catch (const CDbError& error) {
        rc = error.Code();
    }
    sqlite3_busy_timeout(m_db, static_cast<int>(BusyTimeout.count()));
    if (rc == SQLITE_OK)
        return true;
    if (!IsBusyCode(rc))
        Fail(rc);
    m_writeRefusedAt = std::chrono::steady_clock::now();
    return false;
}

bool CCacheDatabase::JoinRound()
{
    if (m_roundOpen)
        return true;
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    if (sqlite3_get_autocommit(m_db) == 0)
        return true; // someone else's transaction is open: the round's writes go into it
    if (WriteRefusedJustNow() || !TryBeginWrite(m_servingBusyWait))
        return false;
    m_roundOpen = true;
    return true;
}

bool CCacheDatabase::WriteRefusedJustNow() const
{
    // Rounds right after a refusal do not wait again, so a lock held for a while costs the loop
    // one short wait per retry, not one per round.
    return std::chrono::steady_clock::now() - m_writeRefusedAt < 2 * m_servingBusyWait;
}

void CCacheDatabase::AfterRoundCommit(std::function<void(bool committed)> done)
{
    m_roundWaiters.push_back(std::move(done));
}

long long CCacheDatabase::TotalChanges() const
{
    return m_db != nullptr ? sqlite3_total_changes64(m_db) : 0;
}

void CCacheDatabase::EndRound()
{
    bool committed = true;
    if (m_roundOpen) {
        m_roundOpen = false;
        // A failed statement may have made SQLite roll the whole transaction back already.
        committed = sqlite3_get_autocommit(m_db) == 0;
        if (committed) {
            FlushCounts();
            try {
                Statement(CommitStatement).Execute();
            } catch (const CDbError&) {
                committed = false;
                if (sqlite3_get_autocommit(m_db) == 0)
                    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
        }
    } else {
        FlushCounts();
    }
    std::vector<std::function<void(bool)>> waiters;
    waiters.swap(m_roundWaiters);
    for (auto& done : waiters)
        done(committed);
}

// ---------------------------------------------------------------------------------------------
// Content streams

// Read connections kept for the next stream. A stream holds its connection's read transaction
// (and so the point up to which the write-ahead log can be checkpointed) until it ends.
struct CReaderPool
{
    static constexpr std::size_t IdleKept = 4;
    std::string path;
    std::vector<CContentStream::Reader*> idle;
    bool closed = false;
    ~CReaderPool();
};

struct CContentStream::Reader
{
    sqlite3* db = nullptr;
    CPreparedStatement row;
    ~Reader()
    {
        row.reset(); // before its connection closes
        sqlite3_close_v2(db);
    }
};

CReaderPool::~CReaderPool()
{
    for (CContentStream::Reader* reader : idle)
        delete reader;
}

void CCacheDatabase::CloseReaders()
{
    if (!m_readers)
        return;
    m_readers->closed = true;
    for (CContentStream::Reader* reader : m_readers->idle)
        delete reader;
    m_readers->idle.clear();
    m_readers.reset();
}

std::unique_ptr<CContentStream> CCacheDatabase::OpenContentStream(int id)
{
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    if (!m_readers) {
        m_readers = std::make_shared<CReaderPool>();
        m_readers->path = m_path;
    }
    CContentStream::Reader* reader = nullptr;
    if (!m_readers->idle.empty()) {
        reader = m_readers->idle.back();
        m_readers->idle.pop_back();
    } else {
        auto fresh = std::make_unique<CContentStream::Reader>();
        int rc =
            sqlite3_open_v2(m_path.c_str(), &fresh->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_extended_result_codes(fresh->db, 1);
            sqlite3_busy_timeout(fresh->db, static_cast<int>(m_servingBusyWait.count()));
            // It reads each page once, front to back: a large page cache would only cost memory.
            rc = sqlite3_exec(fresh->db, "PRAGMA cache_size=-256", nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK) {
            sqlite3_stmt* row = nullptr;
            rc = sqlite3_prepare_v3(fresh->db, StreamRowSql, -1, SQLITE_PREPARE_PERSISTENT, &row, nullptr);
            fresh->row.reset(row);
        }
        if (rc != SQLITE_OK)
            throw CDbError(rc, fresh->db != nullptr ? sqlite3_errmsg(fresh->db) : sqlite3_errstr(rc));
        reader = fresh.release();
    }
    std::unique_ptr<CContentStream> stream(new CContentStream(m_readers, reader));
    // The read transaction begins with the first read and lasts until the stream is destroyed.
    int rc = sqlite3_exec(reader->db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int(reader->row.get(), 1, id);
        rc = sqlite3_step(reader->row.get());
    }
    if (rc == SQLITE_DONE) {
        sqlite3_reset(reader->row.get());
        return nullptr;
    }
    if (rc != SQLITE_ROW) {
        sqlite3_reset(reader->row.get());
        throw CDbError(rc, sqlite3_errmsg(reader->db));
    }
    stream->m_id = id;
    stream->m_status = sqlite3_column_int(reader->row.get(), 0);
    if (const auto* end = sqlite3_column_text(reader->row.get(), 1))
        stream->m_serviceEnd = reinterpret_cast<const char*>(end);
    stream->m_size = sqlite3_column_int64(reader->row.get(), 2);
    if (const auto* contentType = sqlite3_column_text(reader->row.get(), 4))
        stream->m_contentType = reinterpret_cast<const char*>(contentType);
    const std::string_view type = reinterpret_cast<const char*>(sqlite3_column_text(reader->row.get(), 3));
    const bool readable = type == "blob" || type == "text";
    sqlite3_reset(reader->row.get());
    if (stream->m_size > 0 && !readable)
        throw CDbError(SQLITE_MISMATCH, "the content is not stored as bytes");
    return stream;
}

CContentStream::CContentStream(std::shared_ptr<CReaderPool> pool, Reader* reader)
    : m_pool(std::move(pool)), m_reader(reader)
{}

CContentStream::~CContentStream()
{
    if (m_blob != nullptr)
        sqlite3_blob_close(m_blob);
    const bool clean = sqlite3_exec(m_reader->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (clean && !m_pool->closed && m_pool->idle.size() < CReaderPool::IdleKept)
        m_pool->idle.push_back(m_reader);
    else
        delete m_reader;
}

std::size_t CContentStream::Read(char* destination, std::size_t capacity)
{
    if (m_position >= m_size || capacity == 0)
        return 0;
    const auto n = static_cast<int>(
        std::min<long long>({static_cast<long long>(capacity), m_size - m_position, 1 << 30}));
    int rc = SQLITE_OK;
    if (m_blob == nullptr)
        rc = sqlite3_blob_open(m_reader->db, "main", "CacheContent", "Content", m_id, 0, &m_blob);
    if (rc == SQLITE_OK)
        rc = sqlite3_blob_read(m_blob, destination, n, static_cast<int>(m_position));
    if (rc != SQLITE_OK)
        throw CDbError(rc, sqlite3_errmsg(m_reader->db));
    m_position += n;
    return static_cast<std::size_t>(n);
}

} // namespace lw
