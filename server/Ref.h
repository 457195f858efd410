// Holds one reference to a reference-counted object (AddRef/Release, deleting itself at zero)
// for as long as the holder lives, so that the scope owning a reference shows it.
#pragma once

#include <utility>

namespace lw {

template <class T> class CRef
{
public:
    CRef() = default;
    // Takes over a reference the caller already holds (a new object's first one).
    explicit CRef(T* adopted) : m_ptr(adopted) {}
    // Takes a reference of its own.
    static CRef Share(T* object)
    {
        if (object != nullptr)
            object->AddRef();
        return CRef(object);
    }
    CRef(const CRef& other) : m_ptr(other.m_ptr)
    {
        if (m_ptr != nullptr)
            m_ptr->AddRef();
    }
    CRef(CRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    CRef& operator=(CRef other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~CRef()
    {
        if (m_ptr != nullptr)
            m_ptr->Release();
    }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    T* m_ptr = nullptr;
};

} // namespace lw
