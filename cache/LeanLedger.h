// What the gateway remembers of the lean road between passes and across restarts, in tables of
// the cache database (created when the database opens, if missing):
//
//   LeanRequest    (Nonce TEXT PRIMARY KEY, Router TEXT, Sent INTEGER)   one row per request mail
//   LeanRequestRow (Nonce TEXT, RowID INTEGER)                           the Cache rows it asked for
//   LeanReplySeen  (Nonce TEXT PRIMARY KEY, RequestNonce TEXT, Seen INTEGER)
//                                                                        every reply mail believed
//   LeanPart       (Bundle TEXT, Part INTEGER, ... Bytes BLOB)           parts of bundles not whole yet
//   LeanResend     (Bundle TEXT PRIMARY KEY, Asked INTEGER, Times INTEGER)
//                                                                        when missing parts were asked for
//   LeanRefusedMail (MailId TEXT PRIMARY KEY, Refused INTEGER)          refused replies that could not
//                                                                        be moved aside (POP3)
//
// Times are seconds since the epoch. A reply names the request's nonce, so a reply is believed
// only for a request in LeanRequest, and only once (LeanReplySeen). Nothing here knows the
// language of the road: parts are kept as their fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace lw {

class CCacheDatabase;

// One part of a reply bundle, as it came, with what its mail cost.
struct CLedgerPart
{
    std::string bundle{};
    int part = 1;
    int parts = 1;
    std::string robot{};
    std::string gateway{};
    std::string requestNonce{};
    std::string replyNonce{};
    std::int64_t time = 0;
    std::string bundleDigest{};
    std::uint64_t bundleSize = 0;
    std::vector<std::int64_t> answers{};
    std::string bytes{};
    std::int64_t mailBytes = 0; // the size of the mail that brought it
    std::int64_t received = 0;
};

// Parts of one bundle to ask for again.
struct CMissingParts
{
    std::string bundle{};
    std::vector<int> parts{};
};

// Creates the tables where they are missing; the cache database calls it when it opens a file.
// False, with the engine's words in `why`, when it cannot.
bool CreateLeanLedger(sqlite3* db, std::string& why);

class CLeanLedger
{
public:
    // Missing parts are asked for once the bundle's newest part is this old, and again after
    // as long, at most MaxResends times: a part that is only late is not asked for twice, and a
    // robot that keeps losing one is not asked for ever.
    static constexpr std::int64_t ResendAfterSeconds = 60 * 60;
    static constexpr int MaxResends = 3;
    // Requests, seen replies and parts older than this are forgotten: a reply that old is not
    // believed any more, whatever it says.
    static constexpr std::int64_t KeepSeconds = 30 * 24 * 60 * 60;

    explicit CLeanLedger(CCacheDatabase& database) : m_database(database) {}

    // Every operation throws CDbError on an engine failure; none opens a transaction of its own.
    void AddRequest(const std::string& nonce, const std::string& router, std::int64_t sent,
                    const std::vector<std::int64_t>& rows);
    void DropRequest(const std::string& nonce);
    // The router the request went through; nothing for a request never sent (or forgotten).
    std::optional<std::string> RequestRouter(const std::string& nonce);
    std::vector<std::int64_t> RequestRows(const std::string& nonce);

    bool ReplySeen(const std::string& replyNonce);
    void NoteReplySeen(const std::string& replyNonce, const std::string& requestNonce, std::int64_t seen);

    // A refused reply that must stay in the inbox (POP3 has no other folder) is remembered by
    // its id there, so that later passes leave it unread instead of paying for it again.
    bool MailRefused(const std::string& mailId);
    void NoteMailRefused(const std::string& mailId, std::int64_t refused);
    // False when that part of that bundle is kept already (it is left as it was).
    bool AddPart(const CLedgerPart& part);
    // The kept parts of a bundle, in part order.
    std::vector<CLedgerPart> Parts(const std::string& bundle);
    void DropParts(const std::string& bundle);

    // Bundles of requests through `router` that lack parts while some row they answer still
    // waits (Status 3), by the rule above, with the parts they lack.
    std::vector<CMissingParts> PartsToAskFor(const std::string& router, std::int64_t now);
    void NoteAsked(const std::string& bundle, std::int64_t now);

    // Forgets what is older than KeepSeconds.
    void Prune(std::int64_t now);

private:
    CCacheDatabase& m_database;
};

} // namespace lw
