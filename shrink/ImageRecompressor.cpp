#include "shrink/ImageRecompressor.h"

#include "resources/AsciiCase.h"

#include <algorithm>
#include <mutex>
#include <vips/vips.h>

namespace lw {
namespace {

// Higher than any image a page needs: no height bound, only the width.
constexpr int AnyHeight = 10'000'000;
constexpr int WebpEffort = 2;

enum class EImageKind
{
    Unknown,
    Bitmap,
    Svg,
};

// What the bytes are, by their first bytes: a server's content type is often wrong.
EImageKind KindOf(std::string_view bytes, std::string_view contentType)
{
    const auto startsWith = [bytes](std::string_view magic, std::size_t at = 0) {
        return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
    };
    if (startsWith("\xFF\xD8\xFF") || startsWith("\x89PNG\r\n\x1A\n") || startsWith("GIF87a") ||
        startsWith("GIF89a") || (startsWith("RIFF") && startsWith("WEBP", 8)) || startsWith("ftypavif", 4) ||
        startsWith("ftypavis", 4))
        return EImageKind::Bitmap;
    std::string_view text = bytes.substr(0, 512);
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
        text.remove_prefix(1);
    const std::string type = AsciiLowered(contentType.substr(0, contentType.find(';')));
    if (type.find("image/svg+xml") != std::string::npos || text.starts_with("<svg") ||
        (text.starts_with("<?xml") && AsciiLowered(text).find("<svg") != std::string::npos))
        return EImageKind::Svg;
    return EImageKind::Unknown;
}

void StartVips()
{
    static std::once_flag started;
    std::call_once(started, [] {
        if (VIPS_INIT("letterweb") != 0)
            return;
        // Pages are anyone's: loaders vips marks unsafe on untrusted input (ImageMagick, PDF,
        // SVG through librsvg) stay off, though the kinds above never reach them.
        vips_block_untrusted_set(TRUE);
        // A damaged image is refused or read in part; its warnings ("not enough data") would only
        // fill the robot's log with what the result already says.
        g_log_set_handler(
            "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        vips_cache_set_max(0);
        vips_concurrency_set(1);
    });
}

std::string VipsError()
{
    std::string message = vips_error_buffer();
    vips_error_clear();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? std::string("the image could not be read") : message;
}

class CVipsImage
{
public:
    CVipsImage() = default;
    explicit CVipsImage(VipsImage* image) : m_image(image) {}
    CVipsImage(const CVipsImage&) = delete;
    CVipsImage& operator=(const CVipsImage&) = delete;
    ~CVipsImage()
    {
        if (m_image != nullptr)
            g_object_unref(m_image);
    }
    VipsImage** Out() { return &m_image; }
    VipsImage* Get() const { return m_image; }

private:
    VipsImage* m_image = nullptr;
};

// The width of the image as it shows, turned as its orientation tag says.
int ShownWidth(VipsImage* header)
{
    return vips_image_get_orientation_swap(header) ? vips_image_get_height(header)
                                                   : vips_image_get_width(header);
}

// A JPEG `width` pixels wide (as it shows) no wider than `maxWidth`: decoded at the largest of
// 1/2, 1/4, 1/8 that still fills the width (the decoder scales for almost nothing), then narrowed
// with a cubic kernel. About half the CPU of a full-size decode and a lanczos3 reduction, for a
// difference that WebP's quantising hides. Turned as its orientation tag says, CMYK made RGB, as
// thumbnails are.
bool ScaledJpeg(void* buffer, std::size_t size, int width, int maxWidth, CVipsImage& scaled)
{
    maxWidth = std::max(1, maxWidth);
    int shrink = 1;
    while (shrink < 8 && width / (shrink * 2) >= maxWidth)
        shrink *= 2;
    const std::string options = "[shrink=" + std::to_string(shrink) + "]";
    CVipsImage loaded(vips_image_new_from_buffer(buffer, size, options.c_str(), nullptr));
    if (loaded.Get() == nullptr)
        return false;
    CVipsImage turned;
    if (vips_autorot(loaded.Get(), turned.Out(), nullptr) != 0)
        return false;
    CVipsImage rgb;
    if (vips_image_get_interpretation(turned.Get()) == VIPS_INTERPRETATION_CMYK) {
        if (vips_colourspace(turned.Get(), rgb.Out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            return false;
    } else if (vips_copy(turned.Get(), rgb.Out(), nullptr) != 0) {
        return false;
    }
    const int loadedWidth = vips_image_get_width(rgb.Get());
    if (loadedWidth <= maxWidth)
        return vips_copy(rgb.Get(), scaled.Out(), nullptr) == 0;
    const double scale = static_cast<double>(maxWidth) / loadedWidth;
    return vips_resize(rgb.Get(), scaled.Out(), scale, "kernel", VIPS_KERNEL_CUBIC, nullptr) == 0;
}

RecompressedImage Failed(std::string error)
{
    RecompressedImage result;
    result.error = std::move(error);
    return result;
}

RecompressedImage Kept(std::string_view bytes, std::string_view contentType)
{
    RecompressedImage result;
    result.ok = true;
    result.bytes = bytes;
    result.contentType = contentType;
    return result;
}

} // namespace

RecompressedImage Recompress(std::string_view bytes, std::string_view contentType, int maxWidth, int quality,
                             bool firstFrameOnly)
{
    const EImageKind kind = KindOf(bytes, contentType);
    if (kind == EImageKind::Svg)
        return Kept(bytes, "image/svg+xml");
    if (kind == EImageKind::Unknown)
        return Failed("not an image type that is recompressed (JPEG, PNG, GIF, WebP, AVIF)");
    StartVips();
    // vips reads the buffer in place and never writes to it.
    void* buffer = const_cast<char*>(bytes.data()); // NOLINT: vips takes a non-const pointer
    const char* frames = firstFrameOnly ? "" : "[n=-1]";
    // The header alone first: the pixels a decoder would need are known before any is made.
    const CVipsImage header(vips_image_new_from_buffer(bytes.data(), bytes.size(), frames, nullptr));
    if (header.Get() == nullptr)
        return Failed(VipsError());
    const auto width = static_cast<std::uint64_t>(vips_image_get_width(header.Get()));
    const auto height = static_cast<std::uint64_t>(vips_image_get_height(header.Get()));
    if (width == 0 || height == 0 || width * height > RecompressPixelLimit)
        return Failed("the image declares " + std::to_string(width) + "x" + std::to_string(height) +
                      " pixels, more than is ever decoded");
    CVipsImage scaled;
    const bool jpeg = bytes.starts_with("\xFF\xD8\xFF");
    if (jpeg && firstFrameOnly
            ? !ScaledJpeg(buffer, bytes.size(), ShownWidth(header.Get()), maxWidth, scaled)
            : vips_thumbnail_buffer(buffer, bytes.size(), scaled.Out(), std::max(1, maxWidth), "height",
                                    AnyHeight, "size", VIPS_SIZE_DOWN, "option_string", frames, nullptr) != 0)
        return Failed(VipsError());
    void* out = nullptr;
    std::size_t outSize = 0;
    // Effort 2 of 6: half the encoder's time of the default 4, a few per cent more bytes.
    if (vips_webpsave_buffer(scaled.Get(), &out, &outSize, "Q", std::clamp(quality, 1, 100), "strip", TRUE,
                             "effort", WebpEffort, nullptr) != 0)
        return Failed(VipsError());
    const std::string webp(static_cast<const char*>(out), outSize);
    g_free(out);
    // An image already smaller as it was (a small PNG icon, a good WebP) is sent as it was.
    if (webp.size() >= bytes.size())
        return Kept(bytes, contentType);
    RecompressedImage result;
    result.ok = true;
    result.bytes = webp;
    result.contentType = "image/webp";
    result.recompressed = true;
    return result;
}

} // namespace lw
