#include "robot/RequestMail.h"

#include <vector>

namespace lw {
namespace {

// The widths at which the gateway's composers break a request line (see BreakRequestLines): the
// first line holds `step` characters, every further one `step` less its separator.
constexpr std::size_t AgoraStep = 72;
constexpr std::size_t AgoraSeparator = 2; // CR LF
constexpr std::size_t MaxUrlBytes = 8 * 1024;

std::vector<std::string_view> SplitLines(std::string_view body)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos)
            end = body.size();
        std::string_view line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool IsBlank(std::string_view line)
{
    for (char c : line)
        if (c != ' ' && c != '\t')
            return false;
    return true;
}

bool HasSpaceOrControl(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return true;
    return false;
}

// TRUE when `line` starts with `command` in any letter case; the rest follows in `rest`.
bool StartsWithCommand(std::string_view line, std::string_view command, std::string_view& rest)
{
    if (line.size() < command.size())
        return false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
        if (c != command[i])
            return false;
    }
    rest = line.substr(command.size());
    return true;
}

std::string_view TrimSpaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string_view LanguageName(RobotLanguage language)
{
    switch (language) {
    case RobotLanguage::Agora:
        return "agora";
    case RobotLanguage::Getweb:
        return "getweb";
    case RobotLanguage::W3mail:
        return "w3mail";
    }
    return {};
}

std::optional<CRobotRequest> ParseRequestMail(std::string_view body)
{
    const std::vector<std::string_view> lines = SplitLines(body);
    std::size_t first = 0;
    while (first < lines.size() && IsBlank(lines[first]))
        ++first;
    if (first == lines.size())
        return std::nullopt;

    CRobotRequest request;
    std::string_view rest;
    const std::string_view line = lines[first];
    if (StartsWithCommand(line, "GET SOURCE ", rest))
        request.language = RobotLanguage::Getweb;
    else if (StartsWithCommand(line, "GET ", rest))
        request.language = RobotLanguage::W3mail;
    else if (StartsWithCommand(line, "SOURCE ", rest))
        request.language = RobotLanguage::Agora;
    else
        return std::nullopt;

    std::string url;
    if (request.language == RobotLanguage::Agora) {
        // A bare line end carries no mark: a line is continued exactly when it was broken at the
        // composer's width and the next line could be more of a URL.
        url.assign(rest);
        std::size_t width = AgoraStep;
        std::size_t previous = line.size();
        for (std::size_t i = first + 1; i < lines.size() && previous == width; ++i) {
            if (lines[i].empty() || HasSpaceOrControl(lines[i]))
                break;
            url.append(lines[i]);
            previous = lines[i].size();
            width = AgoraStep - AgoraSeparator;
        }
    } else {
        std::string_view current = rest;
        std::size_t i = first;
        // The composers never break at the very end, so a backslash before an empty line or the
        // end of the mail belongs to the URL.
        while (!current.empty() && current.back() == '\\' && i + 1 < lines.size() && !lines[i + 1].empty()) {
            current.remove_suffix(1);
            url.append(current);
            current = lines[++i];
        }
        url.append(current);
    }
    const std::string_view trimmed = TrimSpaces(url);
    if (trimmed.empty() || trimmed.size() > MaxUrlBytes || HasSpaceOrControl(trimmed))
        return std::nullopt;
    request.url.assign(trimmed);
    return request;
}

} // namespace lw
