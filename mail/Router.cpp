#include "Router.h"

#include <algorithm>

namespace lw {
namespace {

std::string LowerAscii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return out;
}

} // namespace

CRouter::CRouter(std::string_view address, std::string_view returnAddress, std::string_view name)
    : m_address(LowerAscii(address)), m_returnAddress(LowerAscii(returnAddress)), m_name(name)
{}

bool CRouter::IsFrom(std::string_view senderAddress, std::string_view ownAddress)
{
    if (ownAddress.empty())
        return false;
    return LowerAscii(senderAddress).find(ownAddress) != std::string::npos;
}

std::string RequestSubject(const CRouter& router)
{
    return "Letterweb Gateway|Router " + router.Name();
}

void BreakRequestLines(std::string& body, std::size_t step, std::string_view separator)
{
    for (std::size_t position = step; position < body.size(); position += step)
        body.insert(position, separator);
    body += "\r\n";
}

} // namespace lw
