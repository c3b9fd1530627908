// The replaced global operator new and delete of the allocation guard: one
// definition per program, however many of its files include the header.
#include "allocationguard.h"

#include <cstdlib>
#include <new>

// Every form of global new goes through countedAlloc, which counts the allocation while a guard is
// alive and returns null for the one chosen to fail. The throwing forms turn that null into
// std::bad_alloc, while the nothrow forms return it as is. Every form of delete calls std::free,
// because countedAlloc hands out memory from malloc or aligned_alloc; size and alignment arguments
// are ignored.
void* operator new(std::size_t n)
{
    // A zero-size request gets one byte from malloc, so null here means a failure or the chosen
    // index.
    if (void* p = tervik::test::countedAlloc(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    if (void* p = tervik::test::countedAlloc(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a)
{
    // Above alignof(std::max_align_t) the size is rounded up to a multiple of the alignment, e.g.
    // 100 bytes at 64 becomes 128.
    if (void* p = tervik::test::countedAlloc(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    if (void* p = tervik::test::countedAlloc(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return tervik::test::countedAlloc(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return tervik::test::countedAlloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return tervik::test::countedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return tervik::test::countedAlloc(n, static_cast<std::size_t>(a));
}
// std::free takes memory from either malloc or aligned_alloc, and does nothing on null.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(p);
}
