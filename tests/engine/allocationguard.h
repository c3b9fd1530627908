// Allocation guard for tests: counts every allocation made while a CountAllocations object is alive, so a test can
// show that a render path allocates nothing. CountThreadAllocations counts only
// the allocations of the thread that made it (an audio thread, while other
// threads go on working). A FailAllocation object also makes one chosen
// allocation fail, to test what set-up code does when memory runs out.
//
// The counting global operator new and delete are in allocationguard.cpp, which
// tests/CMakeLists.txt links into every test program with a file that includes
// this header (several files of one program may). Every form is replaced,
// aligned ones included, so each pair stays malloc / aligned_alloc with free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervik::test
{
inline std::atomic<bool> countingAllocations{false};
inline std::atomic<long> allocationCount{0};
inline std::atomic<long> failingAllocation{-1}; // index of the counted allocation to fail
inline thread_local long threadAllocations = 0;
inline thread_local bool countingThisThread = false;

inline void* countedAlloc(std::size_t n, std::size_t align) noexcept
{
    if (countingThisThread) ++threadAllocations;
    if (countingAllocations.load(std::memory_order_relaxed))
    {
        const long k = allocationCount.fetch_add(1, std::memory_order_relaxed);
        if (k == failingAllocation.load(std::memory_order_relaxed)) return nullptr;
    }
    if (align <= alignof(std::max_align_t)) return std::malloc(n ? n : 1);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}

// Counts the allocations made (on any thread) during its lifetime.
class CountAllocations
{
public:
    CountAllocations() noexcept
    {
        allocationCount.store(0);
        countingAllocations.store(true);
    }
    ~CountAllocations() { countingAllocations.store(false); }
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;
    long count() const noexcept { return allocationCount.load(); }
};

// Counts the allocations the constructing thread makes during its lifetime;
// other threads are not counted. Use it on that thread only; no nesting.
class CountThreadAllocations
{
public:
    CountThreadAllocations() noexcept
    {
        threadAllocations = 0;
        countingThisThread = true;
    }
    ~CountThreadAllocations() { countingThisThread = false; }
    CountThreadAllocations(const CountThreadAllocations&) = delete;
    CountThreadAllocations& operator=(const CountThreadAllocations&) = delete;
    long count() const noexcept { return threadAllocations; }
};

// Counts like CountAllocations and makes the allocation with the given index
// (0-based, in the order they happen during its lifetime) fail: the throwing
// forms throw std::bad_alloc, the nothrow forms return null.
class FailAllocation : public CountAllocations
{
public:
    explicit FailAllocation(long index) noexcept { failingAllocation.store(index); }
    ~FailAllocation() { failingAllocation.store(-1); }
};
} // namespace tervik::test
