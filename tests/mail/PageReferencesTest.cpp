// What a stored page points at: the references a page's parts may be stored under.
#include "mail/PageReferences.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

const std::string PageUrl = "http://a.example/dir/page.html";

TEST(PageReferencesTest, ComparableUrls)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://a.example/x.png", "http://a.example/x.png"},
        {"HTTP://A.Example:80/x.png#top", "http://a.example/x.png"},
        {"https://a.example:443", "https://a.example/"},
        {"https://a.example:8443/", "https://a.example:8443/"},
        {"http://a.example/a/../b/./c.png", "http://a.example/b/c.png"},
        {"http://a.example/caf\xe9 x.png", "http://a.example/caf%E9%20x.png"},
        {"http://a.example/caf%e9%20x.png", "http://a.example/caf%E9%20x.png"},
        {"ftp://a.example/x", ""},
        {"data:image/png;base64,AAAA", ""},
        {"/relative.png", ""},
        {"http:///x", ""},
    };
    for (const auto& [url, comparable] : cases)
        EXPECT_EQ(ComparableWebUrl(url), comparable) << url;
}

TEST(PageReferencesTest, WhatAnHtmlPageUses)
{
    struct CCase
    {
        const char* what;
        std::string html;
        std::set<std::string> urls;
    };
    const CCase cases[] = {
        {"img, relative and absolute",
         "<p><img src=\"a.png\"><IMG SRC=../b.png alt=x><img src='//cdn.example/c.png'>"
         "<img src=\"HTTPS://D.Example:443/d.png#x\"></p>",
         {"http://a.example/dir/a.png", "http://a.example/b.png", "http://cdn.example/c.png",
          "https://d.example/d.png"}},
        {"srcset candidates, src of scripts, frames, sources",
         "<img srcset=\"s1.png 1x, s2.png 2x,s3.png\"><picture><source srcset=\"w.webp 100w\"></picture>"
         "<script src=\"app.js\"></script><iframe src=\"frame.html\"></iframe>",
         {"http://a.example/dir/s1.png", "http://a.example/dir/s2.png", "http://a.example/dir/s3.png",
          "http://a.example/dir/w.webp", "http://a.example/dir/app.js", "http://a.example/dir/frame.html"}},
        {"links: stylesheets and icons only",
         "<link rel=\"stylesheet\" href=\"/css/site.css\"><link rel=\"Shortcut Icon\" href=\"fav.ico\">"
         "<link href=\"touch.png\" rel=apple-touch-icon><link rel=\"next\" href=\"page2.html\">"
         "<a href=\"other.html\">x</a><link rel=\"stylesheet\">",
         {"http://a.example/css/site.css", "http://a.example/dir/fav.ico", "http://a.example/dir/touch.png"}},
        {"style elements and attributes",
         "<style>body { background: url('bg.png') } @import \"imp.css\"; /* url(no.png) */</style>"
         "<div style=\"background-image: url(&quot;div.png&quot;)\">",
         {"http://a.example/dir/bg.png", "http://a.example/dir/imp.css", "http://a.example/dir/div.png"}},
        {"character references decoded",
         "<img src=\"x.png?a=1&amp;b=2\"><img src=\"caf&#xe9;.png\"><img src=\"&#47;root.png\">",
         {"http://a.example/dir/x.png?a=1&b=2", "http://a.example/dir/caf%C3%A9.png",
          "http://a.example/root.png"}},
        {"no markup in comments and scripts",
         "<!-- <img src=\"commented.png\"> --><script>document.write('<img src=\"fake.png\">')</script>"
         "<SCRIPT>x = \"<img src=late.png>\"</SCRIPT ><img src=\"real.png\">",
         {"http://a.example/dir/real.png"}},
        {"what is no web URL",
         "<img src=\"data:image/png;base64,AAAA\"><img src=\"javascript:x()\"><img src=\" \">",
         {}},
        {"the first base decides, wherever it stands",
         "<img src=\"a.png\"><base href=\"http://cdn.example/base/\"><base href=\"http://x.example/\">",
         {"http://cdn.example/base/a.png"}},
        {"a relative base", "<base href=\"../other/\"><img src=\"a.png\">", {"http://a.example/other/a.png"}},
        {"an unfinished tag", "<img src=\"a.png", {"http://a.example/dir/a.png"}},
        // The forms the robot's image finder reads (shrink/PageImages.h): what it sends under
        // them must be stored.
        {"lazy images, every candidate of a lazy srcset",
         "<img data-src=\"lazy.png\" src=\"blank.gif\"><img data-lazy-src=\"ll.png\">"
         "<img data-original=\"orig.png\"><img data-srcset=\"l1.png 1x, l2.png 2x\">"
         "<picture><source data-srcset=\"p1.webp 400w, p2.webp 800w\"><img src=\"p.jpg\"></picture>",
         {"http://a.example/dir/lazy.png", "http://a.example/dir/blank.gif", "http://a.example/dir/ll.png",
          "http://a.example/dir/orig.png", "http://a.example/dir/l1.png", "http://a.example/dir/l2.png",
          "http://a.example/dir/p1.webp", "http://a.example/dir/p2.webp", "http://a.example/dir/p.jpg"}},
        {"posters, SVG images, table backgrounds",
         "<video poster=\"poster.jpg\"></video><svg><image href=\"svg.png\"/>"
         "<image xlink:href=\"xlink.png\"/></svg><table background=\"table.gif\"></table>",
         {"http://a.example/dir/poster.jpg", "http://a.example/dir/svg.png", "http://a.example/dir/xlink.png",
          "http://a.example/dir/table.gif"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HtmlReferences(c.html, PageUrl), c.urls) << c.what;
}

TEST(PageReferencesTest, WhatAStyleSheetUses)
{
    const std::string css = "@import url(\"base.css\"); @import 'print.css' print;\n"
                            "h1 { background: URL( img/h1.png ) } /* url(no.png) */\n"
                            ".x { background: url(/abs.png), url(data:image/png;base64,AA) }";
    EXPECT_EQ(StyleReferences(css, "http://a.example/css/site.css"),
              (std::set<std::string>{"http://a.example/css/base.css", "http://a.example/css/print.css",
                                     "http://a.example/css/img/h1.png", "http://a.example/abs.png"}));
    EXPECT_TRUE(StyleReferences("url(", "http://a.example/").empty());
    EXPECT_TRUE(StyleReferences("@import", "http://a.example/").empty());
}

// The parts a page uses: those it refers to, and those its stylesheets among the parts refer to,
// each stylesheet's references taken from its own URL.
TEST(PageReferencesTest, PartsThePageUses)
{
    const std::string html = "<html><head><link rel=stylesheet href=\"/css/site.css\"></head>"
                             "<body><img src=\"logo.png\"></body></html>";
    const std::vector<CReplyPage> parts = {
        {"http://a.example/css/site.css", "@import 'more.css'; body { background: url(bg.png) }", "text/css"},
        {"http://A.EXAMPLE/dir/logo.png", "png", "image/png"},
        {"http://a.example/css/bg.png", "png", "image/png"},
        {"http://a.example/css/more.css", "p { background: url(/deep.png) }", ""}, // a .css by its name
        {"http://a.example/deep.png", "png", "image/png"},
        {"http://a.example/dir/unused.png", "png", "image/png"},
        {"http://a.example/other.css", "body { background: url(/planted.png) }", "text/css"},
        {"http://a.example/planted.png", "png", "image/png"},
        {"http://bank.example/login", "<form>", "text/html"},
    };
    EXPECT_EQ(PartsThePageUses(PageUrl, html, "text/html; charset=utf-8", parts),
              (std::vector<bool>{true, true, true, true, true, false, false, false, false}));
    EXPECT_EQ(PartsThePageUses("http://a.example/css/site.css", parts[0].content, "text/css", parts),
              (std::vector<bool>{false, false, true, true, true, false, false, false, false}));
    // An image, or text that is not HTML, points nowhere.
    EXPECT_EQ(PartsThePageUses(PageUrl, html, "image/png", parts), std::vector<bool>(parts.size(), false));
    EXPECT_EQ(PartsThePageUses(PageUrl, html, "text/plain", parts), std::vector<bool>(parts.size(), false));
}

} // namespace
} // namespace lw
