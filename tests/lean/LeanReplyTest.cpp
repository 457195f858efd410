/*
 * Checks the reply mail. CutIntoParts splits a packed bundle into numbered parts that share one
 * header, and ComposeReplyPart writes a part as signed text lines followed by its bytes in base64.
 * ReadReplyPart reads and checks that text against the key, and JoinParts puts the parts back
 * together. The signature guards the header lines, while the base64 is checked against a digest
 * that the signed lines carry, so the two kinds of damage give different reasons. PartCapacity
 * sizes parts to fit a mail, and composing throws invalid_argument on values the text cannot hold.
 */
#include "lean/LeanReply.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdexcept>

namespace lw::lean {
namespace {

// Starts from the same state on every call, so equal sizes give equal bytes and m_packed is the
// same in every test.
std::string SomeBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Fills only the fields a caller supplies. The bundle size and digest, the part numbers and the
// bytes are left for CutIntoParts, which the first test shows setting them.
CReplyPart Header()
{
    CReplyPart header;
    header.robot = "robot@example.org";
    header.gateway = "user@ship.example";
    header.requestNonce = "0f8e0f8e0f8e0f8e0f8e0f8e0f8e0f8e";
    header.replyNonce = "1a2b1a2b1a2b1a2b1a2b1a2b1a2b1a2b";
    header.time = 1765957260;
    header.bundle = "5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c";
    header.answers = {17, 18};
    return header;
}

// Replaces the first match only. A missing match records a failure and leaves the text as it was,
// so a mistyped case cannot pass unnoticed.
std::string Replaced(std::string text, std::string_view from, std::string_view to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Puts a CR before each LF; a CR already there would be doubled.
std::string WithCrLf(std::string_view text)
{
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

void ExpectSame(const CReplyPart& read, const CReplyPart& sent)
{
    EXPECT_EQ(read.robot, sent.robot);
    EXPECT_EQ(read.gateway, sent.gateway);
    EXPECT_EQ(read.requestNonce, sent.requestNonce);
    EXPECT_EQ(read.replyNonce, sent.replyNonce);
    EXPECT_EQ(read.time, sent.time);
    EXPECT_EQ(read.bundle, sent.bundle);
    EXPECT_EQ(read.bundleDigest, sent.bundleDigest);
    EXPECT_EQ(read.bundleSize, sent.bundleSize);
    EXPECT_EQ(read.part, sent.part);
    EXPECT_EQ(read.parts, sent.parts);
    EXPECT_EQ(read.answers, sent.answers);
    EXPECT_EQ(read.bytes, sent.bytes);
}

class LeanReplyTest : public ::testing::Test
{
protected:
    CKey m_key = NewKey();
    // 10000 bytes cut at 3000 give four parts, the last of 1000 bytes.
    std::string m_packed = SomeBytes(10000);

    // The bundle in parts of 3000 bytes, each read back from its composed mail body.
    std::vector<CReplyPart> ReadParts()
    {
        // Each part goes through the text and back. A part that fails to read is dropped after the
        // failure is recorded, so callers assert that there are four.
        std::vector<CReplyPart> read;
        for (const CReplyPart& part : CutIntoParts(m_packed, 3000, Header())) {
            std::string why;
            auto back = ReadReplyPart(ComposeReplyPart(part, m_key), m_key, why);
            EXPECT_TRUE(back) << why;
            if (back)
                read.push_back(std::move(*back));
        }
        return read;
    }
};

TEST_F(LeanReplyTest, ReadsBackWhatWasComposed)
{
    const auto parts = CutIntoParts(m_packed, 3000, Header());
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[3].bytes.size(), 1000u);
    for (const CReplyPart& part : parts) {
        EXPECT_EQ(part.parts, 4);
        EXPECT_EQ(part.bundleSize, 10000u);
        EXPECT_EQ(part.bundleDigest, Digest(m_packed));
        const std::string body = ComposeReplyPart(part, m_key);
        // rfind at position 0 tests for a prefix: the version line, then the robot.
        EXPECT_EQ(body.rfind("LETTERWEB-REPLY 1\nrobot: robot@example.org\n", 0), 0u) << body;
        EXPECT_NE(body.find("\nanswers: 17 18\n"), std::string::npos) << body;
        EXPECT_TRUE(IsLeanReply(body));
        std::string why;
        const auto read = ReadReplyPart(body, m_key, why);
        ASSERT_TRUE(read) << why;
        ExpectSame(*read, part);
    }
    // The subject counts parts from 1, so parts[1] is part 2/4.
    EXPECT_EQ(ReplySubject(parts[1]), "Letterweb reply 5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c part 2/4");

    // A bundle that answers no row, in one empty part, and parts of every size around a base64 line.
    CReplyPart none = Header();
    none.answers.clear();
    // Each size fits one part, since the part size is 100000 bytes. Size 0 gives an empty part,
    // and 56 to 58 and 114 straddle 57 and its double.
    for (std::size_t size : {0, 1, 56, 57, 58, 114, 3000}) {
        const auto single = CutIntoParts(SomeBytes(size), 100000, none);
        ASSERT_EQ(single.size(), 1u);
        CReplyPart part = single[0];
        std::string why;
        const auto read = ReadReplyPart(ComposeReplyPart(part, m_key), m_key, why);
        ASSERT_TRUE(read) << size << ": " << why;
        ExpectSame(*read, part);
    }
}

TEST_F(LeanReplyTest, ReadsThroughWhatMailDoesToText)
{
    const CReplyPart part = CutIntoParts(m_packed, 3000, Header())[1];
    const std::string body = ComposeReplyPart(part, m_key);
    // The cases are CR LF line ends, text before the body, a signature block or a footer after it,
    // and a forward with a list footer. 'Thanks' is made only of base64 letters, so the reader
    // cannot find the end of the data by its characters alone.
    const std::string cases[] = {
        WithCrLf(body),
        "Your pages:\n\n" + body,
        body + "\n-- \nSent by the robot\n",
        body + "Thanks\n", // a footer straight after the last (short) base64 line
        WithCrLf("Forwarded\n\n" + body + "\n_______\nmailing list footer\n"),
    };
    for (const std::string& text : cases) {
        std::string why;
        const auto read = ReadReplyPart(text, m_key, why);
        ASSERT_TRUE(read) << why << "\n" << text;
        ExpectSame(*read, part);
    }
}

TEST_F(LeanReplyTest, RefusesTamperedText)
{
    const CReplyPart part = CutIntoParts(m_packed, 3000, Header())[1];
    const std::string body = ComposeReplyPart(part, m_key);
    // The base64 starts after the first blank line, below the signature line.
    const std::size_t base64At = body.find("\n\n") + 2;
    std::string damagedBase64 = body;
    damagedBase64[base64At + 10] = '=';
    std::string otherBase64 = body;
    // Swapping one base64 letter for another keeps the base64 valid but changes the bytes, so the
    // digest catches it, not the signature.
    otherBase64[base64At + 10] = otherBase64[base64At + 10] == 'A' ? 'B' : 'A';
    const std::size_t lineEnd = body.find('\n', base64At);
    std::string lineLost = body;
    // Removes the first base64 line with its newline, leaving valid base64 that decodes to fewer
    // bytes.
    lineLost.erase(base64At, lineEnd + 1 - base64At);
    // 11 is the length of 'signature: '.
    const std::size_t signatureAt = body.find("signature: ") + 11;
    std::string otherSignature = body;
    otherSignature[signatureAt] = otherSignature[signatureAt] == 'a' ? 'b' : 'a';
    struct Case
    {
        const char* what;
        std::string text;
        const char* why;
    };
    // Any change to the signed lines, including adding or removing one, is refused for the
    // signature. Damage to the data is refused for its digest, or for base64 when what is left
    // does not decode, as with a cut inside a line or a stray '='. Cutting after a line keeps
    // whole lines and so reaches the digest check.
    const Case cases[] = {
        {"changed answers", Replaced(body, "answers: 17 18", "answers: 17 19"), "signature"},
        {"answer removed", Replaced(body, "answers: 17 18", "answers: 17"), "signature"},
        {"changed part", Replaced(body, "part: 2 4", "part: 3 4"), "signature"},
        {"changed time", Replaced(body, "time: 1765957260", "time: 1765957261"), "signature"},
        {"changed reply nonce", Replaced(body, "reply: 1a2b", "reply: 2a2b"), "signature"},
        {"changed request nonce", Replaced(body, "request: 0f8e", "request: 1f8e"), "signature"},
        {"changed robot", Replaced(body, "robot: robot@", "robot: evil@"), "signature"},
        {"changed signature", otherSignature, "signature"},
        {"line added", Replaced(body, "bytes:", "x-extra: 1\nbytes:"), "signature"},
        {"line removed", Replaced(body, "time: 1765957260\n", ""), "signature"},
        {"base64 changed", otherBase64, "digest"},
        {"base64 line lost", lineLost, "digest"},
        {"base64 cut inside a line", body.substr(0, body.size() - 30), "base64"},
        {"base64 cut after a line", body.substr(0, body.rfind('\n', body.size() - 2) + 1), "digest"},
        {"base64 gone", body.substr(0, base64At), "digest"},
        {"base64 damaged", damagedBase64, "base64"},
        {"no signature", Replaced(body, "signature:", "signed:"), "signature"},
        {"not a reply", Replaced(body, "LETTERWEB-REPLY 1", "LETTERWEB-REPLY 9"), "LETTERWEB-REPLY 1"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(ReadReplyPart(c.text, m_key, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
    }
    std::string why;
    // The untouched body, read with another random key, fails on its signature.
    EXPECT_FALSE(ReadReplyPart(body, NewKey(), why));
    EXPECT_NE(why.find("signature"), std::string::npos) << why;
}

// Signed with the right key, yet not the language: refused, saying which field.
TEST_F(LeanReplyTest, RefusesSignedTextThatReadsWrong)
{
    // A minimal reply with no data, in order. The bundle line holds the bundle's id, digest and
    // size, the part line holds index and count, and the bytes line holds the digest of the part's
    // bytes, here of nothing.
    const std::string fields[] = {
        "robot: robot@example.org",
        "gateway: user@ship.example",
        "request: 0f8e0f8e0f8e0f8e0f8e0f8e0f8e0f8e",
        "reply: 1a2b1a2b1a2b1a2b1a2b1a2b1a2b1a2b",
        "time: 1765957260",
        "bundle: 5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c " + Digest("") + " 0",
        "part: 1 1",
        "answers: 17",
        "bytes: " + Digest(""),
    };
    const auto signedBody = [this](const std::vector<std::string>& lines) {
        std::string text = "LETTERWEB-REPLY 1\n";
        for (const std::string& line : lines)
            text += line + "\n";
        // The signature covers every line from the version line up to the signature line, each
        // with its newline. So each case below is correctly signed, and only the field check can
        // refuse it.
        return text + "signature: " + Signature(m_key, text) + "\n";
    };
    struct Case
    {
        std::size_t field;
        const char* line; // instead of the field; empty: the field left out
        const char* why;
    };
    // Each case replaces one field, or drops it when the line is empty. Part numbers start at 1
    // and may not pass the count, the bytes line needs a full digest, and a line without a field
    // name is refused.
    const Case cases[] = {
        {0, "", "no robot"},
        {2, "request: 0f8e", "request"},
        {4, "time: soon", "time"},
        {5, "bundle: 5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c", "bundle"},
        {6, "part: 0 1", "part"},
        {6, "part: 3 2", "part"},
        {6, "part: 1", "part"},
        {7, "answers: 17 x", "answers"},
        {7, "", "no answers"},
        {8, "bytes: 00", "bytes"},
        {1, "not a field", "no field"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines(std::begin(fields), std::end(fields));
        if (std::string_view(c.line).empty())
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(c.field));
        else
            lines[c.field] = c.line;
        std::string why;
        EXPECT_FALSE(ReadReplyPart(signedBody(lines), m_key, why)) << c.line;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
    }
    std::vector<std::string> twice(std::begin(fields), std::end(fields));
    twice.push_back("time: 1765957260");
    std::string why;
    // A field given twice is refused, while an unknown field is accepted.
    EXPECT_FALSE(ReadReplyPart(signedBody(twice), m_key, why));
    EXPECT_NE(why.find("twice"), std::string::npos) << why;
    std::vector<std::string> unknown(std::begin(fields), std::end(fields));
    unknown.push_back("x-newer: kept out of the way");
    EXPECT_TRUE(ReadReplyPart(signedBody(unknown), m_key, why)) << why;
}

TEST_F(LeanReplyTest, JoinsPartsInAnyOrder)
{
    std::vector<CReplyPart> parts = ReadParts();
    ASSERT_EQ(parts.size(), 4u);
    // Starting sorted, next_permutation visits all 24 orders of the four parts, and returns false
    // once it wraps back to sorted.
    std::vector<std::size_t> order = {0, 1, 2, 3};
    do {
        std::vector<CReplyPart> shuffled;
        for (std::size_t i : order)
            shuffled.push_back(parts[i]);
        std::string why;
        const auto joined = JoinParts(shuffled, why);
        ASSERT_TRUE(joined) << why;
        EXPECT_EQ(*joined, m_packed);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(LeanReplyTest, RefusesToJoinMissingDoubledOrAlteredParts)
{
    const std::vector<CReplyPart> parts = ReadParts();
    ASSERT_EQ(parts.size(), 4u);
    // Copies the four read parts and applies one change to the copy.
    const auto with = [&](auto change) {
        std::vector<CReplyPart> changed = parts;
        change(changed);
        return changed;
    };
    struct Case
    {
        const char* what;
        std::vector<CReplyPart> parts;
        const char* why;
    };
    // Copying p[1] into slot 3 is reported as part 2 twice rather than part 4 missing. Swapping
    // two 3000-byte parts keeps the total size, so only the digest notices. One byte too many is
    // refused by size, while one too few is left to the digest.
    const Case cases[] = {
        {"none", {}, "no parts"},
        {"one missing", with([](auto& p) { p.erase(p.begin() + 2); }), "part 3 of 4 is missing"},
        {"one doubled", with([](auto& p) { p[3] = p[1]; }), "part 2 given twice"},
        {"one added", with([](auto& p) { p.push_back(p[0]); }), "part 1 given twice"},
        {"bytes altered", with([](auto& p) { p[2].bytes[5] ^= 1; }), "digest"},
        {"bytes swapped", with([](auto& p) { std::swap(p[1].bytes, p[2].bytes); }), "digest"},
        {"bytes longer", with([](auto& p) { p[0].bytes += "x"; }), "more bytes"},
        {"bytes shorter", with([](auto& p) { p[3].bytes.pop_back(); }), "digest"},
        {"another bundle", with([](auto& p) { p[1].bundle = "6d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c"; }),
         "different"},
        {"another count", with([](auto& p) { p[1].parts = 5; }), "different"},
        {"part out of range", with([](auto& p) { p[1].part = 9; }), "part 9 of 4"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(JoinParts(c.parts, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

// A part filled to its capacity, with a mail's headers around it, fits the mail size asked for.
TEST_F(LeanReplyTest, FullPartsFitTheirMails)
{
    // A mail size below MinMailKB gives the same capacity as MinMailKB.
    EXPECT_EQ(PartCapacity(1), PartCapacity(MinMailKB));
    const std::string mailHeaders(1500, 'h'); // From, To, Subject, Date, Message-ID, MIME, Received
    for (int kb : {MinMailKB, 100, 1024}) {
        const std::size_t capacity = PartCapacity(kb);
        // Parts must use over 60 percent of the mail, even though base64 alone makes data a third
        // larger.
        EXPECT_GT(capacity, static_cast<std::size_t>(kb) * 1024 * 6 / 10) << kb;
        CReplyPart header = Header();
        // A hundred seven-digit answer ids lengthen the signed lines.
        for (std::int64_t id = 1000000; id < 1000100; ++id)
            header.answers.push_back(id); // a hundred rows answered
        const auto parts = CutIntoParts(SomeBytes(capacity * 2), capacity, header);
        ASSERT_EQ(parts.size(), 2u);
        // The headers plus the body with CR LF, as sent, must fit the mail size. Each of the two
        // parts holds exactly the capacity, so this checks a full part.
        const std::string mail = mailHeaders + WithCrLf(ComposeReplyPart(parts[0], m_key));
        EXPECT_LE(mail.size(), static_cast<std::size_t>(kb) * 1024) << kb;
    }
    EXPECT_THROW(CutIntoParts("abc", 0, Header()), std::invalid_argument);
}

TEST_F(LeanReplyTest, ComposingRefusesWhatTheTextCannotCarry)
{
    const CReplyPart good = CutIntoParts(m_packed, 3000, Header())[0];
    const auto with = [&](auto change) {
        CReplyPart part = good;
        change(part);
        return part;
    };
    // Each change must throw: an empty reply nonce, a blank in the robot, or a newline in the
    // gateway that would start a signature line of its own. So must a short bundle id, part 5 of
    // 4, a negative answer, and a bundle size of 10, below the part's own 3000 bytes.
    const CReplyPart cases[] = {
        with([](CReplyPart& p) { p.replyNonce.clear(); }),
        with([](CReplyPart& p) { p.robot = "robot @example.org"; }),
        with([](CReplyPart& p) { p.gateway = "user@ship.example\nsignature: x"; }),
        with([](CReplyPart& p) { p.bundle = "5d1c"; }),
        with([](CReplyPart& p) { p.part = 5; }),
        with([](CReplyPart& p) { p.answers = {-1}; }),
        with([](CReplyPart& p) { p.bundleSize = 10; }),
    };
    for (const CReplyPart& part : cases)
        EXPECT_THROW(ComposeReplyPart(part, m_key), std::invalid_argument);
}

TEST(LeanReplyKindTest, KnowsItsVersionLine)
{
    EXPECT_TRUE(IsLeanReply("LETTERWEB-REPLY 1\r\nrobot: x\r\n"));
    EXPECT_FALSE(IsLeanReply("LETTERWEB-REQUEST 1\n"));
    EXPECT_FALSE(IsLeanReply(""));
}

} // namespace
} // namespace lw::lean
