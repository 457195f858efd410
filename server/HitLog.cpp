/*
 * Builds hit-log file names, headers and lines from string resources and appends them to per-day
 * files. Times are formatted in local time with the classic locale. AppendHitLogLine opens the
 * day's file for append, locks it, adds the header when the file is empty, and writes header and
 * line with one WriteAll call.
 */
#include "server/HitLog.h"

#include "resources/FileIo.h"
#include "resources/Strings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <locale>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

// Formats with the classic locale: the program calls setlocale(LC_ALL, ""), and strftime would
// then give day and month names in the user's language.
std::string LocalTimeText(std::string_view format, std::time_t time)
{
    std::tm local = {};
    ::localtime_r(&time, &local);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&local, std::string(format).c_str());
    return out.str();
}

// Each LF gains a CR before it: "a\nb" becomes "a\r\nb".
std::string WithCrLf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 4);
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The table's " %03d  \t": '%', an optional '0' flag and a width, then 'd', filled with `number`.
// Other text is copied as it stands.
std::string FormatNumber(std::string_view format, unsigned number)
{
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // j looks ahead past an optional '0' and a run of digits; unless the whole run is '%',
        // digits, 'd', the current character is copied and the scan moves on by one. Example: "
        // %03d  \t" with 7 gives " 007  \t", and with 404 gives " 404  \t".
        std::size_t j = i + 1;
        const bool zeros = j < format.size() && format[j] == '0';
        if (zeros)
            ++j;
        std::size_t width = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && width < 100)
            width = width * 10 + static_cast<std::size_t>(format[j++] - '0');
        if (format[i] != '%' || j >= format.size() || format[j] != 'd') {
            out += format[i];
            continue;
        }
        const std::string digits = std::to_string(number);
        if (width > digits.size())
            out.append(width - digits.size(), zeros ? '0' : ' ');
        out += digits;
        // Jumps to the 'd', which the loop's increment then steps past.
        i = j;
    }
    return out;
}

std::string SanitizedTitle(std::string_view title)
{
    std::string out(title);
    // Each byte is tested on its own, so a '/' cannot add a folder level, and every byte of a
    // multi-byte UTF-8 character becomes its own '_'.
    for (char& c : out) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == ' ' || c == '.' || c == '_' || c == '-';
        if (!allowed)
            c = '_';
    }
    return out;
}

std::string UrlForLog(std::string_view url)
{
    std::string out;
    out.reserve(url.size());
    for (const char c : url) {
        if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

std::string ErrorText(const std::string& path, int code)
{
    return "Cannot write the hit log " + path + ": " + std::strerror(code);
}

} // namespace

std::string HitLogFileName(std::string_view baseTitle, std::time_t time)
{
    return SanitizedTitle(baseTitle) + LocalTimeText(LoadString(IdsHitLogFileName), time);
}

std::string HitLogHeader(std::time_t time)
{
    return WithCrLf(
        FormatText(LoadString(IdsHitLogHeader), {LocalTimeText(LoadString(IdsHitLogHeaderDate), time)}));
}

std::string HitLogLine(const CRequest& request)
{
    std::string line = FormatNumber(LoadString(IdsHitLogLine), request.m_status);
    line += request.m_clientAddress;
    line += '\t';
    line += LocalTimeText(LoadString(IdsHitLogTimeFormat), request.m_time);
    line += '\t';
    line += UrlForLog(request.m_url);
    line += " \r\n";
    return line;
}

bool AppendHitLogLine(const std::string& folder, std::string_view baseTitle, const CRequest& request,
                      std::string* error)
{
    const std::string name = HitLogFileName(baseTitle, request.m_time);
    // An empty folder leaves a bare name, which open resolves against the current folder.
    const std::string path = folder.empty() ? name : folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error != nullptr)
            *error = ErrorText(path, errno);
        return false;
    }
    // Other writers of this log wait while the size is checked and the text appended, so the
    // header is written once; a file system without locks only loses that guarantee.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string text;
    struct stat status = {};
    const bool sized = ::fstat(fd, &status) == 0;
    if (sized && status.st_size == 0)
        text = HitLogHeader(request.m_time);
    text += HitLogLine(request);
    // When fstat fails nothing is written, and its errno is the one reported.
    const bool written = sized && WriteAll(fd, text);
    // Saved before close, which may overwrite errno.
    const int writeError = errno;
    // Closing the descriptor also releases the flock.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        if (error != nullptr)
            *error = ErrorText(path, written ? errno : writeError);
        return false;
    }
    return true;
}

} // namespace lw
