/*
 * Tests ReferencedResources and CPageResources, which list the URLs a browser would fetch to show
 * a page. They cover style sheets, icons and images, resolved against the page URL or a base href,
 * each URL once. The cases cover mixed-case and unquoted markup, comments, schemes that are
 * skipped, srcset, picture, lazy loading, inline url(), declared charsets, images named by a
 * fetched sheet, and markup cut off in the middle.
 */
#include "robot/PageResources.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using Urls = std::vector<std::string>;

TEST(PageResourcesTest, ImagesAndStyleSheetsResolvedOnceInOrder)
{
    // Covers upper-case tags and attributes, an unquoted value, an img inside a comment, and a
    // repeated a.png. It also has data:, javascript: and ftp: sources, an entity in a query, a
    // fragment, a protocol-relative URL and spaces around a value.
    const std::string html = R"html(<!DOCTYPE html><html><head>
<LINK REL="Stylesheet" HREF="style.css">
<link rel="icon" href="/favicon.ico"><link rel='alternate stylesheet' href='/alt.css'>
<!-- <img src="commented.png"> -->
</head><body>
<img src="a.png" alt="x > y"><IMG SRC=/b.png><img src="a.png"><img src = "c.png?x=1&amp;y=2#frag">
<img src="data:image/png;base64,AAAA"><img src="javascript:alert(1)"><img src="//cdn.example/d.png">
<img src="ftp://example.org/e.png"><img alt="no source"><img src="  f.png  ">
</body></html>)html";
    // The icon too: a browser fetches it, and would otherwise cost a request mail.
    EXPECT_EQ(ReferencedResources(html, "http://example.org/dir/page.html"),
              (Urls{"http://example.org/dir/style.css", "http://example.org/alt.css",
                    "http://example.org/favicon.ico", "http://example.org/dir/a.png",
                    "http://example.org/b.png", "http://example.org/dir/c.png?x=1&y=2",
                    "http://cdn.example/d.png", "http://example.org/dir/f.png"}));
}

// What a browser fetches in the forms pages use today, style sheets first whatever their place:
// a budget fills with them before the images.
TEST(PageResourcesTest, EveryFormOfImageAndSheetsFirst)
{
    struct Case
    {
        const char* what;
        std::string html;
        Urls urls;
    };
    // For srcset the 800w candidate is chosen over the smaller 400w and the larger 1600w. A sheet
    // placed after an image is still listed ahead of it.
    const Case cases[] = {
        {"srcset: the candidate that fills 800 pixels",
         R"(<img src="s.jpg" srcset="s.jpg 400w, m.jpg 800w, l.jpg 1600w">)",
         {"http://example.org/m.jpg"}},
        {"picture and its sources",
         R"(<picture><source srcset="p.webp"><img src="p.jpg"></picture>)",
         {"http://example.org/p.webp"}},
        {"lazy loading", R"(<img src="blank.gif" data-src="lazy.jpg">)", {"http://example.org/lazy.jpg"}},
        {"style attribute and element",
         R"html(<style>b{background:url(bg.png)}</style><i style="background:url('i.png')">)html",
         {"http://example.org/bg.png", "http://example.org/i.png"}},
        {"a sheet after the images",
         R"(<img src="a.png"><link rel=stylesheet href=late.css>)",
         {"http://example.org/late.css", "http://example.org/a.png"}},
        {"a page in another charset",
         "<meta charset=windows-1252><img src=\"caf\xe9.png\">",
         {"http://example.org/caf%C3%A9.png"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReferencedResources(c.html, "http://example.org/"), c.urls) << c.what;
}

// A fetched sheet's url() images come after the page's own, resolved against the sheet.
TEST(PageResourcesTest, ImagesOfTheFetchedSheets)
{
    // StyleSheets() gives the sheets to fetch. Images() takes fetched sheet texts keyed by their
    // URLs and appends their url() targets after the page's own images.
    const CPageResources page(R"(<link rel=stylesheet href=/css/site.css><img src=a.png>)",
                              "http://example.org/");
    EXPECT_EQ(page.StyleSheets(), (Urls{"http://example.org/css/site.css"}));
    // ../bg.png is resolved against /css/site.css, giving /bg.png at the root.
    EXPECT_EQ(page.Images({{"http://example.org/css/site.css", "body{background:url(../bg.png)}"}}),
              (Urls{"http://example.org/a.png", "http://example.org/bg.png"}));
}

TEST(PageResourcesTest, BaseHrefChangesWhereRelativeUrlsPoint)
{
    const std::string html = R"(<base href="https://static.example/v2/"><img src="logo.png">)";
    // The base href replaces the page URL as the base for relative URLs, even with another scheme
    // and host.
    EXPECT_EQ(ReferencedResources(html, "http://example.org/"), (Urls{"https://static.example/v2/logo.png"}));
}

TEST(PageResourcesTest, BrokenMarkupEndsWithoutHarm)
{
    for (const std::string& html :
         {std::string("<img src=\"a.png"), std::string("<img src="), std::string("<"),
          std::string("<!-- never closed <img src=a.png>"), std::string("<img src='x'/ ")}) {
        SCOPED_TRACE(html);
        // Broken markup may yield no URLs at all. Any URL it does yield must lie under the page's
        // origin.
        const Urls urls = ReferencedResources(html, "http://example.org/");
        for (const std::string& url : urls)
            EXPECT_EQ(url.rfind("http://example.org/", 0), 0u) << url;
    }
}

} // namespace
} // namespace lw
