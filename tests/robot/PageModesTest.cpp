// The modes of a letterweb request, on a small page that has a bit of everything the lean road
// drops or shrinks: the robot fetches it from a web server on loopback, as from the web.
#include "robot/LeanAnswer.h"
#include "shrink/HtmlTree.h"
#include "tests/robot/TinyWebServer.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <vips/vips.h>

namespace lw {
namespace {

using test::CTinyWebServer;
using test::Reply;

// A photograph-like picture: smooth noise, which codecs find as hard as a real photo.
std::string Photo(int width, int height, bool png)
{
    // A static local, so VIPS_INIT runs on the first call only and later calls reuse its result.
    static const bool started = VIPS_INIT("test") == 0;
    EXPECT_TRUE(started);
    VipsImage* noise = nullptr;
    VipsImage* smooth = nullptr;
    VipsImage* photo = nullptr;
    // Gaussian noise around mean 128 with sigma 40, then a blur of sigma 2, so neighbouring pixels
    // are related the way they are in a photograph.
    EXPECT_EQ(vips_gaussnoise(&noise, width, height, "sigma", 40.0, "mean", 128.0, nullptr), 0);
    EXPECT_EQ(vips_gaussblur(noise, &smooth, 2.0, nullptr), 0);
    // Converts the blurred result to 8-bit samples before it is saved.
    EXPECT_EQ(vips_cast_uchar(smooth, &photo, nullptr), 0);
    void* buffer = nullptr;
    std::size_t size = 0;
    // Saves as JPEG at quality 92 or as PNG, depending on the flag. The banner uses PNG and the
    // article images use JPEG.
    EXPECT_EQ(png ? vips_pngsave_buffer(photo, &buffer, &size, nullptr)
                  : vips_jpegsave_buffer(photo, &buffer, &size, "Q", 92, nullptr),
              0);
    // The encoded bytes are copied into the string before vips' buffer is released with g_free.
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    // All three intermediate images are unreferenced once the encoded bytes are held.
    for (VipsImage* image : {noise, smooth, photo})
        g_object_unref(image);
    return bytes;
}

// Returns -1 when the bytes cannot be decoded. The lean test's EXPECT_GT(width, 0) therefore
// catches a resource that is not an image.
int WidthOf(const std::string& bytes)
{
    // The empty option string leaves the format to be detected from the bytes.
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (image == nullptr)
        return -1;
    const int width = vips_image_get_width(image);
    g_object_unref(image);
    return width;
}

// Inserted between the page's header markup and its images. The mode tests look for phrases from
// it to show the article survived.
constexpr const char* Article =
    R"(<p>The harbour of Port Lewin opened again on Monday after three months of repairs to the
north quay, which the winter storms had broken in two places. Fishing boats that had moored in the
next bay since November came home in the morning, and the market was busy by noon.</p>
<p>The harbour master said the new quay stands a metre higher than the old one and should keep the
sea out of the fish market in all but the worst storms. The repairs cost less than planned, because
the stones of the old quay were used again for its core.</p>
<p>Ferries to the islands start again next week, on the summer timetable, with an extra boat on
Saturdays until the end of August for the visitors who stayed away while the quay was closed.</p>)";

// Scripts, a frame, a web font, a tracker and images named in every form, around an article.
std::string FixturePage()
{
    // Concatenates a std::string with Article and a second raw literal. The result mixes things
    // that lean mode drops (scripts, frame, web font, tracker, srcset, data-src) with things it
    // keeps (the site sheet, the body rule, nav, noscript text).
    return std::string(
               R"html(<!DOCTYPE html><html><head><meta charset="utf-8"><title>The harbour reopens</title>
<link rel="stylesheet" href="/site.css">
<link rel="stylesheet" href="https://fonts.googleapis.com/css?family=Sail">
<link rel="preload" href="/sail.woff2" as="font">
<style>@font-face { font-family: Sail; src: url(/sail.woff2) } body > p { color: #333 }</style>
<script src="https://www.googletagmanager.com/gtag/js?id=G-1"></script>
<script>document.title = "changed";</script>
</head><body onload="start()">
<nav><a href="/">Home</a> | <a href="/news">News</a> | <a href="/sport">Sport</a></nav>
<article><h1>The harbour reopens</h1>)html") +
           Article + R"html(
<img src="/plain.jpg" alt="The quay" width="600">
<img srcset="/small.jpg 400w, /large.jpg 1600w" sizes="400px" src="/large.jpg" alt="Boats">
<picture><source srcset="/chosen.jpg" type="image/jpeg"><img src="/fallback.jpg" alt="Market"></picture>
<img data-src="/lazy.jpg" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" alt="Ferry">
<div class="banner"></div>
<p><a href="javascript:share()">Share</a></p>
</article>
<iframe src="/advert.html"></iframe>
<embed src="/clip.swf">
<img src="https://www.facebook.com/tr?id=1&amp;ev=PageView" width="1" height="1">
<noscript><p>Scripts are off here.</p></noscript>
</body></html>)html";
}

// Every test gets its own server, page, photo and limits, so request counts start at zero.
class PageModesTest : public ::testing::Test
{
protected:
    // The body can use m_page and m_photo because default member initialisers run before it.
    PageModesTest()
    {
        // The site sheet names sail.woff2 and banner.png relative to itself. Only the banner gets
        // a reply.
        std::map<std::string, std::string> replies = {
            {"/page", Reply("200 OK\r\nContent-Type: text/html; charset=utf-8", m_page)},
            {"/site.css", Reply("200 OK\r\nContent-Type: text/css",
                                "@font-face { font-family: Sail; src: url(sail.woff2) }\n"
                                ".banner { height: 90px; background: url(banner.png) }\n")},
            {"/banner.png", Reply("200 OK\r\nContent-Type: image/png", Photo(1200, 90, true))},
        };
        // All six image paths serve the same 1400 by 900 JPEG, so the tests tell them apart only
        // by URL and request count.
        for (const char* path :
             {"/plain.jpg", "/small.jpg", "/large.jpg", "/chosen.jpg", "/fallback.jpg", "/lazy.jpg"})
            replies[path] = Reply("200 OK\r\nContent-Type: image/jpeg", m_photo);
        m_web = std::make_unique<CTinyWebServer>(replies);
        m_limits.fetch.openHosts = {"127.0.0.1"};
        m_limits.fetch.connectTimeoutSeconds = 2;
        m_limits.fetch.totalTimeoutSeconds = 5;
        // The resource budget is 4 * 1024 * 1024 = 4194304 bytes.
        m_limits.resourceBudget = 4 * 1024 * 1024;
        m_limits.pagesLeft = 5;
    }

    CFetchedBundle Fetch(std::map<std::string, std::string> fields)
    {
        // Sends a single request, numbered 7, for /page with the given form fields.
        return FetchBundle({{7, m_web->Url("/page"), std::move(fields)}}, m_limits);
    }

    std::string Url(const std::string& path) const { return m_web->Url(path); }

    const std::string m_page = FixturePage();
    const std::string m_photo = Photo(1400, 900, false);
    std::unique_ptr<CTinyWebServer> m_web;
    CLeanLimits m_limits;
};

// The page item is expected to lead the bundle, ahead of every resource.
const lean::CBundleItem& PageOf(const CFetchedBundle& fetched)
{
    EXPECT_FALSE(fetched.bundle.items.empty());
    EXPECT_EQ(fetched.bundle.items.front().kind, lean::EItemKind::Page);
    return fetched.bundle.items.front();
}

// Keyed by URL: a second resource item with the same URL replaces the first in the map.
std::map<std::string, const lean::CBundleItem*> ResourcesOf(const CFetchedBundle& fetched)
{
    std::map<std::string, const lean::CBundleItem*> resources;
    for (const lean::CBundleItem& item : fetched.bundle.items) {
        if (item.kind == lean::EItemKind::Resource)
            resources[item.url] = &item;
    }
    return resources;
}

// What the browser will ask for when it shows the page: image sources and style sheets.
std::set<std::string> AskedFor(const std::string& html)
{
    // Only each img's src is collected, not link hrefs. The lean test therefore compares this set
    // with image URLs alone.
    std::set<std::string> urls;
    const std::unique_ptr<CHtmlNode> root = ParseHtml(html);
    for (const CHtmlNode* img : root->Descendants("img"))
        urls.insert(img->Attribute("src"));
    return urls;
}

TEST_F(PageModesTest, TextModeSendsTheArticleAndItsImagesAsThumbnails)
{
    const CFetchedBundle fetched = Fetch({{"mode", "text"}});
    const lean::CBundleItem& page = PageOf(fetched);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.bytes.find("The harbour master said"), std::string::npos);
    EXPECT_NE(page.bytes.find("summer timetable"), std::string::npos);
    // Text mode drops the navigation, scripts, frame, event handler, the sheet link and the
    // noscript text.
    for (const char* gone : {"Sport", "<script", "<iframe", "onload", "site.css", "Scripts are off"})
        EXPECT_EQ(page.bytes.find(gone), std::string::npos) << gone;
    const auto resources = ResourcesOf(fetched);
    EXPECT_FALSE(resources.empty());
    for (const auto& [url, item] : resources) {
        EXPECT_EQ(item->contentType, "image/webp") << url;
        // Every thumbnail is re-encoded as WebP at most 320 pixels wide.
        EXPECT_LE(WidthOf(item->bytes), 320) << url;
        // Each resource must be named by some img src of the rewritten page, so the browser finds
        // it under that URL.
        EXPECT_TRUE(AskedFor(page.bytes).contains(url)) << url;
    }
}

TEST_F(PageModesTest, LeanModeDropsWhatOnlyCostsAndSendsTheImagesThePageAsksFor)
{
    // An explicit mode=lean and no mode field at all must give the same result.
    for (const std::map<std::string, std::string>& fields :
         {std::map<std::string, std::string>{{"mode", "lean"}}, std::map<std::string, std::string>{}}) {
        SCOPED_TRACE(fields.empty() ? "no mode: the default" : "mode=lean");
        const CFetchedBundle fetched = Fetch(fields);
        const lean::CBundleItem& page = PageOf(fetched);
        EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
        for (const char* gone : {"<script", "googletagmanager", "onload", "<iframe", "<embed",
                                 "javascript:", "@font-face", "fonts.googleapis", "sail.woff2",
                                 "facebook.com/tr", "srcset", "data-src", "<noscript", "<source"})
            EXPECT_EQ(page.bytes.find(gone), std::string::npos) << gone;
        // Kept: the external sheet link, the style element's rule without its @font-face, the
        // navigation, and the noscript paragraph text without its noscript tag.
        for (const char* kept : {"href=\"/site.css\"", "body > p { color: #333 }", "The harbour master said",
                                 "Sport", "Scripts are off here."})
            EXPECT_NE(page.bytes.find(kept), std::string::npos) << kept;

        const auto resources = ResourcesOf(fetched);
        ASSERT_TRUE(resources.contains(Url("/site.css")));
        const std::string& sheet = resources.at(Url("/site.css"))->bytes;
        // The fetched sheet is rewritten too. Its @font-face goes, and the banner's url() stays
        // relative, as the sheet names it.
        EXPECT_EQ(sheet.find("@font-face"), std::string::npos);
        EXPECT_NE(sheet.find("url(banner.png)"), std::string::npos);

        // Each image once, under the URL the rewritten page names (a sheet's url() as the
        // sheet names it), the smallest candidate that fills the width shown.
        const std::set<std::string> wanted = {Url("/plain.jpg"), Url("/small.jpg"), Url("/chosen.jpg"),
                                              Url("/lazy.jpg")};
        // The srcset image becomes /small.jpg, the candidate that fills the 400px size. The
        // picture becomes its source /chosen.jpg, and the lazy image takes its data-src in place
        // of the data: placeholder.
        EXPECT_EQ(AskedFor(page.bytes), wanted);
        std::set<std::string> images;
        for (const auto& [url, item] : resources) {
            if (url == Url("/site.css"))
                continue;
            images.insert(url);
            EXPECT_EQ(item->contentType, "image/webp") << url;
            const int width = WidthOf(item->bytes);
            EXPECT_GT(width, 0) << url;
            EXPECT_LE(width, m_limits.shrink.imageMaxWidth) << url;
        }
        std::set<std::string> withBanner = wanted;
        withBanner.insert(Url("/banner.png"));
        // banner.png is fetched only because the sheet's .banner rule names it; no img in the page
        // does.
        EXPECT_EQ(images, withBanner);
        // Zero requests show that the candidates not chosen are never even fetched.
        EXPECT_EQ(m_web->Requests("/large.jpg"), 0);
        EXPECT_EQ(m_web->Requests("/fallback.jpg"), 0);
    }
}

TEST_F(PageModesTest, FullModeSendsEveryByteAsServed)
{
    const CFetchedBundle fetched = Fetch({{"mode", "full"}});
    const lean::CBundleItem& page = PageOf(fetched);
    // Full mode passes the page through unchanged, byte for byte.
    EXPECT_EQ(page.bytes, m_page);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    const auto resources = ResourcesOf(fetched);
    ASSERT_TRUE(resources.contains(Url("/plain.jpg")));
    EXPECT_EQ(resources.at(Url("/plain.jpg"))->contentType, "image/jpeg");
    // Images are not re-encoded: the item is the served JPEG with its original type.
    EXPECT_EQ(resources.at(Url("/plain.jpg"))->bytes, m_photo);
}

TEST_F(PageModesTest, AnUnknownModeIsTheRobotsDefaultAndLogged)
{
    // With Full as the robot's default, an unknown mode falls back to Full rather than to lean.
    m_limits.shrink.defaultMode = EPageMode::Full;
    const CFetchedBundle fetched = Fetch({{"mode", "tiny"}});
    EXPECT_EQ(PageOf(fetched).bytes, m_page);
    // Exactly one note, quoting the unknown value and naming the mode used in its place.
    ASSERT_EQ(fetched.notes.size(), 1u);
    EXPECT_NE(fetched.notes[0].find("\"tiny\""), std::string::npos);
    EXPECT_NE(fetched.notes[0].find("full"), std::string::npos);
    // A known mode adds no note.
    EXPECT_TRUE(Fetch({{"mode", "full"}}).notes.empty());
}

} // namespace
} // namespace lw
