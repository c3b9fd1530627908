// Measurement helpers of the benchmarks: figures that hold on a shared machine
// and say what a user meets.
//
// - A figure is the median of repeated runs with the worst run beside it, never
//   the best run alone.
// - A comparison with a reference (FFTW, the FFTW-based peer) times ours and the
//   reference in the same process with their repetitions alternating (ours first
//   in even repetitions, the reference first in odd ones), so that both meet the
//   same neighbours; each repetition gives one ratio, reported as the median
//   with its spread.
// - Cache state: warm runs repeat the work back to back; cold runs evict the
//   caches before each timed call (untimed), as a device callback may find them
//   after the rest of the system ran in between.
//
// Header-only; benchmark programs only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace tervik::bench
{
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// CPU seconds the calling thread has used: a run's cost without the time other
// processes held its core (on a loaded machine the wall time is mostly that).
inline double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Order statistics of a set of runs. For times the worst is the largest, for
// rates (real-time factors, speed ratios) the smallest.
struct Stats
{
    double median = 0, worst = 0, best = 0, low = 0, high = 0; // low/high: smallest and largest
    std::size_t runs = 0;
};

inline Stats stats(std::vector<double> v, bool higherIsBetter)
{
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.runs = n;
    s.median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    s.low = v.front();
    s.high = v.back();
    s.worst = higherIsBetter ? s.low : s.high;
    s.best = higherIsBetter ? s.high : s.low;
    return s;
}

// Reads and writes 64 MB, twice this machine's last-level cache (32 MB), so that
// the next call finds none of its data in any cache. Untimed by callers.
inline void evictCaches()
{
    static std::vector<std::uint64_t> buffer(std::size_t(64) << 20 >> 3, 1);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < buffer.size(); i += 8)
    {
        sum += buffer[i];
        buffer[i] = sum;
    }
    asm volatile("" : : "r"(sum) : "memory");
}

// Reads every word of `buffer` once (a streaming xor the compiler keeps in
// vector registers) and returns the result, which the caller passes to
// DoNotOptimize: the time it takes is what reading that much memory costs this
// core from wherever the buffer lies, the bound of a pass that has to stream as
// many bytes.
inline std::uint64_t streamRead(const std::vector<std::uint64_t>& buffer)
{
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    const std::uint64_t* p = buffer.data();
    const std::size_t n = buffer.size() / 4 * 4;
    for (std::size_t i = 0; i < n; i += 4)
    {
        a ^= p[i];
        b ^= p[i + 1];
        c ^= p[i + 2];
        d ^= p[i + 3];
    }
    return a ^ b ^ c ^ d;
}

// Ours and a reference, each a callable returning the seconds its timed part
// took, run `repetitions` times in alternating order. Returns the seconds of
// each repetition of each.
template <class Ours, class Reference>
void interleave(int repetitions, Ours&& ours, Reference&& reference, std::vector<double>& oursSeconds,
                std::vector<double>& referenceSeconds)
{
    for (int r = 0; r < repetitions; ++r)
        if (r % 2 == 0)
        {
            oursSeconds.push_back(ours());
            referenceSeconds.push_back(reference());
        }
        else
        {
            referenceSeconds.push_back(reference());
            oursSeconds.push_back(ours());
        }
}
} // namespace tervik::bench
