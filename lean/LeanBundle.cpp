/*
 * Packs a bundle into a text container, compresses it with brotli behind a magic and codec line,
 * and reverses both steps under a size cap. PackBundle has Container check and write each item,
 * picks a quality from the mix of item types, and compresses the result. UnpackBundle reads the
 * codec line, then either decompresses with a byte cap or takes a plain container as it is, and
 * hands the text to ReadContainer. Each item is a header line of numbers followed by its URL, type
 * and bytes back to back, so lengths rather than separators mark where each part ends. The end
 * line's count catches a container cut between items.
 */
#include "lean/LeanBundle.h"

#include "lean/LeanText.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <limits>
#include <memory>
#include <stdexcept>

namespace lw::lean {
namespace {

// The packed form: a line naming the codec, then the container it compressed.
constexpr std::string_view PackedMagic = "LWBUNDLE ";
constexpr std::string_view BrotliCodec = "brotli";
// Stored as is: what a test or a fuzzer uses to reach the container directly.
constexpr std::string_view PlainCodec = "none";

constexpr std::string_view ContainerVersionLine = "LETTERWEB-BUNDLE 1";
// Ties each kind to its name in item lines and to how many hash words follow the fixed words of
// its line.
struct CKindName
{
    EItemKind kind;
    std::string_view name;
    std::size_t hashes; // words after the lengths: Unchanged the hash, Patch the base's and its own
};
constexpr CKindName KindNames[] = {
    {EItemKind::Page, "page", 0},           {EItemKind::Resource, "resource", 0},
    {EItemKind::Unchanged, "unchanged", 1}, {EItemKind::Patch, "patch", 2},
    {EItemKind::LeftOut, "left-out", 0},
};
// The fixed words of an item line are "item", the id, the kind name, the status and the three
// lengths; any hash words come after these.
constexpr std::size_t ItemWords = 7;

// Throws for a value that no entry lists, so Container never writes a kind name that KindNamed
// could not read back.
const CKindName& NameOf(EItemKind kind)
{
    for (const CKindName& name : KindNames)
        if (name.kind == kind)
            return name;
    throw std::invalid_argument("a bundle item of no known kind");
}

// Returns null for an unknown name, which ReadContainer reports as an item line that reads wrong.
const CKindName* KindNamed(std::string_view name)
{
    for (const CKindName& kind : KindNames)
        if (kind.name == name)
            return &kind;
    return nullptr;
}

bool HasNoBytes(EItemKind kind)
{
    return kind == EItemKind::Unchanged || kind == EItemKind::LeftOut;
}

// Throws before the item is written if its status is outside 0 to 999, its id is negative, its
// hashes do not match what its kind needs, or it is Unchanged or LeftOut yet carries bytes.
void CheckCarried(const CBundleItem& item)
{
    if (item.status < 0 || item.status > 999)
        throw std::invalid_argument("a bundle item's status out of range: " + std::to_string(item.status));
    if (item.requestId < 0)
        throw std::invalid_argument("a bundle item's request id is negative");
    const std::size_t hashes = NameOf(item.kind).hashes;
    const bool hashRight = hashes == 0 ? item.hash.empty() : IsShortHash(item.hash);
    const bool baseRight = hashes == 2 ? IsShortHash(item.baseHash) : item.baseHash.empty();
    if (!hashRight || !baseRight)
        throw std::invalid_argument("a bundle item's hashes do not fit its kind: \"" + Shown(item.baseHash) +
                                    "\", \"" + Shown(item.hash) + "\"");
    if (HasNoBytes(item.kind) && !item.bytes.empty())
        throw std::invalid_argument("a bundle item of a kind without bytes carries bytes");
}

// Measured on real pages (bench/lean-codec.sh): quality 10 with a 16 MB window packs 2 % larger
// than quality 11 at a third of its CPU time, which keeps the robot within its budget per page.
constexpr int BrotliQuality = 10;
// Bytes of formats already compressed (photos, fonts, archives) shrink at no quality, but cost
// qualities 10 and 11 some twenty times the time of 9: a bundle mostly of them is packed at 9.
constexpr int BrotliQualityForCompressed = 9;
constexpr int BrotliWindowBits = 24;

// Compares only the media type, without parameters, lowered and with trailing blanks cut, so
// "Image/PNG ; q=1" becomes "image/png". Images count as compressed except the four listed, all
// audio and video count, and any other type counts only when it is in the list.
bool IsCompressedFormat(std::string_view contentType)
{
    std::string type(contentType.substr(0, contentType.find(';')));
    for (char& c : type)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    if (type.rfind("image/", 0) == 0)
        return type != "image/svg+xml" && type != "image/bmp" && type != "image/x-icon" &&
               type != "image/vnd.microsoft.icon";
    if (type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0)
        return true;
    for (std::string_view compressed : {"font/woff", "font/woff2", "application/font-woff", "application/zip",
                                        "application/gzip", "application/x-gzip", "application/x-xz",
                                        "application/x-bzip2", "application/zstd", "application/pdf"})
        if (type == compressed)
            return true;
    return false;
}

// Weighs bytes, not items, and counts a patch as compressed because its bytes are a zstd frame.
// With 3 MB of photos against 1 MB of HTML it returns 9, and on a tie it returns 10.
int QualityFor(const CBundle& bundle)
{
    std::size_t compressed = 0, other = 0;
    for (const CBundleItem& item : bundle.items)
        (item.kind == EItemKind::Patch || IsCompressedFormat(item.contentType) ? compressed : other) +=
            item.bytes.size();
    return compressed > other ? BrotliQualityForCompressed : BrotliQuality;
}

// The container, uncompressed: a version line; per item a header line giving the lengths of
// the URL, type and bytes that follow it; an end line with the count, so a cut shows.
std::string Container(const CBundle& bundle)
{
    // A rough reserve: 64 bytes for the version and end lines, plus 64 per item for its header
    // line and the sizes of its three payloads.
    std::size_t size = 64;
    for (const CBundleItem& item : bundle.items)
        size += 64 + item.url.size() + item.contentType.size() + item.bytes.size();
    std::string text;
    text.reserve(size);
    text.append(ContainerVersionLine).push_back('\n');
    for (const CBundleItem& item : bundle.items) {
        // Each item is checked as it is appended, so a bad item throws after earlier items were
        // written, and the partial text is dropped along with the exception.
        CheckCarried(item);
        const CKindName& kind = NameOf(item.kind);
        text += "item " + std::to_string(item.requestId) + " " + std::string(kind.name) + " " +
                std::to_string(item.status) + " " + std::to_string(item.url.size()) + " " +
                std::to_string(item.contentType.size()) + " " + std::to_string(item.bytes.size());
        // The base hash comes before the page's own hash, which is why ReadContainer takes the
        // base from index ItemWords and the own hash from the back.
        if (kind.hashes == 2)
            text += " " + item.baseHash;
        if (kind.hashes != 0)
            text += " " + item.hash;
        text += "\n";
        text += item.url;
        text += item.contentType;
        text += item.bytes;
    }
    // The count lets a reader tell a container cut between items from a whole one.
    text += "end " + std::to_string(bundle.items.size()) + "\n";
    return text;
}

// Sizes the output for the worst case up front so that one-shot compression has room.
// BrotliEncoderMaxCompressedSize returns 0 when the input is too large for that bound, which is
// reported as a length_error.
std::string BrotliCompress(const std::string& input, int quality)
{
    std::string output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    if (output.empty())
        throw std::length_error("a bundle too large to compress");
    std::size_t outputSize = output.size();
    if (BrotliEncoderCompress(quality, BrotliWindowBits, BROTLI_MODE_GENERIC, input.size(),
                              reinterpret_cast<const std::uint8_t*>(input.data()), &outputSize,
                              reinterpret_cast<std::uint8_t*>(output.data())) == BROTLI_FALSE)
        throw std::runtime_error("brotli could not compress the bundle");
    output.resize(outputSize);
    return output;
}

// Lets the unique_ptr destroy the decoder on every return path of BrotliDecompress.
struct CBrotliDecoderFree
{
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Streaming decode into `output`, stopping as soon as it passes `maxBytes`: a declared size is
// never trusted, and a bomb costs at most maxBytes and one chunk.
bool BrotliDecompress(std::string_view input, std::size_t maxBytes, std::string& output, std::string& why)
{
    const std::unique_ptr<BrotliDecoderState, CBrotliDecoderFree> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state)
        throw std::bad_alloc();
    // The output grows by 256 KB each round and is trimmed back to what was written.
    constexpr std::size_t Chunk = 256 * 1024;
    const auto* next = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t available = input.size();
    for (;;) {
        const std::size_t start = output.size();
        output.resize(start + Chunk);
        auto* out = reinterpret_cast<std::uint8_t*>(output.data() + start);
        std::size_t room = Chunk;
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available, &next, &room, &out, nullptr);
        output.resize(start + Chunk - room);
        // This is checked before the result, so a stream that ends just past maxBytes still fails.
        // At that point the output holds at most maxBytes plus one chunk.
        if (output.size() > maxBytes) {
            why = "the bundle unpacks to more than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Success with input left over means there are bytes after the stream's end, and these
            // are refused rather than ignored.
            if (available != 0) {
                why = "bytes after the end of the compressed bundle";
                return false;
            }
            return true;
        // The chunk filled up, so the next round appends another one.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        // All the input was given in one call, so needing more means the stream is cut short.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            why = "the compressed bundle is cut short";
            return false;
        case BROTLI_DECODER_RESULT_ERROR:
            why = std::string("the compressed bundle is damaged (brotli: ") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())) + ")";
            return false;
        }
        // Reached only for a result outside the four cases above.
        why = "brotli gave an unknown result";
        return false;
    }
}

// Reads one "name n n n..." line of the container at `at`, moving past it.
std::optional<std::vector<std::string_view>> ReadLine(std::string_view text, std::size_t& at)
{
    // A line without its LF counts as missing, which ReadContainer reports as a container cut
    // short.
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> words;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Splits on each single space, so doubled spaces give empty words: "item  7" yields "item",
    // "", "7", and the caller then sees a wrong word count.
    for (;;) {
        const std::size_t space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos)
            return words;
        line.remove_prefix(space + 1);
    }
}

// Parses what Container wrote, moving `at` through the text. Each line is either the end line,
// which must carry the item count and close the text exactly, or an item line followed by exactly
// the bytes it counts; anything else sets why and returns nothing. Each length is capped by the
// bytes left after its line, so the three add to at most three times that and the total check
// cannot overflow.
std::optional<CBundle> ReadContainer(std::string_view text, std::string& why)
{
    std::size_t at = 0;
    const std::size_t versionEnd = text.find('\n');
    if (versionEnd == std::string_view::npos || text.substr(0, versionEnd) != ContainerVersionLine) {
        why = "no bundle version line";
        return std::nullopt;
    }
    at = versionEnd + 1;
    CBundle bundle;
    for (;;) {
        const auto words = ReadLine(text, at);
        if (!words) {
            why = "the bundle is cut short after " + std::to_string(bundle.items.size()) + " items";
            return std::nullopt;
        }
        // An item line never has only two words, so a two-word line that starts with "end" can
        // only be the end line.
        if (words->size() == 2 && (*words)[0] == "end") {
            const auto count = ParseNumber((*words)[1], std::numeric_limits<std::int64_t>::max());
            if (!count || static_cast<std::size_t>(*count) != bundle.items.size()) {
                why = "the bundle's end line gives another count of items";
                return std::nullopt;
            }
            if (at != text.size()) {
                why = "bytes after the bundle's end line";
                return std::nullopt;
            }
            return bundle;
        }
        // The kind word is looked up only when the line has enough words, and the kind then fixes
        // how many hash words the line must have.
        const CKindName* kind = words->size() >= ItemWords ? KindNamed((*words)[2]) : nullptr;
        if (kind == nullptr || words->size() != ItemWords + kind->hashes || (*words)[0] != "item") {
            why = "a bundle item line that reads wrong";
            return std::nullopt;
        }
        CBundleItem item;
        item.kind = kind->kind;
        if (kind->hashes == 2)
            item.baseHash = std::string((*words)[ItemWords]);
        if (kind->hashes != 0)
            item.hash = std::string(words->back());
        if ((kind->hashes == 2 && !IsShortHash(item.baseHash)) ||
            (kind->hashes != 0 && !IsShortHash(item.hash))) {
            why = "a bundle item whose hash is not 16 hex digits";
            return std::nullopt;
        }
        const std::size_t left = text.size() - at;
        const auto id = ParseNumber((*words)[1], std::numeric_limits<std::int64_t>::max());
        // Status is read with a cap of 999, the same limit CheckCarried applies on packing.
        const auto status = ParseNumber((*words)[3], 999);
        const auto urlSize = ParseNumber((*words)[4], static_cast<std::int64_t>(left));
        const auto typeSize = ParseNumber((*words)[5], static_cast<std::int64_t>(left));
        const auto bytesSize = ParseNumber((*words)[6], static_cast<std::int64_t>(left));
        if (!id || !status || !urlSize || !typeSize || !bytesSize ||
            static_cast<std::size_t>(*urlSize + *typeSize + *bytesSize) > left) {
            why = "a bundle item whose numbers read wrong or pass the bundle's end";
            return std::nullopt;
        }
        // Mirrors the packing rule that Unchanged and LeftOut items carry no bytes.
        if (HasNoBytes(item.kind) && *bytesSize != 0) {
            why = "a bundle item of kind " + std::string(kind->name) + " with bytes";
            return std::nullopt;
        }
        item.requestId = *id;
        item.status = static_cast<int>(*status);
        item.url = std::string(text.substr(at, static_cast<std::size_t>(*urlSize)));
        at += static_cast<std::size_t>(*urlSize);
        item.contentType = std::string(text.substr(at, static_cast<std::size_t>(*typeSize)));
        at += static_cast<std::size_t>(*typeSize);
        item.bytes = std::string(text.substr(at, static_cast<std::size_t>(*bytesSize)));
        at += static_cast<std::size_t>(*bytesSize);
        bundle.items.push_back(std::move(item));
    }
}

} // namespace

// Always writes the brotli codec; the plain codec is only read. The magic and codec line stay
// uncompressed so that UnpackBundle can choose the decoder before it decodes anything.
std::string PackBundle(const CBundle& bundle)
{
    std::string packed(PackedMagic);
    packed.append(BrotliCodec).push_back('\n');
    packed += BrotliCompress(Container(bundle), QualityFor(bundle));
    return packed;
}

// Looks for the codec line's LF only in the first 32 bytes after the magic, so a junk prefix fails
// quickly. The plain codec applies the same maxBytes cap to the stored container that brotli
// applies to its output.
std::optional<CBundle> UnpackBundle(std::string_view packed, std::size_t maxBytes, std::string& why)
{
    if (packed.substr(0, PackedMagic.size()) != PackedMagic) {
        why = "no bundle";
        return std::nullopt;
    }
    packed.remove_prefix(PackedMagic.size());
    const std::size_t lineEnd = packed.substr(0, 32).find('\n');
    if (lineEnd == std::string_view::npos) {
        why = "a bundle without its codec line";
        return std::nullopt;
    }
    const std::string_view codec = packed.substr(0, lineEnd);
    const std::string_view compressed = packed.substr(lineEnd + 1);
    std::string container;
    if (codec == BrotliCodec) {
        if (!BrotliDecompress(compressed, maxBytes, container, why))
            return std::nullopt;
    } else if (codec == PlainCodec) {
        if (compressed.size() > maxBytes) {
            why = "the bundle unpacks to more than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
        container = std::string(compressed);
    } else {
        why = "a bundle in a codec this build does not read: " + Shown(codec);
        return std::nullopt;
    }
    return ReadContainer(container, why);
}

} // namespace lw::lean
