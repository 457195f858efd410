#include "robot/Robot.h"

#include "robot/AuthenticationResults.h"
#include "robot/BoundedReply.h"
#include "robot/ReplyMail.h"
#include "robot/RequestMail.h"

#include <algorithm>
#include <ctime>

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

std::string Kilobytes(std::uint64_t bytes)
{
    return std::to_string(bytes / 1024) + " KB";
}

} // namespace

CRobot::CRobot(CRobotSettings settings, CMailSystem& mail, SendFunction send, LogFunction log)
    : m_settings(std::move(settings)), m_mail(mail), m_send(std::move(send)), m_log(std::move(log)),
      m_policy(m_settings.allowSenders),
      m_stateFile(m_settings.statePath.empty() ? DefaultRobotStatePath() : m_settings.statePath)
{
    std::vector<std::string> parts = {m_settings.mailbox, m_settings.address, m_settings.trustedAuthServ};
    parts.insert(parts.end(), m_settings.allowSenders.begin(), m_settings.allowSenders.end());
    m_mailboxKey = SettingsKey(parts);
}

void CRobot::LogOnce(const std::string& id, const std::string& line)
{
    if (m_logged.insert(id).second)
        m_log(line);
}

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
    state.Forget(Now());

    std::vector<std::string> answered;
    std::set<std::string> seen;
    std::string id;
    int rc = m_mail.FindNext("", id, &error);
    // Deletes wait until the walk is over: the walk goes on from the last identifier it gave.
    for (; rc == MailOk; rc = m_mail.FindNext(id, id, &error)) {
        seen.insert(id);
        const auto known = state.leftAlone.find({m_mailboxKey, id});
        if (known != state.leftAlone.end()) {
            known->second = Now();
            ++result.leftAlone;
            continue;
        }
        CMailMessage envelope;
        if (m_mail.ReadMail(id, true, envelope, &error) != MailOk)
            continue;
        const Outcome outcome = Handle(envelope, state, result);
        if (outcome != Outcome::Kept)
            answered.push_back(id);
        if (outcome == Outcome::Stop) {
            result.stateFailed = true;
            break;
        }
    }
    // Only a whole walk shows which mails left alone are gone.
    if (rc == MailNoMessages) {
        std::erase_if(state.leftAlone, [&](const auto& entry) {
            return entry.first.first == m_mailboxKey && seen.count(entry.first.second) == 0;
        });
    }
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
    if (!m_policy.IsAllowed(sender)) {
        LeaveAlone(id, "left alone: mail from " + sender + " (not on the allow-list): " + envelope.subject,
                   state, result);
        return Outcome::Kept;
    }
    CMailMessage message;
    std::string error;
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
    const auto request = ParseRequestMail(message.noteText);
    if (!request) {
        LeaveAlone(message.id, "left alone: mail from " + sender + " holds no request: " + message.subject,
                   state, result);
        return Outcome::Kept;
    }
    std::string vouched = "From line believed";
    if (!m_settings.trustedAuthServ.empty()) {
        const CSenderAuthentication check =
            CheckSenderAuthentication(message.authenticationResults, m_settings.trustedAuthServ, sender);
        if (!check.authenticated) {
            LeaveAlone(message.id,
                       "left alone: mail from " + sender + " not vouched for: " + check.reason + "; " +
                           request->url,
                       state, result);
            return Outcome::Kept;
        }
        vouched = check.reason;
    }

    const std::int64_t now = Now();
    if (state.RepliesSince(sender, now - Hour) >= m_settings.requestsPerHour) {
        ++result.leftAlone;
        LogOnce(message.id, "deferred: " + sender + " has had " + std::to_string(m_settings.requestsPerHour) +
                                " replies in the last hour; " + request->url + " waits");
        return Outcome::Kept;
    }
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
    const CBoundedReply bounded = FetchAndCompose(std::move(reply), limits);
    if (bounded.message.empty()) {
        ++result.leftAlone;
        LogOnce(message.id,
                "deferred: " + bounded.summary + " for " + sender + "; " + request->url + " waits");
        return Outcome::Kept;
    }

    std::string error;
    if (m_send(CMailRecipient{"", sender}, bounded.message, &error) != MailOk) {
        ++result.failed;
        m_log("cannot send the reply for " + request->url + " to " + sender + ": " + error);
        return Outcome::Kept;
    }
    ++result.answered;
    m_log("answered " + sender + ": " + request->url + " (" + bounded.summary + ")");
    state.replies.push_back({Now(), bounded.message.size(), sender});
    if (!m_stateFile.Save(state, &error)) {
        m_log("cannot keep the senders' limits (" + error + "): no further request is answered now");
        return Outcome::Stop;
    }
    return Outcome::Answered;
}

} // namespace lw
