// HTTP dates under arbitrary input. A date the parser accepts lies in the years it promises and
// survives being written in the server's form and read back; and any time in those years, taken
// from the first eight bytes, written in the server's form reads back as itself.
#include "server/HttpDate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

void Check(bool condition, const char* what, std::string_view text)
{
    if (!condition) {
        std::fprintf(stderr, "http date: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
        std::abort();
    }
}

void CheckWrittenTime(const std::uint8_t* data)
{
    constexpr std::int64_t First = -2208988800; // 1900-01-01 00:00:00
    constexpr std::int64_t Last = 253402300799; // 9999-12-31 23:59:59
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    const std::time_t time =
        First + static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(Last - First + 1));
    const std::string written = lw::HttpDateText(time);
    const std::optional<std::time_t> parsed = lw::ParseHttpDate(written);
    Check(parsed.has_value(), "written date not accepted", written);
    Check(*parsed == time, "written date reads back as another time", written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size >= sizeof(std::uint64_t))
        CheckWrittenTime(data);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::time_t> parsed = lw::ParseHttpDate(text);
    if (!parsed)
        return 0;

    std::tm fields{};
    Check(::gmtime_r(&*parsed, &fields) != nullptr, "accepted a time with no calendar date", text);
    Check(fields.tm_year + 1900 >= 1900 && fields.tm_year + 1900 <= 9999, "accepted a year out of range",
          text);

    const std::string written = lw::HttpDateText(*parsed);
    Check(written.size() == 29 && written.ends_with(" GMT"), "written date malformed", written);
    const std::optional<std::time_t> again = lw::ParseHttpDate(written);
    Check(again.has_value(), "written date not accepted back", written);
    Check(*again == *parsed, "written date reads back as another time", written);
    return 0;
}
