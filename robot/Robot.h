// The robot's work: one pass over its mailbox answers every request mail it may answer. A
// request mail is deleted only once its reply has been sent; mail it does not answer (senders
// not on the allow-list, mail that holds no request, senders over their hourly allowance) is
// left where it is and logged once.
#pragma once

#include "mail/MailSystem.h"
#include "robot/PageFetcher.h"
#include "robot/SenderPolicy.h"

#include <functional>
#include <set>
#include <string>

namespace lw {

struct CRobotSettings
{
    // The robot's own address: replies come from it, and the gateway's router names it.
    std::string address{};
    std::vector<std::string> allowSenders{};
    int requestsPerHour = 30;
    CFetchSettings fetch{};
    // Images and style sheets of an HTML page travel with it, up to this many bytes in all.
    bool sendResources = true;
    std::size_t resourceBudget = 300 * 1024;
};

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
        int leftAlone = 0;
        int failed = 0; // replies that could not be sent: the request stays for the next pass
    };

    CRobot(CRobotSettings settings, CMailSystem& mail, SendFunction send, LogFunction log);

    PassResult RunPass();

private:
    // TRUE when the request mail may be deleted: its reply has been sent.
    bool Answer(const CMailMessage& message, PassResult& result);
    void LogOnce(const std::string& id, const std::string& line);

    CRobotSettings m_settings;
    CMailSystem& m_mail;
    SendFunction m_send;
    LogFunction m_log;
    CSenderPolicy m_policy;
    std::set<std::string> m_logged; // mails left alone, so that each is reported once
};

// The short page the user sees instead of a page that could not be fetched.
std::string FetchErrorPage(const std::string& url, const std::string& reason);

} // namespace lw
