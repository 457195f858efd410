// The fields that make a letterweb reply smaller, answered by the robot against a web server on
// loopback: a page's budget, the resources the gateway holds, and refreshes sent as differences.
#include "lean/LeanKey.h"
#include "lean/LeanPatch.h"
#include "robot/LeanAnswer.h"
#include "robot/LeanPage.h"
#include "robot/PageShrinker.h"
#include "shrink/CssMinifier.h"
#include "shrink/SentStore.h"
#include "tests/robot/TinyWebServer.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>

namespace lw {
namespace {

using test::CStreamedReply;
using test::CTinyWebServer;
using test::Reply;
using Paths = std::vector<std::string>;

constexpr std::int64_t Row = 7;

std::string Png(std::size_t size, char fill)
{
    return Reply("200 OK\r\nContent-Type: image/png", std::string(size, fill));
}

CLeanLimits Limits()
{
    CLeanLimits limits;
    limits.fetch.openHosts = {"127.0.0.1"};
    limits.fetch.connectTimeoutSeconds = 2;
    limits.fetch.totalTimeoutSeconds = 10;
    limits.pagesLeft = 5;
    return limits;
}

// The paths of the items of `kind`, in the bundle's order.
Paths PathsOf(const CFetchedBundle& fetched, lean::EItemKind kind, const CTinyWebServer& web)
{
    const std::string origin = web.Url("");
    Paths paths;
    for (const lean::CBundleItem& item : fetched.bundle.items) {
        EXPECT_EQ(item.requestId, Row);
        if (item.kind == kind)
            paths.push_back(item.url.substr(0, origin.size()) == origin ? item.url.substr(origin.size())
                                                                        : item.url);
    }
    return paths;
}

// A page's budget fills with its sheets, then its images in page order; what does not fit is
// not downloaded (its Content-Length says so, or the transfer stops where the budget does) and
// is named as left out, in the same order. Without a budget the robot's own limits hold and
// nothing is named.
TEST(ShrinkFieldsTest, ABudgetSendsWhatFitsAndNamesTheRest)
{
    constexpr std::size_t Plenty = 64 * 1024 * 1024;
    struct Case
    {
        const char* what;
        std::map<std::string, std::string> fields;
        Paths sent, leftOut;
    };
    const Case cases[] = {
        {"a budget of 40 KB",
         {{"mode", "lean"}, {"budget", "40"}},
         {"/site.css", "/a.png", "/b.png"},
         {"/declared.png", "/undeclared.png", "/c.png"}},
        {"a budget smaller than the page: nothing but the page",
         {{"mode", "lean"}, {"budget", "1"}},
         {},
         {"/site.css", "/a.png", "/declared.png", "/undeclared.png", "/b.png", "/c.png"}},
        {"no budget", {{"mode", "lean"}}, {"/site.css", "/a.png", "/b.png", "/c.png"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTinyWebServer web(
            {
                {"/page", Reply("200 OK\r\nContent-Type: text/html",
                                "<title>Budget</title><img src=/a.png><img src=/declared.png>"
                                "<img src=/undeclared.png><img src=/b.png><img src=/c.png>"
                                "<link rel=stylesheet href=/site.css>")},
                {"/site.css",
                 Reply("200 OK\r\nContent-Type: text/css", "p { color: red }" + std::string(2000, ' '))},
                {"/a.png", Png(10 * 1024, 'a')},
                {"/b.png", Png(5 * 1024, 'b')},
                {"/c.png", Png(30 * 1024, 'c')},
            },
            {
                {"/declared.png",
                 CStreamedReply{
                     "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: 8388608\r\n\r\n",
                     8388608}},
                {"/undeclared.png",
                 CStreamedReply{"HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n", Plenty}},
            });
        const CFetchedBundle fetched = FetchBundle({{Row, web.Url("/page"), c.fields}}, Limits());
        ASSERT_FALSE(fetched.bundle.items.empty());
        EXPECT_EQ(fetched.bundle.items.front().kind, lean::EItemKind::Page);
        EXPECT_EQ(PathsOf(fetched, lean::EItemKind::Resource, web), c.sent);
        EXPECT_EQ(PathsOf(fetched, lean::EItemKind::LeftOut, web), c.leftOut);
        // The page and what was sent of its resources stay within the budget.
        std::size_t bytes = 0;
        for (const lean::CBundleItem& item : fetched.bundle.items) {
            bytes += item.bytes.size();
            if (item.kind == lean::EItemKind::LeftOut) {
                EXPECT_EQ(item.contentType, item.url.ends_with(".css") ? "text/css" : "image/*") << item.url;
            }
        }
        if (const auto budget = c.fields.find("budget"); budget != c.fields.end()) {
            EXPECT_LE(bytes, std::max<std::size_t>(std::stoul(budget->second) * 1024,
                                                   fetched.bundle.items.front().bytes.size()));
        }
        // What the server managed to push lies in the sockets' buffers: far below what the
        // transfers would have taken unbounded (as they may without a budget, for an image that
        // shrinks once downloaded).
        if (c.fields.count("budget") != 0) {
            EXPECT_LT(web.BodyBytesSent("/declared.png"), 1024u * 1024);
            EXPECT_LT(web.BodyBytesSent("/undeclared.png"), 1024u * 1024);
        }
        if (c.fields.count("budget") != 0 && c.sent.empty()) {
            for (const char* path : {"/site.css", "/a.png", "/b.png", "/c.png", "/declared.png"})
                EXPECT_EQ(web.Requests(path), 0) << path;
        }
    }
}

// A resource the gateway holds with the bytes it would be sent as is not sent and costs nothing
// of the budget; one that changed since is sent, or named as left out if it no longer fits.
TEST(ShrinkFieldsTest, WhatTheGatewayHoldsIsNotSentAgain)
{
    // The sheet as served has a font face and blanks, which the lean page leaves out: held is what
    // was sent.
    std::string sheet = "@font-face { font-family: Sail; src: url(sail.woff2) }\nbody { margin: 0 }\n";
    for (int i = 0; sheet.size() < 50 * 1024; ++i)
        sheet += ".c" + std::to_string(i) + " { color: #333 }\n";
    const std::string sheetAsSent = MinifyCss(sheet);
    ASSERT_NE(sheetAsSent, sheet);
    CTinyWebServer web({
        {"/page", Reply("200 OK\r\nContent-Type: text/html",
                        "<link rel=stylesheet href=/site.css><img src=/logo.png><img src=/new.png>")},
        {"/site.css", Reply("200 OK\r\nContent-Type: text/css", sheet)},
        {"/logo.png", Png(8 * 1024, 'l')},
        {"/new.png", Png(8 * 1024, 'n')},
    });
    const std::string logoHash = lean::ShortHash(std::string(8 * 1024, 'l'));
    struct Case
    {
        const char* what;
        std::vector<lean::CHeld> have;
        Paths sent, leftOut;
    };
    const Case cases[] = {
        {"the sheet held, the logo too",
         {{web.Url("/site.css"), lean::ShortHash(sheetAsSent)}, {web.Url("/logo.png"), logoHash}},
         {"/new.png"},
         {}},
        {"the sheet held: its 50 KB cost nothing",
         {{web.Url("/site.css"), lean::ShortHash(sheetAsSent)}},
         {"/logo.png", "/new.png"},
         {}},
        {"nothing held: the sheet does not fit", {}, {"/logo.png", "/new.png"}, {"/site.css"}},
        {"the sheet held as served, not as sent",
         {{web.Url("/site.css"), lean::ShortHash(sheet)}},
         {"/logo.png", "/new.png"},
         {"/site.css"}},
        {"the logo held with other bytes",
         {{web.Url("/logo.png"), lean::ShortHash("an older logo")}},
         {"/logo.png", "/new.png"},
         {"/site.css"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CFetchedBundle fetched =
            FetchBundle({{Row, web.Url("/page"), {{"mode", "lean"}, {"budget", "20"}}}}, Limits(), c.have);
        EXPECT_EQ(PathsOf(fetched, lean::EItemKind::Resource, web), c.sent);
        EXPECT_EQ(PathsOf(fetched, lean::EItemKind::LeftOut, web), c.leftOut);
    }
}

// Under a budget a photograph larger on the web than what is left is still fetched when its
// recompressed bytes can fit, and sent; the budget counts what is sent.
TEST(ShrinkFieldsTest, APhotographThatFitsOnceRecompressedIsSent)
{
    const std::string path = "/usr/share/backgrounds/mate/nature/GreenMeadow.jpg";
    std::ifstream file(path, std::ios::binary);
    if (!CanRecompressImages() || !file)
        GTEST_SKIP() << "needs libvips and " << path << " (Debian's mate-backgrounds)";
    const std::string photo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(photo.size(), 100u * 1024);
    CTinyWebServer web({
        {"/page", Reply("200 OK\r\nContent-Type: text/html", "<title>Meadow</title><img src=/meadow.jpg>")},
        {"/meadow.jpg", Reply("200 OK\r\nContent-Type: image/jpeg", photo)},
    });
    const CFetchedBundle fetched =
        FetchBundle({{Row, web.Url("/page"), {{"mode", "lean"}, {"budget", "60"}}}}, Limits());
    EXPECT_EQ(PathsOf(fetched, lean::EItemKind::Resource, web), Paths{"/meadow.jpg"});
    EXPECT_EQ(PathsOf(fetched, lean::EItemKind::LeftOut, web), Paths{});
    for (const lean::CBundleItem& item : fetched.bundle.items)
        if (item.kind == lean::EItemKind::Resource) {
            EXPECT_EQ(item.contentType, "image/webp");
            EXPECT_LT(item.bytes.size(), 60u * 1024);
        }
}

// A page of some 40 KB of varied text; `changed` of its paragraphs worded otherwise.
std::string NewsPage(const std::vector<int>& changed = {})
{
    std::string html = "<!DOCTYPE html><html><head><title>Harbour news</title></head><body>\n";
    for (int i = 0; i < 400; ++i) {
        const bool other = std::find(changed.begin(), changed.end(), i) != changed.end();
        html +=
            "<p>" +
            (other ? "Late news: ferry " + std::to_string(i * 37) + " is cancelled for the storm."
                   : "Story " + std::to_string(i) + ": the tide came in at " + std::to_string(i * 7 % 24) +
                         " o'clock, " + std::to_string(i * i % 97) + " boats out.") +
            "</p>\n";
    }
    return html + "</body></html>\n";
}

// A refresh names the page the gateway holds: the same page goes as "unchanged", a changed one
// as a patch against the base the robot kept, and whole where the robot has no base or cannot
// keep what it sends.
TEST(ShrinkFieldsTest, RefreshesGoAsDifferences)
{
    const std::string before = NewsPage();
    const std::string after = NewsPage({3, 150, 151, 390});
    const std::string base = lean::ShortHash(before);
    struct Case
    {
        const char* what;
        std::string kept; // in the store before the refresh
        std::string served;
        bool baseGiven;
        bool storeWritable;
        lean::EItemKind kind;
    };
    const Case cases[] = {
        {"unchanged", before, before, true, true, lean::EItemKind::Unchanged},
        {"changed, the base kept", before, after, true, true, lean::EItemKind::Patch},
        {"changed, the base pruned", "", after, true, true, lean::EItemKind::Page},
        {"changed, no base asked", before, after, false, true, lean::EItemKind::Page},
        {"unchanged, but the store cannot be written", before, before, true, false, lean::EItemKind::Page},
        {"changed, the store cannot be written", before, after, true, false, lean::EItemKind::Page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::CTempDir dir;
        // Under a file, not a folder: nothing can be written there.
        std::ofstream(dir.File("blocked")) << "not a folder";
        CSentStore store(dir.File(c.storeWritable ? "sent" : "blocked/sent"), 86400, 1024 * 1024);
        if (!c.kept.empty()) {
            ASSERT_EQ(store.Keep(lean::ShortHash(c.kept), c.kept, nullptr), c.storeWritable);
        }
        CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html; charset=utf-8", c.served)}});
        std::map<std::string, std::string> fields = {{"mode", "full"}};
        if (c.baseGiven)
            fields["base"] = base;
        const CFetchedBundle fetched = FetchBundle({{Row, web.Url("/page"), fields}}, Limits(), {}, &store);
        ASSERT_EQ(fetched.bundle.items.size(), 1u);
        const lean::CBundleItem& item = fetched.bundle.items.front();
        EXPECT_EQ(item.kind, c.kind);
        EXPECT_EQ(item.url, web.Url("/page"));
        EXPECT_EQ(item.status, 200);
        switch (c.kind) {
        case lean::EItemKind::Unchanged:
            EXPECT_EQ(item.hash, base);
            EXPECT_TRUE(item.bytes.empty());
            break;
        case lean::EItemKind::Patch: {
            EXPECT_EQ(item.baseHash, base);
            EXPECT_EQ(item.hash, lean::ShortHash(after));
            EXPECT_EQ(item.contentType, "text/html; charset=utf-8");
            EXPECT_LT(item.bytes.size(), c.served.size() / 20);
            std::string why;
            const auto applied = lean::ApplyPatch(before, item.bytes, 1024 * 1024, why);
            ASSERT_TRUE(applied) << why;
            EXPECT_TRUE(*applied == after);
            break;
        }
        default:
            EXPECT_TRUE(item.bytes == c.served);
            EXPECT_TRUE(item.hash.empty() && item.baseHash.empty());
            break;
        }
        // Every body sent is kept for the next refresh; a store that cannot be written says so.
        if (c.storeWritable) {
            EXPECT_EQ(store.Find(lean::ShortHash(c.served)), c.served);
            EXPECT_TRUE(fetched.notes.empty());
        } else {
            ASSERT_EQ(fetched.notes.size(), 1u);
            EXPECT_NE(fetched.notes[0].find("sent whole"), std::string::npos) << fetched.notes[0];
        }
    }
}

// The gateway answered a page's left-out resources when it stored the page: an unchanged refresh
// does not name them again (on a large page the list would cost more than the rest of the reply),
// a changed one does.
TEST(ShrinkFieldsTest, AnUnchangedRefreshDoesNotNameWhatWasLeftOut)
{
    const std::string page = "<html><body><p>Text</p><img src=\"/a.png\"><img src=\"/b.png\"></body></html>";
    const std::string changed =
        "<html><body><p>Other text</p><img src=\"/a.png\"><img src=\"/b.png\"></body></html>";
    for (const bool unchanged : {true, false}) {
        SCOPED_TRACE(unchanged ? "unchanged" : "changed");
        test::CTempDir dir;
        CSentStore store(dir.File("sent"), 86400, 1024 * 1024);
        ASSERT_TRUE(store.Keep(lean::ShortHash(page), page, nullptr));
        CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", unchanged ? page : changed)},
                            {"/a.png", Png(4096, 'a')},
                            {"/b.png", Png(4096, 'b')}});
        const std::map<std::string, std::string> fields = {
            {"mode", "full"}, {"budget", "1"}, {"base", lean::ShortHash(page)}};
        const CFetchedBundle fetched = FetchBundle({{Row, web.Url("/page"), fields}}, Limits(), {}, &store);
        const Paths expected = unchanged ? Paths{} : Paths{"/a.png", "/b.png"};
        EXPECT_EQ(PathsOf(fetched, lean::EItemKind::LeftOut, web), expected);
    }
}

} // namespace
} // namespace lw
