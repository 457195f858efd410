// One mail as the mail layer hands it to the routers. It carries the fields of a Simple MAPI
// message that reply recognition reads, and nothing of the mail library behind it.
#pragma once

#include <string>
#include <vector>

namespace lw {

struct CMailMessage
{
    // Every field has an initialiser, so that designated initialisers may name only some of them.
    // The mail layer's identifier, as given by find-next; opaque to the routers.
    std::string id{};
    std::string senderName{};
    std::string senderAddress{};
    // Decoded to plain text.
    std::string subject{};
    // The decoded text body, with CR LF line ends: the agora reply format is found by counting
    // CR LF, so a layer that reads bare LF bodies converts them before handing the mail over.
    // Empty when only the envelope was read.
    std::string noteText{};
    // Files holding the attachments, in the order the mail carries them. The mail layer writes
    // them to a private folder under names of its own; whoever reads the message deletes them.
    std::vector<std::string> attachmentPaths{};
};

} // namespace lw
