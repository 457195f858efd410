// One mail as the mail layer hands it to the routers. It carries the fields of a Simple MAPI
// message that reply recognition reads, and nothing of the mail library behind it.
#pragma once

#include <string>
#include <vector>

namespace lw {

// What a mail says about one of its parts, besides the bytes.
struct CMailPartInfo
{
    // "type/subtype" in lower case, and "; charset=..." when the part names one; empty when the
    // part declares no type.
    std::string contentType{};
    // The file name of Content-Disposition or of Content-Type, as given.
    std::string fileName{};
    // Content-Location, as given: the URL a robot that bundles a page's resources names each by.
    std::string location{};
    // Marked as a file (disposition "attachment" or a file name).
    bool attached = false;
    // A part of a multipart/related whole other than its first: something the page uses.
    bool resource = false;
    // Another version of the note text: a part of the multipart/alternative the note was
    // chosen from (the HTML version of a plain-text note, say).
    bool noteVersion = false;
};

struct CMailMessage
{
    // Every field has an initialiser, so that designated initialisers may name only some of them.
    // The mail layer's identifier, as given by find-next; opaque to the routers.
    std::string id{};
    std::string senderName{};
    std::string senderAddress{};
    // Decoded to plain text.
    std::string subject{};
    // The text body, decoded from its transfer encoding only: the bytes in the charset the mail
    // names. Mail is read in its canonical form, so text sent as text has CR LF line ends (the
    // agora reply format is found by counting them). Empty when only the envelope was read.
    std::string noteText{};
    CMailPartInfo note{};
    // Files holding the attachments, in the order the mail carries them. The mail layer writes
    // them to a private folder under names of its own; whoever reads the message deletes them.
    std::vector<std::string> attachmentPaths{};
    // What each attachment is, in the same order; may be shorter when a caller built the message
    // by hand (the missing entries then say nothing).
    std::vector<CMailPartInfo> attachments{};
    // The values of the Authentication-Results header fields, top first, unfolded: a receiving
    // server adds its own above the ones the mail arrived with. Empty when only the envelope
    // was read.
    std::vector<std::string> authenticationResults{};
    // The size of the whole mail as read (header and body, before decoding); 0 when only the
    // envelope was read.
    std::size_t rawSize = 0;

    const CMailPartInfo& AttachmentInfo(std::size_t index) const
    {
        static const CMailPartInfo none{};
        return index < attachments.size() ? attachments[index] : none;
    }
};

} // namespace lw
