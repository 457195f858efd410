/*
 * Sorts the mail library's exceptions into reach problems, connection problems and permanent SMTP
 * refusals, and turns them into the text the user sees. IsConnectionProblem accepts every reach
 * problem plus TLS, log-on and certificate failures. MailReason prefers the server's own answer
 * and falls back on DescribeMailException, which walks the library's chain of causes.
 */
#include "mail/MailErrors.h"

#include "mail/MailCommon.h"

#include <typeinfo>
#include <vmime/net/smtp/SMTPExceptions.hpp>
#include <vmime/vmime.hpp>

namespace lw {

std::string DescribeMailException(const std::exception& e)
{
    const auto* v = dynamic_cast<const vmime::exception*>(&e);
    // An exception not from the mail library gives only its what() text.
    if (v == nullptr)
        return e.what();
    std::string text = std::string(v->name()) + ": " + v->what();
    // Each cause in the chain is appended after a semicolon: "name: text; name: text".
    for (const vmime::exception* other = v->other(); other != nullptr; other = other->other())
        text += "; " + std::string(other->name()) + ": " + other->what();
    return text;
}

namespace {

// vmime's GnuTLS socket keeps a copy of what its transport threw and throws that copy as the
// plain base class, so a timeout under TLS arrives as a bare vmime::exception with the timeout's
// text. Anything else of that bare type keeps its meaning.
bool IsTimeoutSeenThroughTls(const std::exception& e)
{
    // Built once from a fresh timeout exception, so the comparison uses the library's own wording.
    static const std::string timedOut = vmime::exceptions::operation_timed_out().what();
    // The exact-type test keeps subclasses that happen to share the text out.
    return typeid(e) == typeid(vmime::exception) && timedOut == e.what();
}

} // namespace

bool IsReachProblem(const std::exception& e)
{
    return dynamic_cast<const vmime::exceptions::socket_exception*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::connection_error*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::operation_timed_out*>(&e) != nullptr ||
           IsTimeoutSeenThroughTls(e) ||
           dynamic_cast<const vmime::exceptions::not_connected*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::connection_greeting_error*>(&e) != nullptr;
}

bool IsConnectionProblem(const std::exception& e)
{
    return IsReachProblem(e) || dynamic_cast<const vmime::exceptions::tls_exception*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::authentication_error*>(&e) != nullptr ||
           dynamic_cast<const vmime::security::cert::certificateException*>(&e) != nullptr;
}

std::string MailReason(const std::exception& e)
{
    // The SMTP error is tried first so that its status code shows, giving "the server answered 550
    // " and the trimmed response.
    if (const auto* smtp = dynamic_cast<const vmime::net::smtp::SMTPCommandError*>(&e))
        return "the server answered " + std::to_string(smtp->statusCode()) + " " +
               TrimBlanks(smtp->response());
    if (const auto* command = dynamic_cast<const vmime::exceptions::command_error*>(&e))
        return "the server answered " + TrimBlanks(command->response());
    if (dynamic_cast<const vmime::exceptions::operation_timed_out*>(&e) != nullptr ||
        IsTimeoutSeenThroughTls(e))
        return "no answer from the server in time";
    if (const auto* refused = dynamic_cast<const vmime::exceptions::authentication_error*>(&e))
        return "log-on refused: " + TrimBlanks(refused->response());
    return DescribeMailException(e);
}

bool IsPermanentRefusal(const std::exception& e)
{
    const auto* smtp = dynamic_cast<const vmime::net::smtp::SMTPCommandError*>(&e);
    // Only SMTP status codes from 500 up count as permanent; 4xx answers and every other exception
    // do not.
    return smtp != nullptr && smtp->statusCode() >= 500;
}

} // namespace lw
