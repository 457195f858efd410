/*
 * Round-trip tests of ComposeReply. Each reply mail is written into a temporary Maildir, read
 * through CMailSystem, and parsed by the router of the same robot language, as a retrieval pass
 * would do it. The tests check that the URL and page come back for each language and for several
 * URL shapes. They also check that a page with its resources travels as one multipart/related
 * mail, and that line breaks in a URL never start a header line.
 */
#include "robot/ReplyMail.h"

#include "mail/AgoraRouter.h"
#include "mail/GetwebRouter.h"
#include "mail/MailSystem.h"
#include "mail/W3mailRouter.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace lw {
namespace {

constexpr const char* RobotAddress = "robot@example.org";

// W3mail breaks out of the switch, so it, and any other value, gets the CW3mailRouter after the
// switch.
std::unique_ptr<CRouter> RouterFor(RobotLanguage language)
{
    switch (language) {
    case RobotLanguage::Agora:
        return std::make_unique<CAgoraRouter>(RobotAddress, RobotAddress, "A");
    case RobotLanguage::Getweb:
        return std::make_unique<CGetwebRouter>(RobotAddress, RobotAddress, "G");
    case RobotLanguage::W3mail:
        break;
    }
    return std::make_unique<CW3mailRouter>(RobotAddress, RobotAddress, "W");
}

// Delivers `raw` into a Maildir and reads it back through the gateway's own mail layer and
// router, as a retrieval pass would.
struct Received
{
    // Starts as ReplyNotOurs, so a read that never sets it shows up as a failure.
    ReplyCode code = ReplyNotOurs;
    std::string url;
    std::string content;
    std::size_t attachments = 0;
};

Received DeliverAndRead(const std::string& raw, RobotLanguage language, const std::string& requestedUrl = {})
{
    test::CTempDir dir;
    // Both folders need a Maildir layout for LogOn. The mail is written straight into new/, where
    // FindNext will find it.
    const std::string inbox = dir.File("Inbox"), outbox = dir.File("Outbox");
    EXPECT_TRUE(CreateMaildir(inbox));
    EXPECT_TRUE(CreateMaildir(outbox));
    std::ofstream(inbox + "/new/1.robot.reply", std::ios::binary) << raw;
    CMailSystem mail;
    CMailProfile profile;
    profile.inbox = "maildir://" + inbox;
    profile.sender = "maildir://" + outbox;
    profile.address = "user@ship.example";
    EXPECT_EQ(mail.LogOn(profile), EMailResult::Ok);
    std::string id;
    // An empty id asks for the first message.
    EXPECT_EQ(mail.FindNext("", id), EMailResult::Ok);
    CMailMessage message;
    EXPECT_EQ(mail.ReadMail(id, false, message), EMailResult::Ok);
    Received received;
    received.attachments = message.attachmentPaths.size();
    const auto router = RouterFor(language);
    // GetReplyContent fills url and content from the message. The url is then replaced by
    // ChooseReplyUrl, which is offered the router's candidates and a predicate that accepts only
    // requestedUrl.
    received.code = router->GetReplyContent(message, received.url, received.content);
    // The gateway takes the URL that was asked for where the subject leaves its end open.
    received.url = ChooseReplyUrl(router->UrlCandidates(message), received.url,
                                  [&](const std::string& candidate) { return candidate == requestedUrl; });
    // Releases what ReadMail filled in, once the router is done with it.
    mail.FreeMessage(message);
    return received;
}

TEST(ReplyMailTest, EachRouterReadsItsReplyBackWhole)
{
    // The URL is 34 + 150 + 4 = 188 characters long.
    const std::string longUrl = "http://example.org/wiki/Mercury?q=" + std::string(150, 'x') + "&r=1";
    for (RobotLanguage language : {RobotLanguage::Agora, RobotLanguage::Getweb, RobotLanguage::W3mail}) {
        for (const std::string& url : {std::string("http://example.org/"), longUrl,
                                       std::string("http://en.example.org/wiki/Mercury_(planet)")}) {
            SCOPED_TRACE(std::string(LanguageName(language)) + " " + url);
            CReplyInput input;
            input.language = language;
            input.from = RobotAddress;
            input.to = "user@ship.example";
            input.requestUrl = url;
            input.page = {url, "text/html; charset=utf-8",
                          "<html><body>H\xc3\xa9llo\r\nw\xc3\xb6rld\n</body></html>"};
            input.note = "Fetched with status 200.";
            const Received received = DeliverAndRead(ComposeReply(input), language, url);
            EXPECT_EQ(received.code, ReplyOk);
            EXPECT_EQ(received.url, url);
            if (language != RobotLanguage::Agora) // the agora body goes through the text reader
                EXPECT_EQ(received.content, input.page.bytes);
            else
                EXPECT_NE(received.content.find("H\xc3\xa9llo"), std::string::npos) << received.content;
        }
    }
}

TEST(ReplyMailTest, BinaryPageAndItsResourcesTravelInOneMail)
{
    // The length is given explicitly because the bytes contain NULs.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
    // Agora is left out; the first test notes that its body goes through the text reader.
    for (RobotLanguage language : {RobotLanguage::Getweb, RobotLanguage::W3mail}) {
        SCOPED_TRACE(std::string(LanguageName(language)));
        CReplyInput input;
        input.language = language;
        input.from = RobotAddress;
        input.to = "user@ship.example";
        input.requestUrl = "http://example.org/page.html";
        input.page = {input.requestUrl, "text/html", "<img src=a.png><img src=b.png>"};
        input.resources = {{"http://example.org/a.png", "image/png", png},
                           {"http://example.org/b.png", "image/png", png + "b"}};
        const std::string raw = ComposeReply(input);
        EXPECT_NE(raw.find("multipart/related"), std::string::npos);
        EXPECT_NE(raw.find("Content-Location: http://example.org/b.png"), std::string::npos);
        const Received received = DeliverAndRead(raw, language);
        EXPECT_EQ(received.code, ReplyOk);
        EXPECT_EQ(received.content, input.page.bytes); // the page comes first, the images after it
        // Three attachments: the page and its two images.
        EXPECT_EQ(received.attachments, 3u);
    }
    CReplyInput image;
    image.language = RobotLanguage::W3mail;
    image.from = RobotAddress;
    image.to = "user@ship.example";
    image.requestUrl = "http://example.org/a.png";
    // A page whose own type is an image must come back as the same raw bytes.
    image.page = {image.requestUrl, "image/png", png};
    const Received received = DeliverAndRead(ComposeReply(image), RobotLanguage::W3mail);
    EXPECT_EQ(received.content, png);
}

TEST(ReplyMailTest, AUrlCannotAddHeaderLines)
{
    CReplyInput input;
    input.language = RobotLanguage::W3mail;
    input.from = RobotAddress;
    input.to = "user@ship.example";
    // A CR LF followed by a Bcc line inside the URL. Neither a CRLF nor a bare LF may come before
    // "Bcc:" in the composed mail.
    input.requestUrl = "http://example.org/\r\nBcc: victim@example.org";
    input.page = {input.requestUrl, "text/html", "x"};
    const std::string raw = ComposeReply(input);
    EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(raw.find("\nBcc:"), std::string::npos);
}

} // namespace
} // namespace lw
