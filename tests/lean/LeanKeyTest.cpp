/*
 * Checks the key helpers. NewKey and NewNonce give fresh lowercase hex, and KeyText and ParseKey
 * turn a key into 64 digits and back. Signature and SignatureMatches sign exact text with a key,
 * and Digest and ShortHash give SHA-256 hex and its first 16 digits. CountingKey and its text give
 * a fixed key whose outputs can be compared with values worked out elsewhere.
 */
#include "lean/LeanKey.h"

#include <gtest/gtest.h>
#include <set>

namespace lw::lean {
namespace {

// Each byte holds its own index, so byte 0 is 0x00 and byte 31 is 0x1f, and its text is known in
// advance.
CKey CountingKey()
{
    CKey key;
    for (std::size_t i = 0; i < key.bytes.size(); ++i)
        key.bytes[i] = static_cast<std::uint8_t>(i);
    return key;
}

constexpr std::string_view CountingKeyText =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(LeanKeyTest, NewKeysAndNoncesAreFreshHex)
{
    std::set<std::string> seen;
    // Keys and nonces go into one set, so any repeat among the eight strings fails the test, even
    // a nonce equal to a key.
    for (int i = 0; i < 4; ++i) {
        const std::string key = KeyText(NewKey());
        const std::string nonce = NewNonce();
        // 64 digits carry a 32-byte key, and 32 digits a 16-byte nonce.
        EXPECT_EQ(key.size(), 64u);
        EXPECT_EQ(nonce.size(), 32u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
        EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
        EXPECT_TRUE(seen.insert(key).second);
        EXPECT_TRUE(seen.insert(nonce).second);
    }
}

TEST(LeanKeyTest, KeyTextReadsBackAndOnlyKeysParse)
{
    EXPECT_EQ(KeyText(CountingKey()), CountingKeyText);
    const CKey fresh = NewKey();
    ASSERT_TRUE(ParseKey(KeyText(fresh)));
    EXPECT_EQ(ParseKey(KeyText(fresh))->bytes, fresh.bytes);

    const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    // Upper-case digits parse, and blanks, tabs and a CR LF around the key are dropped.
    for (const std::string& text :
         {std::string(CountingKeyText), upper, "  " + upper + "\r\n", "\t" + upper}) {
        const auto key = ParseKey(text);
        ASSERT_TRUE(key) << text;
        EXPECT_EQ(key->bytes, CountingKey().bytes) << text;
    }
    const std::string good(CountingKeyText);
    // Refused: empty text, 63 and 65 digits, a non-hex digit, a blank inside, a 0x prefix, and 62
    // digits plus a two-byte UTF-8 letter. The last two still measure 64 bytes, so length alone
    // does not decide.
    for (const std::string& bad :
         {std::string(), good.substr(1), good + "0", good.substr(0, 63) + "g",
          good.substr(0, 32) + " " + good.substr(32), "0x" + good.substr(2), good.substr(0, 62) + "\xc3\xa9"})
        EXPECT_FALSE(ParseKey(bad)) << bad;
}

TEST(LeanKeyTest, SignatureIsHmacSha256AndMatchesOnlyItsTextAndKey)
{
    // Computed independently (Python's hmac module).
    const std::string text = "LETTERWEB-REQUEST 1\n";
    const std::string signature = Signature(CountingKey(), text);
    EXPECT_EQ(signature, "93758c4abbe34e29036c550b4e3695bc0383599104051bdfbc55f0dbdacf082f");
    EXPECT_TRUE(SignatureMatches(CountingKey(), text, signature));

    std::string otherDigit = signature;
    // The ternary always picks a digit other than the one there, so the copy differs in exactly
    // one place.
    otherDigit[40] = otherDigit[40] == '0' ? '1' : '0';
    CKey otherKey = CountingKey();
    otherKey.bytes[31] ^= 1;
    EXPECT_FALSE(SignatureMatches(CountingKey(), text, otherDigit));
    EXPECT_FALSE(SignatureMatches(CountingKey(), text, signature.substr(0, 63)));
    EXPECT_FALSE(SignatureMatches(CountingKey(), text, signature + "0"));
    EXPECT_FALSE(SignatureMatches(CountingKey(), text, ""));
    // The same line with CR LF fails, so the signature covers the exact bytes with no folding of
    // line ends.
    EXPECT_FALSE(SignatureMatches(CountingKey(), "LETTERWEB-REQUEST 1\r\n", signature));
    EXPECT_FALSE(SignatureMatches(otherKey, text, signature));
}

TEST(LeanKeyTest, DigestIsSha256)
{
    EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The length-2 view keeps the leading NUL, and the differing digest shows that the NUL is
    // hashed.
    EXPECT_EQ(Digest(std::string_view("\0b", 2)).size(), 64u);
    EXPECT_NE(Digest(std::string_view("\0b", 2)), Digest("b"));
}

// Both ends name bodies by it: it must be the digest's first 16 digits, bytes taken exactly.
TEST(LeanKeyTest, ShortHashIsTheDigestsStart)
{
    EXPECT_EQ(ShortHash("abc"), "ba7816bf8f01cfea");
    EXPECT_EQ(ShortHash(""), "e3b0c44298fc1c14");
    const std::string_view withNul("\0b", 2);
    EXPECT_EQ(ShortHash(withNul), Digest(withNul).substr(0, 16));
    EXPECT_TRUE(IsShortHash(ShortHash(withNul)));
    for (std::string_view wrong :
         {"ba7816bf8f01cfe", "ba7816bf8f01cfea0", "BA7816BF8F01CFEA", "ba7816bf8f01cfeg", ""})
        EXPECT_FALSE(IsShortHash(wrong)) << wrong;
}

} // namespace
} // namespace lw::lean
