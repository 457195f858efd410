// The answer of every mail operation: what happened, and on failure the reason in words. Its
// own header so that the transports and the passes need neither the facade nor the session.
#pragma once

#include <ostream>
#include <string>
#include <utility>

namespace lw {

enum class EMailResult
{
    Ok,
    // Unknown scheme or malformed profile, a store or Maildir that cannot be opened at all, a
    // mail that cannot be sent, or any other failed operation.
    Failure,
    // Log-on refused: authentication, TLS verification; or no account where one is needed.
    LogOnFailure,
    // The server refused this mail for good (an SMTP 5xx answer): sending it again cannot help.
    Refused,
    // The server could not be reached, did not answer in time, or dropped the connection; or
    // the operation was cancelled. Worth trying again later.
    Unreachable,
    // Find-next walked past the last message (Simple MAPI's MAPI_E_NO_MESSAGES).
    NoMessages,
    // Read or delete: no message with that identifier (any more).
    UnknownMessage,
};

struct CMailResult
{
    EMailResult code = EMailResult::Ok;
    // Why, for a failure; never holds a password. Empty for Ok and NoMessages.
    std::string text{};

    CMailResult() = default;
    // Implicit: an operation that has nothing to say returns its code alone.
    CMailResult(EMailResult resultCode) : code(resultCode) {} // NOLINT(google-explicit-constructor)
    CMailResult(EMailResult resultCode, std::string reason) : code(resultCode), text(std::move(reason)) {}

    bool Ok() const { return code == EMailResult::Ok; }
    bool operator==(EMailResult other) const { return code == other; }
};

// The code's name, as tests and log lines show it.
inline const char* MailResultName(EMailResult code)
{
    switch (code) {
    case EMailResult::Ok:
        return "Ok";
    case EMailResult::Failure:
        return "Failure";
    case EMailResult::LogOnFailure:
        return "LogOnFailure";
    case EMailResult::Refused:
        return "Refused";
    case EMailResult::Unreachable:
        return "Unreachable";
    case EMailResult::NoMessages:
        return "NoMessages";
    case EMailResult::UnknownMessage:
        return "UnknownMessage";
    }
    return "?";
}

inline std::ostream& operator<<(std::ostream& out, EMailResult code)
{
    return out << MailResultName(code);
}

// "Failure (cannot write ...)": a failed expectation in a test shows the reason with the code.
inline std::ostream& operator<<(std::ostream& out, const CMailResult& result)
{
    out << result.code;
    if (!result.text.empty())
        out << " (" << result.text << ")";
    return out;
}

} // namespace lw
