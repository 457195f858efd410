// The sender's mailbox of a From field under arbitrary input. A mailbox the parser accepts is a
// whole address (a local part within the limits, a domain that is a host name or [IPv4]), written
// plainly it is parsed back as itself and names the same mailbox, and that writing holds nothing
// that could end a header line. A mail whose From field is the input gives the same sender, read
// as an envelope or whole.
#include "mail/MailAddress.h"
#include "mail/MailMessage.h"
#include "mail/MimeReader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace {

void Check(bool condition, const char* what, std::string_view text)
{
    if (!condition) {
        std::fprintf(stderr, "sender address: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                     text.data());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto mailbox = lw::ParseMailbox(text);
    std::string written;
    if (mailbox) {
        Check(!mailbox->local.empty() && mailbox->local.size() <= 64, "local part out of bounds", text);
        Check(lw::IsValidMailDomain(mailbox->domain), "domain that is no host", text);
        written = lw::MailboxText(*mailbox);
        Check(written.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
              "written address could end a header line", written);
        const auto again = lw::ParseMailbox(written);
        Check(again && again->local == mailbox->local && again->domain == mailbox->domain,
              "written address reads back as another", written);
        Check(lw::IsSameMailbox(text, written), "not the same mailbox as its own writing", text);
    }
    // As a mail's From field (on one line: a line end would end the field).
    if (text.find_first_of("\r\n") != std::string_view::npos)
        return 0;
    const std::string raw = "From:" + std::string(text) + "\r\nSubject: s\r\n\r\nbody\r\n";
    try {
        lw::CMailMessage envelope, whole;
        lw::ReadEnvelope(raw, envelope);
        Check(envelope.senderAddress == written, "envelope sender is not the field's mailbox", text);
        lw::ReadMimeContent(raw, whole);
        Check(whole.senderAddress == written, "whole-mail sender is not the field's mailbox", text);
    } catch (const std::exception&) {
        // The mail library may refuse a header it cannot take at all; the mail layer catches it.
    }
    return 0;
}
