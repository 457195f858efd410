/*
 * Builds and applies patches as single zstd frames whose dictionary is the old page, referenced as
 * a raw prefix on both ends, so content shared with the base becomes back-references. MakePatch
 * sizes the compression window to cover the base plus the target. ApplyPatch caps the decoder's
 * window at the base plus the largest allowed output, then decodes in 64 KiB steps and checks the
 * size after each one. Failures while setting up a context throw, while faults in the patch itself
 * come back as nothing, with a one-line reason in `why`.
 */
#include "lean/LeanPatch.h"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <zstd.h>
#include <zstd_errors.h>

namespace lw::lean {
namespace {

// Level 19 measured smallest for page-sized texts that differ in a few places; higher levels
// buy nothing there and cost several times the time.
constexpr int PatchLevel = 19;
// zstd refuses windows past this without long mode on both ends; a page is far smaller.
constexpr int MostWindowLog = 27;
// The helper never picks a window below 2^10 bytes.
constexpr int LeastWindowLog = 10;

struct CCompressFree
{
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct CDecompressFree
{
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The window that reaches back over `bytes` (the base and what follows it).
int WindowLogFor(std::size_t bytes)
{
    // Finds the smallest power of two not below `bytes`, kept within 10..27: 5000 bytes gives 13
    // (8192), and 0 bytes gives 10.
    int log = LeastWindowLog;
    while (log < MostWindowLog && (std::size_t{1} << log) < bytes)
        ++log;
    return log;
}

void Check(std::size_t result, const char* what)
{
    if (ZSTD_isError(result) != 0)
        throw std::runtime_error(std::string("zstd could not ") + what + ": " + ZSTD_getErrorName(result));
}

} // namespace

std::string MakePatch(std::string_view base, std::string_view target)
{
    // The deleters above free the context on every exit, including a throw from Check.
    const std::unique_ptr<ZSTD_CCtx, CCompressFree> context(ZSTD_createCCtx());
    if (!context)
        throw std::bad_alloc();
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, PatchLevel), "set the level");
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, WindowLogFor(base.size() + target.size())),
          "set the window");
    Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1), "set the checksum");
    // The prefix is referenced, not copied, so `base` must stay alive until compression ends;
    // ApplyPatch must be given the same bytes as its prefix.
    Check(ZSTD_CCtx_refPrefix(context.get(), base.data(), base.size()), "take the base");
    // ZSTD_compressBound is the worst-case frame size, so a single compress2 call has room for the
    // whole frame.
    std::string patch(ZSTD_compressBound(target.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context.get(), patch.data(), patch.size(), target.data(), target.size());
    Check(size, "make the patch");
    patch.resize(size);
    return patch;
}

std::optional<std::string> ApplyPatch(std::string_view base, std::string_view patch, std::size_t maxBytes,
                                      std::string& why)
{
    const std::unique_ptr<ZSTD_DCtx, CDecompressFree> context(ZSTD_createDCtx());
    if (!context)
        throw std::bad_alloc();
    // A frame asking for a window beyond the base and the largest result is refused before any
    // of it is allocated.
    const std::size_t reach = maxBytes > SIZE_MAX - base.size() ? SIZE_MAX : base.size() + maxBytes;
    Check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, WindowLogFor(reach)), "set the window");
    Check(ZSTD_DCtx_refPrefix(context.get(), base.data(), base.size()), "take the base");
    // Before any decoding, checks that the input is exactly one complete frame; a truncated frame
    // or trailing data is refused here.
    const std::size_t frame = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
    if (ZSTD_isError(frame) != 0) {
        why = std::string("the patch is no whole zstd frame (") + ZSTD_getErrorName(frame) + ")";
        return std::nullopt;
    }
    if (frame != patch.size()) {
        why = "bytes after the patch's frame";
        return std::nullopt;
    }
    std::string output;
    ZSTD_inBuffer input{patch.data(), patch.size(), 0};
    constexpr std::size_t Chunk = 64 * 1024;
    for (;;) {
        const std::size_t start = output.size();
        // Grows by one chunk, lets zstd write into the new tail, then shrinks to what it wrote, so
        // between steps `output` holds only decoded bytes.
        output.resize(start + Chunk);
        ZSTD_outBuffer out{output.data() + start, Chunk, 0};
        const std::size_t result = ZSTD_decompressStream(context.get(), &out, &input);
        output.resize(start + out.pos);
        if (ZSTD_isError(result) != 0 &&
            ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge) {
            why = "the patch's window reaches past its base and more than " + std::to_string(maxBytes) +
                  " bytes";
            return std::nullopt;
        }
        if (ZSTD_isError(result) != 0) {
            why = std::string("the patch does not apply (zstd: ") + ZSTD_getErrorName(result) + ")";
            return std::nullopt;
        }
        // Checked after every chunk, so at most one chunk beyond maxBytes is decoded before the
        // patch is refused.
        if (output.size() > maxBytes) {
            why = "the patch gives more than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
        // Zero means the frame is fully decoded, including the content checksum that MakePatch
        // asks zstd to write.
        if (result == 0)
            return output;
        // All input is consumed, yet zstd did not fill the buffer it was given: it still needs
        // bytes that the patch does not have.
        if (input.pos == input.size && out.pos < out.size) {
            why = "the patch is cut short";
            return std::nullopt;
        }
    }
}

} // namespace lw::lean
