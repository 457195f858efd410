#include "CacheDatabase.h"

#include <cstdio>
#include <sqlite3.h>
#include <sys/stat.h>

namespace lw {
namespace {

// The page bytes live apart from the row's bookkeeping: SQLite rewrites a whole record on every
// update, so counting a response on a row that also held a 1 GB page would read and rewrite the
// gigabyte. The view `Cache` joins the two back into the ten columns for anyone reading the file,
// and its triggers let other tools write through it as well.
constexpr const char* Schema = R"sql(
CREATE TABLE CacheEntry (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    Request TEXT,
    URL TEXT,
    ServiceStart TEXT,
    ServiceEnd TEXT,
    Responses INTEGER,
    LastResponse TEXT,
    Status INTEGER,
    ContentProvider TEXT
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
CREATE VIEW Cache AS
    SELECT e.ID AS ID, e.Request AS Request, e.URL AS URL, e.ServiceStart AS ServiceStart,
           e.ServiceEnd AS ServiceEnd, e.Responses AS Responses, e.LastResponse AS LastResponse,
           e.Status AS Status, e.ContentProvider AS ContentProvider, c.Content AS Content
    FROM CacheEntry e LEFT JOIN CacheContent c ON c.ID = e.ID;
CREATE TRIGGER CacheInsert INSTEAD OF INSERT ON Cache BEGIN
    INSERT INTO CacheEntry (ID, Request, URL, ServiceStart, ServiceEnd, Responses, LastResponse, Status,
                            ContentProvider)
        VALUES (NEW.ID, NEW.Request, NEW.URL, NEW.ServiceStart, NEW.ServiceEnd, NEW.Responses,
                NEW.LastResponse, NEW.Status, NEW.ContentProvider);
    INSERT INTO CacheContent (ID, Content) SELECT last_insert_rowid(), NEW.Content WHERE NEW.Content IS NOT NULL;
END;
CREATE TRIGGER CacheUpdate INSTEAD OF UPDATE ON Cache BEGIN
    UPDATE CacheEntry SET Request = NEW.Request, URL = NEW.URL, ServiceStart = NEW.ServiceStart,
        ServiceEnd = NEW.ServiceEnd, Responses = NEW.Responses, LastResponse = NEW.LastResponse,
        Status = NEW.Status, ContentProvider = NEW.ContentProvider
        WHERE ID = OLD.ID;
END;
CREATE TRIGGER CacheUpdateContent INSTEAD OF UPDATE OF Content ON Cache BEGIN
    DELETE FROM CacheContent WHERE ID = OLD.ID;
    INSERT INTO CacheContent (ID, Content) SELECT OLD.ID, NEW.Content WHERE NEW.Content IS NOT NULL;
END;
CREATE TRIGGER CacheDelete INSTEAD OF DELETE ON Cache BEGIN
    DELETE FROM CacheEntry WHERE ID = OLD.ID;
END;
)sql";

// The columns of the current row of a table recordset, without the content itself: only its
// length, which SQLite reads from the record header without loading the bytes.
#define LW_ROW_COLUMNS                                                                                       \
    "SELECT ID, Request, URL, ServiceStart, ServiceEnd, Responses, LastResponse, Status, "                   \
    "ContentProvider, (SELECT length(Content) FROM CacheContent c WHERE c.ID = CacheEntry.ID) "              \
    "FROM CacheEntry "

// Status 0 rows are never written by us and count as absent everywhere; skipping them in the
// seek (rather than stopping at one) keeps a stray 0 row from hiding the live row of its URL.
constexpr const char* StatementSql[CCacheDatabase::StatementCount] = {
    (LW_ROW_COLUMNS "WHERE URL = ?1 AND Status <> 0 ORDER BY ID LIMIT 1"),
    (LW_ROW_COLUMNS "WHERE ID = ?1 AND Status <> 0"),
    (LW_ROW_COLUMNS "WHERE ID = ?1"),
    "INSERT INTO CacheEntry (Request, URL, Responses, Status) VALUES (?1, ?2, 0, ?3)",
    "UPDATE CacheEntry SET Status = 2, Responses = 0 WHERE ID = ?1 AND Status <> 0",
    "DELETE FROM CacheEntry WHERE ID = ?1 AND Status <> 0",
    ("UPDATE CacheEntry SET ServiceStart = CASE WHEN Status = 2 THEN ?2 ELSE ServiceStart END, "
     "ServiceEnd = ?2, Status = ?3 WHERE ID = ?1"),
    "INSERT OR REPLACE INTO CacheContent (ID, Content) VALUES (?1, ?2)",
    "UPDATE CacheEntry SET Responses = Responses + 1, LastResponse = ?2 WHERE ID = ?1",
    "UPDATE CacheEntry SET ServiceStart = ?2, Status = ?3, ContentProvider = ?4 WHERE ID = ?1",
    "SAVEPOINT lw_write",
    "RELEASE lw_write",
    "ROLLBACK TO lw_write",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
};

#undef LW_ROW_COLUMNS

} // namespace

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
        rc = sqlite3_exec(db, Schema, nullptr, nullptr, &message);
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
    sqlite3_busy_timeout(m_db, 5000);
    // WAL lets other programs read the file while we write; NORMAL sync is safe with WAL (a
    // power cut may lose the last commits, never corrupt the file).
    // The index of pending rows keeps the idle-time send pass from scanning the whole table;
    // files made before it existed get it here.
    const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-4096;"
                        "CREATE INDEX IF NOT EXISTS PendingRows ON CacheEntry (ID) WHERE Status = 2;";
    char* message = nullptr;
    if (sqlite3_exec(m_db, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string why = message != nullptr ? message : "cannot configure";
        sqlite3_free(message);
        return fail(why);
    }
    for (int i = 0; i < StatementCount; ++i) {
        if (sqlite3_prepare_v3(m_db, StatementSql[i], -1, SQLITE_PREPARE_PERSISTENT, &m_statements[i],
                               nullptr) != SQLITE_OK)
            return fail(std::string("not a cache database: ") + sqlite3_errmsg(m_db));
    }
    return true;
}

void CCacheDatabase::Close()
{
    if (m_db != nullptr)
        EndRound();
    for (auto& statement : m_statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    if (m_db != nullptr)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_path.clear();
}

CStatement CCacheDatabase::Statement(StatementId id)
{
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    return CStatement(m_statements[id]);
}

sqlite3_stmt* CCacheDatabase::Prepare(std::string_view sql)
{
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != SQLITE_OK)
        Fail(rc);
    return statement;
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
        m_pendingCounts.emplace_back(id, now);
        return;
    }
    Statement(CountResponseStatement).Bind(1, id).Bind(2, std::string_view(now)).Execute();
}

void CCacheDatabase::FlushCounts()
{
    if (m_pendingCounts.empty() || m_db == nullptr)
        return;
    std::vector<std::pair<int, std::string>> counts;
    counts.swap(m_pendingCounts);
    try {
        CTransaction transaction(*this);
        for (const auto& [id, when] : counts)
            Statement(CountResponseStatement).Bind(1, id).Bind(2, std::string_view(when)).Execute();
        transaction.Commit();
    } catch (const CDbError&) {
        // Lost counts are a lesser harm than a server that stops over a statistic.
    }
}

void CCacheDatabase::JoinRound()
{
    if (m_roundOpen)
        return;
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    if (sqlite3_get_autocommit(m_db) == 0)
        return; // someone else's transaction is open: the round's writes go into it
    Statement(BeginStatement).Execute();
    m_roundOpen = true;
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

} // namespace lw
