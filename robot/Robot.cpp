/*
 * Answers request mails for one mailbox in passes. RunPass holds the state file through a walk of
 * the mailbox and hands each mail to Handle and then Answer. Each mail is left alone (recorded
 * under a key of the settings so later passes skip it unread), deferred (kept and retried next
 * pass), or answered. A plain request becomes one reply through FetchAndCompose; a signed request
 * goes to AnswerSigned, which sends bundle parts again and a new bundle of fetched pages. Replies
 * recorded in the state bound each sender's replies per hour and bytes per day.
 */
#include "robot/Robot.h"

#include "lean/LeanReply.h"
#include "mail/MailAddress.h"
#include "robot/AuthenticationResults.h"
#include "robot/BoundedReply.h"
#include "robot/LeanAnswer.h"
#include "robot/ReplyMail.h"
#include "robot/RequestMail.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace lw {
namespace {

constexpr std::int64_t Hour = 3600;
constexpr std::int64_t Day = 24 * Hour;

std::int64_t Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// FNV-1a: a short stable name for a set of settings.
std::string SettingsKey(const std::vector<std::string>& parts)
{
    // 64-bit FNV-1a over each part followed by a line end, so ["ab","c"] and ["a","bc"] give
    // different keys. The result is written as 16 lower-case hex digits, most significant first.
    std::uint64_t hash = 14695981039346656037ULL;
    for (const std::string& part : parts) {
        for (const char c : part + '\n') {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ULL;
        }
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string key;
    for (int shift = 60; shift >= 0; shift -= 4)
        key += Hex[(hash >> shift) & 0x0f];
    return key;
}

// Whole kilobytes, rounded down: 1536 bytes read "1 KB", and 1023 bytes read "0 KB".
std::string Kilobytes(std::uint64_t bytes)
{
    return std::to_string(bytes / 1024) + " KB";
}

// A folder beside the state file.
std::string StateFolder(const std::string& statePath, const char* name)
{
    // Example: state path "dir/robot.state" with name "sent" gives "dir/sent"; a path with no
    // slash gives "./sent".
    const std::size_t slash = statePath.rfind('/');
    return (slash == std::string::npos ? std::string(".") : statePath.substr(0, slash)) + "/" + name;
}

std::size_t TotalBytes(const std::vector<std::string>& mails)
{
    std::size_t total = 0;
    for (const std::string& mail : mails)
        total += mail.size();
    return total;
}

} // namespace

// The sent-page store keeps pages for sentStoreDays days and within sentStoreMB megabytes; both
// values are widened to 64 bits before they are multiplied.
CRobot::CRobot(CRobotSettings settings, CMailSystem& mail, SendFunction send, LogFunction log)
    : m_settings(std::move(settings)), m_mail(mail), m_send(std::move(send)), m_log(std::move(log)),
      m_policy(m_settings.allowSenders),
      m_stateFile(m_settings.statePath.empty() ? DefaultRobotStatePath() : m_settings.statePath),
      m_bundles(StateFolder(m_stateFile.Path(), "bundles")),
      m_sentPages(StateFolder(m_stateFile.Path(), "sent"), std::int64_t{m_settings.sentStoreDays} * Day,
                  static_cast<std::uint64_t>(m_settings.sentStoreMB) * 1024 * 1024)
{
    // Mails left alone are remembered under this key. Changing the mailbox, the address, the
    // trusted authentication server or the allow-list therefore makes every mail be looked at
    // afresh.
    std::vector<std::string> parts = {m_settings.mailbox, m_settings.address, m_settings.trustedAuthServ};
    parts.insert(parts.end(), m_settings.allowSenders.begin(), m_settings.allowSenders.end());
    m_mailboxKey = SettingsKey(parts);
}

// Logs only the first time `id` is seen over this robot's life, so a request that waits pass after
// pass is logged once.
void CRobot::LogOnce(const std::string& id, const std::string& line)
{
    if (m_logged.insert(id).second)
        m_log(line);
}

// Records the mail under this mailbox key with the current time, so later passes skip it without
// reading it. The mail is neither answered nor deleted.
void CRobot::LeaveAlone(const std::string& id, const std::string& line, CRobotState& state,
                        PassResult& result)
{
    ++result.leftAlone;
    state.leftAlone[{m_mailboxKey, id}] = Now();
    m_log(line);
}

CRobot::PassResult CRobot::RunPass()
{
    PassResult result;
    CRobotState state;
    std::string error, notice;
    // Held for the whole pass: a second robot on the same state file waits, so the two cannot
    // both spend what a sender has left.
    if (!m_stateFile.Open(state, &error, &notice)) {
        result.stateFailed = true;
        m_log("cannot keep the senders' limits (" + error + "): no request is answered");
        return result;
    }
    if (!notice.empty())
        m_log(notice);
    // Each store is given the current time to drop what it no longer keeps, before the walk
    // begins.
    state.Forget(Now());
    m_bundles.Prune(Now());
    m_sentPages.Prune(Now());

    std::vector<std::string> answered;
    std::set<std::string> seen;
    std::string id;
    // The walk starts from an empty identifier, and each FindNext goes on from the last identifier
    // it gave. It ends on MailNoMessages or on any other result.
    int rc = m_mail.FindNext("", id, &error);
    // Deletes wait until the walk is over: the walk goes on from the last identifier it gave.
    for (; rc == MailOk; rc = m_mail.FindNext(id, id, &error)) {
        seen.insert(id);
        // A mail already left alone is counted again and its time refreshed, but it is not read.
        const auto known = state.leftAlone.find({m_mailboxKey, id});
        if (known != state.leftAlone.end()) {
            known->second = Now();
            ++result.leftAlone;
            continue;
        }
        CMailMessage envelope;
        // This first read, with `true`, feeds the allow-list check in Handle. A mail that cannot
        // be read is skipped without being remembered, and is tried again next pass.
        if (m_mail.ReadMail(id, true, envelope, &error) != MailOk)
            continue;
        const Outcome outcome = Handle(envelope, state, result);
        // Stop also means a reply went out, so that request mail is deleted too.
        if (outcome != Outcome::Kept)
            answered.push_back(id);
        if (outcome == Outcome::Stop) {
            result.stateFailed = true;
            break;
        }
    }
    // Only a whole walk shows which mails left alone are gone.
    if (rc == MailNoMessages) {
        // Drops remembered mails of this mailbox key that the walk did not see, while entries
        // under other keys stay. Example: a left-alone mail deleted from the mailbox by hand is
        // forgotten here.
        std::erase_if(state.leftAlone, [&](const auto& entry) {
            return entry.first.first == m_mailboxKey && seen.count(entry.first.second) == 0;
        });
    }
    // A failing save still lets the answered mails be deleted below; the pass then reports
    // stateFailed.
    if (!m_stateFile.Save(state, &error)) {
        result.stateFailed = true;
        m_log("cannot keep the senders' limits: " + error);
    }
    // Still under the lock: a robot reading the same mailbox must not find them and answer again.
    for (const std::string& done : answered) {
        if (m_mail.DeleteMail(done, &error) != MailOk)
            m_log("answered, but cannot delete request mail " + done + ": " + error);
    }
    m_stateFile.Close();
    return result;
}

CRobot::Outcome CRobot::Handle(const CMailMessage& envelope, CRobotState& state, PassResult& result)
{
    const std::string& id = envelope.id;
    const std::string sender = BareAddress(envelope.senderAddress);
    // Mail from a sender off the allow-list is left alone after only the envelope has been read,
    // and its subject is logged.
    if (!m_policy.IsAllowed(sender)) {
        LeaveAlone(id, "left alone: mail from " + sender + " (not on the allow-list): " + envelope.subject,
                   state, result);
        return Outcome::Kept;
    }
    CMailMessage message;
    std::string error;
    // A failed full read is not remembered, so the mail is tried again on the next pass.
    if (m_mail.ReadMail(id, false, message, &error) != MailOk) {
        m_log("cannot read mail " + id + " from " + sender + ": " + error);
        return Outcome::Kept;
    }
    const Outcome outcome = Answer(message, sender, state, result);
    m_mail.FreeMessage(message);
    return outcome;
}

CRobot::Outcome CRobot::Answer(const CMailMessage& message, const std::string& sender, CRobotState& state,
                               PassResult& result)
{
    // A signed request is recognised first and is never parsed as a plain command.
    const bool isSigned = lean::IsLeanRequest(message.noteText);
    const auto request = isSigned ? std::nullopt : ParseRequestMail(message.noteText);
    if (!isSigned && !request) {
        LeaveAlone(message.id, "left alone: mail from " + sender + " holds no request: " + message.subject,
                   state, result);
        return Outcome::Kept;
    }
    const std::string asked = isSigned ? "a signed request" : request->url;
    std::string vouched = "From line believed";
    // Authentication is checked only when a trusted server is set. Otherwise the From line is
    // taken as it stands, and the log says so.
    if (!m_settings.trustedAuthServ.empty()) {
        const CSenderAuthentication check =
            CheckSenderAuthentication(message.authenticationResults, m_settings.trustedAuthServ, sender);
        if (!check.authenticated) {
            LeaveAlone(message.id,
                       "left alone: mail from " + sender + " not vouched for: " + check.reason + "; " + asked,
                       state, result);
            return Outcome::Kept;
        }
        vouched = check.reason;
    }
    if (isSigned)
        return AnswerSigned(message, sender, vouched, state, result);

    const std::int64_t now = Now();
    // Deferrals count as left alone in the result but are not recorded in the state. Each pass
    // tries them again until the sender's limits allow.
    if (state.RepliesSince(sender, now - Hour) >= m_settings.requestsPerHour) {
        ++result.leftAlone;
        LogOnce(message.id, "deferred: " + sender + " has had " + std::to_string(m_settings.requestsPerHour) +
                                " replies in the last hour; " + request->url + " waits");
        return Outcome::Kept;
    }
    // SIZE_MAX means no daily limit, which applies when bytesPerDay is 0. Example: a limit of 10
    // MB with 12 MB spent in the last day leaves 0, below MinReplyBytes, so the request waits.
    std::size_t bytesLeft = SIZE_MAX;
    if (m_settings.bytesPerDay > 0) {
        const std::uint64_t spent = state.BytesSince(sender, now - Day);
        const std::uint64_t left = spent < m_settings.bytesPerDay ? m_settings.bytesPerDay - spent : 0;
        bytesLeft = static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX));
        if (bytesLeft < MinReplyBytes) {
            ++result.leftAlone;
            LogOnce(message.id, "deferred: " + sender + " has had " + Kilobytes(spent) + " of replies of " +
                                    Kilobytes(m_settings.bytesPerDay) + " a day; " + request->url + " waits");
            return Outcome::Kept;
        }
    }
    m_log("request from " + sender + " (" + std::string(LanguageName(request->language)) + ", " + vouched +
          "): " + request->url);

    CReplyInput reply;
    reply.language = request->language;
    reply.from = m_settings.address;
    reply.to = sender;
    reply.requestUrl = request->url;
    CReplyLimits limits;
    limits.fetch = m_settings.fetch;
    limits.sendResources = m_settings.sendResources;
    limits.resourceBudget = m_settings.resourceBudget;
    limits.replyBytes = bytesLeft;
    // replyBytes bounds the reply to what the sender has left today. An empty message means no
    // reply fits, and the summary says why.
    const CBoundedReply bounded = FetchAndCompose(std::move(reply), limits);
    if (bounded.message.empty()) {
        ++result.leftAlone;
        LogOnce(message.id,
                "deferred: " + bounded.summary + " for " + sender + "; " + request->url + " waits");
        return Outcome::Kept;
    }

    std::string error;
    // A send failure keeps the mail for the next pass and records nothing against the sender.
    if (m_send(CMailRecipient{"", sender}, bounded.message, &error) != MailOk) {
        ++result.failed;
        m_log("cannot send the reply for " + request->url + " to " + sender + ": " + error);
        return Outcome::Kept;
    }
    ++result.answered;
    m_log("answered " + sender + ": " + request->url + " (" + bounded.summary + ")");
    // The state is saved after each answer, not only at the end of the pass, so this reply's bytes
    // count before the next request is judged. A failing save ends the pass with Stop.
    state.replies.push_back({Now(), bounded.message.size(), sender});
    if (!m_stateFile.Save(state, &error)) {
        m_log("cannot keep the senders' limits (" + error + "): no further request is answered now");
        return Outcome::Stop;
    }
    return Outcome::Answered;
}

bool CRobot::SendAll(const std::string& to, const std::vector<std::string>& mails, std::string& error)
{
    for (const std::string& mail : mails) {
        // Mails go in order, and sending stops at the first failure; the mails before it have
        // already gone.
        if (m_send(CMailRecipient{"", to}, mail, &error) != MailOk)
            return false;
    }
    return true;
}

std::vector<std::string> CRobot::ResendMails(const lean::CRequest& request, const lean::CKey& key,
                                             std::vector<std::string>& notes)
{
    std::vector<lean::CReplyPart> again;
    // Each resend names a kept bundle and the part numbers the gateway lacks. What cannot be sent
    // goes into `notes` instead.
    for (const lean::CResendRequest& resend : request.resend) {
        const std::optional<CSentBundle> bundle = m_bundles.Find(resend.bundle);
        // Another gateway's bundle is as unknown to this one as one never sent.
        if (!bundle || !IsSameMailbox(bundle->gateway, request.gateway)) {
            notes.push_back("asked again by " + request.gateway + " for bundle " + resend.bundle +
                            ", which is not kept (never sent to it, or older than " +
                            std::to_string(KeptBundleSeconds / 86400) + " days): nothing sent for it");
            continue;
        }
        // The header is the kept bundle's own except for a fresh time, so the parts cut below
        // match the first sending part for part.
        lean::CReplyPart header;
        header.robot = m_settings.address;
        header.gateway = request.gateway;
        header.requestNonce = request.nonce;
        header.time = Now();
        header.bundle = bundle->id;
        header.answers = bundle->answers;
        // Cut as it was the first time, so that each part carries the bytes it carried then.
        const std::vector<lean::CReplyPart> parts =
            lean::CutIntoParts(bundle->packed, bundle->capacity, header);
        // The set sorts the numbers and drops duplicates, so a part asked for twice is sent once.
        // Part numbers count from 1.
        for (const int number : std::set<int>(resend.parts.begin(), resend.parts.end())) {
            if (number < 1 || number > static_cast<int>(parts.size())) {
                notes.push_back("asked again by " + request.gateway + " for part " + std::to_string(number) +
                                " of bundle " + bundle->id + ", which has " + std::to_string(parts.size()) +
                                " parts");
                continue;
            }
            lean::CReplyPart part = parts[static_cast<std::size_t>(number - 1)];
            // Each part sent again carries a new reply nonce.
            part.replyNonce = lean::NewNonce();
            again.push_back(std::move(part));
        }
    }
    return ComposeLeanMails(again, key);
}

CRobot::Outcome CRobot::AnswerSigned(const CMailMessage& message, const std::string& sender,
                                     const std::string& vouched, CRobotState& state, PassResult& result)
{
    // Every refusal leaves the mail alone for good under this mailbox key.
    const auto refuse = [&](const std::string& why) {
        LeaveAlone(message.id, "left alone: signed request from " + sender + " refused: " + why, state,
                   result);
        return Outcome::Kept;
    };
    std::string why;
    // The signature is checked with the key configured for the gateway the request names. When it
    // is not accepted, `why` holds the reason.
    const std::optional<lean::CRequest> request = lean::ReadRequest(
        message.noteText, [this](std::string_view gateway) { return m_settings.keys.KeyFor(gateway); }, why);
    if (!request)
        return refuse(why);
    // The gateway signs its own address; a mail from anyone else is not its request, however
    // it came by the text.
    if (!IsSameMailbox(request->gateway, sender))
        return refuse("it names the gateway " + request->gateway + ", but comes from " + sender);
    const std::int64_t now = Now();
    // A non-empty refusal from the state, given the request's time and nonce, is enough to refuse.
    // The nonce itself is remembered only once the reply has gone.
    if (const std::string refusal = state.SignedRequestRefusal(request->time, request->nonce, now);
        !refusal.empty())
        return refuse(refusal);
    const lean::CKey key = *m_settings.keys.KeyFor(request->gateway);
    const std::string what = std::to_string(request->pages.size()) + " pages, " +
                             std::to_string(request->resend.size()) + " bundles asked again";

    // The hourly allowance also bounds how many pages are fetched: with 20 an hour and 17 replies
    // in the last hour, 3 pages are left.
    const int pagesLeft = m_settings.requestsPerHour - state.RepliesSince(sender, now - Hour);
    if (pagesLeft <= 0) {
        ++result.leftAlone;
        LogOnce(message.id, "deferred: " + sender + " has had " + std::to_string(m_settings.requestsPerHour) +
                                " replies in the last hour; a signed request of " + what + " waits");
        return Outcome::Kept;
    }
    std::size_t bytesLeft = SIZE_MAX;
    if (m_settings.bytesPerDay > 0) {
        const std::uint64_t spent = state.BytesSince(sender, now - Day);
        const std::uint64_t left = spent < m_settings.bytesPerDay ? m_settings.bytesPerDay - spent : 0;
        bytesLeft = static_cast<std::size_t>(std::min<std::uint64_t>(left, SIZE_MAX));
    }
    std::vector<std::string> notes;
    // Parts sent again are composed before the daily check, so their size counts against it. If
    // the request waits, they are composed again on a later pass.
    std::vector<std::string> mails = ResendMails(*request, key, notes);
    // At least MinReplyBytes must remain after the resent mails. Testing bytesLeft against
    // MinReplyBytes first keeps the subtraction from wrapping below zero.
    if (bytesLeft < MinReplyBytes || TotalBytes(mails) > bytesLeft - MinReplyBytes) {
        ++result.leftAlone;
        LogOnce(message.id, "deferred: " + sender + " has too little of its " +
                                Kilobytes(m_settings.bytesPerDay) + " a day left; a signed request of " +
                                what + " waits");
        return Outcome::Kept;
    }
    m_log("signed request from " + sender + " (" + vouched + "): " + what);

    const std::size_t resentMails = mails.size();
    int pagesFetched = 0;
    std::string bundleSummary;
    if (!request->pages.empty()) {
        CLeanLimits limits;
        limits.fetch = m_settings.fetch;
        limits.sendResources = m_settings.sendResources;
        limits.resourceBudget = m_settings.resourceBudget;
        limits.pagesLeft = pagesLeft;
        limits.shrink = m_settings.shrink;
        // The fetch may use only what the resent mails left of the day's bytes.
        limits.replyBytes = bytesLeft - TotalBytes(mails);
        // The sent-page store is passed only when it has a size; otherwise no store is given.
        CFetchedBundle fetched = FetchBundle(request->pages, limits, request->have,
                                             m_settings.sentStoreMB > 0 ? &m_sentPages : nullptr);
        pagesFetched = fetched.fetched;
        for (const std::string& note : fetched.notes)
            m_log(note);

        lean::CReplyPart header;
        header.robot = m_settings.address;
        header.gateway = request->gateway;
        header.requestNonce = request->nonce;
        header.time = now;
        header.bundle = lean::NewNonce();
        header.answers = fetched.answers;
        // Part capacity comes from the largest mail the gateway's request accepts.
        const std::size_t capacity = lean::PartCapacity(request->maxMailKB);
        std::string packed;
        std::vector<std::string> bundleMails;
        // The estimates of the fetch are generous; this is the bound that holds. Pages that do
        // not fit go, the last first, each replaced by its reason.
        for (;;) {
            packed = lean::PackBundle(fetched.bundle);
            std::vector<lean::CReplyPart> parts = lean::CutIntoParts(packed, capacity, header);
            for (lean::CReplyPart& part : parts)
                part.replyNonce = lean::NewNonce();
            bundleMails = ComposeLeanMails(parts, key);
            if (TotalBytes(bundleMails) <= limits.replyBytes)
                break;
            // From the end, the last page item with a non-zero status is replaced by its reason
            // and the bundle is packed again. The count of pages fetched well drops by one each
            // time.
            const auto last = std::find_if(
                fetched.bundle.items.rbegin(), fetched.bundle.items.rend(),
                [](const lean::CBundleItem& item) { return IsPageItem(item) && item.status != 0; });
            // When no such page is left, even the reasons are too large, and the whole request
            // waits.
            if (last == fetched.bundle.items.rend()) {
                ++result.leftAlone;
                LogOnce(message.id, "deferred: not even the reasons for its pages fit in what " + sender +
                                        " has left today; a signed request of " + what + " waits");
                return Outcome::Kept;
            }
            --fetched.fetchedOk;
            ReplaceWithReason(fetched.bundle, last->requestId,
                              "the page is larger than the " + Kilobytes(limits.replyBytes) +
                                  " of mail left of your daily allowance");
        }
        std::string error;
        // A bundle that cannot be kept is still sent; only a later request to send its parts again
        // finds nothing.
        if (!m_bundles.Keep({header.bundle, request->gateway, capacity, header.answers, packed}, &error))
            m_log("cannot keep bundle " + header.bundle + " to send its parts again: " + error);
        bundleSummary = "bundle " + header.bundle + " of " + std::to_string(packed.size()) + " bytes in " +
                        std::to_string(bundleMails.size()) + " mails, " + std::to_string(fetched.fetchedOk) +
                        " of " + std::to_string(request->pages.size()) + " pages fetched";
        std::move(bundleMails.begin(), bundleMails.end(), std::back_inserter(mails));
    }

    std::string error;
    if (!SendAll(request->gateway, mails, error)) {
        // The request stays, its nonce unspent: the next pass answers it afresh. Parts that went
        // belong to a bundle that is kept, should the gateway ask for the rest.
        ++result.failed;
        m_log("cannot send the reply to the signed request of " + sender + ": " + error);
        return Outcome::Kept;
    }
    ++result.answered;
    // Notes about bundles that could not be sent again are logged only once the reply has gone.
    for (const std::string& note : notes)
        m_log(note);
    const std::size_t total = TotalBytes(mails);
    m_log("answered " + sender + ": " + (bundleSummary.empty() ? "no pages" : bundleSummary) + "; " +
          std::to_string(resentMails) + " parts sent again; " + std::to_string(total) + " bytes of mail");
    // Each page fetched counts as a reply against the hourly allowance; the mail bytes are
    // shared out among them.
    const std::size_t entries = static_cast<std::size_t>(std::max(1, pagesFetched));
    const std::int64_t sent = Now();
    // Example: 10003 bytes over 3 pages gives entries of 3335, 3334 and 3334. With no page
    // fetched, one entry holds the whole total.
    for (std::size_t i = 0; i < entries; ++i)
        state.replies.push_back({sent, total / entries + (i == 0 ? total % entries : 0), sender});
    // Remembering the nonce only after a successful send means a request whose reply failed is
    // answered afresh on the next pass.
    state.RememberNonce(request->nonce, request->time);
    // A failing save ends the pass with Stop. The reply has already gone, so the request mail is
    // still deleted.
    if (!m_stateFile.Save(state, &error)) {
        m_log("cannot keep the senders' limits (" + error + "): no further request is answered now");
        return Outcome::Stop;
    }
    return Outcome::Answered;
}

} // namespace lw
