/*
 * Builds the robot's reply mails with the vmime library. ComposeReply starts a message with From,
 * To, Subject, Date, Message-ID and MIME-Version headers, then builds its content as a tree of
 * body parts. Each page or resource is a leaf whose transfer encoding EncodeBody chooses, and
 * resources sit under a multipart/related part; outside agora, the note and the page sit under a
 * multipart/mixed part. The top part's header fields and body then move into the message, and
 * Generated writes it out as one string. ComposePlainMail shares the header and writing steps but
 * has a single 7-bit text body.
 */
#include "robot/ReplyMail.h"

#include "mail/MailCommon.h"
#include "robot/TransferEncoding.h"

#include <vmime/contentDispositionField.hpp>
#include <vmime/contentTypeField.hpp>
#include <vmime/vmime.hpp>

namespace lw {
namespace {

// The agora preamble, put ahead of the page's own bytes. ComposeReply replaces each placeholder
// once: %URL% becomes "URL: " and the request URL, and %NOTE% becomes the note, both flattened to
// one line. As part of the body, the preamble is encoded together with the page.
constexpr const char* AgoraHeader = "--------------------\r\n"
                                    "Letterweb robot reply\r\n"
                                    "%URL%\r\n"
                                    "%NOTE%\r\n";

// Splits a Content-Type value into the media type, which is returned, and its charset parameter,
// left in `charset` (cleared when there is none). Example: "Text/HTML; Charset=\"utf-8\"" gives
// type "Text/HTML" and charset utf-8. The search for "charset=" runs on a lower-cased copy of the
// same length, so the position it finds holds in the original, whose letters are kept as they are.
vmime::mediaType MediaTypeOf(const std::string& contentType, std::string& charset)
{
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    // A value with no slash, the empty one included, is not a usable media type, so the part goes
    // as plain bytes.
    if (type.find('/') == std::string::npos)
        type = "application/octet-stream";
    charset.clear();
    std::string lowered = contentType;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    if (const std::size_t at = lowered.find("charset="); at != std::string::npos) {
        // 8 is the length of "charset=". One opening quote is skipped, and the value ends at a
        // semicolon, a quote, a space or the end of the text.
        std::size_t start = at + 8;
        if (start < contentType.size() && (contentType[start] == '"' || contentType[start] == '\''))
            ++start;
        std::size_t end = start;
        while (end < contentType.size() && contentType[end] != ';' && contentType[end] != '"' &&
               contentType[end] != '\'' && contentType[end] != ' ')
            ++end;
        charset = contentType.substr(start, end - start);
    }
    return vmime::mediaType(type);
}

// Single-line header text: a URL from the web must not add header lines of its own.
std::string OneLine(std::string text)
{
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

std::string FileNameFor(const std::string& url)
{
    std::string path = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = path.find("://");
    const std::size_t slash = path.rfind('/');
    std::string name = (slash == std::string::npos || (scheme != std::string::npos && slash < scheme + 3))
                           ? std::string()
                           : path.substr(slash + 1);
    std::string safe;
    for (char c : name)
        safe += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_'
                    ? c
                    : '_';
    return safe.empty() ? "index.html" : safe;
}

// One leaf part: the bytes, with their type and URL, in the cheapest encoding that carries them
// exactly.
std::shared_ptr<vmime::bodyPart> LeafPart(const CReplyPart& part, const std::string& prefix, bool attached)
{
    auto leaf = vmime::make_shared<vmime::bodyPart>();
    std::string charset;
    const vmime::mediaType type = MediaTypeOf(part.contentType, charset);
    auto header = leaf->getHeader();
    header->ContentType()->setValue(type);
    if (!charset.empty())
        vmime::dynamicCast<vmime::contentTypeField>(header->ContentType())
            ->setCharset(vmime::charset(charset));
    // The URL travels in Content-Location, by which each resource part is matched to the page that
    // refers to it.
    if (!part.url.empty())
        header->ContentLocation()->setValue(vmime::text(OneLine(part.url)));
    // Only a page outside agora is an attachment; its filename lets a mail reader save it under a
    // name derived from its URL.
    if (attached) {
        header->ContentDisposition()->setValue(
            vmime::contentDisposition(vmime::contentDispositionTypes::ATTACHMENT));
        vmime::dynamicCast<vmime::contentDispositionField>(header->ContentDisposition())
            ->setFilename(vmime::word(FileNameFor(part.url)));
    }
    // EncodeBody chooses from the content type and the whole body, prefix included, so the agora
    // preamble is encoded together with the page.
    CEncodedBody body = EncodeBody(part.contentType, prefix + part.bytes);
    // For base64 the raw bytes are handed over and vmime encodes them itself as it writes the
    // part.
    if (body.encoding == TransferEncoding::Base64) {
        header->ContentTransferEncoding()->setValue(vmime::encoding(vmime::encodingTypes::BASE64));
        leaf->getBody()->setContents(vmime::make_shared<vmime::stringContentHandler>(prefix + part.bytes));
        return leaf;
    }
    // Given as already encoded, so that the mail library writes it as it stands.
    const vmime::encoding encoding(body.encoding == TransferEncoding::QuotedPrintable
                                       ? vmime::encodingTypes::QUOTED_PRINTABLE
                                       : vmime::encodingTypes::SEVEN_BIT);
    header->ContentTransferEncoding()->setValue(encoding);
    leaf->getBody()->setContents(
        vmime::make_shared<vmime::stringContentHandler>(std::move(body.text), encoding));
    return leaf;
}

// The note for the reader, as a UTF-8 text/plain part. It is given unencoded with a trailing CR LF
// and left to vmime to encode as quoted-printable.
std::shared_ptr<vmime::bodyPart> TextNote(const std::string& note)
{
    auto leaf = vmime::make_shared<vmime::bodyPart>();
    auto header = leaf->getHeader();
    header->ContentType()->setValue(vmime::mediaType(vmime::mediaTypes::TEXT, vmime::mediaTypes::TEXT_PLAIN));
    vmime::dynamicCast<vmime::contentTypeField>(header->ContentType())->setCharset(vmime::charsets::UTF_8);
    header->ContentTransferEncoding()->setValue(vmime::encoding(vmime::encodingTypes::QUOTED_PRINTABLE));
    leaf->getBody()->setContents(vmime::make_shared<vmime::stringContentHandler>(note + "\r\n"));
    return leaf;
}

std::shared_ptr<vmime::bodyPart> Multipart(const char* subType)
{
    auto part = vmime::make_shared<vmime::bodyPart>();
    part->getHeader()->ContentType()->setValue(vmime::mediaType(vmime::mediaTypes::MULTIPART, subType));
    return part;
}

void Adopt(vmime::bodyPart& parent, const std::shared_ptr<vmime::bodyPart>& child)
{
    parent.getBody()->appendPart(child);
}

// The page, and after it the resources it needs, as one multipart/related part; or the page
// alone when there are none.
std::shared_ptr<vmime::bodyPart> PageAndResources(const CReplyInput& input, const std::string& prefix,
                                                  bool attached)
{
    // The prefix applies only to the page; resources are plain leaves, never attachments, and
    // carry no prefix.
    auto page = LeafPart(input.page, prefix, attached);
    if (input.resources.empty())
        return page;
    auto related = Multipart(vmime::mediaTypes::MULTIPART_RELATED);
    Adopt(*related, page);
    for (const CReplyPart& resource : input.resources)
        Adopt(*related, LeafPart(resource, {}, false));
    return related;
}

// The header fields every mail carries, except Content-Type: ComposeReply copies that from its top
// part, and ComposePlainMail sets it itself.
std::shared_ptr<vmime::message> NewMessage(const std::string& from, const std::string& to,
                                           const std::string& subject)
{
    auto message = vmime::make_shared<vmime::message>();
    auto header = message->getHeader();
    header->From()->setValue(vmime::mailbox(from));
    vmime::addressList recipients;
    recipients.appendAddress(vmime::make_shared<vmime::mailbox>(to));
    header->To()->setValue(recipients);
    header->Subject()->setValue(vmime::text(subject));
    header->Date()->setValue(vmime::datetime::now());
    header->MessageId()->setValue(vmime::messageId::generateId());
    header->MimeVersion()->setValue(std::string(vmime::SUPPORTED_MIME_VERSION));
    return message;
}

std::string Generated(const vmime::message& message)
{
    vmime::generationContext context;
    // Long URLs in Subject and Content-Location stay on one line for every reader.
    context.setMaxLineLength(998);
    std::string raw;
    vmime::utility::outputStreamStringAdapter out(raw);
    message.generate(context, out);
    return raw;
}

} // namespace

// The URL is flattened first, so that a URL holding a line break cannot add header lines. The
// final return is reached only for a value outside the enumeration, and gives an empty subject.
std::string ReplySubject(RobotLanguage language, const std::string& url)
{
    const std::string clean = OneLine(url);
    switch (language) {
    case RobotLanguage::Agora:
        return "Letterweb robot reply (URL: " + clean + ")";
    case RobotLanguage::Getweb:
        return "Letterweb robot reply <URL:" + clean + ">";
    case RobotLanguage::W3mail:
        return "get " + clean;
    }
    return {};
}

std::string ComposeReply(const CReplyInput& input)
{
    auto message = NewMessage(input.from, input.to, ReplySubject(input.language, input.requestUrl));
    auto header = message->getHeader();

    std::shared_ptr<vmime::bodyPart> content;
    // In agora, the page, or the related part around it, is the message content itself, with no
    // note part and no attachment.
    if (input.language == RobotLanguage::Agora) {
        // The page is the body, behind the robot's header; the gateway cuts the header off.
        std::string prefix = AgoraHeader;
        prefix.replace(prefix.find("%URL%"), 5, "URL: " + OneLine(input.requestUrl));
        prefix.replace(prefix.find("%NOTE%"), 6, OneLine(input.note));
        content = PageAndResources(input, prefix, false);
    } else {
        // For getweb and w3mail, the content is a multipart/mixed of the note, then the page as an
        // attachment together with its resources.
        auto mixed = Multipart(vmime::mediaTypes::MULTIPART_MIXED);
        Adopt(*mixed, TextNote(input.note));
        Adopt(*mixed, PageAndResources(input, {}, true));
        content = mixed;
    }
    // The top part's header and body become the message's own.
    for (const auto& field : content->getHeader()->getFieldList())
        header->appendField(field);
    // The fields were appended just above, so the message carries the top part's Content-Type and
    // transfer encoding beside its own headers; only the body's contents move here.
    message->getBody()->copyFrom(*content->getBody());
    return Generated(*message);
}

std::string ComposePlainMail(const std::string& from, const std::string& to, const std::string& subject,
                             const std::string& text)
{
    auto message = NewMessage(from, to, subject);
    auto header = message->getHeader();
    header->ContentType()->setValue(vmime::mediaType(vmime::mediaTypes::TEXT, vmime::mediaTypes::TEXT_PLAIN));
    // Plain US-ASCII with 7-bit encoding: nothing here encodes the text, so it must already be
    // 7-bit, with lines within 998 characters.
    vmime::dynamicCast<vmime::contentTypeField>(header->ContentType())->setCharset(vmime::charsets::US_ASCII);
    const vmime::encoding sevenBit(vmime::encodingTypes::SEVEN_BIT);
    header->ContentTransferEncoding()->setValue(sevenBit);
    // Given as already encoded: the text goes out exactly as it stands.
    message->getBody()->setContents(vmime::make_shared<vmime::stringContentHandler>(ToCrLf(text), sevenBit));
    return Generated(*message);
}

} // namespace lw
