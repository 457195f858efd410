// What a request mail asks the robot for. The gateway writes one command per mail, in the
// language of the robot it addresses, and breaks long URLs over several lines; this undoes that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw {

enum class RobotLanguage
{
    Agora,  // "SOURCE url", broken every 72 characters with a bare line end
    Getweb, // "GET SOURCE url", broken every 73 characters with a backslash and a line end
    W3mail, // "GET url", broken like getweb
};

std::string_view LanguageName(RobotLanguage language);

struct CRobotRequest
{
    RobotLanguage language = RobotLanguage::W3mail;
    std::string url{};
};

// The request in `body`, or nothing for a mail that holds no command (a bounce, a reply, junk).
// The URL is returned as written, whatever its scheme; the fetcher decides what it may fetch.
std::optional<CRobotRequest> ParseRequestMail(std::string_view body);

} // namespace lw
