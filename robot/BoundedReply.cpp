#include "robot/BoundedReply.h"

#include "resources/AsciiCase.h"
#include "resources/Strings.h"
#include "robot/PageResources.h"
#include "robot/TransferEncoding.h"

#include <algorithm>

namespace lw {
namespace {

// Generous bounds for what a reply holds besides the encoded bytes: its header and note (the URL
// stands in the subject, the agora header, the part's Content-Location and file name), and each
// resource part's own header.
std::size_t ReplyOverhead(const std::string& url)
{
    return 2048 + 4 * url.size();
}

std::size_t PartOverhead(const std::string& url)
{
    return 256 + 2 * url.size();
}

std::size_t Less(std::size_t from, std::size_t amount)
{
    return from > amount ? from - amount : 0;
}

bool IsHtml(const std::string& contentType)
{
    std::string type = AsciiLowered(contentType.substr(0, contentType.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    return type == "text/html" || type == "application/xhtml+xml";
}

std::string TooLargeForAllowance(std::size_t rawBytes, std::size_t replyBytes)
{
    return "the page is larger than the " + std::to_string(rawBytes / 1024) + " KB that the " +
           std::to_string(replyBytes / 1024) + " KB of mail left of your daily allowance can carry";
}

} // namespace

std::size_t EncodedSize(std::size_t raw)
{
    if (raw > SIZE_MAX / 2)
        return SIZE_MAX;
    const std::size_t characters = (raw + 2) / 3 * 4;
    const std::size_t lines = (characters + 75) / 76;
    return characters + 2 * lines;
}

std::size_t RawSizeWithin(std::size_t encoded)
{
    // A whole line: 57 bytes as 76 characters and CR LF.
    const std::size_t rest = encoded % 78;
    return encoded / 78 * 57 + (rest > 2 ? (rest - 2) / 4 * 3 : 0);
}

std::string FetchErrorPage(const std::string& url, const std::string& reason)
{
    return "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>Page not fetched</title></head>"
           "<body><h1>The robot could not fetch this page</h1>\r\n<p>Address: " +
           HtmlEscape(url) + "</p>\r\n<p>Reason: " + HtmlEscape(reason) + "</p>\r\n</body></html>\r\n";
}

CBoundedReply FetchAndCompose(CReplyInput reply, const CReplyLimits& limits)
{
    const std::string url = reply.requestUrl;
    // As many bytes as the mail has room for: a text page may travel as it stands. One that
    // needs more room for its encoding is found out by the bound at the end.
    const std::size_t forPage = Less(limits.replyBytes, ReplyOverhead(url));
    CFetchSettings pageFetch = limits.fetch;
    pageFetch.maxBytes = std::min(limits.fetch.maxBytes, forPage);
    CFetchResult page;
    if (pageFetch.maxBytes > 0) {
        page = FetchPage(url, pageFetch);
    } else {
        page.tooLarge = true;
    }
    if (page.tooLarge && pageFetch.maxBytes < limits.fetch.maxBytes)
        page.error = TooLargeForAllowance(forPage, limits.replyBytes);

    if (page.ok) {
        reply.page = {url, page.contentType.empty() ? "application/octet-stream" : page.contentType,
                      page.body};
        reply.note = "Fetched " + page.finalUrl + ": HTTP " + std::to_string(page.httpStatus) + ", " +
                     std::to_string(page.body.size()) + " bytes.";
    } else {
        reply.page = {url, "text/html; charset=utf-8", FetchErrorPage(url, page.error)};
        reply.note = "Not fetched: " + page.error;
    }

    if (page.ok && limits.sendResources && IsHtml(page.contentType)) {
        std::size_t encodedLeft =
            Less(limits.replyBytes, ReplyOverhead(url) + EncodedBodySize(reply.page.contentType, page.body));
        std::size_t resourcesLeft = std::min(limits.resourceBudget, limits.fetch.maxBytes);
        for (const std::string& resourceUrl :
             ReferencedResources(page.body, page.finalUrl, page.contentType)) {
            if (std::min(resourcesLeft, encodedLeft) < ResourceRemainderBytes)
                break;
            CFetchSettings resourceFetch = limits.fetch;
            resourceFetch.maxBytes = std::min(resourcesLeft, Less(encodedLeft, PartOverhead(resourceUrl)));
            if (resourceFetch.maxBytes == 0)
                continue;
            CFetchResult resource = FetchPage(resourceUrl, resourceFetch);
            if (!resource.ok || resource.httpStatus != 200)
                continue;
            const std::size_t encoded = EncodedBodySize(resource.contentType, resource.body);
            if (encoded + PartOverhead(resourceUrl) > encodedLeft)
                continue; // fetched within the room as it stands, but it needs more encoded
            resourcesLeft -= resource.body.size();
            encodedLeft = Less(encodedLeft, encoded + PartOverhead(resourceUrl));
            reply.resources.push_back({resourceUrl, resource.contentType, std::move(resource.body)});
        }
    }

    // The bounds above are generous; this is the one that holds whatever a reply's header takes.
    CBoundedReply result;
    result.message = ComposeReply(reply);
    while (result.message.size() > limits.replyBytes && !reply.resources.empty()) {
        reply.resources.pop_back();
        result.message = ComposeReply(reply);
    }
    if (result.message.size() > limits.replyBytes && page.ok) {
        page.ok = false;
        page.error = TooLargeForAllowance(forPage, limits.replyBytes);
        reply.page = {url, "text/html; charset=utf-8", FetchErrorPage(url, page.error)};
        reply.note = "Not fetched: " + page.error;
        result.message = ComposeReply(reply);
    }
    if (result.message.size() > limits.replyBytes) {
        result.message.clear();
        result.summary = "no reply fits in the " + std::to_string(limits.replyBytes) + " bytes left";
        return result;
    }
    result.summary =
        (page.ok ? "HTTP " + std::to_string(page.httpStatus) + ", " + std::to_string(page.body.size()) +
                       " bytes, " + std::to_string(reply.resources.size()) + " resources"
                 : "error: " + page.error) +
        "; reply " + std::to_string(result.message.size()) + " bytes";
    return result;
}

} // namespace lw
