/*
 * Checks FindPageImages, which takes HTML and the page's URL (optionally a content type, fetched
 * style sheets and a screen width) and returns PageImage entries in the order found, each with an
 * absolute url and a shownWidth. Tests cover each way markup references an image, how one srcset
 * candidate is picked, the width an image is shown at, sheets resolved against their own URLs, and
 * broken input that must still end.
 */
#include "shrink/PageImages.h"

#include "shrink/StyleImages.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lw {
namespace {

using Urls = std::vector<std::string>;

// Keeps order and count, so comparing these lists checks both the order found and that repeated
// URLs appear once.
Urls UrlsOf(const std::vector<PageImage>& images)
{
    Urls urls;
    for (const PageImage& image : images)
        urls.push_back(image.url);
    return urls;
}

struct ImageCase
{
    const char* name;
    std::string html;
    Urls expected; // relative to http://shop.example/dir/
};

// Worked picks: a width of 280 chooses s.jpg (300w), the smallest that fills it; sizes 90px
// chooses the 100w candidate and keeps the comma inside its URL; sizes 600px with nothing that
// wide falls back to the largest, t2.jpg. In the first row a.png appears once, and c.png loses its
// blanks and fragment while &amp; becomes &.
TEST(PageImagesTest, EveryFormOfImageFoundAsTheBrowserWouldFetchIt)
{
    const std::vector<ImageCase> cases = {
        {"src, resolved, once, in order",
         R"h(<img src="a.png"><IMG SRC="/b.png"><img src="a.png"><img src=" c.png?x=1&amp;y=2#part ">)h",
         {"dir/a.png", "b.png", "dir/c.png?x=1&y=2"}},
        {"not web addresses left out",
         R"h(<img src="data:image/png;base64,AAAA"><img src="javascript:x()"><img src="ftp://h/f.png"><img alt=x>)h",
         {}},
        {"srcset by width: the smallest filling the width shown (sizes)",
         R"h(<img srcset="s.jpg 300w, m.jpg 700w, l.jpg 1400w" sizes="(max-width: 600px) 100vw, 50vw" src="fb.jpg">)h",
         // an 800 px screen: 50vw = 400 px, so m.jpg (700w) is the smallest that fills it
         {"dir/m.jpg"}},
        {"srcset by width without sizes: the screen's width",
         R"h(<img srcset="s.jpg 300w, m.jpg 700w, l.jpg 1400w">)h",
         {"dir/l.jpg"}},
        {"srcset by width with a width attribute",
         R"h(<img srcset="s.jpg 300w, m.jpg 700w" width="280">)h",
         {"dir/s.jpg"}},
        {"srcset by density: 1x", R"h(<img srcset="hi.jpg 2x, lo.jpg 1x" src="plain.jpg">)h", {"dir/lo.jpg"}},
        {"srcset with commas inside URLs",
         R"h(<img srcset="img.php?w=100,q=5 100w, img.php?w=900,q=5 900w" sizes="90px">)h",
         {"dir/img.php?w=100,q=5"}},
        {"srcset too small: the largest",
         R"h(<img srcset="t1.jpg 100w, t2.jpg 200w" sizes="600px">)h",
         {"dir/t2.jpg"}},
        {"picture: the first source that matches, its img not fetched besides",
         R"h(<picture><source media="(min-width: 1200px)" srcset="wide.jpg"><source type="image/webp"
srcset="p-400.webp 400w, p-900.webp 900w"><img src="p.jpg" sizes="300px"></picture>)h",
         {"dir/p-400.webp"}},
        {"picture with no usable source: its img",
         R"h(<picture><source srcset=""><img src="only.jpg"></picture>)h",
         {"dir/only.jpg"}},
        {"lazy attributes over the placeholder",
         R"h(<img src="data:image/gif;base64,R0l" data-src="lazy1.jpg"><img src="blank.gif" data-lazy-src="lazy2.jpg">
<img data-original="lazy3.jpg"><img data-srcset="ls-200.jpg 200w, ls-900.jpg 900w" data-sizes="150px">)h",
         {"dir/lazy1.jpg", "dir/lazy2.jpg", "dir/lazy3.jpg", "dir/ls-200.jpg"}},
        {"CSS in <style> and style attributes, fonts and imports left out",
         R"h(<style>@import url(print.css); body { background: url("bg.png") }
@font-face { font-family: X; src: url(font.woff2) format("woff2"), url(font.ttf); }
.logo { background-image: url('/img/logo.svg') } /* url(commented.png) */ .m { mask: url(#clip) }</style>
<div style="background:url(tile.gif) repeat">x</div><p style="list-style: url( 'dot.png' )">y</p>)h",
         {"dir/bg.png", "img/logo.svg", "dir/tile.gif", "dir/dot.png"}},
        {"posters, image inputs, icons, SVG images, old background attributes",
         R"h(<link rel="icon" href="/favicon.png"><link rel="stylesheet" href="s.css"><video poster="v.jpg"></video>
<input type="image" src="go.png"><svg><image href="drawn.png"></image></svg><table background="old.gif"></table>)h",
         {"favicon.png", "dir/v.jpg", "dir/go.png", "dir/drawn.png", "dir/old.gif"}},
        {"<base href> honoured",
         R"h(<base href="https://cdn.example/v2/"><img src="x.png"><div style="background:url(y.png)">)h",
         {"https://cdn.example/v2/x.png", "https://cdn.example/v2/y.png"}},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Urls expected;
        for (const std::string& url : c.expected)
            expected.push_back(url.starts_with("https://") ? url : "http://shop.example/" + url);
        // The page is dir/page.html, so relative URLs resolve in dir/ and rooted ones at the host.
        EXPECT_EQ(UrlsOf(FindPageImages(c.html, "http://shop.example/dir/page.html")), expected);
    }
}

// The width each image is shown at, which the robot may shrink it to: from sizes, else from the
// width attribute, never more than the screen; unknown (0) where the page does not say.
TEST(PageImagesTest, ShownWidthAsThePageLaysItOut)
{
    // The 800 screen does not meet (min-width: 1000px), so 50vw gives 400; it does meet
    // (max-width: 1000px), giving 120. A width of 5000 is capped at 800, the calc() row expects
    // 800, and a CSS background has no width in the markup, so 0.
    const std::vector<std::pair<std::string, int>> cases = {
        {R"h(<img srcset="a.jpg 300w, b.jpg 900w" sizes="(min-width: 1000px) 300px, 50vw">)h", 400},
        {R"h(<img srcset="a.jpg 300w" sizes="(max-width: 1000px) 120px, 50vw">)h", 120},
        {R"h(<img src="a.jpg" width="250">)h", 250},
        {R"h(<img src="a.jpg" width="5000">)h", 800},
        {R"h(<img src="a.jpg" sizes="calc(100vw - 2em)">)h", 800},
        {R"h(<div style="background:url(a.jpg)"></div>)h", 0},
    };
    for (const auto& [html, width] : cases) {
        SCOPED_TRACE(html);
        // The fifth argument is the screen width these expectations assume; no sheets are passed.
        const auto images = FindPageImages(html, "http://shop.example/", "text/html", {}, 800);
        // ASSERT first, since front() needs one element.
        ASSERT_EQ(images.size(), 1U);
        EXPECT_EQ(images.front().shownWidth, width);
    }
}

// hero.jpg climbs from /css/ to /img/, and b.png stays in /css/. The font is left out, and the
// sheet's a.png, which the img already named, appears once, after nothing: the img's URL comes
// first, then each sheet's in turn.
TEST(PageImagesTest, StyleSheetsResolveAgainstTheirOwnUrl)
{
    const std::vector<StyleSheetText> sheets = {
        {"http://static.example/css/site.css",
         ".hero{background:url(../img/hero.jpg)} .a{background:url(http://shop.example/dir/a.png)}"},
        {"http://static.example/css/print.css",
         "@font-face{src:url(f.woff)} .b{background:url( \"b.png\" )}"},
    };
    EXPECT_EQ(
        UrlsOf(FindPageImages("<img src=a.png>", "http://shop.example/dir/page.html", "text/html", sheets)),
        (Urls{"http://shop.example/dir/a.png", "http://static.example/img/hero.jpg",
              "http://static.example/css/b.png"}));
}

// No list is expected: the call only has to return, and anything it does find must resolve under
// the page's origin. Inputs cover unclosed tags and quotes, empty srcset entries, bad or
// overflowing descriptors, unbalanced parentheses and a lone "<".
TEST(PageImagesTest, BrokenMarkupAndCssEndWithoutHarm)
{
    for (const std::string html :
         {"<img src=\"a.png", "<img srcset=\", , ,\">", "<img srcset=\"x.jpg 10q, y.jpg -5w, z.jpg 1e999w\">",
          "<img sizes=\"(((\" srcset=\"a 1w\">", "<style>url(", "<style>url('unterminated",
          "<div style=\"url(\">", "<picture><source media=\"(\"><source srcset=\"s.png\"></picture>", "<"}) {
        SCOPED_TRACE(html);
        // An empty result passes; the check runs only for URLs actually found.
        for (const PageImage& image : FindPageImages(html, "http://shop.example/"))
            EXPECT_TRUE(image.url.starts_with("http://shop.example/")) << image.url;
    }
}

} // namespace
} // namespace lw
