#include "lean/LeanBundle.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace lw::lean {
namespace {

constexpr std::size_t Plenty = 64 * 1024 * 1024;

std::string EveryByte()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

std::string SomeHtml(std::size_t size)
{
    std::string html = "<!DOCTYPE html><html><head><title>Harbour news</title></head><body>\n";
    for (int i = 0; html.size() < size; ++i)
        html += "<p class=\"story\">Story " + std::to_string(i) + ": the tide came in at " +
                std::to_string(i * 7 % 24) + " o'clock and left again.</p>\n";
    return html + "</body></html>\n";
}

CBundle Sample()
{
    CBundle bundle;
    bundle.items = {
        {17, false, "http://example.org/", 200, "text/html; charset=utf-8", SomeHtml(20000)},
        {17, true, "http://example.org/logo.png", 200, "image/png", EveryByte() + EveryByte()},
        // Bytes that look like the container's own lines.
        {18, false, "https://example.net/a?b=c", 404, "text/plain", "x\nitem 1 page 200 1 1 1\nend 0\n"},
        {19, false, "http://gone.example/", 0, "text/plain", "could not resolve gone.example"},
        {20, false, "http://empty.example/", 204, "", ""},
    };
    return bundle;
}

void ExpectSame(const CBundle& read, const CBundle& sent)
{
    ASSERT_EQ(read.items.size(), sent.items.size());
    for (std::size_t i = 0; i < sent.items.size(); ++i) {
        const CBundleItem& a = read.items[i];
        const CBundleItem& b = sent.items[i];
        EXPECT_EQ(a.requestId, b.requestId) << i;
        EXPECT_EQ(a.resource, b.resource) << i;
        EXPECT_EQ(a.url, b.url) << i;
        EXPECT_EQ(a.status, b.status) << i;
        EXPECT_EQ(a.contentType, b.contentType) << i;
        EXPECT_EQ(a.bytes, b.bytes) << i;
    }
}

// A packed bundle of the uncompressed codec around `container`: the container's reader reached directly.
std::string Plain(std::string_view container)
{
    return "LWBUNDLE none\n" + std::string(container);
}

TEST(LeanBundleTest, UnpacksWhatWasPackedByteForByte)
{
    // Mostly photos, which are packed at another quality.
    CBundle photos = Sample();
    std::string photo;
    for (int i = 0; i < 400; ++i)
        photo += EveryByte();
    photos.items.push_back({17, true, "http://example.org/photo.jpg", 200, "Image/JPEG", photo});
    for (const CBundle& sent : {Sample(), photos, CBundle{}}) {
        const std::string packed = PackBundle(sent);
        EXPECT_EQ(packed.rfind("LWBUNDLE brotli\n", 0), 0u);
        std::string why;
        const auto read = UnpackBundle(packed, Plenty, why);
        ASSERT_TRUE(read) << why;
        ExpectSame(*read, sent);
    }
}

TEST(LeanBundleTest, PagesAreCompressed)
{
    CBundle bundle;
    bundle.items = {{1, false, "http://example.org/", 200, "text/html", SomeHtml(200000)}};
    const std::string packed = PackBundle(bundle);
    EXPECT_LT(packed.size(), bundle.items[0].bytes.size() / 10);
}

TEST(LeanBundleTest, PackingRefusesItemsTheContainerCannotCarry)
{
    CBundle bundle = Sample();
    bundle.items[0].status = 1000;
    EXPECT_THROW(PackBundle(bundle), std::invalid_argument);
    bundle = Sample();
    bundle.items[1].requestId = -3;
    EXPECT_THROW(PackBundle(bundle), std::invalid_argument);
}

TEST(LeanBundleTest, StopsAtTheUnpackLimit)
{
    const CBundle sent = Sample();
    const std::string packed = PackBundle(sent);
    std::size_t contentSize = 0;
    for (const CBundleItem& item : sent.items)
        contentSize += item.url.size() + item.contentType.size() + item.bytes.size();
    std::string why;
    EXPECT_FALSE(UnpackBundle(packed, contentSize, why));
    EXPECT_NE(why.find("more than"), std::string::npos) << why;
    EXPECT_TRUE(UnpackBundle(packed, contentSize + 4096, why)) << why;

    // A bomb: 32 MB of one byte packs small and is never unpacked whole.
    CBundle bomb;
    bomb.items = {{1, false, "http://bomb.example/", 200, "text/html", std::string(32 * 1024 * 1024, 'a')}};
    const std::string packedBomb = PackBundle(bomb);
    EXPECT_LT(packedBomb.size(), 64u * 1024);
    why.clear();
    EXPECT_FALSE(UnpackBundle(packedBomb, 1024 * 1024, why));
    EXPECT_NE(why.find("more than 1048576 bytes"), std::string::npos) << why;
}

TEST(LeanBundleTest, RefusesCutOrDamagedBundles)
{
    const std::string packed = PackBundle(Sample());
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{15}, std::size_t{16},
                             std::size_t{17}, packed.size() / 2, packed.size() - 1}) {
        std::string why;
        EXPECT_FALSE(UnpackBundle(packed.substr(0, size), Plenty, why)) << size;
        EXPECT_FALSE(why.empty()) << size;
    }
    std::string why;
    EXPECT_FALSE(UnpackBundle(packed + "x", Plenty, why));
    EXPECT_NE(why.find("after the end"), std::string::npos) << why;

    std::string flipped = packed;
    flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x5a);
    EXPECT_FALSE(UnpackBundle(flipped, Plenty, why));
}

TEST(LeanBundleTest, NamesACodecItDoesNotRead)
{
    std::string packed = PackBundle(Sample());
    packed.replace(9, 6, "zstd19");
    std::string why;
    EXPECT_FALSE(UnpackBundle(packed, Plenty, why));
    EXPECT_NE(why.find("codec this build does not read: zstd19"), std::string::npos) << why;
    EXPECT_FALSE(UnpackBundle("LWBUNDLE " + std::string(100, 'b'), Plenty, why));
    EXPECT_NE(why.find("codec line"), std::string::npos) << why;
    EXPECT_FALSE(UnpackBundle("<html>not a bundle</html>", Plenty, why));
    EXPECT_EQ(why, "no bundle");
}

TEST(LeanBundleTest, RefusesContainersThatReadWrong)
{
    const std::string head = "LETTERWEB-BUNDLE 1\n";
    const std::string item = "item 7 page 200 4 9 5\nhttp"
                             "text/html"
                             "hello";
    struct Case
    {
        const char* what;
        std::string container;
    };
    const Case cases[] = {
        {"no version", item + "end 1\n"},
        {"other version", "LETTERWEB-BUNDLE 2\n" + item + "end 1\n"},
        {"no end", head + item},
        {"end counts more", head + item + "end 2\n"},
        {"end counts fewer", head + item + item + "end 1\n"},
        {"bytes after end", head + item + "end 1\nx"},
        {"lengths past the end", head + "item 7 page 200 4 9 500\nhttp"
                                        "text/html"
                                        "hello"
                                        "end 1\n"},
        {"huge length", head + "item 7 page 200 4 9 99999999999999999\nhttptext/htmlhelloend 1\n"},
        {"negative length", head + "item 7 page 200 4 9 -5\nhttptext/htmlhelloend 1\n"},
        {"unknown kind", head + "item 7 part 200 4 9 5\nhttptext/htmlhello"
                                "end 1\n"},
        {"status too large", head + "item 7 page 2000 4 9 5\nhttptext/htmlhello"
                                    "end 1\n"},
        {"fields missing", head + "item 7 page 200 4 9\nhttptext/htmlhello"
                                  "end 1\n"},
        {"double blank", head + "item 7 page  200 4 9 5\nhttptext/htmlhello"
                                "end 1\n"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(UnpackBundle(Plain(c.container), Plenty, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    std::string why;
    const auto read = UnpackBundle(Plain(head + item + "end 1\n"), Plenty, why);
    ASSERT_TRUE(read) << why;
    ASSERT_EQ(read->items.size(), 1u);
    EXPECT_EQ(read->items[0].url, "http");
    EXPECT_EQ(read->items[0].contentType, "text/html");
    EXPECT_EQ(read->items[0].bytes, "hello");
}

} // namespace
} // namespace lw::lean
