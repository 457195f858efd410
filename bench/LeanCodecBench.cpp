// Packs each page of a corpus folder (NAME/source.html) with the codecs a lean bundle could use
// and prints, per page and as medians, the compressed size and its base64 as mail carries it,
// with compress and decompress CPU times; then the lean road's own reply for the page beside
// brotli -q 11 + base64, and what the gateway and the robot spend on 1 MB bundles.
//
//   letterweb_bench_lean_codec CORPUS_PAGES_FOLDER [--no-dictionary] [--bundles-only]
//
// The zstd dictionary for a page is trained on the other pages only (leave one out), so its
// figure is what a dictionary built from other web pages would give.
#include "lean/LeanBundle.h"
#include "lean/LeanReply.h"

#include <algorithm>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <zdict.h>
#include <zstd.h>

namespace {

using Bytes = std::string;

double CpuMs()
{
    timespec now{};
    // Counts only the calling thread's CPU time, so work that the measured code runs on other
    // threads is not included.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The least CPU time of `runs` calls: the figure least disturbed by the other work on the machine.
double LeastMs(int runs, const std::function<void()>& work)
{
    // Starts above any real time so the first run always sets the minimum; with runs 0 this value
    // itself is returned.
    double least = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double start = CpuMs();
        work();
        least = std::min(least, CpuMs() - start);
    }
    return least;
}

// Base64 as a mail body carries it: 76 characters and CR LF per line.
std::size_t Base64MailSize(std::size_t size)
{
    // Four characters for each started group of three bytes, then two bytes of CR LF for each
    // started 76-character line, the last one included. For 1000 bytes: 334 groups give 1336
    // characters, which fill 18 lines, adding 36 bytes, so 1372 in all.
    const std::size_t characters = (size + 2) / 3 * 4;
    return characters + (characters + 75) / 76 * 2;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // With an even count, the two middle values are averaged: {1, 2, 3, 10} gives 2.5.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Bytes ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes BrotliPack(const Bytes& input, int quality, int window)
{
    // Sized to the encoder's worst case so the output can never run out of room; size goes in as
    // the capacity and comes back as the bytes written.
    Bytes output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t size = output.size();
    // The window is the base-2 logarithm of the window size, so 22 and 24 mean 4 MiB and 16 MiB.
    if (BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, input.size(),
                              reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                              reinterpret_cast<std::uint8_t*>(output.data())) == BROTLI_FALSE)
        throw std::runtime_error("brotli failed");
    output.resize(size);
    return output;
}

Bytes BrotliUnpack(const Bytes& input, std::size_t size)
{
    // The caller must know the original size, because the output buffer is exactly that large;
    // decoded returns the count actually written.
    Bytes output(size, '\0');
    std::size_t decoded = size;
    if (BrotliDecoderDecompress(input.size(), reinterpret_cast<const std::uint8_t*>(input.data()), &decoded,
                                reinterpret_cast<std::uint8_t*>(output.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS)
        throw std::runtime_error("brotli could not decode");
    output.resize(decoded);
    return output;
}

Bytes ZstdPack(const Bytes& input, int level, const Bytes& dictionary)
{
    Bytes output(ZSTD_compressBound(input.size()), '\0');
    // A new context is made and freed for every call, so the measured pack time includes creating
    // it.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    const std::size_t size =
        dictionary.empty()
            ? ZSTD_compressCCtx(context, output.data(), output.size(), input.data(), input.size(), level)
            : ZSTD_compress_usingDict(context, output.data(), output.size(), input.data(), input.size(),
                                      dictionary.data(), dictionary.size(), level);
    ZSTD_freeCCtx(context);
    // Checked after the context is freed, so the context is released even when the call fails.
    if (ZSTD_isError(size) != 0)
        throw std::runtime_error(std::string("zstd failed: ") + ZSTD_getErrorName(size));
    output.resize(size);
    return output;
}

Bytes ZstdUnpack(const Bytes& input, std::size_t size, const Bytes& dictionary)
{
    Bytes output(size, '\0');
    ZSTD_DCtx* context = ZSTD_createDCtx();
    // The dictionary must be the one the page was packed with; the codec lambdas in Run pick both
    // by the same page index.
    const std::size_t decoded = ZSTD_decompress_usingDict(context, output.data(), output.size(), input.data(),
                                                          input.size(), dictionary.data(), dictionary.size());
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(decoded) != 0)
        throw std::runtime_error(std::string("zstd could not decode: ") + ZSTD_getErrorName(decoded));
    output.resize(decoded);
    return output;
}

// A dictionary from every page but `skipped`, cut into samples of 16 KB.
Bytes TrainDictionary(const std::vector<Bytes>& pages, std::size_t skipped)
{
    // Pages are cut into pieces of at most 16 KB: a 40 KB page gives pieces of 16, 16 and 8 KB.
    constexpr std::size_t Sample = 16 * 1024;
    Bytes samples;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i == skipped)
            continue;
        for (std::size_t at = 0; at < pages[i].size(); at += Sample) {
            const std::size_t size = std::min(Sample, pages[i].size() - at);
            // The pieces are laid end to end in one buffer, and sizes records each length so the
            // trainer can tell them apart.
            samples.append(pages[i], at, size);
            sizes.push_back(size);
        }
    }
    // 112640 bytes (110 KiB) is the most the dictionary may hold; the trainer reports the size it
    // used, and the buffer is cut to that.
    Bytes dictionary(112640, '\0');
    const std::size_t size = ZDICT_trainFromBuffer(dictionary.data(), dictionary.size(), samples.data(),
                                                   sizes.data(), static_cast<unsigned>(sizes.size()));
    // A failed training throws, which ends the whole run through main.
    if (ZDICT_isError(size) != 0)
        throw std::runtime_error(std::string("no dictionary: ") + ZDICT_getErrorName(size));
    dictionary.resize(size);
    return dictionary;
}

// A codec under test. Pack and unpack also take the page index, so the dictionary codec can use
// the dictionary trained without that page; each vector gets one entry per page, in page order.
struct CCodec
{
    const char* name;
    std::function<Bytes(const Bytes& page, std::size_t index)> pack;
    std::function<Bytes(const Bytes& packed, std::size_t size, std::size_t index)> unpack;
    std::vector<double> sizes{}, base64{}, packMs{}, unpackMs{};
};

std::string Kb(double bytes)
{
    char text[32];
    // Kilobytes of 1024 bytes with one decimal: 1536 bytes print as "1.5".
    std::snprintf(text, sizeof text, "%.1f", bytes / 1024);
    return text;
}

// A fixed header given to every reply part in this benchmark. Its answer 17 is the item id used
// for the single-page bundles in PagesTable.
lw::lean::CReplyPart PartHeader()
{
    lw::lean::CReplyPart header;
    header.robot = "robot@example.org";
    header.gateway = "user@ship.example";
    header.requestNonce = "0f8e0f8e0f8e0f8e0f8e0f8e0f8e0f8e";
    header.replyNonce = "1a2b1a2b1a2b1a2b1a2b1a2b1a2b1a2b";
    header.time = 1765957260;
    header.bundle = "5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c";
    header.answers = {17};
    return header;
}

std::size_t WithCrLf(const std::string& text)
{
    // Adds one byte for each LF, giving the size as if every line ended in CR LF: "a\nb\n" counts
    // 6.
    return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The robot's work for a bundle: pack, cut, compose every part. Returns the mail bodies.
std::vector<std::string> RobotSide(const lw::lean::CBundle& bundle, const lw::lean::CKey& key, int maxMailKB)
{
    const std::string packed = lw::lean::PackBundle(bundle);
    std::vector<std::string> bodies;
    // PartCapacity turns the mail limit in KB into the room left for bundle bytes in each part,
    // and CutIntoParts splits the packed bundle at that size.
    for (const auto& part : lw::lean::CutIntoParts(packed, lw::lean::PartCapacity(maxMailKB), PartHeader()))
        bodies.push_back(lw::lean::ComposeReplyPart(part, key));
    return bodies;
}

// The gateway's work: read and check every part, join them, unpack the bundle.
std::size_t GatewaySide(const std::vector<std::string>& bodies, const lw::lean::CKey& key)
{
    std::string why;
    std::vector<lw::lean::CReplyPart> parts;
    for (const std::string& body : bodies) {
        // The reason for a failure is left in why, and a failure aborts the benchmark instead of
        // timing a broken path.
        auto part = lw::lean::ReadReplyPart(body, key, why);
        if (!part)
            throw std::runtime_error("a part did not read: " + why);
        parts.push_back(std::move(*part));
    }
    const auto packed = lw::lean::JoinParts(parts, why);
    if (!packed)
        throw std::runtime_error("the parts did not join: " + why);
    // 256 MiB is passed as the largest size UnpackBundle may produce.
    const auto bundle = lw::lean::UnpackBundle(*packed, 256 * 1024 * 1024, why);
    if (!bundle)
        throw std::runtime_error("the bundle did not unpack: " + why);
    return bundle->items.size();
}

void BundleFigures(const char* what, const lw::lean::CBundle& bundle, const lw::lean::CKey& key)
{
    std::size_t content = 0;
    for (const auto& item : bundle.items)
        content += item.bytes.size();
    std::vector<std::string> bodies;
    // The robot runs once, and the bodies it made feed every gateway measurement that follows.
    const double robotMs = LeastMs(1, [&] { bodies = RobotSide(bundle, key, 1024); });
    std::size_t packed = 0;
    for (const std::string& body : bodies)
        packed += WithCrLf(body);
    const double gatewayMs = LeastMs(5, [&] { GatewaySide(bodies, key); });
    // The gateway's steps one by one.
    std::string why;
    std::vector<lw::lean::CReplyPart> parts;
    // The parts are cleared before each run; the result is dereferenced without a check because
    // the full gateway pass above has already read these same bodies.
    const double readMs = LeastMs(5, [&] {
        parts.clear();
        for (const std::string& body : bodies)
            parts.push_back(*lw::lean::ReadReplyPart(body, key, why));
    });
    std::string packedBytes;
    // The bytes from the last join are the ones the unpack timing works on.
    const double joinMs = LeastMs(5, [&] { packedBytes = *lw::lean::JoinParts(parts, why); });
    const double unpackMs = LeastMs(5, [&] { lw::lean::UnpackBundle(packedBytes, 256 * 1024 * 1024, why); });
    // "packed" is the joined bundle's size and the KB after the mail count is all bodies with CR
    // LF counted; both differ from content by the bundle and mail overhead.
    std::printf("%-30s content %7s KB  packed %7s KB  mails %zu (%s KB)  robot %7.1f ms  gateway %6.1f ms "
                "(read parts %5.1f, join %5.1f, unpack %5.1f)\n",
                what, Kb(static_cast<double>(content)).c_str(),
                Kb(static_cast<double>(packedBytes.size())).c_str(), bodies.size(),
                Kb(static_cast<double>(packed)).c_str(), robotMs, gatewayMs, readMs, joinMs, unpackMs);
    std::fflush(stdout);
}

// Per page: each codec's size, base64 size and times, and the lean reply mail beside the reference.
void PagesTable(const std::vector<std::string>& names, const std::vector<Bytes>& pages,
                std::vector<CCodec>& codecs, const lw::lean::CKey& key)
{
    // Parallel per-page lists, filled in page order, for the lean road's figures.
    std::vector<double> rawSizes, mailSizes, ratios, robotMs, gatewayMs;
    std::printf("Sizes in KB: compressed / as base64 in a mail (76-character lines, CR LF)\n");
    std::printf("%-24s %8s", "page", "raw");
    for (const CCodec& codec : codecs)
        std::printf(" %15s", codec.name);
    std::printf(" %9s %7s\n", "lean mail", "x ref");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Bytes& page = pages[i];
        rawSizes.push_back(static_cast<double>(page.size()));
        std::printf("%-24s %8s", names[i].substr(0, 24).c_str(),
                    Kb(static_cast<double>(page.size())).c_str());
        for (CCodec& codec : codecs) {
            Bytes packed;
            // Each page is packed once but unpacked three times, taking the least. The comparison
            // with the page is inside the timed work, so a codec that does not give the page back
            // stops the run.
            codec.packMs.push_back(LeastMs(1, [&] { packed = codec.pack(page, i); }));
            codec.unpackMs.push_back(LeastMs(3, [&] {
                if (codec.unpack(packed, page.size(), i) != page)
                    throw std::runtime_error(std::string(codec.name) + " did not give the page back");
            }));
            codec.sizes.push_back(static_cast<double>(packed.size()));
            codec.base64.push_back(static_cast<double>(Base64MailSize(packed.size())));
            std::printf(" %7s/%7s", Kb(codec.sizes.back()).c_str(), Kb(codec.base64.back()).c_str());
        }
        // The lean road's reply body for this page alone, against brotli -q 11 + base64.
        lw::lean::CBundle bundle;
        // A bundle holding only this page, under id 17, so its size can be set against a single
        // compressed page.
        bundle.items = {{17, lw::lean::EItemKind::Page, "http://example.org/" + names[i], 200,
                         "text/html; charset=utf-8", page}};
        std::vector<std::string> bodies;
        robotMs.push_back(LeastMs(1, [&] { bodies = RobotSide(bundle, key, 1024); }));
        gatewayMs.push_back(LeastMs(3, [&] { GatewaySide(bodies, key); }));
        double mail = 0;
        for (const std::string& body : bodies)
            mail += static_cast<double>(WithCrLf(body));
        mailSizes.push_back(mail);
        // The reference is codecs[0], which Run pushes first as br11w22; changing the order of
        // codecs changes this ratio.
        ratios.push_back(mail / codecs[0].base64.back());
        std::printf(" %9s %7.3f\n", Kb(mail).c_str(), ratios.back());
        std::fflush(stdout);
    }
    // Every column's median is taken over the pages on its own, so one row need not match any
    // single page.
    std::printf("%-24s %8s", "MEDIAN", Kb(Median(rawSizes)).c_str());
    for (const CCodec& codec : codecs)
        std::printf(" %7s/%7s", Kb(Median(codec.sizes)).c_str(), Kb(Median(codec.base64)).c_str());
    std::printf(" %9s %7.3f\n", Kb(Median(mailSizes)).c_str(), Median(ratios));

    std::printf("\nCPU ms per page: compress / decompress\n%-24s", "page");
    for (const CCodec& codec : codecs)
        std::printf(" %17s", codec.name);
    std::printf(" %17s\n", "lean robot/gw");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::printf("%-24s", names[i].substr(0, 24).c_str());
        for (const CCodec& codec : codecs)
            std::printf(" %8.1f/%8.2f", codec.packMs[i], codec.unpackMs[i]);
        std::printf(" %8.1f/%8.2f\n", robotMs[i], gatewayMs[i]);
    }
    std::printf("%-24s", "MEDIAN");
    for (const CCodec& codec : codecs)
        std::printf(" %8.1f/%8.2f", Median(codec.packMs), Median(codec.unpackMs));
    std::printf(" %8.1f/%8.2f\n", Median(robotMs), Median(gatewayMs));
    std::fflush(stdout);

    // Each page's size is divided by the reference size for that page before the median is taken,
    // so the reference itself always shows 1.000.
    std::printf("\nMedian ratio of the compressed size to br11w22 (the reference):");
    for (const CCodec& codec : codecs) {
        std::vector<double> relative;
        for (std::size_t i = 0; i < pages.size(); ++i)
            relative.push_back(codec.sizes[i] / codecs[0].sizes[i]);
        std::printf(" %s %.3f", codec.name, Median(relative));
    }
    // The targets are printed for reading only; nothing here checks them or changes the exit code.
    std::printf("\nLean reply mail body / (brotli -q 11 + base64): median %.3f (target <= 1.15)\n",
                Median(ratios));
    std::printf("Robot CPU per page (pack, cut, compose): median %.1f ms (target <= 150 ms)\n",
                Median(robotMs));
}

// Bundles of about 1 MB: the robot's and the gateway's CPU.
void BundlesTable(const std::vector<std::string>& names, const std::vector<Bytes>& pages,
                  const lw::lean::CKey& key)
{
    // Bundles of about 1 MB: of pages (1 MB of HTML, then the whole corpus), and of 1 MB packed,
    // mostly images that no codec shrinks. The gateway's target: check and unpack 1 MB in <= 30 ms.
    std::printf("\nBundles (the gateway reads, checks and joins every part, then unpacks; target <= 30 ms "
                "per MB packed)\n");
    lw::lean::CBundle oneMegabyte, corpus, pictures;
    std::size_t content = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        lw::lean::CBundleItem item{static_cast<std::int64_t>(i + 1), lw::lean::EItemKind::Page,
                                   "http://example.org/" + names[i], 200,
                                   "text/html; charset=utf-8",       pages[i]};
        corpus.items.push_back(item);
        // Pages are added while they fit, and a page that would go past 1 MB is skipped, but later
        // smaller pages may still be taken: with 600, 500 and 300 KB pages, the first and third go
        // in.
        if (content + pages[i].size() <= 1024 * 1024) {
            content += pages[i].size();
            oneMegabyte.items.push_back(item);
        }
    }
    // Run ends early when there are no pages, so the first item always exists.
    pictures.items.push_back(corpus.items[0]);
    // A linear congruential generator with a fixed seed, taking the top 8 bits of each state,
    // gives the same hard-to-compress bytes every run.
    std::uint32_t state = 1;
    for (int i = 0; i < 20; ++i) {
        // Twenty images of 50 KB make 1000 KB, close to the 1 MB this bundle aims at.
        Bytes image(50 * 1024, '\0');
        for (char& c : image) {
            state = state * 1664525 + 1013904223;
            c = static_cast<char>(state >> 24);
        }
        pictures.items.push_back({1, lw::lean::EItemKind::Resource,
                                  "http://example.org/image" + std::to_string(i) + ".jpg", 200, "image/jpeg",
                                  std::move(image)});
    }
    BundleFigures("pages, up to 1 MB", oneMegabyte, key);
    BundleFigures("1 MB packed (a page, 20 images)", pictures, key);
    BundleFigures("the whole corpus", corpus, key);
}

int Run(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_PAGES_FOLDER [--no-dictionary] [--bundles-only]\n", argv[0]);
        return 2;
    }
    bool dictionary = true, pagesTable = true;
    // Flags may come in any order after the folder; any other argument is ignored.
    for (int i = 2; i < argc; ++i) {
        dictionary = dictionary && std::string_view(argv[i]) != "--no-dictionary";
        pagesTable = pagesTable && std::string_view(argv[i]) != "--bundles-only";
    }
    std::vector<std::string> names;
    std::vector<Bytes> pages;
    std::vector<std::filesystem::path> folders;
    // Only subfolders holding source.html count. They are sorted because directory iteration order
    // is unspecified, which keeps page order and names the same between runs.
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        if (std::filesystem::exists(entry.path() / "source.html"))
            folders.push_back(entry.path());
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        names.push_back(folder.filename().string());
        pages.push_back(ReadFile(folder / "source.html"));
    }
    if (pages.empty()) {
        std::fprintf(stderr, "no NAME/source.html under %s\n", argv[1]);
        return 1;
    }

    // One entry per page, left empty when no dictionaries are trained; zstd19d is added with
    // --bundles-only too, but then PagesTable never runs, so the empty entries are never used.
    std::vector<Bytes> dictionaries(pages.size());
    if (dictionary && pagesTable) {
        std::fprintf(stderr, "training %zu leave-one-out dictionaries...\n", pages.size());
        for (std::size_t i = 0; i < pages.size(); ++i)
            dictionaries[i] = TrainDictionary(pages, i);
    }

    // Factories that return the pack and unpack lambdas for one setting; brotli ignores the page
    // index.
    const auto brotli = [](int quality, int window) {
        return
            [quality, window](const Bytes& page, std::size_t) { return BrotliPack(page, quality, window); };
    };
    const auto brotliUnpack = [](const Bytes& packed, std::size_t size, std::size_t) {
        return BrotliUnpack(packed, size);
    };
    // The lambdas hold dictionaries by reference, which is safe because the vector lives until Run
    // returns, after every codec call.
    const auto zstd = [&dictionaries](int level, bool withDictionary) {
        return [&dictionaries, level, withDictionary](const Bytes& page, std::size_t index) {
            return ZstdPack(page, level, withDictionary ? dictionaries[index] : Bytes());
        };
    };
    const auto zstdUnpack = [&dictionaries](bool withDictionary) {
        return [&dictionaries, withDictionary](const Bytes& packed, std::size_t size, std::size_t index) {
            return ZstdUnpack(packed, size, withDictionary ? dictionaries[index] : Bytes());
        };
    };
    std::vector<CCodec> codecs;
    // Must stay first: PagesTable takes codecs[0] as the reference for its ratios.
    codecs.push_back({"br11w22", brotli(11, 22), brotliUnpack});
    codecs.push_back({"br11w24", brotli(11, 24), brotliUnpack});
    codecs.push_back({"br10w24", brotli(10, 24), brotliUnpack});
    codecs.push_back({"br9w24", brotli(9, 24), brotliUnpack});
    codecs.push_back({"zstd19", zstd(19, false), zstdUnpack(false)});
    codecs.push_back({"zstd22", zstd(22, false), zstdUnpack(false)});
    if (dictionary)
        codecs.push_back({"zstd19d", zstd(19, true), zstdUnpack(true)});

    // One key for every part composed and read in the run, robot and gateway alike.
    const lw::lean::CKey key = lw::lean::NewKey();
    if (pagesTable)
        PagesTable(names, pages, codecs, key);
    BundlesTable(names, pages, key);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Any exception from reading, packing or checking ends the program with its message and status
    // 1.
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "letterweb_bench_lean_codec: %s\n", error.what());
        return 1;
    }
}
