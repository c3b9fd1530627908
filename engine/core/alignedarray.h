// Owned DSP buffers: zero-initialised arrays at 32-byte alignment, so that the
// vector loops may use aligned loads on any row that starts at a multiple of 8
// floats.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace tervik
{
template <typename T> class AlignedArray
{
    static_assert(std::is_trivially_copyable_v<T>, "the array is zeroed and copied as bytes");

public:
    static constexpr std::size_t alignment = 32;

    AlignedArray() = default;
    // n zeroed elements. Set-up only (allocates); throws std::bad_alloc.
    explicit AlignedArray(std::size_t n) { reset(n); }

    // Replaces the contents by n zeroed elements (n = 0 frees them). Set-up only
    // (allocates); throws std::bad_alloc and then keeps the old contents.
    void reset(std::size_t n)
    {
        if (n == 0)
        {
            storage.reset();
            count = 0;
            return;
        }
        if (n > (static_cast<std::size_t>(-1) - alignment) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = (n * sizeof(T) + alignment - 1) / alignment * alignment;
        void* p = ::operator new (bytes, std::align_val_t{alignment});
        std::memset(p, 0, bytes);
        storage.reset(static_cast<T*>(p));
        count = n;
    }

    // Every element to zero. Any thread that owns the buffer; no allocation.
    void zero() noexcept
    {
        if (count) std::memset(static_cast<void*>(storage.get()), 0, count * sizeof(T));
    }

    T* data() noexcept { return storage.get(); }
    const T* data() const noexcept { return storage.get(); }
    std::size_t size() const noexcept { return count; }
    T& operator[](std::size_t i) noexcept { return storage[i]; }
    const T& operator[](std::size_t i) const noexcept { return storage[i]; }

private:
    struct Deleter
    {
        void operator()(T* p) const noexcept
        {
            ::operator delete (static_cast<void*>(p), std::align_val_t{alignment});
        }
    };
    std::unique_ptr<T[], Deleter> storage;
    std::size_t count = 0;
};
} // namespace tervik
