/*
 * Tests the binary configuration format: ConfigBytes and WriteConfigFile produce the bytes, and
 * ReadConfigBytes and ReadConfigFile parse them into CConfigFields. The layout pinned down here is
 * the root and server name texts, then six signed 32-bit little-endian numbers (start time, port,
 * useGivenName, logHits, showIcons, allowListing), then mail user, password and cache path. Only
 * the first eight fields are read, and the caller's values for the last three are kept. A read
 * gives Read, Empty or Failed, and a failed read leaves the fields as they were. A replaced global
 * operator new records the largest allocation, so tests can show that a length taken from a file
 * is checked before a buffer is sized by it.
 */
#include "app/ConfigFile.h"

#include "tests/support/TempDir.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <new>

// The largest single allocation since the last reset: shows whether a length taken from a file
// was allocated before it was checked against the file's size.
static std::atomic<std::size_t> LargestAllocation{0};

// Replaces allocation for the whole test binary. compare_exchange_weak reloads seen when it fails,
// so the loop ends once the stored maximum is at least size. A request for 0 bytes asks malloc for
// 1, so a distinct pointer comes back.
void* operator new(std::size_t size)
{
    std::size_t seen = LargestAllocation.load();
    while (size > seen && !LargestAllocation.compare_exchange_weak(seen, size)) {
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Both delete forms release with free to match the malloc above.
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace lw {
namespace {

using Bytes = std::string;

// Each int is cut to a char, so 0xFF gives the byte 0xFF.
Bytes Hex(std::initializer_list<int> values)
{
    Bytes out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

// Low byte first: 8080 = 0x1F90 gives 90 1F 00 00.
Bytes Int32Bytes(std::uint32_t value)
{
    return Hex({static_cast<int>(value & 0xFF), static_cast<int>(value >> 8 & 0xFF),
                static_cast<int>(value >> 16 & 0xFF), static_cast<int>(value >> 24)});
}

// Fields 3 to 8 of a file: start time 0x12345678, port 8080, useGivenName 1, logHits 1, showIcons 0,
// allowListing 1.
Bytes NumberFields()
{
    return Int32Bytes(0x12345678) + Int32Bytes(8080) + Int32Bytes(1) + Int32Bytes(1) + Int32Bytes(0) +
           Int32Bytes(1);
}

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// What the caller holds before a read: fields 9 to 11 from the settings, the rest recognisable.
CConfigFields Before()
{
    CConfigFields fields;
    fields.webRoot = "old root";
    fields.serverName = "old name";
    fields.port = 1234;
    fields.mailUser = "settings user";
    fields.mailPassword = "settings secret";
    fields.cachePath = "/settings/Cache.db";
    return fields;
}

// Checks each field on its own, so a failure names the field that differs.
void ExpectSame(const CConfigFields& actual, const CConfigFields& expected)
{
    EXPECT_EQ(actual.webRoot, expected.webRoot);
    EXPECT_EQ(actual.serverName, expected.serverName);
    EXPECT_EQ(actual.startTime, expected.startTime);
    EXPECT_EQ(actual.port, expected.port);
    EXPECT_EQ(actual.useGivenName, expected.useGivenName);
    EXPECT_EQ(actual.logHits, expected.logHits);
    EXPECT_EQ(actual.showIcons, expected.showIcons);
    EXPECT_EQ(actual.allowListing, expected.allowListing);
    EXPECT_EQ(actual.mailUser, expected.mailUser);
    EXPECT_EQ(actual.mailPassword, expected.mailPassword);
    EXPECT_EQ(actual.cachePath, expected.cachePath);
}

TEST(ConfigFile, WritesTheDocumentedBytes)
{
    CConfigFields fields;
    fields.serverName = "abc";
    fields.startTime = 0x12345678;
    fields.useGivenName = 1;
    fields.logHits = 1;
    fields.mailUser = "u";
    fields.mailPassword = "never stored";
    fields.cachePath = "/c";
    // In order: the empty root (00), "abc" with a one-byte length, the start time and the default
    // port 8080. Then the two flags that are set, showIcons 0 and allowListing 1 by default, and
    // user "u". Last come the password as an empty text, whatever it held, and the cache path.
    const Bytes expected = Hex({0x00}) + Hex({0x03, 'a', 'b', 'c'}) + Int32Bytes(0x12345678) +
                           Hex({0x90, 0x1F, 0x00, 0x00}) + Int32Bytes(1) + Int32Bytes(1) + Int32Bytes(0) +
                           Int32Bytes(1) + Hex({0x01, 'u'}) + Hex({0x00}) + Hex({0x02, '/', 'c'});
    EXPECT_EQ(ConfigBytes(fields), expected);
}

TEST(ConfigFile, NumbersAreSignedLittleEndian)
{
    CConfigFields fields;
    fields.port = -2;
    fields.startTime = -1;
    const Bytes bytes = ConfigBytes(fields);
    // Offset 2 skips the one-byte prefixes of the two empty texts; -1 is FF FF FF FF and -2 is FE
    // FF FF FF.
    EXPECT_EQ(bytes.substr(2, 8), Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}));

    CConfigFields read;
    read.useGivenName = 1;
    ASSERT_EQ(ReadConfigBytes(bytes, "x.hsc", "host", read), ConfigRead::Read);
    EXPECT_EQ(read.startTime, -1);
    EXPECT_EQ(read.port, -2);

    // The file holds 32 bits: a time past 2038 is stored as the last one that fits, not wrapped
    // into 1901.
    fields.startTime = std::time_t{1} << 40;
    // 2^40 is held at 0x7FFFFFFF, the largest signed 32-bit value, and -2^40 at 0x80000000, the
    // smallest.
    EXPECT_EQ(ConfigBytes(fields).substr(2, 4), Hex({0xFF, 0xFF, 0xFF, 0x7F}));
    fields.startTime = -(std::time_t{1} << 40);
    EXPECT_EQ(ConfigBytes(fields).substr(2, 4), Hex({0x00, 0x00, 0x00, 0x80}));
}

// Below 255 the length takes one byte, and 255 to 65533 take 0xFF and a 16-bit count. From 65534
// on, the length is 0xFF FF FF and a 32-bit count, because a 16-bit 0xFFFE is the wide mark and
// 0xFFFF marks the 32-bit form. For example, 70000 = 0x00011170 gives FF FF FF 70 11 01 00.
TEST(ConfigFile, LengthPrefixForms)
{
    struct LengthCase
    {
        std::size_t length;
        Bytes prefix;
    };
    const LengthCase cases[] = {
        {0, Hex({0x00})},
        {1, Hex({0x01})},
        {254, Hex({0xFE})},
        {255, Hex({0xFF, 0xFF, 0x00})},
        {65533, Hex({0xFF, 0xFD, 0xFF})},
        {65534, Hex({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00})}, // 0xFFFE would be the wide mark
        {65535, Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00})},
        {70000, Hex({0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00})},
    };
    for (const LengthCase& c : cases) {
        CConfigFields fields;
        fields.webRoot = Bytes(c.length, 'w');
        fields.useGivenName = 1;
        const Bytes bytes = ConfigBytes(fields);
        EXPECT_EQ(bytes.substr(0, c.prefix.size()), c.prefix) << c.length;
        EXPECT_EQ(bytes.substr(c.prefix.size(), c.length), fields.webRoot) << c.length;

        CConfigFields read;
        ASSERT_EQ(ReadConfigBytes(bytes, "x.hsc", "host", read), ConfigRead::Read) << c.length;
        EXPECT_EQ(read.webRoot, fields.webRoot) << c.length;
    }
}

TEST(ConfigFile, WriteReadWriteIsByteExact)
{
    test::CTempDir dir;
    CConfigFields fields;
    // A backslash, a space and the byte 0xE9 must pass unchanged, and the 300 'n's take the 16-bit
    // length form.
    fields.webRoot = "C:\\web root\xE9";
    fields.serverName = Bytes(300, 'n');
    fields.startTime = 889963407;
    fields.port = 8081;
    fields.useGivenName = 1;
    fields.logHits = 1;
    fields.showIcons = 1;
    fields.allowListing = 0;
    fields.mailUser = "user";
    fields.mailPassword = "secret";
    fields.cachePath = "/home/u/Cache.db";
    const std::string path = dir.File("server.hsc");
    std::string error;
    ASSERT_TRUE(WriteConfigFile(path, fields, &error)) << error;
    const Bytes written = ReadAll(path);
    // The check after this takes size - 18: "/home/u/Cache.db" is 16 bytes after its prefix 0x10,
    // and the byte before that prefix is the password.
    EXPECT_EQ(written, ConfigBytes(fields));
    // The password field is the single byte 00, right before the cache path.
    EXPECT_EQ(written.substr(written.size() - 18, 2), Hex({0x00, 0x10}));

    CConfigFields read = Before();
    ASSERT_EQ(ReadConfigFile(path, "host", read, &error), ConfigRead::Read) << error;
    // Fields 9 to 11 come back as Before() set them, not from the file.
    CConfigFields expected = fields;
    expected.mailUser = "settings user";
    expected.mailPassword = "settings secret";
    expected.cachePath = "/settings/Cache.db";
    ExpectSame(read, expected);

    // Writing again replaces the file rather than adding to it.
    read.mailUser = fields.mailUser;
    read.cachePath = fields.cachePath;
    // The password is still "settings secret", yet the bytes match, since it is written as an
    // empty text.
    ASSERT_TRUE(WriteConfigFile(path, read, &error)) << error;
    EXPECT_EQ(ReadAll(path), written);
}

TEST(ConfigFile, UnnamedServerTakesTheHostName)
{
    CConfigFields fields;
    fields.serverName = "stored.example";
    // useGivenName 0 swaps the stored name for the host name passed to the read, and 1 keeps it.
    for (const std::int32_t given : {0, 1}) {
        fields.useGivenName = given;
        CConfigFields read;
        ASSERT_EQ(ReadConfigBytes(ConfigBytes(fields), "x.hsc", "myhost", read), ConfigRead::Read);
        EXPECT_EQ(read.serverName, given == 0 ? "myhost" : "stored.example");
    }
}

TEST(ConfigFile, EmptyFileIsNotRead)
{
    test::CTempDir dir;
    const std::string path = dir.File("empty.hsc");
    WriteAll(path, {});
    CConfigFields read = Before();
    std::string error;
    EXPECT_EQ(ReadConfigFile(path, "host", read, &error), ConfigRead::Empty);
    // Empty is its own result, neither Read nor Failed, and leaves the error text empty, whether
    // from a file or from bytes.
    EXPECT_EQ(ReadConfigBytes({}, path, "host", read, &error), ConfigRead::Empty);
    ExpectSame(read, Before());
    EXPECT_EQ(error, "");
}

// Every cut through fields 1 to 8 fails with the end-of-file text and leaves the fields as they
// were; a cut in fields 9 to 11 goes unnoticed, as they are not read.
TEST(ConfigFile, TruncatedAnywhere)
{
    CConfigFields fields;
    fields.webRoot = "root";
    fields.serverName = Bytes(300, 's'); // the 0xFF + 16-bit prefix, cut inside it too
    fields.useGivenName = 1;
    fields.mailUser = "user";
    fields.cachePath = "/cache";
    const Bytes whole = ConfigBytes(fields);
    // 1 + 4 bytes for "root", 3 for the name's prefix FF 2C 01 (300 = 0x012C) plus its 300 bytes,
    // then six 4-byte numbers: 332 bytes in all.
    const std::size_t endOfField8 = 1 + 4 + 3 + 300 + 6 * 4;
    for (std::size_t size = 1; size < whole.size(); ++size) {
        CConfigFields read = Before();
        std::string error;
        const ConfigRead result = ReadConfigBytes(whole.substr(0, size), "/dir/x.hsc", "host", read, &error);
        if (size < endOfField8) {
            ASSERT_EQ(result, ConfigRead::Failed) << size;
            EXPECT_EQ(error, "An attempt was made to access /dir/x.hsc past its end.") << size;
            ExpectSame(read, Before());
        } else {
            ASSERT_EQ(result, ConfigRead::Read) << size;
            EXPECT_EQ(read.serverName, fields.serverName) << size;
            EXPECT_EQ(read.cachePath, "/settings/Cache.db") << size;
        }
    }
}

TEST(ConfigFile, HostileAndWideTexts)
{
    struct TextCase
    {
        const char* name;
        Bytes webRoot; // the bytes of field 1; a valid rest follows
        bool read;
        Bytes expected;
    };
    // The server name "abc" and the numbers of NumberFields, port 8080 among them.
    const Bytes rest = Hex({0x03, 'a', 'b', 'c'}) + NumberFields();
    // The wide form is 0xFF then the 16-bit 0xFFFE, followed by a count of UTF-16 little-endian
    // units in the same prefix forms. A character outside Latin-1 becomes '?', a surrogate pair
    // one '?' and a lone surrogate its own '?', while an odd last byte fails.
    const TextCase cases[] = {
        {"one-byte length past the end", Hex({0xFE, 'x'}), false, {}},
        {"16-bit length past the end", Hex({0xFF, 0xFD, 0xFF, 'x'}), false, {}},
        {"32-bit length of almost 4 GiB", Hex({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}), false, {}},
        {"32-bit length all ones", Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false, {}},
        {"32-bit form, short text", Hex({0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 'h', 'i'}), true, "hi"},
        {"wide, one-byte count", Hex({0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 'b', 0, 'c', 0}), true, "abc"},
        {"wide, Latin-1 stays", Hex({0xFF, 0xFE, 0xFF, 0x01, 0xE9, 0x00}), true, "\xE9"},
        {"wide, euro sign is ?", Hex({0xFF, 0xFE, 0xFF, 0x02, 0xAC, 0x20, 'x', 0}), true, "?x"},
        {"wide, surrogate pair is one ?", Hex({0xFF, 0xFE, 0xFF, 0x03, 0x3D, 0xD8, 0x00, 0xDE, 'x', 0}), true,
         "?x"},
        {"wide, lone surrogates", Hex({0xFF, 0xFE, 0xFF, 0x02, 0x00, 0xDE, 0x3D, 0xD8}), true, "??"},
        {"wide, 16-bit count", Hex({0xFF, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 'z', 0}), true, "z"},
        {"wide, 32-bit count", Hex({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 'z', 0}), true, "z"},
        {"wide, count past the end", Hex({0xFF, 0xFE, 0xFF, 0xFE}) + Bytes(200, 'x'), false, {}},
        {"wide, huge 32-bit count",
         Hex({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
         false,
         {}},
        {"wide, half a character", Hex({0xFF, 0xFE, 0xFF, 0x01, 'a'}), false, {}},
        {"wide mark, then nothing", Hex({0xFF, 0xFE, 0xFF}), false, {}},
        {"0xFF, then nothing", Hex({0xFF}), false, {}},
    };
    for (const TextCase& c : cases) {
        // Failing cases stop in field 1, so the rest is only there when the text is valid.
        const Bytes file = c.webRoot + (c.read ? rest : Bytes());
        CConfigFields read = Before();
        std::string error;
        // Reset for each case so the bound measures this read alone; a read that sized a buffer by
        // a claimed 32-bit length first would pass 4096.
        LargestAllocation = 0;
        const ConfigRead result = ReadConfigBytes(file, "x.hsc", "host", read, &error);
        EXPECT_LT(LargestAllocation.load(), 4096u) << c.name;
        if (c.read) {
            ASSERT_EQ(result, ConfigRead::Read) << c.name;
            EXPECT_EQ(read.webRoot, c.expected) << c.name;
            EXPECT_EQ(read.serverName, "abc") << c.name;
            EXPECT_EQ(read.port, 8080) << c.name;
        } else {
            ASSERT_EQ(result, ConfigRead::Failed) << c.name;
            // The error text names the file as it was passed in, here "x.hsc".
            EXPECT_EQ(error, "An attempt was made to access x.hsc past its end.") << c.name;
            ExpectSame(read, Before());
        }
    }
}

TEST(ConfigFile, FileErrors)
{
    test::CTempDir dir;
    CConfigFields read = Before();
    std::string error;
    const std::string missing = dir.File("missing.hsc");
    EXPECT_EQ(ReadConfigFile(missing, "host", read, &error), ConfigRead::Failed);
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    // A folder and a device without end fail as well as a missing file.
    EXPECT_EQ(ReadConfigFile(dir.Path(), "host", read, &error), ConfigRead::Failed);
    EXPECT_NE(error.find(dir.Path()), std::string::npos) << error;
    EXPECT_EQ(ReadConfigFile("/dev/zero", "host", read, &error), ConfigRead::Failed);
    ExpectSame(read, Before());

    // A length prefix claiming far more than the file holds.
    const std::string cut = dir.File("cut.hsc");
    // FF FF FF, then F0 FF FF FF: a claim of 0xFFFFFFF0 bytes, nearly 4 GiB, with only "ab" behind
    // it.
    WriteAll(cut, Hex({0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 'a', 'b'}));
    LargestAllocation = 0;
    EXPECT_EQ(ReadConfigFile(cut, "host", read, &error), ConfigRead::Failed);
    // Staying under 1 MiB shows the claim was checked against the file before any buffer took its
    // size.
    EXPECT_LT(LargestAllocation.load(), 1u << 20);
    EXPECT_EQ(error, "An attempt was made to access " + cut + " past its end.");
    ExpectSame(read, Before());

    // A path in a folder that does not exist cannot be written, and some error text comes back.
    EXPECT_FALSE(WriteConfigFile(dir.File("no/such/folder/x.hsc"), Before(), &error));
    EXPECT_NE(error, "");
}

} // namespace
} // namespace lw
