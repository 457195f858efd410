/*
 * Makes and checks the per-run action token. NewActionToken fills 16 bytes from getrandom and
 * writes each as two hex digits, RunActionToken keeps one such token for the run, and
 * IsRunActionToken compares an offered text with it.
 */
#include "pages/ActionToken.h"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace lw {

std::string NewActionToken()
{
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop carries on from where it stopped,
    // and an interrupted call is simply retried.
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("the system gives no random bytes for the action token");
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char Hex[] = "0123456789abcdef";
    std::string token;
    token.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High nibble first: the byte 0x3c becomes "3c".
        token += Hex[byte >> 4];
        token += Hex[byte & 0x0f];
    }
    return token;
}

const std::string& RunActionToken()
{
    // A throw leaves it unset, and the next use tries again.
    static const std::string token = NewActionToken();
    return token;
}

bool IsRunActionToken(std::string_view offered)
{
    const std::string& token = RunActionToken();
    if (offered.size() != token.size())
        return false; // the length is no secret: every token has it
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(offered[i] ^ token[i]);
    return difference == 0;
}

} // namespace lw
