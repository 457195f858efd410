/*
 * Turns a packed bundle into signed reply mails and back again. On the sending side, PartCapacity
 * gives the slice size and CutIntoParts slices the bundle, stamping each part with the bundle-wide
 * digest and size. ComposeReplyPart then checks the part, writes its field lines, signs them and
 * appends the slice as base64 lines of 76 characters. On the receiving side, ReadReplyPart checks
 * the signature before parsing any field, then decodes the base64 and compares it against the
 * signed per-part digest. JoinParts places the parts by index and checks the whole against the
 * bundle's digest and size.
 */
#include "lean/LeanReply.h"

#include "lean/LeanText.h"

#include <QByteArray>
#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <stdexcept>

namespace lw::lean {
namespace {

// 76 base64 characters carry 57 bytes; the composer writes every line but the last at this length,
// and Base64Lines relies on that.
constexpr std::size_t Base64LineLength = 76;
// Room in each mail for its headers (servers add Received lines on the way) and the signed block.
constexpr std::size_t MailReserve = 4096;

void RefusePart(const std::string& what)
{
    throw std::invalid_argument("a lean reply cannot carry " + what);
}

// Checks the same shapes ReadReplyFields demands of each field (single words, nonce and digest
// lengths, a part within its count, ids not negative), throwing std::invalid_argument at the first
// one that fails.
void CheckPartCarried(const CReplyPart& part)
{
    if (!IsWord(part.robot) || !IsWord(part.gateway))
        RefusePart("the addresses \"" + Shown(part.robot) + "\" and \"" + Shown(part.gateway) + "\"");
    if (!IsLowerHex(part.requestNonce, NonceDigits) || !IsLowerHex(part.replyNonce, NonceDigits))
        RefusePart("a request or reply nonce that is not 32 hex digits");
    if (!IsLowerHex(part.bundle, NonceDigits) || !IsLowerHex(part.bundleDigest, DigestDigits))
        RefusePart("the bundle id or digest given");
    if (part.time < 0)
        RefusePart("a time before the epoch");
    // The count is capped at MostParts because ReadReplyFields parses both numbers with that
    // maximum.
    if (part.parts < 1 || part.parts > MostParts || part.part < 1 || part.part > part.parts)
        RefusePart("part " + std::to_string(part.part) + " of " + std::to_string(part.parts));
    if (part.bytes.size() > part.bundleSize)
        RefusePart("a part larger than its bundle");
    for (std::int64_t id : part.answers)
        if (id < 0)
            RefusePart("a negative row id");
}

// Each character's value in base64, -1 for one outside its alphabet.
constexpr auto Base64Values = [] {
    // Built at compile time: every byte starts at -1, then each alphabet character gets its index,
    // so 'A' is 0 and '/' is 63, while '=' stays -1.
    std::array<int, 256> values{};
    values.fill(-1);
    constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < Alphabet.size(); ++i)
        values[static_cast<unsigned char>(Alphabet[i])] = static_cast<int>(i);
    return values;
}();

bool IsBase64Line(std::string_view line)
{
    if (line.empty() || line.size() > Base64LineLength)
        return false;
    // ORs every value together, so a single -1 sets the sign bit and fails the line, with no
    // branch per character; '=' passes here, and where it stands is checked only by DecodeBase64.
    int invalid = 0;
    for (char c : line)
        invalid |= c == '=' ? 0 : Base64Values[static_cast<unsigned char>(c)];
    return invalid >= 0;
}

// The base64 after the signature line: from the first line that is base64 to the first short
// line (the composer fills every line but the last), a blank line or one of other text.
std::vector<std::string_view> Base64Lines(const std::vector<std::string_view>& lines)
{
    std::vector<std::string_view> base64;
    std::size_t at = 0;
    // Skips leading blank lines, such as the one the composer writes after the signature.
    while (at < lines.size() && lines[at].empty())
        ++at;
    for (; at < lines.size() && IsBase64Line(lines[at]); ++at) {
        base64.push_back(lines[at]);
        // A short line ends the run, so text after the base64, such as a mail footer, is not read
        // as data; a slice that fills its last line exactly ends at the next blank or non-base64
        // line instead.
        if (lines[at].size() < Base64LineLength)
            break;
    }
    return base64;
}

// Decodes base64 `lines` into `bytes`: whole groups of four, '=' only in the last. Done here in a
// tight loop over the joined text, as the parts of a 1 MB bundle must be read in milliseconds.
bool DecodeBase64(const std::vector<std::string_view>& lines, std::string& bytes)
{
    std::string text;
    std::size_t characters = 0;
    for (std::string_view line : lines)
        characters += line.size();
    text.reserve(characters);
    for (std::string_view line : lines)
        text.append(line);
    bytes.clear();
    if (text.empty())
        return true;
    // Base64 comes in groups of four characters; any other total length is refused without
    // decoding.
    if (text.size() % 4 != 0)
        return false;
    // The last group may end in one or two '='; every other character is of the alphabet.
    std::size_t padding = 0;
    // At most two '=' are counted from the end; a third stays in place, maps to -1 and fails the
    // decode.
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    // Each '=' becomes 'A' (value 0), so the loop needs no special case; the zero bytes this adds
    // are cut off afterwards, one per '='. A last group with one '=' decodes to three bytes, and
    // the third is dropped.
    std::fill(text.end() - static_cast<std::ptrdiff_t>(padding), text.end(), 'A');
    bytes.resize(text.size() / 4 * 3);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    int invalid = 0;
    // Each group's four 6-bit values form 24 bits, which are written out as three bytes, high byte
    // first.
    for (std::size_t group = 0; group < text.size() / 4; ++group, in += 4, out += 3) {
        const int a = Base64Values[in[0]], b = Base64Values[in[1]], c = Base64Values[in[2]],
                  d = Base64Values[in[3]];
        // An '=' anywhere but the end still maps to -1 and, through this OR, fails the whole
        // decode after the loop.
        invalid |= a | b | c | d;
        const auto value = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                           static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
        out[0] = static_cast<unsigned char>(value >> 16);
        out[1] = static_cast<unsigned char>(value >> 8);
        out[2] = static_cast<unsigned char>(value);
    }
    if (invalid < 0)
        return false;
    bytes.resize(bytes.size() - padding);
    return true;
}

// The fields of a block whose signature held.
bool ReadReplyFields(const std::vector<std::string_view>& lines, CReplyPart& part, std::string& bytesDigest,
                     std::string& why)
{
    // Names already met, so a repeated field fails instead of quietly overwriting the first.
    std::set<std::string_view> seen;
    for (std::string_view line : lines) {
        const auto field = ParseFieldLine(line);
        if (!field) {
            why = "a line that is no field: " + Shown(line);
            return false;
        }
        if (!seen.insert(field->name).second) {
            why = "the field \"" + std::string(field->name) + "\" twice";
            return false;
        }
        const std::vector<std::string_view> words = Words(field->value);
        // Gives the i-th word as a number no larger than max, or nothing when that word is absent
        // or malformed.
        const auto number = [&](std::size_t i, std::int64_t max) {
            return i < words.size() ? ParseNumber(words[i], max) : std::nullopt;
        };
        bool good = true;
        if (field->name == "robot") {
            good = IsWord(field->value);
            part.robot = std::string(field->value);
        } else if (field->name == "gateway") {
            good = IsWord(field->value);
            part.gateway = std::string(field->value);
        } else if (field->name == "request") {
            good = IsLowerHex(field->value, NonceDigits);
            part.requestNonce = std::string(field->value);
        } else if (field->name == "reply") {
            good = IsLowerHex(field->value, NonceDigits);
            part.replyNonce = std::string(field->value);
        } else if (field->name == "time") {
            const auto time = number(0, std::numeric_limits<std::int64_t>::max());
            // `time` must be a single word; extra words fail even when the first one is a number.
            good = time && words.size() == 1;
            part.time = time.value_or(0);
        } else if (field->name == "bundle") {
            const auto size = number(2, std::numeric_limits<std::int64_t>::max());
            good = words.size() == 3 && IsLowerHex(words[0], NonceDigits) &&
                   IsLowerHex(words[1], DigestDigits) && size;
            if (good) {
                part.bundle = std::string(words[0]);
                part.bundleDigest = std::string(words[1]);
                part.bundleSize = static_cast<std::uint64_t>(*size);
            }
        } else if (field->name == "part") {
            const auto index = number(0, MostParts);
            const auto count = number(1, MostParts);
            // The index must lie in 1..count, and the parse itself bounds both numbers by
            // MostParts.
            good = words.size() == 2 && index && count && *index >= 1 && *index <= *count;
            part.part = static_cast<int>(index.value_or(0));
            part.parts = static_cast<int>(count.value_or(0));
        } else if (field->name == "answers") {
            // Stops at the first bad id; an empty answers line gives an empty list and is
            // accepted.
            for (std::size_t i = 0; good && i < words.size(); ++i) {
                const auto id = number(i, std::numeric_limits<std::int64_t>::max());
                good = id.has_value();
                part.answers.push_back(id.value_or(0));
            }
        } else if (field->name == "bytes") {
            good = IsLowerHex(field->value, DigestDigits);
            bytesDigest = std::string(field->value);
        }
        // A field name not handled above leaves `good` true, so it is accepted and ignored, though
        // it still counts for the duplicate check.
        if (!good) {
            why = "the field \"" + std::string(field->name) + "\" reads wrong: " + Shown(field->value);
            return false;
        }
    }
    // All nine fields are required; an absent one is found only after every line has been read.
    for (std::string_view needed :
         {"robot", "gateway", "request", "reply", "time", "bundle", "part", "answers", "bytes"})
        if (seen.count(needed) == 0) {
            why = "no " + std::string(needed) + " field";
            return false;
        }
    return true;
}

} // namespace

std::size_t PartCapacity(int maxMailKB)
{
    // Values below MinMailKB are raised to it. For 32 KiB: (32768 - 4096) / 78 = 367 full lines,
    // times 57 = 20919 bytes per part.
    const std::size_t mail = static_cast<std::size_t>(std::max(maxMailKB, MinMailKB)) * 1024;
    // Each base64 line carries 57 bytes in 76 characters and its CR LF.
    return (mail - MailReserve) / (Base64LineLength + 2) * (Base64LineLength / 4 * 3);
}

std::vector<CReplyPart> CutIntoParts(const std::string& packed, std::size_t capacity,
                                     const CReplyPart& header)
{
    if (capacity == 0)
        throw std::invalid_argument("a reply part must carry at least one byte");
    // Ceiling division, with at least one part, so an empty bundle still makes one mail. For
    // example, 45000 bytes at capacity 20919 give 3 parts, the last holding 3162 bytes.
    const std::size_t count = std::max<std::size_t>(1, (packed.size() + capacity - 1) / capacity);
    if (count > static_cast<std::size_t>(MostParts))
        throw std::invalid_argument("a bundle in more than " + std::to_string(MostParts) + " parts");
    // The digest is taken once and copied into every part, so any one mail lets the receiver check
    // the joined result.
    const std::string digest = Digest(packed);
    std::vector<CReplyPart> parts;
    parts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        CReplyPart part = header;
        part.part = static_cast<int>(i + 1);
        part.parts = static_cast<int>(count);
        part.bundleDigest = digest;
        part.bundleSize = packed.size();
        // Each slice starts at i * capacity and takes up to capacity bytes; only the last one can
        // be shorter.
        part.bytes = packed.substr(std::min(packed.size(), i * capacity), capacity);
        parts.push_back(std::move(part));
    }
    return parts;
}

std::string ComposeReplyPart(const CReplyPart& part, const CKey& key)
{
    // Checking throws before any text is built.
    CheckPartCarried(part);
    std::string text(ReplyVersionLine);
    text.push_back('\n');
    AppendField(text, "robot", part.robot);
    AppendField(text, "gateway", part.gateway);
    AppendField(text, "request", part.requestNonce);
    AppendField(text, "reply", part.replyNonce);
    AppendField(text, "time", std::to_string(part.time));
    AppendField(text, "bundle",
                part.bundle + " " + part.bundleDigest + " " + std::to_string(part.bundleSize));
    AppendField(text, "part", std::to_string(part.part) + " " + std::to_string(part.parts));
    std::string answers;
    for (std::int64_t id : part.answers)
        answers.append(answers.empty() ? "" : " ").append(std::to_string(id));
    AppendField(text, "answers", answers);
    // The base64 below lies outside the signed lines, so this signed digest of the part's bytes is
    // what ties them to the signature; damage to them is caught on reading.
    AppendField(text, "bytes", Digest(part.bytes));
    AppendSignature(text, key);
    text.push_back('\n');
    const QByteArray base64 =
        QByteArray::fromRawData(part.bytes.data(), static_cast<qsizetype>(part.bytes.size())).toBase64();
    // Reserves room for the base64 plus one newline per full line, plus one.
    text.reserve(text.size() + static_cast<std::size_t>(base64.size()) +
                 static_cast<std::size_t>(base64.size()) / Base64LineLength + 1);
    // Writes lines of 76 characters, only the last one shorter, which is the shape Base64Lines
    // expects when reading.
    for (qsizetype at = 0; at < base64.size(); at += static_cast<qsizetype>(Base64LineLength)) {
        const qsizetype length =
            std::min<qsizetype>(static_cast<qsizetype>(Base64LineLength), base64.size() - at);
        text.append(base64.constData() + at, static_cast<std::size_t>(length)).push_back('\n');
    }
    return text;
}

std::optional<CReplyPart> ReadReplyPart(std::string_view body, const CKey& key, std::string& why)
{
    // Splits the body into the field lines, the signed text, the signature and the lines after it;
    // FindSignedBlock fills `why` when it fails.
    const auto block = FindSignedBlock(body, ReplyVersionLine, why);
    if (!block)
        return std::nullopt;
    // The signature is checked before any field is parsed, so unsigned text never reaches the
    // field reader.
    if (!SignatureMatches(key, block->signedText, block->signature)) {
        why = "the signature does not match (wrong key, or the text was changed)";
        return std::nullopt;
    }
    CReplyPart part;
    std::string bytesDigest;
    if (!ReadReplyFields(block->fields, part, bytesDigest, why))
        return std::nullopt;
    // Decodes only the base64 run right after the signed block; later text is ignored.
    if (!DecodeBase64(Base64Lines(block->after), part.bytes)) {
        why = "the part's base64 is damaged";
        return std::nullopt;
    }
    // Compares the decoded bytes with the signed digest, which catches base64 that decodes but was
    // altered, or was cut at a line boundary.
    if (Digest(part.bytes) != bytesDigest) {
        why = "the part's bytes do not match their digest (damaged or cut on the way)";
        return std::nullopt;
    }
    // Repeats the rule CheckPartCarried applies when sending.
    if (part.bytes.size() > part.bundleSize) {
        why = "a part larger than its bundle";
        return std::nullopt;
    }
    return part;
}

std::string ReplySubject(const CReplyPart& part)
{
    return "Letterweb reply " + part.bundle + " part " + std::to_string(part.part) + "/" +
           std::to_string(part.parts);
}

bool IsLeanReply(std::string_view body)
{
    return HoldsVersionLine(body, ReplyVersionLine);
}

std::optional<std::string> JoinParts(const std::vector<CReplyPart>& parts, std::string& why)
{
    if (parts.empty()) {
        why = "no parts to join";
        return std::nullopt;
    }
    const CReplyPart& first = parts.front();
    // Slots by 1-based index, sized from the first part's count; a count below one gives no slots,
    // and the range check below then refuses the part.
    std::vector<const CReplyPart*> byIndex(static_cast<std::size_t>(std::max(first.parts, 0)), nullptr);
    for (const CReplyPart& part : parts) {
        // Every part must agree with the first on its id, digest, size and count.
        if (part.bundle != first.bundle || part.bundleDigest != first.bundleDigest ||
            part.bundleSize != first.bundleSize || part.parts != first.parts) {
            why = "parts of different bundles, or disagreeing on their bundle";
            return std::nullopt;
        }
        if (part.part < 1 || part.part > part.parts) {
            why = "part " + std::to_string(part.part) + " of " + std::to_string(part.parts);
            return std::nullopt;
        }
        // Takes a reference to the slot, so the duplicate check and the store share one lookup.
        const CReplyPart*& slot = byIndex[static_cast<std::size_t>(part.part - 1)];
        if (slot != nullptr) {
            why = "part " + std::to_string(part.part) + " given twice";
            return std::nullopt;
        }
        slot = &part;
    }
    std::uint64_t total = 0;
    // Walks in index order, so the first missing part is the one reported, by its number.
    for (std::size_t i = 0; i < byIndex.size(); ++i) {
        if (byIndex[i] == nullptr) {
            why = "part " + std::to_string(i + 1) + " of " + std::to_string(first.parts) + " is missing";
            return std::nullopt;
        }
        total += byIndex[i]->bytes.size();
    }
    // Checked before the string is allocated, so parts claiming more bytes than their bundle are
    // refused without being joined.
    if (total > first.bundleSize) {
        why = "the parts hold more bytes than their bundle";
        return std::nullopt;
    }
    std::string joined;
    joined.reserve(static_cast<std::size_t>(total));
    for (const CReplyPart* part : byIndex)
        joined += part->bytes;
    // The final check of length and SHA-256 of the whole also catches reordered or substituted
    // slices that each part's own digest cannot see.
    if (joined.size() != first.bundleSize || Digest(joined) != first.bundleDigest) {
        why = "the joined parts do not match the bundle's digest";
        return std::nullopt;
    }
    return joined;
}

} // namespace lw::lean
