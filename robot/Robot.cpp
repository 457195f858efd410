#include "robot/Robot.h"

#include "resources/Strings.h"
#include "robot/PageResources.h"
#include "robot/ReplyMail.h"
#include "robot/RequestMail.h"

#include <algorithm>

namespace lw {
namespace {

bool IsHtml(const std::string& contentType)
{
    std::string type = contentType.substr(0, contentType.find(';'));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; });
    return type == "text/html" || type == "application/xhtml+xml";
}

} // namespace

std::string FetchErrorPage(const std::string& url, const std::string& reason)
{
    return "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>Page not fetched</title></head>"
           "<body><h1>The robot could not fetch this page</h1>\r\n<p>Address: " +
           HtmlEscape(url) + "</p>\r\n<p>Reason: " + HtmlEscape(reason) + "</p>\r\n</body></html>\r\n";
}

CRobot::CRobot(CRobotSettings settings, CMailSystem& mail, SendFunction send, LogFunction log)
    : m_settings(std::move(settings)), m_mail(mail), m_send(std::move(send)), m_log(std::move(log)),
      m_policy(m_settings.allowSenders, m_settings.requestsPerHour)
{}

void CRobot::LogOnce(const std::string& id, const std::string& line)
{
    if (m_logged.insert(id).second)
        m_log(line);
}

CRobot::PassResult CRobot::RunPass()
{
    PassResult result;
    std::vector<std::string> answered;
    std::string id, error;
    // Deletes wait until the walk is over: the walk goes on from the last identifier it gave.
    for (int rc = m_mail.FindNext("", id, &error); rc == MailOk; rc = m_mail.FindNext(id, id, &error)) {
        CMailMessage envelope;
        if (m_mail.ReadMail(id, true, envelope, &error) != MailOk)
            continue;
        const std::string sender = BareAddress(envelope.senderAddress);
        if (!m_policy.IsAllowed(sender)) {
            ++result.leftAlone;
            LogOnce(id, "left alone: mail from " + sender + " (not on the allow-list): " + envelope.subject);
            continue;
        }
        CMailMessage message;
        if (m_mail.ReadMail(id, false, message, &error) != MailOk) {
            m_log("cannot read mail " + id + " from " + sender + ": " + error);
            continue;
        }
        if (Answer(message, result))
            answered.push_back(id);
        m_mail.FreeMessage(message);
    }
    for (const std::string& done : answered) {
        if (m_mail.DeleteMail(done, &error) != MailOk)
            m_log("answered, but cannot delete request mail " + done + ": " + error);
    }
    return result;
}

bool CRobot::Answer(const CMailMessage& message, PassResult& result)
{
    const std::string sender = BareAddress(message.senderAddress);
    const auto request = ParseRequestMail(message.noteText);
    if (!request) {
        ++result.leftAlone;
        LogOnce(message.id, "left alone: mail from " + sender + " holds no request: " + message.subject);
        return false;
    }
    if (!m_policy.TakeRequest(sender)) {
        ++result.leftAlone;
        LogOnce(message.id, "deferred: " + sender + " has made " +
                                std::to_string(m_settings.requestsPerHour) + " requests this hour; " +
                                request->url + " waits");
        return false;
    }
    m_log("request from " + sender + " (" + std::string(LanguageName(request->language)) +
          "): " + request->url);

    CReplyInput reply;
    reply.language = request->language;
    reply.from = m_settings.address;
    reply.to = sender;
    reply.requestUrl = request->url;
    const CFetchResult page = FetchPage(request->url, m_settings.fetch);
    if (page.ok) {
        reply.page = {request->url, page.contentType.empty() ? "application/octet-stream" : page.contentType,
                      page.body};
        reply.note = "Fetched " + page.finalUrl + ": HTTP " + std::to_string(page.httpStatus) + ", " +
                     std::to_string(page.body.size()) + " bytes.";
    } else {
        reply.page = {request->url, "text/html; charset=utf-8", FetchErrorPage(request->url, page.error)};
        reply.note = "Not fetched: " + page.error;
    }

    std::size_t budget = m_settings.resourceBudget;
    if (page.ok && m_settings.sendResources && IsHtml(page.contentType)) {
        for (const std::string& url : ReferencedResources(page.body, page.finalUrl)) {
            if (budget == 0)
                break;
            CFetchSettings limits = m_settings.fetch;
            limits.maxBytes = budget;
            const CFetchResult resource = FetchPage(url, limits);
            if (!resource.ok || resource.httpStatus != 200)
                continue;
            budget -= resource.body.size();
            reply.resources.push_back({url, resource.contentType, resource.body});
        }
    }

    std::string error;
    const int rc = m_send(CMailRecipient{"", sender}, ComposeReply(reply), &error);
    if (rc != MailOk) {
        ++result.failed;
        m_log("cannot send the reply for " + request->url + " to " + sender + ": " + error);
        return false;
    }
    ++result.answered;
    m_log("answered " + sender + ": " + request->url + " (" +
          (page.ok ? "HTTP " + std::to_string(page.httpStatus) + ", " + std::to_string(page.body.size()) +
                         " bytes, " + std::to_string(reply.resources.size()) + " resources"
                   : "error: " + page.error) +
          ")");
    return true;
}

} // namespace lw
