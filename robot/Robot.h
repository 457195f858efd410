// The robot's work: one pass over its mailbox answers every request mail it may answer. A
// request mail is deleted only once its reply has been sent. Mail it must not answer (senders not
// on the allow-list, mail that holds no request, a From address its mail server does not vouch
// for) stays where it is, is logged once, and is not read again while it stays; mail over its
// sender's hourly or daily allowance waits for a later pass. A signed request of the lean road
// (from a letterweb gateway whose key the robot holds) is answered with one bundle of all its
// pages; one that fails its signature, time, nonce or sender is left alone like junk, and
// nobody is mailed.
#pragma once

#include "lean/LeanRequest.h"
#include "mail/MailSystem.h"
#include "robot/PageFetcher.h"
#include "robot/PageMode.h"
#include "robot/RobotKeys.h"
#include "robot/RobotState.h"
#include "robot/SenderPolicy.h"
#include "robot/SentBundles.h"
#include "shrink/SentStore.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace lw {

struct CRobotSettings
{
    // The robot's own address: replies come from it, and the gateway's router names it.
    std::string address{};
    // The mailbox the requests arrive in, as its URL: mails left alone are remembered per mailbox.
    std::string mailbox{};
    std::vector<std::string> allowSenders{};
    // The authserv-id of the robot's own mail server: only its Authentication-Results vouch for
    // a request's From address. Empty: the From address is believed.
    std::string trustedAuthServ{};
    int requestsPerHour = 30;
    // Bytes of reply mail per sender in any 24 hours; 0: no bound.
    std::uint64_t bytesPerDay = 20 * 1024 * 1024;
    CFetchSettings fetch{};
    // Images and style sheets of an HTML page travel with it, up to this many bytes in all.
    bool sendResources = true;
    std::size_t resourceBudget = 300 * 1024;
    // How pages for letterweb gateways are shrunk (legacy routers get every byte).
    CShrinkSettings shrink{};
    // Where the limits and the mails left alone are kept between runs; empty: the default place.
    // The bundles sent on the lean road are kept in the folder "bundles" beside it, the page
    // bodies sent (the bases of refreshes) in the folder "sent".
    std::string statePath{};
    // Page bodies sent are kept this many days, in at most this many MB; 0 MB: none are kept,
    // and refreshes go whole.
    int sentStoreDays = DefaultSentStoreDays;
    int sentStoreMB = DefaultSentStoreMB;
    // The letterweb gateways this robot answers signed requests of.
    CRobotKeys keys{};
};

// A request is taken only while its sender may still receive this many bytes today: enough for
// a reply that says the page did not fit.
inline constexpr std::size_t MinReplyBytes = 4 * 1024;

class CRobot
{
public:
    // Sends one whole message (CR LF line ends) to `to`; a mail-layer code.
    using SendFunction =
        std::function<int(const CMailRecipient& to, const std::string& message, std::string* error)>;
    using LogFunction = std::function<void(const std::string& line)>;

    struct PassResult
    {
        int answered = 0;
        int leftAlone = 0; // not answered: left where it is, or waiting for its sender's allowance
        int failed = 0;    // replies that could not be sent: the request stays for the next pass
        // The state file could not be opened or written: the limits cannot be kept, so nothing
        // (more) was answered.
        bool stateFailed = false;
    };

    CRobot(CRobotSettings settings, CMailSystem& mail, SendFunction send, LogFunction log);

    PassResult RunPass();

private:
    enum class Outcome
    {
        Answered, // the reply has gone: the request mail may be deleted
        Kept,
        Stop, // answered, but the limits could not be kept: nothing more is answered now
    };

    Outcome Handle(const CMailMessage& envelope, CRobotState& state, PassResult& result);
    Outcome Answer(const CMailMessage& message, const std::string& sender, CRobotState& state,
                   PassResult& result);
    Outcome AnswerSigned(const CMailMessage& message, const std::string& sender, const std::string& vouched,
                         CRobotState& state, PassResult& result);
    // The reply mails of the parts a signed request asks again for; `notes` say what cannot be
    // sent again, for the log once the request is answered.
    std::vector<std::string> ResendMails(const lean::CRequest& request, const lean::CKey& key,
                                         std::vector<std::string>& notes);
    // Sends `mails` to `to`; FALSE when one fails (those before it have gone).
    bool SendAll(const std::string& to, const std::vector<std::string>& mails, std::string& error);
    void LeaveAlone(const std::string& id, const std::string& line, CRobotState& state, PassResult& result);
    void LogOnce(const std::string& id, const std::string& line);

    CRobotSettings m_settings;
    CMailSystem& m_mail;
    SendFunction m_send;
    LogFunction m_log;
    CSenderPolicy m_policy;
    CRobotStateFile m_stateFile;
    CSentBundles m_bundles;
    CSentStore m_sentPages;
    // Names this robot's verdicts in the state file: its mailbox and the settings they rest on,
    // so that changed settings judge the mails left alone afresh.
    std::string m_mailboxKey;
    std::set<std::string> m_logged; // mails waiting for an allowance, so that each is reported once
};

} // namespace lw
