/*
 * Reads and writes the binary configuration record. Reading runs one CFieldReader over a CSource,
 * which is either a byte view or an open file read piece by piece. It takes two length-prefixed
 * texts and six little-endian 32-bit integers into a copy of the caller's fields, and the copy
 * replaces them only when every field was read. Writing serialises all eleven fields into a string
 * with the same prefix scheme and hands it to QSaveFile. A text's prefix is one byte, or 0xFF
 * followed by a 16-bit count, or 0xFF, 0xFFFF and a 32-bit count.
 */
#include "app/ConfigFile.h"

#include "resources/Strings.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

// A first prefix byte of this value means the length goes on in a 16-bit word.
constexpr std::uint8_t LongLength = 0xFF;
// When found in the 16-bit word of a text's first prefix, it marks UTF-16 content, whose length
// follows in a second prefix.
constexpr std::uint16_t WideMark = 0xFFFE;
// In the 16-bit word it means that a 32-bit length follows.
constexpr std::uint16_t HugeLength = 0xFFFF;

// Where the reader takes its bytes from: memory, or a file read piece by piece so that fields 9
// to 11, which are never taken, are never loaded either.
class CSource
{
public:
    virtual ~CSource() = default;
    // Lets the reader check a length against what is left before it allocates anything.
    virtual std::uint64_t Remaining() const = 0;
    // Copies exactly `count` bytes, or fails when the source ends first.
    virtual bool Take(char* out, std::size_t count) = 0;
};

class CMemorySource : public CSource
{
public:
    // Only a view is held, so the caller's bytes must outlive the source.
    explicit CMemorySource(std::string_view bytes) : m_bytes(bytes) {}
    std::uint64_t Remaining() const override { return m_bytes.size(); }
    bool Take(char* out, std::size_t count) override
    {
        if (count > m_bytes.size())
            return false;
        std::memcpy(out, m_bytes.data(), count);
        m_bytes.remove_prefix(count);
        return true;
    }

private:
    std::string_view m_bytes;
};

class CFileSource : public CSource
{
public:
    // `size` is the size from fstat; reads never go past it, even when the file grows meanwhile.
    CFileSource(std::FILE* file, std::uint64_t size) : m_file(file), m_remaining(size) {}
    std::uint64_t Remaining() const override { return m_remaining; }
    bool Take(char* out, std::size_t count) override
    {
        // A file that shrinks while it is read ends early; fread then comes up short.
        if (count > m_remaining || std::fread(out, 1, count, m_file) != count)
            return false;
        m_remaining -= count;
        return true;
    }

private:
    std::FILE* m_file;
    std::uint64_t m_remaining;
};

class CFieldReader
{
public:
    explicit CFieldReader(CSource& source) : m_source(source) {}

    // The bits are taken as they stand: 0xFFFFFFFF reads as -1.
    bool Int32(std::int32_t& value)
    {
        std::uint32_t raw = 0;
        if (!UInt32(raw))
            return false;
        value = static_cast<std::int32_t>(raw);
        return true;
    }

    bool Text(std::string& text)
    {
        std::uint64_t length = 0;
        bool wide = false;
        if (!Length(length, true, wide))
            return false;
        if (!wide) {
            // Checked before the string is allocated, so a prefix that claims 4 GB in a 20-byte
            // file fails instead of allocating.
            if (length > m_source.Remaining())
                return false;
            std::string bytes(static_cast<std::size_t>(length), '\0');
            if (!m_source.Take(bytes.data(), bytes.size()))
                return false;
            text = std::move(bytes);
            return true;
        }
        // Halving what remains, rather than doubling the length, avoids overflow; a length of 3
        // needs 6 bytes.
        if (length > m_source.Remaining() / 2)
            return false;
        std::string units(static_cast<std::size_t>(length) * 2, '\0');
        if (!m_source.Take(units.data(), units.size()))
            return false;
        text = NarrowedUtf16(units);
        return true;
    }

private:
    bool UInt8(std::uint8_t& value)
    {
        char byte = 0;
        if (!m_source.Take(&byte, 1))
            return false;
        value = static_cast<std::uint8_t>(byte);
        return true;
    }

    bool UInt16(std::uint16_t& value)
    {
        unsigned char bytes[2];
        if (!m_source.Take(reinterpret_cast<char*>(bytes), sizeof bytes))
            return false;
        // Low byte first: the bytes 0x34 0x12 give 0x1234.
        value = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
        return true;
    }

    bool UInt32(std::uint32_t& value)
    {
        unsigned char bytes[4];
        if (!m_source.Take(reinterpret_cast<char*>(bytes), sizeof bytes))
            return false;
        value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
        return true;
    }

    // The wide mark may only open a prefix: the second prefix after it is a plain length, where
    // 0xFFFE simply counts 65534 characters.
    bool Length(std::uint64_t& length, bool markAllowed, bool& wide)
    {
        std::uint8_t first = 0;
        if (!UInt8(first))
            return false;
        // Values 0 to 254 are the length itself.
        if (first < LongLength) {
            length = first;
            return true;
        }
        std::uint16_t second = 0;
        if (!UInt16(second))
            return false;
        if (markAllowed && second == WideMark) {
            wide = true;
            bool ignored = false;
            // The inner call's mark flag is thrown away, since no mark can appear there.
            return Length(length, false, ignored);
        }
        // A word of 0xFFFF means that 32 bits follow: FF FF FF 00 00 01 00 gives 65536.
        if (second < HugeLength) {
            length = second;
            return true;
        }
        std::uint32_t third = 0;
        if (!UInt32(third))
            return false;
        length = third;
        return true;
    }

    // Little-endian UTF-16 to the single-byte code page: what Latin-1 holds stays, anything else
    // becomes one '?' per character (a surrogate pair is one character).
    static std::string NarrowedUtf16(std::string_view units)
    {
        std::string out;
        out.reserve(units.size() / 2);
        // Steps one 16-bit unit at a time; a trailing odd byte would be skipped, though Text
        // always passes an even count.
        for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
            const auto unit = static_cast<std::uint16_t>(static_cast<unsigned char>(units[i]) |
                                                         static_cast<unsigned char>(units[i + 1]) << 8);
            // Units 0x00 to 0xFF map to the same byte, which is Latin-1.
            if (unit <= 0xFF) {
                out += static_cast<char>(unit);
                continue;
            }
            out += '?';
            // A high surrogate whose next unit has a high byte of 0xDC to 0xDF, a low surrogate,
            // is paired with it, and both are skipped together: D83D DE00 yields a single '?'.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < units.size()) {
                const auto next = static_cast<unsigned char>(units[i + 3]);
                if (next >= 0xDC && next <= 0xDF)
                    i += 2;
            }
        }
        return out;
    }

    CSource& m_source;
};

std::string PastEndText(const std::string& path)
{
    return FormatText(LoadString(IdsFilePastEnd), {path});
}

void SetError(std::string* error, std::string text)
{
    // A null pointer means the caller does not want the text.
    if (error != nullptr)
        *error = std::move(text);
}

ConfigRead ReadFields(CSource& source, const std::string& path, std::string_view hostName,
                      CConfigFields& fields, std::string* error)
{
    // An empty source returns before any read, so every field keeps its value.
    if (source.Remaining() == 0)
        return ConfigRead::Empty;
    // Read into a copy so that a file that fails half-way leaves the caller's fields whole.
    CConfigFields read = fields;
    CFieldReader reader(source);
    std::int32_t startTime = 0;
    // The && chain stops at the first field that runs past the end.
    const bool ok = reader.Text(read.webRoot) && reader.Text(read.serverName) && reader.Int32(startTime) &&
                    reader.Int32(read.port) && reader.Int32(read.useGivenName) &&
                    reader.Int32(read.logHits) && reader.Int32(read.showIcons) &&
                    reader.Int32(read.allowListing);
    if (!ok) {
        SetError(error, PastEndText(path));
        return ConfigRead::Failed;
    }
    // The signed 32-bit value widens into time_t, so negative times stay negative.
    read.startTime = startTime;
    // A zero flag replaces whatever server name the file holds with the host name passed in.
    if (read.useGivenName == 0)
        read.serverName = std::string(hostName);
    fields = std::move(read);
    return ConfigRead::Read;
}

void PutUInt16(std::string& out, std::uint16_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void PutUInt32(std::string& out, std::uint32_t value)
{
    // Shifts of 0, 8, 16 and 24 put the low byte first: 0x12345678 is written as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>(value >> shift & 0xFF);
}

void PutInt32(std::string& out, std::int32_t value)
{
    PutUInt32(out, static_cast<std::uint32_t>(value));
}

void PutText(std::string& out, std::string_view text)
{
    const std::size_t length = text.size();
    // Lengths 0 to 254 fit in the one byte.
    if (length < LongLength) {
        out += static_cast<char>(length);
    } else if (length < WideMark) {
        out += static_cast<char>(LongLength);
        PutUInt16(out, static_cast<std::uint16_t>(length));
    } else {
        // 0xFFFFFFFF is left out: newer readers take it as the mark of a 64-bit length.
        if (length >= std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("configuration text too long");
        out += static_cast<char>(LongLength);
        PutUInt16(out, HugeLength);
        PutUInt32(out, static_cast<std::uint32_t>(length));
    }
    // Texts are always written as single bytes, never with the wide mark.
    out += text;
}

struct CFileCloser
{
    // fclose also closes the descriptor that fdopen took over.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

ConfigRead ReadConfigBytes(std::string_view bytes, const std::string& path, std::string_view hostName,
                           CConfigFields& fields, std::string* error)
{
    CMemorySource source(bytes);
    return ReadFields(source, path, hostName, fields, error);
}

ConfigRead ReadConfigFile(const std::string& path, std::string_view hostName, CConfigFields& fields,
                          std::string* error)
{
    // Opened without blocking: opening a named pipe for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, path + ": " + std::strerror(errno));
        return ConfigRead::Failed;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        SetError(error, path + ": " + std::strerror(errno));
        ::close(fd);
        return ConfigRead::Failed;
    }
    // A device or pipe reports size 0 and would pass for an empty file, or never end.
    if (!S_ISREG(status.st_mode)) {
        SetError(error, path + ": not a regular file");
        ::close(fd);
        return ConfigRead::Failed;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here the FILE owns the descriptor, and CFileCloser's fclose closes it.
    const std::unique_ptr<std::FILE, CFileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        SetError(error, path + ": " + std::strerror(errno));
        ::close(fd);
        return ConfigRead::Failed;
    }
    // The fstat size bounds every length check made while reading.
    CFileSource source(file.get(), static_cast<std::uint64_t>(status.st_size));
    return ReadFields(source, path, hostName, fields, error);
}

std::string ConfigBytes(const CConfigFields& fields)
{
    constexpr std::time_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::time_t highest = std::numeric_limits<std::int32_t>::max();
    // Clamped into 32 bits: a time of 2^31 is stored as 2147483647.
    const std::time_t startTime = fields.startTime < lowest    ? lowest
                                  : fields.startTime > highest ? highest
                                                               : fields.startTime;
    std::string out;
    PutText(out, fields.webRoot);
    PutText(out, fields.serverName);
    PutInt32(out, static_cast<std::int32_t>(startTime));
    PutInt32(out, fields.port);
    PutInt32(out, fields.useGivenName);
    PutInt32(out, fields.logHits);
    PutInt32(out, fields.showIcons);
    PutInt32(out, fields.allowListing);
    PutText(out, fields.mailUser);
    // The password's slot holds an empty text, which is a single zero byte.
    PutText(out, {});
    PutText(out, fields.cachePath);
    return out;
}

bool WriteConfigFile(const std::string& path, const CConfigFields& fields, std::string* error)
{
    std::string bytes;
    try {
        // PutText throws for a text whose length is 4294967295 bytes or more.
        bytes = ConfigBytes(fields);
    } catch (const std::length_error&) {
        SetError(error, path + ": a text is too long for a configuration file");
        return false;
    }
    // QSaveFile writes to a temporary file and renames it over the path on commit; a failure
    // before that leaves the old file as it was.
    QSaveFile file(QFile::decodeName(QByteArray::fromStdString(path)));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
        SetError(error, path + ": " + file.errorString().toStdString());
        return false;
    }
    return true;
}

} // namespace lw
