// A growable byte buffer whose blocks come from a per-thread pool: every connection needs a
// buffer of a few power-of-two sizes for a moment, and handing freed blocks to the next one keeps
// the allocator from growing and trimming the heap per request.
#pragma once

#include <cstddef>
#include <memory>

namespace lw {

// Resizing keeps the bytes that fit and never zero-fills.
class CByteBuffer
{
public:
    CByteBuffer() = default;
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;
    ~CByteBuffer();

    std::size_t size() const { return m_size; }
    char* data() { return m_data.get(); }
    const char* data() const { return m_data.get(); }
    void resize(std::size_t size);
    // Drops the first `count` bytes of the first `used` bytes, moving the rest to the front.
    void DropFront(std::size_t count, std::size_t used);
    // Gives the memory back to the pool; the size is 0 afterwards.
    void Release();

private:
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace lw
