#include "MimeReader.h"

#include "AttachmentFolder.h"
#include "MailCommon.h"
#include "MailErrors.h"
#include "MailSystem.h"
#include "VmimeService.h"

#include <optional>
#include <vmime/contentDispositionField.hpp>
#include <vmime/contentTypeField.hpp>
#include <vmime/vmime.hpp>

namespace lw {
namespace {

std::string ConvertedText(const vmime::text& text)
{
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
        if (LowerAscii(field->getValue<vmime::contentDisposition>()->getName()) != "inline" ||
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

std::string DecodedText(const vmime::bodyPart& part)
{
    std::string data = DecodedContent(part);
    const auto field = part.getHeader()->findField<vmime::contentTypeField>(vmime::fields::CONTENT_TYPE);
    if (!field || !field->hasParameter("charset"))
        return data;
    try {
        const vmime::charset charset = field->getCharset();
        const std::string name = LowerAscii(charset.getName());
        if (name == "utf-8" || name == "us-ascii")
            return data;
        std::string converted;
        vmime::charset::convert(data, converted, charset, vmime::charsets::UTF_8);
        return converted;
    } catch (const std::exception&) {
        // An unknown or broken charset: the bytes as they came are better than nothing.
        return data;
    }
}

class CPartWalk
{
public:
    std::optional<std::string> note;
    std::vector<std::shared_ptr<const vmime::bodyPart>> attachments;

    void Walk(const std::shared_ptr<const vmime::bodyPart>& part)
    {
        const auto body = part->getBody();
        const vmime::mediaType type = PartType(*part);
        if (body->getPartCount() > 0) {
            if (LowerAscii(type.getType()) == vmime::mediaTypes::MULTIPART &&
                LowerAscii(type.getSubType()) == vmime::mediaTypes::MULTIPART_ALTERNATIVE) {
                std::shared_ptr<const vmime::bodyPart> chosen = body->getPartAt(0);
                for (std::size_t i = 0; i < body->getPartCount(); ++i) {
                    const vmime::mediaType childType = PartType(*body->getPartAt(i));
                    if (LowerAscii(childType.getType()) == "text" &&
                        LowerAscii(childType.getSubType()) == "plain") {
                        chosen = body->getPartAt(i);
                        break;
                    }
                }
                Walk(chosen);
                return;
            }
            for (std::size_t i = 0; i < body->getPartCount(); ++i)
                Walk(body->getPartAt(i));
            return;
        }
        const std::string major = LowerAscii(type.getType()), minor = LowerAscii(type.getSubType());
        if (!note && major == "text" && (minor == "plain" || minor == "html") && !LooksAttached(*part)) {
            note = DecodedText(*part);
            return;
        }
        attachments.push_back(part);
    }
};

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
            message.senderAddress = box->getEmail().toString();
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
    vmime::message parsed;
    parsed.parse(raw);
    FillEnvelope(*parsed.getHeader(), message);
}

CMimeContent ReadMimeContent(const std::string& raw, CMailMessage& message)
{
    InitialiseVmime();
    auto parsed = vmime::make_shared<vmime::message>();
    parsed->parse(raw);
    FillEnvelope(*parsed->getHeader(), message);
    CPartWalk walk;
    walk.Walk(parsed);
    CMimeContent content;
    content.noteText = ToCrLf(walk.note.value_or(std::string()));
    for (const auto& part : walk.attachments)
        content.attachments.push_back(DecodedContent(*part));
    return content;
}

int ReadWholeMail(const std::string& raw, CMailMessage& message, CAttachmentFolder& folder,
                  std::string* error)
{
    CMimeContent content;
    try {
        content = ReadMimeContent(raw, message);
    } catch (const std::exception& e) {
        return MailFail(error, MailFailure, DescribeMailException(e));
    }
    message.noteText = std::move(content.noteText);
    for (const auto& data : content.attachments) {
        const auto file = folder.Write(data, error);
        if (!file) {
            for (const auto& written : message.attachmentPaths)
                folder.Remove(written);
            message.attachmentPaths.clear();
            return MailFailure;
        }
        message.attachmentPaths.push_back(*file);
    }
    return MailOk;
}

} // namespace lw
