// Reading a received mail: the envelope (sender and subject), the note text and the other parts
// as attachments. Pure functions of the mail's text, apart from ReadWholeMail's files.
#pragma once

#include "mail/MailMessage.h"
#include "mail/MailResult.h"

#include <string>
#include <vector>

namespace vmime {
class header;
}

namespace lw {

class CAttachmentFolder;

// What a whole mail holds, decoded.
struct CMimeContent
{
    // The first inline text part (plain preferred inside an alternative), decoded from its
    // transfer encoding and left in its own charset; empty when there is none.
    std::string noteText{};
    CMailPartInfo note{};
    // Every other leaf part, decoded from its transfer encoding, so that nothing a robot sent is
    // lost for not being marked "attached" (the other versions of an alternative included).
    std::vector<std::string> attachments{};
    std::vector<CMailPartInfo> attachmentInfo{};
};

// Sender name and address (the first mailbox of From, as the mail library read it) and subject,
// in UTF-8. Only for a header that exists as parsed fields alone: where the mail's text is at
// hand, the functions below read the address from the field's own text.
void FillEnvelope(const vmime::header& header, CMailMessage& message);
// The envelope from a mail's text (a header alone is enough). Like ReadMimeContent, it may throw
// std::exception for text the mail library cannot take at all; malformed fields are left out.
// The sender's address is the one mailbox the From field names (ParseMailbox), written plainly,
// or empty when the field names none or several.
void ReadEnvelope(const std::string& raw, CMailMessage& message);
// Envelope and content.
CMimeContent ReadMimeContent(const std::string& raw, CMailMessage& message);
// Envelope, note text and attachment files written into folder (all or none). Ok, or Failure
// with a reason; throws nothing.
CMailResult ReadWholeMail(const std::string& raw, CMailMessage& message, CAttachmentFolder& folder);

} // namespace lw
