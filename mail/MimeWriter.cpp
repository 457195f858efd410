#include "mail/MimeWriter.h"

#include "mail/MailCommon.h"

#include <algorithm>
#include <vmime/vmime.hpp>

namespace lw {

std::string ComposeTextMail(const std::string& from, const CMailRecipient& to, const std::string& subject,
                            const std::string& noteText)
{
    const auto isAscii = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
    };
    const vmime::charset charset = isAscii(subject) && isAscii(noteText) && isAscii(to.name)
                                       ? vmime::charsets::US_ASCII
                                       : vmime::charsets::UTF_8;
    vmime::messageBuilder builder;
    builder.setExpeditor(vmime::mailbox(from));
    // Without a name the recipient is the bare address, not an empty quoted "" display name.
    if (to.name.empty())
        builder.getRecipients().appendAddress(
            vmime::make_shared<vmime::mailbox>(vmime::emailAddress(to.address)));
    else
        builder.getRecipients().appendAddress(vmime::make_shared<vmime::mailbox>(
            vmime::text(to.name, charset), vmime::emailAddress(to.address)));
    std::string oneLine = subject;
    std::replace_if(
        oneLine.begin(), oneLine.end(), [](unsigned char c) { return c < 0x20; }, ' ');
    builder.setSubject(vmime::text(oneLine, charset));
    builder.getTextPart()->setCharset(charset);
    builder.getTextPart()->setText(vmime::make_shared<vmime::stringContentHandler>(ToCrLf(noteText)));
    auto message = builder.construct();
    // Never the quoted-printable vmime picks for a line that starts with a dot.
    message->getBody()->setEncoding(
        vmime::encoding(charset == vmime::charsets::US_ASCII && LongestLine(noteText) <= 998
                            ? vmime::encodingTypes::SEVEN_BIT
                            : vmime::encodingTypes::QUOTED_PRINTABLE));
    // SMTP sending goes by the text as it stands, so the header must be complete here.
    if (!message->getHeader()->hasField(vmime::fields::DATE))
        message->getHeader()->Date()->setValue(vmime::datetime::now());
    message->getHeader()->MessageId()->setValue(vmime::messageId::generateId());
    message->getHeader()
        ->getField(vmime::fields::X_MAILER)
        ->setValue(vmime::text("Letterweb " LETTERWEB_VERSION));
    std::string raw;
    vmime::utility::outputStreamStringAdapter stream(raw);
    message->generate(stream);
    return raw;
}

} // namespace lw
