/*
 * Writes each message as one line on standard error, led by the program's name; the icon is not
 * used.
 */
#include "resources/Messages.h"

#include "resources/Strings.h"

#include <cstdio>

namespace lw {

void CStderrMessages::ShowMessage(const std::string& text, MessageIcon /*icon*/)
{
    std::string line(LoadString(IdsAppName));
    line += ": ";
    for (char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace lw
