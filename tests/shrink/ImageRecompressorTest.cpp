/*
 * Builds image fixtures in memory with libvips, runs them through Recompress and checks what comes
 * back. Photo makes a blurred three-band 8-bit picture, Saved encodes one through a saver callback
 * and releases it, and Jpeg, TurnedJpeg, Png and Gif wrap the two. ShapeOf decodes a result with
 * all its pages to read width, frame height and frame count. The first test expects a smaller,
 * deterministic WebP of a given shape; the second expects some inputs returned untouched and
 * others refused with empty bytes and a reason.
 */
#include "shrink/ImageRecompressor.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <vips/vips.h>

namespace lw {
namespace {

// Fixtures made here with libvips: a photograph-like JPEG (smooth noise), a PNG of the same, a
// two-frame GIF, a tiny GIF; and bytes no decoder should trust.
struct CVips
{
    // VIPS_INIT has to succeed before any other vips call; a failure is reported here but the test
    // goes on.
    CVips() { EXPECT_EQ(VIPS_INIT("test"), 0); }
};

VipsImage* Photo(int width, int height)
{
    // A function-local static, so libvips starts on the first Photo call and only once; every
    // fixture helper reaches vips through Photo before Recompress or ShapeOf run.
    static CVips started;
    VipsImage* noise = nullptr;
    VipsImage* smooth = nullptr;
    VipsImage* bands = nullptr;
    // Noise around 128 with sigma 60, then a blur of sigma 3, so neighbouring pixels get close
    // values and the encoders see smooth content rather than pure noise.
    EXPECT_EQ(vips_gaussnoise(&noise, width, height, "sigma", 60.0, "mean", 128.0, nullptr), 0);
    EXPECT_EQ(vips_gaussblur(noise, &smooth, 3.0, nullptr), 0);
    // The same band three times gives a three-band grey image, so every saver is handed
    // colour-shaped input.
    VipsImage* three[] = {smooth, smooth, smooth};
    EXPECT_EQ(vips_bandjoin(three, &bands, 3, nullptr), 0);
    VipsImage* photo = nullptr;
    // Cast to unsigned 8-bit samples, the form the JPEG, PNG and GIF savers are handed here.
    EXPECT_EQ(vips_cast_uchar(bands, &photo, nullptr), 0);
    // Only this function's references are dropped; the caller gets `photo` as its one reference.
    g_object_unref(noise);
    g_object_unref(smooth);
    g_object_unref(bands);
    return photo;
}

// Takes over `image`: it is unreferenced after saving, so callers pass a reference they no longer
// use. The saver's buffer is copied into the string and then freed with g_free.
std::string Saved(VipsImage* image, const std::function<int(VipsImage*, void**, std::size_t*)>& save)
{
    void* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(save(image, &buffer, &size), 0) << vips_error_buffer();
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    g_object_unref(image);
    return bytes;
}

std::string Jpeg(int width, int height)
{
    return Saved(Photo(width, height), [](VipsImage* image, void** buffer, std::size_t* size) {
        // Quality 92 leaves room, so the recompressed output is expected to be smaller than this
        // input.
        return vips_jpegsave_buffer(image, buffer, size, "Q", 92, nullptr);
    });
}

// A JPEG whose EXIF orientation tag says it shows turned a quarter (stored `width` wide).
std::string TurnedJpeg(int width, int height)
{
    VipsImage* photo = Photo(width, height);
    // Only the tag changes; the pixels stay stored 2400 by 1200. Shown turned, that is 1200 wide
    // and 2400 high, so a 600 limit gives the expected 600 by 1200.
    vips_image_set_int(photo, VIPS_META_ORIENTATION, 6);
    return Saved(photo, [](VipsImage* image, void** buffer, std::size_t* size) {
        return vips_jpegsave_buffer(image, buffer, size, "Q", 92, nullptr);
    });
}

std::string Png(int width, int height)
{
    return Saved(Photo(width, height), [](VipsImage* image, void** buffer, std::size_t* size) {
        return vips_pngsave_buffer(image, buffer, size, nullptr);
    });
}

// Frames stacked one above the other, as vips holds an animation.
std::string Gif(int width, int frameHeight, int frames)
{
    // One tall image holds all frames: Gif(120, 80, 2) is 120 by 160, and page-height 80 tells the
    // saver to split it into two frames.
    VipsImage* stacked = Photo(width, frameHeight * frames);
    VipsImage* animation = nullptr;
    // page-height is set on a copy, and the stacked image is released right after.
    EXPECT_EQ(vips_copy(stacked, &animation, nullptr), 0);
    g_object_unref(stacked);
    vips_image_set_int(animation, "page-height", frameHeight);
    return Saved(animation, [](VipsImage* image, void** buffer, std::size_t* size) {
        return vips_gifsave_buffer(image, buffer, size, nullptr);
    });
}

struct Shape
{
    int width = 0;
    int height = 0; // of one frame
    int frames = 0;
};

// "[n=-1]" loads every page, so page height is one frame's height and the page count is the frame
// count; bytes that do not decode give an all-zero Shape, which fails every shape check.
Shape ShapeOf(const std::string& webp)
{
    VipsImage* image = vips_image_new_from_buffer(webp.data(), webp.size(), "[n=-1]", nullptr);
    if (image == nullptr)
        return {};
    Shape shape{vips_image_get_width(image), vips_image_get_page_height(image),
                vips_image_get_n_pages(image)};
    g_object_unref(image);
    return shape;
}

// Each row is input bytes, declared type, width limit, whether to keep only the first frame, and
// the expected shape.
TEST(ImageRecompressorTest, ImagesBecomeSmallWebpNoWiderThanAsked)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string type;
        int maxWidth;
        bool firstFrameOnly;
        Shape expected;
    };
    // Aspect ratio is kept: 1600x1200 at 800 gives 800x600, 2000x1000 gives 800x400, and the
    // two-frame 120x80 GIF at 60 gives 60x40 with both frames. 320x240 under an 800 limit stays as
    // it is.
    const std::vector<Case> cases = {
        {"JPEG photograph narrowed", Jpeg(1600, 1200), "image/jpeg", 800, true, {800, 600, 1}},
        {"PNG narrowed, type taken from the bytes",
         Png(1000, 500),
         "application/octet-stream",
         400,
         true,
         {400, 200, 1}},
        {"JPEG decoded at half size, then narrowed",
         Jpeg(2000, 1000),
         "image/jpeg",
         800,
         true,
         {800, 400, 1}},
        {"JPEG turned as its tag says, narrowed as it shows",
         TurnedJpeg(2400, 1200),
         "image/jpeg",
         600,
         true,
         {600, 1200, 1}},
        {"never enlarged", Jpeg(320, 240), "image/jpeg", 800, true, {320, 240, 1}},
        {"animation cut to its first frame", Gif(120, 80, 2), "image/gif", 800, true, {120, 80, 1}},
        {"animation kept whole when asked", Gif(120, 80, 2), "image/gif", 60, false, {60, 40, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fourth argument is 60 in every call in this file.
        const RecompressedImage shrunk = Recompress(c.bytes, c.type, c.maxWidth, 60, c.firstFrameOnly);
        // ASSERT ends this row on failure, since the checks after it read the result; SCOPED_TRACE
        // names the row.
        ASSERT_TRUE(shrunk.ok) << shrunk.error;
        EXPECT_TRUE(shrunk.recompressed);
        EXPECT_EQ(shrunk.contentType, "image/webp");
        EXPECT_LT(shrunk.bytes.size(), c.bytes.size());
        const Shape shape = ShapeOf(shrunk.bytes);
        EXPECT_EQ(shape.width, c.expected.width);
        EXPECT_EQ(shape.height, c.expected.height);
        EXPECT_EQ(shape.frames, c.expected.frames);
        // The same every time: a gateway names the images it holds by the hash of their bytes.
        EXPECT_TRUE(Recompress(c.bytes, c.type, c.maxWidth, 60, c.firstFrameOnly).bytes == shrunk.bytes);
    }
}

// Inputs that are not raster images, or are too small to gain from WebP, come back unchanged and
// marked not recompressed; inputs that fail to decode come back refused, with no bytes.
TEST(ImageRecompressorTest, KeptAsTheyWereOrRefusedWithAReason)
{
    const std::string svg =
        R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)";
    const std::string tinyGif = Gif(1, 1, 1);
    // The length is given explicitly because the bytes contain NULs, where a char pointer
    // constructor would stop.
    const std::string bomb(
        "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x01\x86\xA0\x00\x01"
        "\x86\xA0\x08\x02\x00\x00\x00\x27\x30\x9C\x9F\x00\x00\x00\x0C\x49\x44\x41\x54\x78\x9C\x63"
        "\x60\xA0\x0C\x00\x00\x00\x40\x00\x01\xB7\x34\x7C\xEF\x00\x00\x00\x00\x49\x45\x4E\x44\xAE"
        "\x42\x60\x82",
        67);
    // Cut to 40 bytes, so it starts as a JPEG but holds no complete image.
    std::string truncated = Jpeg(200, 100);
    truncated.resize(40);

    // Returned as it came: ok, not recompressed, same bytes, same type.
    const RecompressedImage keptSvg = Recompress(svg, "image/svg+xml", 100, 60, true);
    EXPECT_TRUE(keptSvg.ok);
    EXPECT_FALSE(keptSvg.recompressed);
    EXPECT_EQ(keptSvg.bytes, svg);
    EXPECT_EQ(keptSvg.contentType, "image/svg+xml");

    // A 1x1 GIF is smaller than any WebP could be: sent as it was.
    const RecompressedImage keptGif = Recompress(tinyGif, "image/gif", 800, 60, true);
    EXPECT_TRUE(keptGif.ok) << keptGif.error;
    EXPECT_FALSE(keptGif.recompressed);
    EXPECT_EQ(keptGif.bytes, tinyGif);
    EXPECT_EQ(keptGif.contentType, "image/gif");

    struct Refused
    {
        const char* name;
        std::string bytes;
        std::string type;
        std::string reason;
    };
    // An empty reason matches any error, because find("") returns 0, so those rows only require
    // some message. The HTML and empty rows must say "not an image type" even though their
    // declared type is an image one.
    const std::vector<Refused> refused = {
        {"a 100000x100000 PNG header (decompression bomb)", bomb, "image/png", "100000x100000"},
        {"a JPEG cut short", truncated, "image/jpeg", ""},
        {"JPEG magic and then noise", std::string("\xFF\xD8\xFF\xE0garbage, not an image at all", 32),
         "image/jpeg", ""},
        {"HTML served as an image", "<html><body>Not found</body></html>", "image/png", "not an image type"},
        {"empty", "", "image/jpeg", "not an image type"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        const RecompressedImage result = Recompress(r.bytes, r.type, 800, 60, true);
        EXPECT_FALSE(result.ok);
        // A refusal carries no bytes at all, not even the input.
        EXPECT_TRUE(result.bytes.empty());
        EXPECT_FALSE(result.error.empty());
        EXPECT_NE(result.error.find(r.reason), std::string::npos) << result.error;
    }
}

} // namespace
} // namespace lw
