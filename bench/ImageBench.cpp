// Image recompression: bytes before and after, and CPU time, on generated images (a photograph-
// like JPEG and PNG, a flat-coloured PNG drawing, an animated GIF) and on any image files named.
//   letterweb_bench_images [MAX_WIDTH [QUALITY [FILE...]]]
#include "shrink/ImageRecompressor.h"

#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include <vips/vips.h>

namespace {

// Reads the process-wide CPU clock, so time spent on any thread of the process counts, libvips
// worker threads included; waiting time does not.
double CpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Smooth noise in three bands: compresses like a photograph, not like a drawing.
VipsImage* Photo(int width, int height, double blur)
{
    VipsImage* noise[3] = {};
    VipsImage* smooth[3] = {};
    for (int band = 0; band < 3; ++band) {
        // Each band gets its own Gaussian noise (mean 128, sigma 50), and the blur then makes
        // neighbouring pixels alike, so the bands do not simply repeat one another.
        vips_gaussnoise(&noise[band], width, height, "sigma", 50.0, "mean", 128.0, nullptr);
        vips_gaussblur(noise[band], &smooth[band], blur, nullptr);
    }
    VipsImage* joined = nullptr;
    // Joins the three one-band images into one three-band image, which the savers treat as colour.
    vips_bandjoin(smooth, &joined, 3, nullptr);
    VipsImage* photo = nullptr;
    // Converts to 8 bits per band, the form the JPEG, PNG and GIF savers are given here.
    vips_cast_uchar(joined, &photo, nullptr);
    // The intermediates are released only after the cast; the caller owns the single image
    // returned.
    for (int band = 0; band < 3; ++band) {
        g_object_unref(noise[band]);
        g_object_unref(smooth[band]);
    }
    g_object_unref(joined);
    return photo;
}

// Flat areas of a few colours, as a chart or a screenshot.
VipsImage* Drawing(int width, int height)
{
    // Builds a small photo and enlarges it 40 times by nearest neighbour, so every source pixel
    // becomes a 40x40 flat block: 1600x1000 starts as 40x25. Integer division trims widths that
    // are not a multiple of 40, so 1610 also gives 1600.
    VipsImage* photo = Photo(width / 40, height / 40, 0.8);
    VipsImage* large = nullptr;
    vips_resize(photo, &large, 40.0, "kernel", VIPS_KERNEL_NEAREST, nullptr);
    g_object_unref(photo);
    return large;
}

std::string Saved(VipsImage* image, const char* suffix)
{
    void* buffer = nullptr;
    std::size_t size = 0;
    // The suffix picks both the format and the saver options, such as ".jpg[Q=90]".
    vips_image_write_to_buffer(image, suffix, &buffer, &size, nullptr);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    // Saved takes over the caller's reference, so a caller must not use the image afterwards.
    g_object_unref(image);
    return bytes;
}

// One input: a label for the output, the encoded bytes, and the content type handed to Recompress,
// which is empty for files named on the command line.
struct Sample
{
    std::string name;
    std::string bytes;
    std::string type;
};

} // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument gives 0 through atoi.
    const int maxWidth = argc > 1 ? std::atoi(argv[1]) : 800;
    const int quality = argc > 2 ? std::atoi(argv[2]) : 60;

    // What the first image costs beyond its own work: libvips starting (its modules, its threads).
    const double startStart = CpuMilliseconds();
    // The input is only the PNG signature and the result is ignored; the call exists so that
    // starting libvips is timed on its own and not charged to the first sample.
    lw::Recompress(std::string("\x89PNG\r\n\x1A\n", 8), "image/png", maxWidth, quality, true);
    std::cout << "libvips start: " << CpuMilliseconds() - startStart << " ms CPU\n";

    std::vector<Sample> samples;
    samples.push_back(
        {"photo 2400x1600 JPEG q90", Saved(Photo(2400, 1600, 2.0), ".jpg[Q=90]"), "image/jpeg"});
    samples.push_back({"photo 1024x768 JPEG q80", Saved(Photo(1024, 768, 2.0), ".jpg[Q=80]"), "image/jpeg"});
    samples.push_back({"photo 1200x800 PNG", Saved(Photo(1200, 800, 2.0), ".png"), "image/png"});
    samples.push_back({"drawing 1600x1000 PNG", Saved(Drawing(1600, 1000), ".png"), "image/png"});
    VipsImage* frames = Photo(300, 600, 2.0);
    VipsImage* animation = nullptr;
    // Metadata is set on a fresh copy. Page height 200 over a 600-pixel-high image gives three
    // frames for the GIF saver.
    vips_copy(frames, &animation, nullptr);
    g_object_unref(frames);
    vips_image_set_int(animation, "page-height", 200);
    samples.push_back({"animation 300x200 x3 GIF", Saved(animation, ".gif"), "image/gif"});
    // File names start at the third argument, so files can only be named after both width and
    // quality.
    for (int i = 3; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        // A file that cannot be opened gives empty bytes and is still passed on.
        samples.push_back({argv[i], bytes.str(), ""});
    }

    std::size_t before = 0;
    std::size_t after = 0;
    std::cout << "max width " << maxWidth << ", quality " << quality << "\n";
    for (const Sample& sample : samples) {
        const double start = CpuMilliseconds();
        const lw::RecompressedImage shrunk =
            lw::Recompress(sample.bytes, sample.type, maxWidth, quality, true);
        const double spent = CpuMilliseconds() - start;
        // Refused samples stay out of the totals, so the "all" line covers accepted images only.
        if (!shrunk.ok) {
            std::cout << sample.name << ": refused: " << shrunk.error << "\n";
            continue;
        }
        before += sample.bytes.size();
        after += shrunk.bytes.size();
        // The percentage is the new size over the old: 400000 -> 100000 prints 25 %.
        std::cout << sample.name << ": " << sample.bytes.size() << " -> " << shrunk.bytes.size() << " bytes "
                  << shrunk.contentType << " ("
                  << 100.0 * static_cast<double>(shrunk.bytes.size()) /
                         static_cast<double>(sample.bytes.size())
                  << " %), " << spent << " ms CPU\n";
    }
    // The max with 1 keeps the division defined when every sample was refused; before and after
    // are then 0, and 0 % is printed.
    std::cout << "all: " << before << " -> " << after << " bytes ("
              << 100.0 * static_cast<double>(after) / static_cast<double>(std::max<std::size_t>(before, 1))
              << " %)\n";
    return 0;
}
