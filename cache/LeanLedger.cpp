/*
 * Keeps the lean road's bookkeeping in its own SQLite tables beside the cache: requests sent and
 * the rows they asked for, reply nonces already handled, refused mail, the received parts of reply
 * bundles and how often missing parts were asked for again. CreateLeanLedger creates the tables
 * and can run on every start. Each CLeanLedger method prepares its statement on the spot on the
 * shared database. PartsToAskFor joins parts to their requests, keeps bundles that still answer a
 * requested cache row and lists their gaps; NoteAsked records each resend. Prune removes
 * everything older than KeepSeconds.
 */
#include "cache/LeanLedger.h"

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <sqlite3.h>

namespace lw {
namespace {

// IF NOT EXISTS lets the schema run again over existing tables; LeanPart keys each part by bundle
// and part number.
constexpr const char* LedgerSchema = R"sql(
CREATE TABLE IF NOT EXISTS LeanRequest (
    Nonce TEXT PRIMARY KEY,
    Router TEXT NOT NULL,
    Sent INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS LeanRequestRow (
    Nonce TEXT NOT NULL,
    RowID INTEGER NOT NULL,
    PRIMARY KEY (Nonce, RowID)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS LeanReplySeen (
    Nonce TEXT PRIMARY KEY,
    RequestNonce TEXT NOT NULL,
    Seen INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS LeanPart (
    Bundle TEXT NOT NULL,
    Part INTEGER NOT NULL,
    Parts INTEGER NOT NULL,
    Robot TEXT NOT NULL,
    Gateway TEXT NOT NULL,
    RequestNonce TEXT NOT NULL,
    ReplyNonce TEXT NOT NULL,
    Time INTEGER NOT NULL,
    BundleDigest TEXT NOT NULL,
    BundleSize INTEGER NOT NULL,
    Answers TEXT NOT NULL,
    MailBytes INTEGER NOT NULL,
    Received INTEGER NOT NULL,
    Bytes BLOB NOT NULL,
    PRIMARY KEY (Bundle, Part)
);
CREATE TABLE IF NOT EXISTS LeanResend (
    Bundle TEXT PRIMARY KEY,
    Asked INTEGER NOT NULL,
    Times INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS LeanRefusedMail (
    MailId TEXT PRIMARY KEY,
    Refused INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// Example: {12, 7} gives "12 7"; an empty list gives empty text.
std::string AnswersText(const std::vector<std::int64_t>& answers)
{
    std::string text;
    for (const std::int64_t id : answers) {
        // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) about "literal" + string.
        if (!text.empty())
            text += ' ';
        text += std::to_string(id);
    }
    return text;
}

// Splits on single spaces and keeps only pieces that parse whole as integers: "12  7x 3" gives
// {12, 3}, the empty piece and "7x" skipped.
std::vector<std::int64_t> ParseAnswers(std::string_view text)
{
    std::vector<std::int64_t> answers;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t end = std::min(text.find(' ', position), text.size());
        std::int64_t id = 0;
        const auto [last, error] = std::from_chars(text.data() + position, text.data() + end, id);
        if (error == std::errc() && last == text.data() + end)
            answers.push_back(id);
        // end + 1 passes the space; at the end of the text it passes the size and ends the loop.
        position = end + 1;
    }
    return answers;
}

} // namespace

bool CreateLeanLedger(sqlite3* db, std::string& why)
{
    char* message = nullptr;
    // sqlite3_exec runs the statements one after another; on failure the engine's message is
    // copied into why and freed.
    if (sqlite3_exec(db, LedgerSchema, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    why = std::string("cannot make the lean road's tables: ") + (message != nullptr ? message : "");
    sqlite3_free(message);
    return false;
}

void CLeanLedger::AddRequest(const std::string& nonce, const std::string& router, std::int64_t sent,
                             const std::vector<std::int64_t>& rows)
{
    const CPreparedStatement requestSql =
        m_database.Prepare("INSERT INTO LeanRequest (Nonce, Router, Sent) VALUES (?1, ?2, ?3)");
    CStatement request(requestSql);
    request.Bind(1, std::string_view(nonce))
        .Bind(2, std::string_view(router))
        .Bind(3, static_cast<long long>(sent));
    // A second request with the same nonce breaks the primary key; repeated IDs in rows are
    // ignored by OR IGNORE.
    request.Execute();
    const CPreparedStatement rowStatement =
        m_database.Prepare("INSERT OR IGNORE INTO LeanRequestRow (Nonce, RowID) VALUES (?1, ?2)");
    // One prepared statement serves every row, with a CStatement around it for each ID.
    for (const std::int64_t id : rows) {
        CStatement row(rowStatement);
        row.Bind(1, std::string_view(nonce)).Bind(2, static_cast<long long>(id));
        row.Execute();
    }
}

void CLeanLedger::DropRequest(const std::string& nonce)
{
    for (const char* sql :
         {"DELETE FROM LeanRequestRow WHERE Nonce = ?1", "DELETE FROM LeanRequest WHERE Nonce = ?1"}) {
        const CPreparedStatement dropSql = m_database.Prepare(sql);
        CStatement drop(dropSql);
        drop.Bind(1, std::string_view(nonce));
        drop.Execute();
    }
}

std::optional<std::string> CLeanLedger::RequestRouter(const std::string& nonce)
{
    const CPreparedStatement querySql = m_database.Prepare("SELECT Router FROM LeanRequest WHERE Nonce = ?1");
    CStatement query(querySql);
    query.Bind(1, std::string_view(nonce));
    if (!query.Step())
        return std::nullopt;
    return query.Text(0);
}

std::vector<std::int64_t> CLeanLedger::RequestRows(const std::string& nonce)
{
    const CPreparedStatement querySql =
        m_database.Prepare("SELECT RowID FROM LeanRequestRow WHERE Nonce = ?1 ORDER BY RowID");
    CStatement query(querySql);
    query.Bind(1, std::string_view(nonce));
    std::vector<std::int64_t> rows;
    while (query.Step())
        rows.push_back(query.Int64(0));
    return rows;
}

// Any row for the nonce means the reply was handled; NoteReplySeen inserts with OR IGNORE, so the
// first time seen stays.
bool CLeanLedger::ReplySeen(const std::string& replyNonce)
{
    const CPreparedStatement querySql = m_database.Prepare("SELECT 1 FROM LeanReplySeen WHERE Nonce = ?1");
    CStatement query(querySql);
    query.Bind(1, std::string_view(replyNonce));
    return query.Step();
}

bool CLeanLedger::MailRefused(const std::string& mailId)
{
    const CPreparedStatement querySql = m_database.Prepare("SELECT 1 FROM LeanRefusedMail WHERE MailId = ?1");
    CStatement query(querySql);
    query.Bind(1, std::string_view(mailId));
    return query.Step();
}

void CLeanLedger::NoteMailRefused(const std::string& mailId, std::int64_t refused)
{
    const CPreparedStatement insertSql =
        m_database.Prepare("INSERT OR IGNORE INTO LeanRefusedMail (MailId, Refused) VALUES (?1, ?2)");
    CStatement insert(insertSql);
    insert.Bind(1, std::string_view(mailId)).Bind(2, static_cast<long long>(refused));
    insert.Execute();
}

void CLeanLedger::NoteReplySeen(const std::string& replyNonce, const std::string& requestNonce,
                                std::int64_t seen)
{
    const CPreparedStatement insertSql = m_database.Prepare(
        "INSERT OR IGNORE INTO LeanReplySeen (Nonce, RequestNonce, Seen) VALUES (?1, ?2, ?3)");
    CStatement insert(insertSql);
    insert.Bind(1, std::string_view(replyNonce))
        .Bind(2, std::string_view(requestNonce))
        .Bind(3, static_cast<long long>(seen));
    insert.Execute();
}

bool CLeanLedger::AddPart(const CLedgerPart& part)
{
    const CPreparedStatement insertSql =
        m_database.Prepare("INSERT OR IGNORE INTO LeanPart (Bundle, Part, Parts, Robot, Gateway, "
                           "RequestNonce, ReplyNonce, Time, "
                           "BundleDigest, BundleSize, Answers, MailBytes, Received, Bytes) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    CStatement insert(insertSql);
    const std::string answers = AnswersText(part.answers);
    insert.Bind(1, std::string_view(part.bundle)).Bind(2, part.part).Bind(3, part.parts);
    insert.Bind(4, std::string_view(part.robot)).Bind(5, std::string_view(part.gateway));
    insert.Bind(6, std::string_view(part.requestNonce)).Bind(7, std::string_view(part.replyNonce));
    insert.Bind(8, static_cast<long long>(part.time)).Bind(9, std::string_view(part.bundleDigest));
    insert.Bind(10, static_cast<long long>(part.bundleSize)).Bind(11, std::string_view(answers));
    insert.Bind(12, static_cast<long long>(part.mailBytes)).Bind(13, static_cast<long long>(part.received));
    insert.BindBlob(14, part.bytes);
    insert.Execute();
    // OR IGNORE makes a part already held a no-op, reported as false through sqlite3_changes.
    return sqlite3_changes(m_database.Handle()) > 0;
}

std::vector<CLedgerPart> CLeanLedger::Parts(const std::string& bundle)
{
    const CPreparedStatement querySql =
        m_database.Prepare("SELECT Part, Parts, Robot, Gateway, RequestNonce, ReplyNonce, Time, "
                           "BundleDigest, BundleSize, Answers, "
                           "MailBytes, Received, Bytes FROM LeanPart WHERE Bundle = ?1 ORDER BY Part");
    CStatement query(querySql);
    query.Bind(1, std::string_view(bundle));
    std::vector<CLedgerPart> parts;
    while (query.Step()) {
        CLedgerPart part;
        part.bundle = bundle;
        part.part = query.Int(0);
        part.parts = query.Int(1);
        part.robot = query.Text(2);
        part.gateway = query.Text(3);
        part.requestNonce = query.Text(4);
        part.replyNonce = query.Text(5);
        part.time = query.Int64(6);
        part.bundleDigest = query.Text(7);
        // The size is stored as a signed 64-bit integer and cast back to unsigned.
        part.bundleSize = static_cast<std::uint64_t>(query.Int64(8));
        part.answers = ParseAnswers(query.Text(9));
        part.mailBytes = query.Int64(10);
        part.received = query.Int64(11);
        part.bytes = std::string(query.Blob(12));
        parts.push_back(std::move(part));
    }
    return parts;
}

void CLeanLedger::DropParts(const std::string& bundle)
{
    for (const char* sql :
         {"DELETE FROM LeanPart WHERE Bundle = ?1", "DELETE FROM LeanResend WHERE Bundle = ?1"}) {
        const CPreparedStatement dropSql = m_database.Prepare(sql);
        CStatement drop(dropSql);
        drop.Bind(1, std::string_view(bundle));
        drop.Execute();
    }
}

std::vector<CMissingParts> CLeanLedger::PartsToAskFor(const std::string& router, std::int64_t now)
{
    struct CCandidate
    {
        std::string bundle;
        int parts = 0;
        std::string answers;
    };
    std::vector<CCandidate> candidates;
    {
        // Bundles whose newest part is old enough, asked for few enough times and long enough ago.
        const CPreparedStatement querySql = m_database.Prepare(
            "SELECT p.Bundle, MAX(p.Parts), MAX(p.Answers) FROM LeanPart p "
            "JOIN LeanRequest r ON r.Nonce = p.RequestNonce "
            "LEFT JOIN LeanResend s ON s.Bundle = p.Bundle "
            "WHERE r.Router = ?1 AND (s.Bundle IS NULL OR (s.Times < ?3 AND s.Asked <= ?2 - ?4)) "
            "GROUP BY p.Bundle HAVING MAX(p.Received) <= ?2 - ?4 AND COUNT(*) < MAX(p.Parts) "
            "ORDER BY MIN(p.Received)");
        // Each part joins at most one request and one resend row, both on primary keys, so
        // COUNT(*) counts the parts received. Example: Parts 3 with parts 1 and 3 held gives 2 <
        // 3, a candidate.
        CStatement query(querySql);
        query.Bind(1, std::string_view(router)).Bind(2, static_cast<long long>(now)).Bind(3, MaxResends);
        query.Bind(4, static_cast<long long>(ResendAfterSeconds));
        while (query.Step())
            candidates.push_back({query.Text(0), query.Int(1), query.Text(2)});
    }
    std::vector<CMissingParts> missing;
    const CPreparedStatement waiting =
        m_database.Prepare("SELECT 1 FROM CacheEntry WHERE ID = ?1 AND Status = ?2");
    for (const CCandidate& candidate : candidates) {
        const std::vector<std::int64_t> rows = ParseAnswers(candidate.answers);
        // A bundle is asked for only while some row it answers is still in Requested state; if
        // none is, it is skipped.
        const bool anyWaits = std::any_of(rows.begin(), rows.end(), [&waiting](std::int64_t id) {
            CStatement query(waiting);
            query.Bind(1, static_cast<long long>(id)).Bind(2, static_cast<int>(StatusRequested));
            return query.Step();
        });
        if (!anyWaits)
            continue;
        std::set<int> have;
        for (const CLedgerPart& part : Parts(candidate.bundle))
            have.insert(part.part);
        CMissingParts entry{candidate.bundle, {}};
        // Part numbers run from 1 to the declared count; the gaps are what gets asked for.
        for (int part = 1; part <= candidate.parts; ++part) {
            if (have.count(part) == 0)
                entry.parts.push_back(part);
        }
        if (!entry.parts.empty())
            missing.push_back(std::move(entry));
    }
    return missing;
}

void CLeanLedger::NoteAsked(const std::string& bundle, std::int64_t now)
{
    // The first ask inserts Times 1; later ones move Asked and add one to Times, which
    // PartsToAskFor compares with the wait and MaxResends.
    const CPreparedStatement upsertSql =
        m_database.Prepare("INSERT INTO LeanResend (Bundle, Asked, Times) VALUES (?1, ?2, 1) "
                           "ON CONFLICT (Bundle) DO UPDATE SET Asked = ?2, Times = Times + 1");
    CStatement upsert(upsertSql);
    upsert.Bind(1, std::string_view(bundle)).Bind(2, static_cast<long long>(now));
    upsert.Execute();
}

void CLeanLedger::Prune(std::int64_t now)
{
    const long long before = now - KeepSeconds;
    // One cutoff serves every table. LeanRequestRow and LeanResend go first because their
    // subqueries read LeanRequest and LeanPart, which the statements after them empty; a bundle's
    // parts go only when its newest part is older than the cutoff.
    for (const char* sql :
         {"DELETE FROM LeanRequestRow WHERE Nonce IN (SELECT Nonce FROM LeanRequest WHERE Sent < ?1)",
          "DELETE FROM LeanRequest WHERE Sent < ?1", "DELETE FROM LeanReplySeen WHERE Seen < ?1",
          "DELETE FROM LeanRefusedMail WHERE Refused < ?1",
          "DELETE FROM LeanResend WHERE Bundle IN (SELECT Bundle FROM LeanPart GROUP BY Bundle "
          "HAVING MAX(Received) < ?1)",
          "DELETE FROM LeanPart WHERE Bundle IN (SELECT Bundle FROM LeanPart GROUP BY Bundle "
          "HAVING MAX(Received) < ?1)"}) {
        const CPreparedStatement pruneSql = m_database.Prepare(sql);
        CStatement prune(pruneSql);
        prune.Bind(1, before);
        prune.Execute();
    }
}

} // namespace lw
