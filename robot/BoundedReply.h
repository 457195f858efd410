// One reply, fetched and composed within what it may cost: the user pays for the bytes of the
// reply mail, so the page, the images and style sheets it needs, and the mail around them must
// fit in what is left of the sender's allowance. Nothing is fetched that could not be sent (as it
// stands, the cheapest way a text travels): a resource whose Content-Length is above what is left
// is not downloaded, a transfer stops where the allowance ends, and once less than
// ResourceRemainderBytes is left no further resource is asked for.
#pragma once

#include "robot/PageFetcher.h"
#include "robot/ReplyMail.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace lw {

struct CReplyLimits
{
    // fetch.maxBytes bounds the page itself.
    CFetchSettings fetch{};
    bool sendResources = true;
    // Bytes of images and style sheets in one reply, as fetched.
    std::size_t resourceBudget = 300 * 1024;
    // Bytes the whole reply mail may take.
    std::size_t replyBytes = SIZE_MAX;
};

// Below this many bytes left for resources, no further one is fetched: each try costs a
// connection and would bring too little to show.
inline constexpr std::size_t ResourceRemainderBytes = 1024;

struct CBoundedReply
{
    // The whole reply mail; empty when not even a reply saying why the page is missing fits.
    std::string message{};
    // What the reply carries, for the log.
    std::string summary{};
};

// Fetches reply.requestUrl (and, for an HTML page, what it references) and composes the reply;
// reply.language, from, to and requestUrl are set by the caller.
CBoundedReply FetchAndCompose(CReplyInput reply, const CReplyLimits& limits);

// The short page the user sees instead of a page that could not be fetched.
std::string FetchErrorPage(const std::string& url, const std::string& reason);

// Bytes that `raw` bytes take in a reply: base64 in lines of 76 characters and CR LF.
std::size_t EncodedSize(std::size_t raw);
// The most raw bytes whose encoding takes at most `encoded` bytes.
std::size_t RawSizeWithin(std::size_t encoded);

} // namespace lw
