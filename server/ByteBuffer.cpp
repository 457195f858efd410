/*
 * Backs CByteBuffer with power-of-two blocks recycled through a per-thread pool. resize grows
 * capacity by doubling from 1 KiB, takes the new block from the pool, copies the live bytes and
 * hands the old block back; Release and the destructor also give the block back. The pool keeps
 * only its exact sizes, so any other block is allocated and freed normally.
 */
#include "server/ByteBuffer.h"

#include <cstring>
#include <vector>

namespace lw {
namespace {

class CBufferPool
{
public:
    static constexpr std::size_t SmallestBlock = 1024;
    static constexpr int Sizes = 8; // 1 KiB .. 128 KiB
    static constexpr std::size_t KeptPerSize = 16;

    static std::unique_ptr<char[]> Take(std::size_t capacity)
    {
        if (auto* list = ListFor(capacity); list != nullptr && !list->empty()) {
            std::unique_ptr<char[]> block = std::move(list->back());
            list->pop_back();
            return block;
        }
        return std::unique_ptr<char[]>(new char[capacity]);
    }
    static void Give(std::unique_ptr<char[]> block, std::size_t capacity)
    {
        // A block of a size the pool does not keep, or one arriving when 16 of its size are
        // already held, is freed as the unique_ptr leaves scope.
        if (auto* list = ListFor(capacity); list != nullptr && list->size() < KeptPerSize)
            list->push_back(std::move(block));
    }

private:
    static std::vector<std::unique_ptr<char[]>>* ListFor(std::size_t capacity)
    {
        thread_local std::vector<std::unique_ptr<char[]>> lists[Sizes];
        std::size_t size = SmallestBlock;
        for (int i = 0; i < Sizes; ++i, size *= 2)
            if (capacity == size)
                return &lists[i];
        return nullptr;
    }
};

} // namespace

CByteBuffer::~CByteBuffer()
{
    Release();
}

void CByteBuffer::Release()
{
    if (m_data)
        CBufferPool::Give(std::move(m_data), m_capacity);
    m_size = 0;
    m_capacity = 0;
}

void CByteBuffer::resize(std::size_t size)
{
    if (size > m_capacity) {
        // Example: growing an empty buffer to 5000 bytes doubles 1024 to 8192. Only the old m_size
        // bytes are copied, and shrinking never reallocates.
        std::size_t capacity = m_capacity == 0 ? CBufferPool::SmallestBlock : m_capacity;
        while (capacity < size)
            capacity *= 2;
        std::unique_ptr<char[]> grown = CBufferPool::Take(capacity);
        if (m_size > 0)
            std::memcpy(grown.get(), m_data.get(), m_size);
        if (m_data)
            CBufferPool::Give(std::move(m_data), m_capacity);
        m_data = std::move(grown);
        m_capacity = capacity;
    }
    m_size = size;
}

void CByteBuffer::DropFront(std::size_t count, std::size_t used)
{
    if (count >= used)
        return;
    // memmove, because source and destination overlap whenever count is smaller than used - count.
    std::memmove(m_data.get(), m_data.get() + count, used - count);
}

} // namespace lw
