// The token that the links to state-changing local pages carry. Any page the browser shows can
// point at such a link; only pages this program wrote in this run know the token, so a request
// without it comes from somewhere else and is confirmed by the user first.
#pragma once

#include <string>
#include <string_view>

namespace lw {

// A fresh token: 128 bits from the system's random source, as 32 lower-case hex digits. Throws
// std::runtime_error when the system gives no random bytes.
std::string NewActionToken();

// This run's token, made on first use and kept until the program ends.
const std::string& RunActionToken();

// TRUE when `offered` is this run's token. The time taken does not depend on where the two
// texts first differ, so the token cannot be guessed a digit at a time.
bool IsRunActionToken(std::string_view offered);

} // namespace lw
