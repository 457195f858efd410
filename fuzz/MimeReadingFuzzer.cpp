// Reading received mail under arbitrary input: it ends, it does not crash, and what it hands on
// keeps its promises (every part described, and a type that may travel as an HTTP header). The mail library
// may refuse text it cannot take at all by throwing; the mail layer catches that, so it is allowed here too.
// The envelope read alone is not compared with the whole read: for a domain that is not valid
// UTF-8, vmime's IDNA conversion gives a different punycode name from one call to the next.
#include "mail/MailMessage.h"
#include "mail/MimeReader.h"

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

// A part's type is served as Content-type: nothing in it may end or split a header line.
bool HeaderSafe(const std::string& text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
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
        Check(content.attachments.size() == content.attachmentInfo.size(), "a part without its description");
        Check(HeaderSafe(content.note.contentType), "note type unfit for a header");
        for (const auto& info : content.attachmentInfo)
            Check(HeaderSafe(info.contentType), "part type unfit for a header");
        lw::CMailMessage envelope;
        lw::ReadEnvelope(raw, envelope);
    } catch (const std::exception&) {
    }
    return 0;
}
