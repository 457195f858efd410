#include "mail/MimeReader.h"

#include "mail/AttachmentFolder.h"
#include "mail/MailAddress.h"
#include "mail/MailCommon.h"
#include "mail/MailErrors.h"
#include "mail/MailResult.h"
#include "mail/VmimeService.h"
#include "resources/AsciiCase.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vmime/contentDispositionField.hpp>
#include <vmime/contentTypeField.hpp>
#include <vmime/vmime.hpp>

namespace lw {
namespace {

std::string ConvertedText(const vmime::text& text)
{
    // Plain ASCII needs no converter, and making one costs more than the rest of reading an
    // envelope.
    std::string ascii;
    bool isAscii = true;
    for (std::size_t i = 0; isAscii && i < text.getWordCount(); ++i) {
        const auto word = text.getWordAt(i);
        const std::string charset = AsciiLowered(word->getCharset().getName());
        const std::string& buffer = word->getBuffer();
        isAscii = (charset == "us-ascii" || charset == "utf-8") &&
                  std::all_of(buffer.begin(), buffer.end(), [](char c) { return (c & 0x80) == 0; });
        ascii += buffer;
    }
    if (isAscii)
        return ascii;
    try {
        return text.getConvertedText(vmime::charsets::UTF_8);
    } catch (const std::exception&) {
        return text.getWholeBuffer();
    }
}

vmime::mediaType PartType(const vmime::bodyPart& part)
{
    if (const auto field = part.getHeader()->findField(vmime::fields::CONTENT_TYPE)) {
        if (const auto type = vmime::dynamicCast<const vmime::mediaType>(field->getValue()))
            return *type;
    }
    return vmime::mediaType(vmime::mediaTypes::TEXT, vmime::mediaTypes::TEXT_PLAIN);
}

// Marked as a file: disposition "attachment", or a file name in either header.
bool LooksAttached(const vmime::bodyPart& part)
{
    const auto header = part.getHeader();
    if (const auto field =
            header->findField<vmime::contentDispositionField>(vmime::fields::CONTENT_DISPOSITION)) {
        if (AsciiLowered(field->getValue<vmime::contentDisposition>()->getName()) != "inline" ||
            field->hasParameter("filename"))
            return true;
    }
    if (const auto field = header->findField<vmime::contentTypeField>(vmime::fields::CONTENT_TYPE))
        return field->hasParameter("name");
    return false;
}

std::string DecodedContent(const vmime::bodyPart& part)
{
    std::string data;
    vmime::utility::outputStreamStringAdapter stream(data);
    part.getBody()->getContents()->extract(stream);
    return data;
}

std::string ParameterText(const vmime::parameterizedHeaderField& field, const char* name)
{
    const auto parameter = field.findParameter(name);
    if (!parameter)
        return {};
    try {
        return parameter->getValue().getConvertedText(vmime::charsets::UTF_8);
    } catch (const std::exception&) {
        return parameter->getValue().getBuffer();
    }
}

// A text that may travel as an HTTP header: printable ASCII only, nothing that could end a line.
bool IsHeaderSafe(const std::string& text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    }
    return true;
}

CMailPartInfo DescribePart(const vmime::bodyPart& part, bool resource)
{
    CMailPartInfo info;
    info.attached = LooksAttached(part);
    info.resource = resource;
    const auto header = part.getHeader();
    if (const auto field = header->findField<vmime::contentTypeField>(vmime::fields::CONTENT_TYPE)) {
        const vmime::mediaType type = PartType(part);
        info.contentType = AsciiLowered(type.getType()) + "/" + AsciiLowered(type.getSubType());
        if (field->hasParameter("charset")) {
            try {
                const std::string charset = AsciiLowered(field->getCharset().getName());
                if (!charset.empty() && IsHeaderSafe(charset) &&
                    charset.find_first_of(";\"") == std::string::npos)
                    info.contentType += "; charset=" + charset;
            } catch (const std::exception&) {
            }
        }
        if (!IsHeaderSafe(info.contentType) || info.contentType == "/")
            info.contentType.clear();
        info.fileName = ParameterText(*field, "name");
    }
    if (const auto field =
            header->findField<vmime::contentDispositionField>(vmime::fields::CONTENT_DISPOSITION)) {
        if (const std::string name = ParameterText(*field, "filename"); !name.empty())
            info.fileName = name;
    }
    if (const auto field = header->findField(vmime::fields::CONTENT_LOCATION)) {
        if (const auto text = vmime::dynamicCast<const vmime::text>(field->getValue()))
            info.location = TrimBlanks(ConvertedText(*text));
    }
    return info;
}

bool IsType(const vmime::mediaType& type, const char* major, const char* minor)
{
    return AsciiLowered(type.getType()) == major && AsciiLowered(type.getSubType()) == minor;
}

class CPartWalk
{
public:
    struct CLeaf
    {
        std::shared_ptr<const vmime::bodyPart> part;
        CMailPartInfo info;
    };
    std::optional<CLeaf> note;
    std::vector<CLeaf> attachments;

    // Every leaf is kept: the note is the first inline text (plain preferred inside an
    // alternative), and every other leaf, the other alternatives included, is an attachment.
    void Walk(const std::shared_ptr<const vmime::bodyPart>& part, bool resource = false,
              bool noteVersion = false)
    {
        const auto body = part->getBody();
        const vmime::mediaType type = PartType(*part);
        if (body->getPartCount() > 0) {
            std::size_t preferred = body->getPartCount();
            const bool alternative =
                IsType(type, vmime::mediaTypes::MULTIPART, vmime::mediaTypes::MULTIPART_ALTERNATIVE);
            const bool related =
                IsType(type, vmime::mediaTypes::MULTIPART, vmime::mediaTypes::MULTIPART_RELATED);
            if (alternative) {
                preferred = 0;
                for (std::size_t i = 0; i < body->getPartCount(); ++i) {
                    if (IsType(PartType(*body->getPartAt(i)), "text", "plain")) {
                        preferred = i;
                        break;
                    }
                }
                const bool hadNote = note.has_value();
                Walk(body->getPartAt(preferred), resource, noteVersion);
                // The other alternatives of the note are its other versions.
                noteVersion = noteVersion || (!hadNote && note.has_value());
            }
            for (std::size_t i = 0; i < body->getPartCount(); ++i) {
                if (i != preferred)
                    Walk(body->getPartAt(i), resource || (related && i > 0), noteVersion);
            }
            return;
        }
        CLeaf leaf{part, DescribePart(*part, resource)};
        leaf.info.noteVersion = noteVersion;
        const std::string major = AsciiLowered(type.getType()), minor = AsciiLowered(type.getSubType());
        if (!note && major == "text" && (minor == "plain" || minor == "html") && !leaf.info.attached) {
            note = std::move(leaf);
            return;
        }
        attachments.push_back(std::move(leaf));
    }
};

// The values of the header fields named `name` (lower case), top first, unfolded.
std::vector<std::string> HeaderFieldValues(const std::string& raw, std::string_view name)
{
    std::vector<std::string> values;
    bool inField = false;
    for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\n', start);
        end = end == std::string::npos ? raw.size() : end + 1;
        std::string_view line(raw.data() + start, end - start);
        start = end;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty())
            break; // the end of the header
        if (line[0] == ' ' || line[0] == '\t') {
            if (inField)
                values.back().append(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        inField = colon != std::string_view::npos &&
                  AsciiLowered(TrimBlanks(std::string(line.substr(0, colon)))) == name;
        if (inField)
            values.emplace_back(line.substr(colon + 1));
    }
    return values;
}

// The mailbox a From field's text names, written plainly; empty when it names none, or several.
std::string SenderAddress(std::string_view from)
{
    const auto mailbox = ParseMailbox(from);
    return mailbox ? MailboxText(*mailbox) : std::string();
}

// The text of the first header field `name` (lower case) of a mail; empty when there is none.
std::string HeaderFieldText(const std::string& raw, std::string_view name)
{
    std::vector<std::string> values = HeaderFieldValues(raw, name);
    return values.empty() ? std::string() : std::move(values.front());
}

} // namespace

void FillEnvelope(const vmime::header& header, CMailMessage& message)
{
    if (const auto field = header.findField(vmime::fields::FROM)) {
        const auto value = field->getValue();
        auto box = vmime::dynamicCast<const vmime::mailbox>(value);
        if (const auto list = vmime::dynamicCast<const vmime::mailboxList>(value);
            !box && list && list->getMailboxCount() > 0)
            box = list->getMailboxAt(0);
        if (const auto list = vmime::dynamicCast<const vmime::addressList>(value); !box && list) {
            for (std::size_t i = 0; !box && i < list->getAddressCount(); ++i)
                box = vmime::dynamicCast<const vmime::mailbox>(list->getAddressAt(i));
        }
        if (box) {
            message.senderName = ConvertedText(box->getName());
            message.senderAddress = SenderAddress(box->getEmail().toString());
        }
    }
    if (const auto field = header.findField(vmime::fields::SUBJECT)) {
        if (const auto text = vmime::dynamicCast<const vmime::text>(field->getValue()))
            message.subject = ConvertedText(*text);
    }
}

void ReadEnvelope(const std::string& raw, CMailMessage& message)
{
    InitialiseVmime();
    // Only the fields the envelope takes are parsed: a robot's reply carries a dozen others
    // (Received and the like), and parsing each costs more than reading the file.
    std::string fields;
    bool keep = false;
    for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\n', start);
        end = end == std::string::npos ? raw.size() : end + 1;
        const std::string_view line(raw.data() + start, end - start);
        if (line == "\n" || line == "\r\n")
            break; // the end of the header
        if (line[0] != ' ' && line[0] != '\t') {
            const std::string name = AsciiLowered(TrimBlanks(std::string(line.substr(0, line.find(':')))));
            keep = line.find(':') != std::string_view::npos && (name == "from" || name == "subject");
        }
        if (keep)
            fields += line;
        start = end;
    }
    vmime::header header;
    header.parse(fields);
    FillEnvelope(header, message);
    // The sender as the field says it: the mail library's reading of a malformed field may
    // take a display name for the address.
    message.senderAddress = SenderAddress(HeaderFieldText(raw, "from"));
}

CMimeContent ReadMimeContent(const std::string& raw, CMailMessage& message)
{
    InitialiseVmime();
    auto parsed = vmime::make_shared<vmime::message>();
    // Read in the canonical form of mail, CR LF line ends, whatever the store keeps: a Maildir
    // file has bare LF where an IMAP or POP3 server hands out CR LF, and a text part sent
    // quoted-printable decodes to the line ends of the text it is read from.
    parsed->parse(ToCrLf(raw));
    FillEnvelope(*parsed->getHeader(), message);
    message.authenticationResults = HeaderFieldValues(raw, "authentication-results");
    message.senderAddress = SenderAddress(HeaderFieldText(raw, "from"));
    CPartWalk walk;
    walk.Walk(parsed);
    CMimeContent content;
    if (walk.note) {
        content.noteText = DecodedContent(*walk.note->part);
        content.note = walk.note->info;
    }
    for (const auto& leaf : walk.attachments) {
        content.attachments.push_back(DecodedContent(*leaf.part));
        content.attachmentInfo.push_back(leaf.info);
    }
    return content;
}

CMailResult ReadWholeMail(const std::string& raw, CMailMessage& message, CAttachmentFolder& folder)
{
    CMimeContent content;
    try {
        content = ReadMimeContent(raw, message);
    } catch (const std::exception& e) {
        return CMailResult(EMailResult::Failure, DescribeMailException(e));
    }
    message.noteText = std::move(content.noteText);
    message.note = content.note;
    message.rawSize = raw.size();
    message.attachments = content.attachmentInfo;
    for (const auto& data : content.attachments) {
        std::string error;
        const auto file = folder.Write(data, &error);
        if (!file) {
            for (const auto& written : message.attachmentPaths)
                folder.Remove(written);
            message.attachmentPaths.clear();
            message.attachments.clear();
            return CMailResult(EMailResult::Failure, error);
        }
        message.attachmentPaths.push_back(*file);
    }
    return EMailResult::Ok;
}

} // namespace lw
