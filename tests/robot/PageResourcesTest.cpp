#include "robot/PageResources.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using Urls = std::vector<std::string>;

TEST(PageResourcesTest, ImagesAndStyleSheetsResolvedOnceInOrder)
{
    const std::string html = R"html(<!DOCTYPE html><html><head>
<LINK REL="Stylesheet" HREF="style.css">
<link rel="icon" href="/favicon.ico"><link rel='alternate stylesheet' href='/alt.css'>
<!-- <img src="commented.png"> -->
</head><body>
<img src="a.png" alt="x > y"><IMG SRC=/b.png><img src="a.png"><img src = "c.png?x=1&amp;y=2#frag">
<img src="data:image/png;base64,AAAA"><img src="javascript:alert(1)"><img src="//cdn.example/d.png">
<img src="ftp://example.org/e.png"><img alt="no source"><img src="  f.png  ">
</body></html>)html";
    EXPECT_EQ(ReferencedResources(html, "http://example.org/dir/page.html"),
              (Urls{"http://example.org/dir/style.css", "http://example.org/alt.css",
                    "http://example.org/dir/a.png", "http://example.org/b.png",
                    "http://example.org/dir/c.png?x=1&y=2", "http://cdn.example/d.png",
                    "http://example.org/dir/f.png"}));
}

TEST(PageResourcesTest, BaseHrefChangesWhereRelativeUrlsPoint)
{
    const std::string html = R"(<base href="https://static.example/v2/"><img src="logo.png">)";
    EXPECT_EQ(ReferencedResources(html, "http://example.org/"), (Urls{"https://static.example/v2/logo.png"}));
}

TEST(PageResourcesTest, BrokenMarkupEndsWithoutHarm)
{
    for (const std::string& html :
         {std::string("<img src=\"a.png"), std::string("<img src="), std::string("<"),
          std::string("<!-- never closed <img src=a.png>"), std::string("<img src='x'/ ")}) {
        SCOPED_TRACE(html);
        const Urls urls = ReferencedResources(html, "http://example.org/");
        for (const std::string& url : urls)
            EXPECT_EQ(url.rfind("http://example.org/", 0), 0u) << url;
    }
}

} // namespace
} // namespace lw
