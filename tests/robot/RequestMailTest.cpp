#include "robot/RequestMail.h"

#include "mail/AgoraRouter.h"
#include "mail/GetwebRouter.h"
#include "mail/W3mailRouter.h"

#include <gtest/gtest.h>
#include <memory>

namespace lw {
namespace {

// Whatever the gateway's composers write, for URLs around every width they break at, reads
// back as the URL and the language it was written in.
TEST(RequestMailTest, ReadsBackWhatEachComposerWrites)
{
    struct Composer
    {
        std::unique_ptr<CRouter> router;
        RobotLanguage language;
    };
    Composer composers[] = {
        {std::make_unique<CAgoraRouter>("robot@example.org", "robot@example.org", "A"), RobotLanguage::Agora},
        {std::make_unique<CGetwebRouter>("robot@example.org", "robot@example.org", "G"),
         RobotLanguage::Getweb},
        {std::make_unique<CW3mailRouter>("robot@example.org", "robot@example.org", "W"),
         RobotLanguage::W3mail},
    };
    for (const Composer& composer : composers) {
        for (std::size_t length :
             {20u, 60u, 64u, 65u, 66u, 70u, 71u, 72u, 73u, 135u, 136u, 142u, 143u, 500u}) {
            std::string url = "http://example.org/";
            while (url.size() < length)
                url += static_cast<char>('a' + url.size() % 26);
            SCOPED_TRACE(std::string(composer.router->GetType()) + " " + std::to_string(length));
            std::string recipient, subject, body;
            composer.router->ComposeRequest(url, recipient, subject, body);
            const auto request = ParseRequestMail(body);
            ASSERT_TRUE(request.has_value()) << body;
            EXPECT_EQ(request->url, url);
            EXPECT_EQ(request->language, composer.language);
        }
    }
}

TEST(RequestMailTest, CommandsAndWhatIsNone)
{
    struct Case
    {
        const char* body;
        std::optional<RobotLanguage> language;
        const char* url;
    };
    const Case cases[] = {
        // Mail systems add blank lines, signatures and LF line ends; commands may be lower case.
        {"\r\n\r\nGET http://a.example/x\r\n\r\n-- \r\nsent from a ship\r\n", RobotLanguage::W3mail,
         "http://a.example/x"},
        {"get source http://a.example/x\n", RobotLanguage::Getweb, "http://a.example/x"},
        {"SOURCE http://a.example/x\r\nThanks\r\n", RobotLanguage::Agora, "http://a.example/x"},
        {"GET http://a.example/a\\\r\nb\\\r\nc\r\n", RobotLanguage::W3mail, "http://a.example/abc"},
        {"GET ftp://a.example/x\r\n", RobotLanguage::W3mail, "ftp://a.example/x"},
        // A backslash that ends the mail's last line is the URL's own.
        {"GET http://a.example/dir\\\r\n", RobotLanguage::W3mail, "http://a.example/dir\\"},
        // None of these is a request: no reply, nothing fetched.
        {"", std::nullopt, ""},
        {"\r\n  \r\n", std::nullopt, ""},
        {"Hello, please send me http://a.example/\r\n", std::nullopt, ""},
        {"GET \r\n", std::nullopt, ""},
        {"GET http://a.example/ with spaces\r\n", std::nullopt, ""},
        {"SOURCEhttp://a.example/\r\n", std::nullopt, ""},
        {"Delivery to the following recipient failed permanently:\r\n", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto request = ParseRequestMail(c.body);
        ASSERT_EQ(request.has_value(), c.language.has_value());
        if (request) {
            EXPECT_EQ(request->language, *c.language);
            EXPECT_EQ(request->url, c.url);
        }
    }
}

TEST(RequestMailTest, AHugeUrlIsNoRequest)
{
    const std::string body = "GET http://a.example/" + std::string(20000, 'x') + "\r\n";
    EXPECT_FALSE(ParseRequestMail(body).has_value());
}

} // namespace
} // namespace lw
