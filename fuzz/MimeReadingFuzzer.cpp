// Reading received mail under arbitrary input: it ends, it does not crash, and what it hands on
// keeps its promises (a note with CR LF line ends only). The mail library may refuse text it
// cannot take at all by throwing; the mail layer catches that, so it is allowed here too.
// The envelope read alone is not compared with the whole read: for a domain that is not valid
// UTF-8, vmime's IDNA conversion gives a different punycode name from one call to the next.
#include "MailMessage.h"
#include "MimeReader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "mime reading: %s\n", what);
        std::abort();
    }
}

bool OnlyCrLfLineEnds(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);
    try {
        lw::CMailMessage message;
        const lw::CMimeContent content = lw::ReadMimeContent(raw, message);
        Check(OnlyCrLfLineEnds(content.noteText), "note text with a bare LF");
        lw::CMailMessage envelope;
        lw::ReadEnvelope(raw, envelope);
    } catch (const std::exception&) {
    }
    return 0;
}
