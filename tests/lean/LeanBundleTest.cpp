/*
 * Checks the bundle format at both ends: PackBundle writes a codec line such as "LWBUNDLE
 * brotli\n" followed by the compressed container, and UnpackBundle reverses it, returning an empty
 * result and a reason whenever input is cut, damaged, oversized or malformed. The container is a
 * version line, then per item a line "item <request id> <kind> <status> <url length> <type length>
 * <bytes length>" plus the hashes its kind takes, directly followed by the URL, type and bytes
 * without separators, then "end <item count>". Plain feeds hand-written container text straight to
 * the reader, and ExpectSame compares every field in order.
 */
#include "lean/LeanBundle.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace lw::lean {
namespace {

// 64 MiB, far above any bundle here, so the unpack limit only matters where a test passes its own.
constexpr std::size_t Plenty = 64 * 1024 * 1024;

// All 256 byte values once, in order, so a round trip that alters or drops any byte value shows
// up.
std::string EveryByte()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Repetitive HTML grown a paragraph at a time until it reaches size bytes, then closed; the
// repetition is what lets PagesAreCompressed expect a ten-to-one shrink.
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
    // The braces fill requestId, kind, url, status, contentType and bytes, then baseHash and hash,
    // so the unchanged item carries only a hash and the patch both; status 0 carries a failure
    // message as text, 204 has no type or bytes, and left-out items keep a type, wildcard or
    // empty, but no bytes.
    bundle.items = {
        {17, EItemKind::Page, "http://example.org/", 200, "text/html; charset=utf-8", SomeHtml(20000)},
        {17, EItemKind::Resource, "http://example.org/logo.png", 200, "image/png", EveryByte() + EveryByte()},
        // Bytes that look like the container's own lines.
        {18, EItemKind::Page, "https://example.net/a?b=c", 404, "text/plain",
         "x\nitem 1 page 200 1 1 1\nend 0\n"},
        {19, EItemKind::Page, "http://gone.example/", 0, "text/plain", "could not resolve gone.example"},
        {20, EItemKind::Page, "http://empty.example/", 204, "", ""},
        {21, EItemKind::Unchanged, "http://same.example/", 200, "", "", "", "0123456789abcdef"},
        {22, EItemKind::Patch, "http://changed.example/", 200, "text/html",
         std::string("\x28\xb5\x2f\xfd\0\n", 6), "0123456789abcdef", "fedcba9876543210"},
        {22, EItemKind::LeftOut, "http://changed.example/big.jpg", 200, "image/*", ""},
        {22, EItemKind::LeftOut, "http://changed.example/unknown", 200, "", ""},
    };
    return bundle;
}

// Each comparison streams the item index so a failure names the item.
void ExpectSame(const CBundle& read, const CBundle& sent)
{
    ASSERT_EQ(read.items.size(), sent.items.size());
    for (std::size_t i = 0; i < sent.items.size(); ++i) {
        const CBundleItem& a = read.items[i];
        const CBundleItem& b = sent.items[i];
        EXPECT_EQ(a.requestId, b.requestId) << i;
        EXPECT_EQ(a.kind, b.kind) << i;
        EXPECT_EQ(a.baseHash, b.baseHash) << i;
        EXPECT_EQ(a.hash, b.hash) << i;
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
    // 400 copies of every byte value make a 102400-byte resource, and its type is given in mixed
    // case.
    std::string photo;
    for (int i = 0; i < 400; ++i)
        photo += EveryByte();
    photos.items.push_back(
        {17, EItemKind::Resource, "http://example.org/photo.jpg", 200, "Image/JPEG", photo});
    // The empty bundle is packed too; rfind at position 0 is a prefix test for the brotli codec
    // line.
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
    bundle.items = {{1, EItemKind::Page, "http://example.org/", 200, "text/html", SomeHtml(200000)}};
    const std::string packed = PackBundle(bundle);
    // Over 200000 bytes of repetitive HTML must pack to under a tenth of its size.
    EXPECT_LT(packed.size(), bundle.items[0].bytes.size() / 10);
}

TEST(LeanBundleTest, PackingRefusesItemsTheContainerCannotCarry)
{
    constexpr std::string_view Hash = "0123456789abcdef";
    // Each case starts from a valid page item and changes fields through the given lambda; several
    // lambdas chain assignments with the comma operator.
    const auto page = [](auto change) {
        CBundleItem item{1, EItemKind::Page, "http://example.org/", 200, "text/html", "<p>"};
        change(item);
        return item;
    };
    // Taken together: status 1000 or -1 and a negative request id are refused; pages and resources
    // take no hash; an unchanged item takes no bytes and exactly one lowercase 16-character hash
    // with no base; a patch needs both hashes at 16 characters; a left-out item keeps no bytes; an
    // unknown kind value fails.
    const CBundleItem cases[] = {
        page([](CBundleItem& i) { i.status = 1000; }),
        page([](CBundleItem& i) { i.status = -1; }),
        page([](CBundleItem& i) { i.requestId = -3; }),
        page([&](CBundleItem& i) { i.hash = Hash; }),
        page([&](CBundleItem& i) { i.baseHash = Hash; }),
        page([&](CBundleItem& i) { i.kind = EItemKind::Resource, i.hash = Hash; }),
        page([&](CBundleItem& i) { i.kind = EItemKind::Unchanged, i.bytes.clear(); }),
        page([&](CBundleItem& i) { i.kind = EItemKind::Unchanged, i.hash = Hash; }),
        page([&](CBundleItem& i) {
            i.kind = EItemKind::Unchanged, i.bytes.clear(), i.hash = "0123456789ABCDEF";
        }),
        page([&](CBundleItem& i) {
            i.kind = EItemKind::Unchanged, i.bytes.clear(), i.hash = i.baseHash = Hash;
        }),
        page([&](CBundleItem& i) { i.kind = EItemKind::Patch, i.hash = Hash; }),
        page([&](CBundleItem& i) { i.kind = EItemKind::Patch, i.baseHash = Hash; }),
        page([&](CBundleItem& i) {
            i.kind = EItemKind::Patch, i.baseHash = Hash, i.hash = "0123456789abcdef0";
        }),
        page([](CBundleItem& i) { i.kind = EItemKind::LeftOut; }),
        page([](CBundleItem& i) { i.kind = static_cast<EItemKind>(99); }),
    };
    // Each bad item follows the valid Sample items, so one bad item makes the whole bundle throw
    // invalid_argument.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        CBundle bundle = Sample();
        bundle.items.push_back(cases[i]);
        EXPECT_THROW(PackBundle(bundle), std::invalid_argument) << i;
    }
}

// The lines the other end writes and reads, pinned: a kind's extra words, in their order.
TEST(LeanBundleTest, ReadsEveryKindsLine)
{
    // For example "item 9 patch 201 1 4 5 <base> <hash>" is followed by "u", "type" and the five
    // bytes "zstd!"; hashes come base first, and only unchanged (one) and patch (two) carry any.
    const std::string container = "LETTERWEB-BUNDLE 1\n"
                                  "item 7 page 200 1 9 2\nutext/html<p"
                                  "item 7 resource 200 1 8 3\nrtext/cssa{}"
                                  "item 8 unchanged 200 1 0 0 0123456789abcdef\nu"
                                  "item 9 patch 201 1 4 5 0123456789abcdef fedcba9876543210\nutypezstd!"
                                  "item 9 left-out 200 1 7 0\nlimage/*"
                                  "end 5\n";
    std::string why;
    const auto read = UnpackBundle(Plain(container), Plenty, why);
    ASSERT_TRUE(read) << why;
    ASSERT_EQ(read->items.size(), 5u);
    const CBundleItem& patch = read->items[3];
    EXPECT_EQ(read->items[0].kind, EItemKind::Page);
    EXPECT_EQ(read->items[1].kind, EItemKind::Resource);
    EXPECT_EQ(read->items[2].kind, EItemKind::Unchanged);
    EXPECT_EQ(read->items[2].hash, "0123456789abcdef");
    EXPECT_EQ(read->items[2].baseHash, "");
    EXPECT_EQ(patch.kind, EItemKind::Patch);
    EXPECT_EQ(patch.status, 201);
    EXPECT_EQ(patch.baseHash, "0123456789abcdef");
    EXPECT_EQ(patch.hash, "fedcba9876543210");
    EXPECT_EQ(patch.bytes, "zstd!");
    EXPECT_EQ(read->items[4].kind, EItemKind::LeftOut);
    EXPECT_EQ(read->items[4].contentType, "image/*");
    // What packing writes is that text.
    const std::string packed = PackBundle(*read);
    const auto again = UnpackBundle(packed, Plenty, why);
    ASSERT_TRUE(again) << why;
    ExpectSame(*again, *read);
}

TEST(LeanBundleTest, StopsAtTheUnpackLimit)
{
    const CBundle sent = Sample();
    const std::string packed = PackBundle(sent);
    std::size_t contentSize = 0;
    for (const CBundleItem& item : sent.items)
        contentSize += item.url.size() + item.contentType.size() + item.bytes.size();
    std::string why;
    // A limit of exactly the items' URL, type and byte sizes is refused, so the limit counts more
    // than those fields alone; 4096 spare bytes suffice for this bundle.
    EXPECT_FALSE(UnpackBundle(packed, contentSize, why));
    EXPECT_NE(why.find("more than"), std::string::npos) << why;
    EXPECT_TRUE(UnpackBundle(packed, contentSize + 4096, why)) << why;

    // A bomb: 32 MB of one byte packs small and is never unpacked whole.
    CBundle bomb;
    bomb.items = {
        {1, EItemKind::Page, "http://bomb.example/", 200, "text/html", std::string(32 * 1024 * 1024, 'a')}};
    const std::string packedBomb = PackBundle(bomb);
    EXPECT_LT(packedBomb.size(), 64u * 1024);
    why.clear();
    // The reason names the limit passed in, 1 MiB, written as 1048576 bytes.
    EXPECT_FALSE(UnpackBundle(packedBomb, 1024 * 1024, why));
    EXPECT_NE(why.find("more than 1048576 bytes"), std::string::npos) << why;
}

TEST(LeanBundleTest, RefusesCutOrDamagedBundles)
{
    const std::string packed = PackBundle(Sample());
    // "LWBUNDLE brotli\n" is 16 bytes, so 15 cuts inside the codec line, 16 leaves no compressed
    // data and 17 leaves one compressed byte; the other sizes cut the stream itself.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{15}, std::size_t{16},
                             std::size_t{17}, packed.size() / 2, packed.size() - 1}) {
        std::string why;
        EXPECT_FALSE(UnpackBundle(packed.substr(0, size), Plenty, why)) << size;
        EXPECT_FALSE(why.empty()) << size;
    }
    std::string why;
    // One byte past the compressed stream is refused with a reason about bytes after the end.
    EXPECT_FALSE(UnpackBundle(packed + "x", Plenty, why));
    EXPECT_NE(why.find("after the end"), std::string::npos) << why;

    std::string flipped = packed;
    // XOR with 0x5a changes one byte in the middle of the compressed data; only the refusal is
    // checked, not its reason.
    flipped[packed.size() / 2] = static_cast<char>(flipped[packed.size() / 2] ^ 0x5a);
    EXPECT_FALSE(UnpackBundle(flipped, Plenty, why));
}

TEST(LeanBundleTest, NamesACodecItDoesNotRead)
{
    std::string packed = PackBundle(Sample());
    // Offset 9 is just past "LWBUNDLE ", and the six characters replaced are "brotli", so the line
    // names a codec this build lacks.
    packed.replace(9, 6, "zstd19");
    std::string why;
    EXPECT_FALSE(UnpackBundle(packed, Plenty, why));
    EXPECT_NE(why.find("codec this build does not read: zstd19"), std::string::npos) << why;
    // A hundred-character codec name with no newline is refused for its codec line.
    EXPECT_FALSE(UnpackBundle("LWBUNDLE " + std::string(100, 'b'), Plenty, why));
    EXPECT_NE(why.find("codec line"), std::string::npos) << why;
    EXPECT_FALSE(UnpackBundle("<html>not a bundle</html>", Plenty, why));
    // Text without the bundle prefix gets exactly this reason.
    EXPECT_EQ(why, "no bundle");
}

TEST(LeanBundleTest, RefusesContainersThatReadWrong)
{
    const std::string head = "LETTERWEB-BUNDLE 1\n";
    // The one valid item: URL "http" (4), type "text/html" (9) and bytes "hello" (5), directly
    // after its line.
    const std::string item = "item 7 page 200 4 9 5\nhttp"
                             "text/html"
                             "hello";
    struct Case
    {
        const char* what;
        std::string container;
    };
    // Each case breaks one rule: the version line must be present and say 1, the end line must
    // count exactly the items and close the text, lengths must fit the data and parse as
    // non-negative numbers, status has an upper bound, fields are separated by single spaces,
    // kinds are lowercase words, and each kind takes exactly its own hashes and bytes.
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
        {"page with a hash", head + "item 7 page 200 4 9 5 0123456789abcdef\nhttptext/htmlhello"
                                    "end 1\n"},
        {"unchanged without hash", head + "item 7 unchanged 200 4 0 0\nhttpend 1\n"},
        {"unchanged with bytes", head + "item 7 unchanged 200 4 9 5 0123456789abcdef\nhttptext/htmlhello"
                                        "end 1\n"},
        {"unchanged hash short", head + "item 7 unchanged 200 4 0 0 0123456789abcde\nhttpend 1\n"},
        {"unchanged hash upper case", head + "item 7 unchanged 200 4 0 0 0123456789ABCDEF\nhttpend 1\n"},
        {"patch with one hash", head + "item 7 patch 200 4 9 5 0123456789abcdef\nhttptext/htmlhello"
                                       "end 1\n"},
        {"patch with three hashes", head + "item 7 patch 200 4 9 5 0123456789abcdef 0123456789abcdef "
                                           "0123456789abcdef\nhttptext/htmlhello"
                                           "end 1\n"},
        {"patch base not a hash", head + "item 7 patch 200 4 9 5 xyz 0123456789abcdef\nhttptext/htmlhello"
                                         "end 1\n"},
        {"left out with bytes", head + "item 7 left-out 200 4 9 5\nhttptext/htmlhello"
                                       "end 1\n"},
        {"kind in upper case", head + "item 7 Page 200 4 9 5\nhttptext/htmlhello"
                                      "end 1\n"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(UnpackBundle(Plain(c.container), Plenty, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    std::string why;
    // The same item with a proper version and end line reads back, so each case above fails only
    // for the rule it breaks.
    const auto read = UnpackBundle(Plain(head + item + "end 1\n"), Plenty, why);
    ASSERT_TRUE(read) << why;
    ASSERT_EQ(read->items.size(), 1u);
    EXPECT_EQ(read->items[0].url, "http");
    EXPECT_EQ(read->items[0].contentType, "text/html");
    EXPECT_EQ(read->items[0].bytes, "hello");
}

} // namespace
} // namespace lw::lean
