/*
 * Makes, writes and reads the 32-byte shared keys, signs text with HMAC-SHA256 under them and
 * checks those signatures, and draws nonces and SHA-256 names from the same helpers. Random bytes
 * come only through FillRandom over getrandom, and every key, MAC and digest leaves as lower-case
 * hex through HexText. Signature, Digest and ShortHash therefore share one text form, which
 * SignatureMatches and IsShortHash compare against.
 */
#include "lean/LeanKey.h"

#include "lean/LeanText.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace lw::lean {
namespace {

// Fills `out` from the kernel's random source, waiting for it to be seeded at boot.
void FillRandom(std::uint8_t* out, std::size_t size)
{
    // getrandom may return fewer bytes than asked, so the loop keeps an offset and asks only for
    // the remainder until all `size` bytes are filled.
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            // A signal interrupting the wait is no failure; the same remainder is simply asked for
            // again.
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("no random bytes from the kernel: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
}

QByteArray KeyBytes(const CKey& key)
{
    // The key's 32 bytes are copied into a QByteArray, the form QMessageAuthenticationCode takes
    // as its key.
    return {reinterpret_cast<const char*>(key.bytes.data()), static_cast<qsizetype>(key.bytes.size())};
}

QByteArray Sha256(std::string_view bytes)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return hash.result();
}

} // namespace

CKey NewKey()
{
    CKey key;
    FillRandom(key.bytes.data(), key.bytes.size());
    return key;
}

std::string KeyText(const CKey& key)
{
    return HexText(key.bytes.data(), key.bytes.size());
}

std::optional<CKey> ParseKey(std::string_view text)
{
    text = TrimBlanks(text);
    CKey key;
    // Two hex digits per byte, so exactly 64 characters must remain after trimming; 63 or 65 are
    // refused before any digit is read.
    if (text.size() != key.bytes.size() * 2)
        return std::nullopt;
    for (std::size_t i = 0; i < key.bytes.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The first digit of each pair is the upper four bits, so the pair "3c" gives 3 * 16 + 12
        // = 60.
        key.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

std::string Signature(const CKey& key, std::string_view text)
{
    QMessageAuthenticationCode code(QCryptographicHash::Sha256, KeyBytes(key));
    code.addData(text.data(), static_cast<qsizetype>(text.size()));
    const QByteArray mac = code.result();
    return HexText(reinterpret_cast<const std::uint8_t*>(mac.constData()),
                   static_cast<std::size_t>(mac.size()));
}

bool SignatureMatches(const CKey& key, std::string_view text, std::string_view signature)
{
    const std::string expected = Signature(key, text);
    // A length mismatch returns at once; this reveals only the length, and every true signature
    // has the same one.
    if (signature.size() != expected.size())
        return false;
    // Every byte is compared, so the time taken says nothing of where they first differ.
    unsigned difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(signature[i]);
    return difference == 0;
}

std::string NewNonce()
{
    std::uint8_t bytes[16];
    FillRandom(bytes, sizeof bytes);
    return HexText(bytes, sizeof bytes);
}

std::string Digest(std::string_view bytes)
{
    const QByteArray sum = Sha256(bytes);
    return HexText(reinterpret_cast<const std::uint8_t*>(sum.constData()),
                   static_cast<std::size_t>(sum.size()));
}

std::string ShortHash(std::string_view bytes)
{
    const QByteArray sum = Sha256(bytes);
    // HexText is given only ShortHashDigits / 2 = 8 of the 32 digest bytes, so the name is the
    // first 16 hex digits of the full digest.
    return HexText(reinterpret_cast<const std::uint8_t*>(sum.constData()), ShortHashDigits / 2);
}

bool IsShortHash(std::string_view text)
{
    return IsLowerHex(text, ShortHashDigits);
}

} // namespace lw::lean
