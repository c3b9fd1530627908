#include "core/cyclicalbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <new>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

// The allocation-failure test asks for more memory than the machine has; under
// AddressSanitizer that must come back as a null pointer, not as a report.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace
{
using Ring = tervik::CyclicalBufferWriter<float>;
using Reader = tervik::CyclicalBufferReader<float>;

// One callback call as the ring made it: the count, and the absolute index of the
// first row of the stretch (-1 for a stretch without rows), found from the slot.
struct Call
{
    int count;
    long firstSlot;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Call& c)
{
    return os << "(" << c.count << ", " << c.firstSlot << ")";
}

// Ring of `capacity` rows of `width` floats; returns the storage base, found with a
// full write from slot 0 (which then leaves the ring as new apart from its count).
float* makeRing(Ring& ring, std::uint64_t capacity, std::uint64_t width)
{
    ring.setRowWidth(width);
    ring.resize(capacity);
    float* base = nullptr;
    if (capacity > 0)
        ring.processInsert(static_cast<int>(capacity),
                           [&](int count, float* rows)
                           {
                               if (!base) base = rows;
                               std::fill_n(rows, count * width, 0.0f);
                           });
    ring.storeWriteCount(0);
    return base;
}

// Writes rows whose every element is the row's absolute index.
void writeIndexedRows(Ring& ring, int n)
{
    std::int64_t next = ring.loadWriteCount();
    const auto width = ring.getRowWidth();
    ring.processInsert(n,
                       [&](int count, float* rows)
                       {
                           if (rows)
                               for (int r = 0; r < count; ++r)
                                   std::fill_n(rows + r * width, width, static_cast<float>(next + r));
                           next += count;
                       });
}
} // namespace

TEST(CyclicalBuffer, WriteStretches)
{
    // Capacity 4 rows of 2 floats.
    const struct
    {
        std::int64_t start;
        int n;
        std::vector<Call> calls;
        std::int64_t end;
    } table[] = {
        {0, 0, {}, 0},                         // nothing written, nothing called
        {5, 0, {}, 5},                         //
        {0, 3, {{3, 0}}, 3},                   // one stretch from slot 0
        {2, 3, {{2, 2}, {1, 0}}, 5},           // wraps: to the end, then from slot 0
        {4, 4, {{4, 0}}, 8},                   // exactly the capacity, aligned
        {1, 6, {{2, -1}, {1, 3}, {3, 0}}, 7},  // longer than the capacity: surplus skipped first
        {3, 9, {{5, -1}, {4, 0}}, 12},         //
        {6, -2, {{-2, -1}}, 4},                // moves the count back, writes nothing
        {-2, 3, {{2, -1}, {1, 0}}, 1},         // a count below 0: rows -2, -1 have no slot
        {-2, 7, {{3, -1}, {3, 1}, {1, 0}}, 5}, //  ... skipped together with the surplus
        {-5, 3, {{3, -1}}, -2},                //  ... or all of them
    };
    for (const auto& row : table)
    {
        Ring ring;
        float* base = makeRing(ring, 4, 2);
        ring.storeWriteCount(row.start);
        std::vector<Call> calls;
        ring.processInsert(row.n,
                           [&](int count, float* rows)
                           {
                               calls.push_back({count, rows ? (rows - base) / 2 : -1});
                               if (rows) std::fill_n(rows, count * 2, 1.0f);
                           });
        EXPECT_EQ(calls, row.calls) << "start " << row.start << " n " << row.n;
        EXPECT_EQ(ring.loadWriteCount(), row.end);
    }
}

TEST(CyclicalBuffer, ReadStretches)
{
    // Capacity 4, write count W; every call of the walk, and where the position ends.
    const struct
    {
        std::uint64_t capacity;
        std::int64_t w, p;
        int n;
        std::vector<Call> calls;
        std::int64_t end;
    } table[] = {
        {4, 10, 8, 2, {{2, 0}}, 10},                            // inside the held rows
        {4, 10, 7, 3, {{1, 3}, {2, 0}}, 10},                    // across the end of the storage
        {4, 10, 5, 4, {{1, -1}, {2, 2}, {1, 0}}, 9},            // one row behind the held ones
        {4, 10, 2, 12, {{4, -1}, {2, 2}, {2, 0}, {4, -1}}, 14}, // all four kinds of stretch
        {4, 10, 0, 3, {{3, -1}}, 3},                            // everything already overwritten
        {4, 10, 9, 3, {{1, 1}, {2, -1}}, 12},                   // runs past the write count
        {4, 10, 12, 2, {{2, -1}}, 14},                          // already ahead of the writer
        {4, 10, 0, 0, {{0, -1}}, 0},                            // 0 rows far behind: one empty call
        {4, 10, 8, 0, {}, 8},                                   // 0 rows inside: nothing
        {4, 10, 9, -3, {{-3, -1}}, 6},                          // moves back only
        {0, 5, 0, 3, {{3, -1}}, 3},                             // capacity 0: overwritten ...
        {0, 5, 3, 4, {{2, -1}, {2, -1}}, 7},                    // ... then not yet written
        {3, 2, -2, 4, {{2, -1}, {2, 0}}, 2},                    // rows below 0 were never written
        {3, 10, -5, 3, {{3, -1}}, -2},                          //  ... also far behind the writer
        {3, 2, -1, 0, {}, -1},                                  //  ... 0 rows: nothing
        {3, 1, -4, 5, {{4, -1}, {1, 0}}, 1},                    //  ... then the one row written
    };
    for (const auto& row : table)
    {
        Ring ring;
        float* base = makeRing(ring, row.capacity, 1);
        ring.storeWriteCount(row.w);
        std::vector<Call> calls;
        std::int64_t position = row.p;
        ring.extractProcess(
            row.n,
            [&](int count, float* rows) {
                calls.push_back({count, rows ? rows - base : -1});
            },
            position);
        EXPECT_EQ(calls, row.calls) << "capacity " << row.capacity << " p " << row.p << " n " << row.n;
        EXPECT_EQ(position, row.end);
        EXPECT_EQ(ring.loadWriteCount(), row.w);
    }
}

TEST(CyclicalBuffer, OverlongInsertKeepsLastRows)
{
    Ring ring;
    makeRing(ring, 3, 2);
    std::vector<float> src(2 * 7);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<float>(i);
    ring.insert(7, src.data());
    EXPECT_EQ(ring.loadWriteCount(), 7);

    Reader reader(&ring, 4);
    std::vector<float> got(6, -1.0f);
    reader.extractRaw(3, got.data());
    EXPECT_EQ(got, std::vector<float>(src.begin() + 8, src.end()));

    // A null source writes zero rows.
    ring.insert(2, nullptr);
    reader.storeReadPosition(6);
    got.assign(6, -1.0f);
    reader.extractRaw(3, got.data());
    EXPECT_EQ(got, (std::vector<float>{12, 13, 0, 0, 0, 0}));
}

TEST(CyclicalBuffer, ExtractZeroAgainstExtractRaw)
{
    // 4 rows held (6..9), the reader starts at 3 and asks for 10 rows: 3..5 are
    // overwritten, 6..9 held, 10..12 not yet written.
    Ring ring;
    makeRing(ring, 4, 2);
    writeIndexedRows(ring, 10);
    const float s = -7.0f; // what extractRaw must leave alone
    const std::vector<float> expectZero = {0, 0, 0, 0, 0, 0, 6, 6, 7, 7, 8, 8, 9, 9, 0, 0, 0, 0, 0, 0};
    const std::vector<float> expectRaw = {s, s, s, s, s, s, 6, 6, 7, 7, 8, 8, 9, 9, s, s, s, s, s, s};
    for (bool zero : {true, false})
    {
        Reader reader(&ring, 3);
        std::vector<float> dst(20, s);
        if (zero)
            reader.extractZero(10, dst.data());
        else
            reader.extractRaw(10, dst.data());
        EXPECT_EQ(dst, zero ? expectZero : expectRaw);
        EXPECT_EQ(reader.loadReadPosition(), 13);
    }

    // A null destination only moves the position; a negative count moves it back,
    // and the rows come again while they are held.
    Reader reader(&ring, 6);
    reader.extractZero(3, nullptr);
    EXPECT_EQ(reader.loadReadPosition(), 9);
    std::vector<float> dst(4, s);
    reader.extractRaw(-2, dst.data());
    EXPECT_EQ(dst, std::vector<float>(4, s));
    EXPECT_EQ(reader.loadReadPosition(), 7);
    reader.extractZero(2, dst.data());
    EXPECT_EQ(dst, (std::vector<float>{7, 7, 8, 8}));
}

TEST(CyclicalBuffer, ReadBelowRowZero)
{
    // A capacity that is not a power of two: (2^64 - k) mod 3 is not -k mod 3, so a
    // row below 0 must never be looked up by its slot.
    for (std::uint64_t capacity : {3u, 4u, 5u})
    {
        Ring ring;
        makeRing(ring, capacity, 2);
        const float rows[] = {10, 10, 11, 11}; // rows 0 and 1
        ring.insert(2, rows);
        Reader reader(&ring, -3);
        std::vector<float> dst(10, -1.0f);
        reader.extractZero(5, dst.data());
        EXPECT_EQ(dst, (std::vector<float>{0, 0, 0, 0, 0, 0, 10, 10, 11, 11})) << capacity;
        EXPECT_EQ(reader.loadReadPosition(), 2);

        // extractRaw leaves the absent rows alone.
        reader.storeReadPosition(-1);
        dst.assign(6, -1.0f);
        reader.extractRaw(3, dst.data());
        EXPECT_EQ(dst, (std::vector<float>{-1, -1, 10, 10, 11, 11})) << capacity;
    }
}

TEST(CyclicalBuffer, CapacityZero)
{
    Ring ring;
    ring.resize(0);
    ring.insert(5, nullptr);
    writeIndexedRows(ring, 3);
    EXPECT_EQ(ring.loadWriteCount(), 8);
    EXPECT_EQ(ring.getCapacity(), 0u);
    Reader reader(&ring, 6);
    std::vector<float> dst(4, 1.0f);
    reader.extractZero(4, dst.data());
    EXPECT_EQ(dst, std::vector<float>(4, 0.0f));
    EXPECT_EQ(reader.loadReadPosition(), 10);
}

TEST(CyclicalBuffer, ResizeKeepsCountAndUnwrappedRows)
{
    Ring ring;
    ring.setRowWidth(3);
    ring.resize(4);
    {
        Reader reader(&ring, 0);
        ring.storeWriteCount(4); // a fresh ring is all zeros
        std::vector<float> dst(12, 1.0f);
        reader.extractRaw(4, dst.data());
        EXPECT_EQ(dst, std::vector<float>(12, 0.0f));
        ring.storeWriteCount(0);
    }
    writeIndexedRows(ring, 3);

    // Growing keeps the three rows at their indices and zeroes the rest.
    ring.resize(8);
    EXPECT_EQ(ring.getCapacity(), 8u);
    EXPECT_EQ(ring.loadWriteCount(), 3);
    ring.storeWriteCount(8);
    Reader reader(&ring, 0);
    std::vector<float> dst(24, -1.0f);
    reader.extractRaw(8, dst.data());
    std::vector<float> expect(24, 0.0f);
    for (int r = 0; r < 3; ++r)
        std::fill_n(expect.begin() + 3 * r, 3, static_cast<float>(r));
    EXPECT_EQ(dst, expect);

    // Shrinking keeps the first rows of the storage.
    ring.resize(2);
    ring.storeWriteCount(2);
    reader.storeReadPosition(0);
    dst.assign(6, -1.0f);
    reader.extractRaw(2, dst.data());
    EXPECT_EQ(dst, (std::vector<float>{0, 0, 0, 1, 1, 1}));

    // Rows laid out at another width mean nothing: the storage starts at zero
    // instead of being read past its end.
    ring.setRowWidth(5);
    ring.resize(3);
    ring.storeWriteCount(3);
    reader.storeReadPosition(0);
    dst.assign(15, -1.0f);
    reader.extractRaw(3, dst.data());
    EXPECT_EQ(dst, std::vector<float>(15, 0.0f));

    ring.resize(0);
    EXPECT_EQ(ring.getCapacity(), 0u);
    EXPECT_EQ(ring.loadWriteCount(), 3);
}

TEST(CyclicalBuffer, FailedResizeLeavesRingAsItWas)
{
    Ring ring;
    ring.setRowWidth(4);
    ring.resize(5);
    writeIndexedRows(ring, 7);

    // Larger than the address space, past the size arithmetic, and an alignment that
    // is not a power of two.
    const struct
    {
        std::uint64_t rows, alignment;
    } table[] = {
        {std::uint64_t(1) << 46, 1}, {std::uint64_t(1) << 46, 32}, {~std::uint64_t(0) / 3, 1}, {8, 24}};
    for (const auto& row : table)
    {
        ring.setAlignment(row.alignment);
        EXPECT_THROW(ring.resize(row.rows), std::bad_alloc) << row.rows << " " << row.alignment;
        ring.setAlignment(1);
        EXPECT_EQ(ring.getCapacity(), 5u);
        EXPECT_EQ(ring.loadWriteCount(), 7);
        Reader reader(&ring, 2);
        std::vector<float> dst(20, -1.0f);
        reader.extractRaw(5, dst.data());
        for (int r = 0; r < 5; ++r)
            EXPECT_EQ(dst[4 * r], static_cast<float>(2 + r)) << r;
    }
}

TEST(CyclicalBuffer, AlignedComplexRows)
{
    using C = std::complex<float>;
    tervik::CyclicalBufferWriter<C> ring;
    ring.setRowWidth(3);
    ring.setAlignment(32);
    ring.resize(5);
    std::vector<C> src(3 * 6);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = C(static_cast<float>(i), -static_cast<float>(i));
    ring.insert(6, src.data()); // rows 1..5 held, row 5 in slot 0
    ring.processInsert(0, [&](int, C*) { ADD_FAILURE() << "a write of no rows calls nothing"; });
    std::int64_t position = 5;
    ring.extractProcess(
        1,
        [&](int count, C* rows)
        {
            EXPECT_EQ(count, 1);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rows) % 32, 0u);
        },
        position);

    tervik::CyclicalBufferReader<C> reader(&ring, 1);
    std::vector<C> dst(15);
    reader.extractRaw(5, dst.data());
    EXPECT_EQ(dst, std::vector<C>(src.begin() + 3, src.end()));
}

TEST(CyclicalBuffer, EmptyCallbackThrows)
{
    Ring ring;
    makeRing(ring, 4, 1);
    std::function<void(int, float*)> empty;
    EXPECT_THROW(ring.processInsert(1, empty), std::bad_function_call);
    std::int64_t position = 0;
    EXPECT_THROW(ring.extractProcess(1, empty, position), std::bad_function_call);
}

namespace
{
// A stress row: index (in two exact float halves), three payload values and a
// checksum over all of them; no valid row is all zeros.
constexpr int kWidth = 6;

std::uint32_t payload(std::int64_t index, int j)
{
    std::uint64_t h =
        static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(j);
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h % 65535) + 1;
}

std::uint32_t checksum(const std::uint32_t v[5])
{
    return (v[0] + 3 * v[1] + 5 * v[2] + 7 * v[3] + 11 * v[4]) % 65521 + 1;
}

void makeRow(std::int64_t index, float* row)
{
    const std::uint32_t v[5] = {static_cast<std::uint32_t>(index & 0xFFF),
                                static_cast<std::uint32_t>(index >> 12), payload(index, 0), payload(index, 1),
                                payload(index, 2)};
    for (int j = 0; j < 5; ++j)
        row[j] = static_cast<float>(v[j]);
    row[5] = static_cast<float>(checksum(v));
}

bool rowIsValid(std::int64_t index, const float* row)
{
    float expect[kWidth];
    makeRow(index, expect);
    return std::equal(expect, expect + kWidth, row);
}

// Seconds of CPU the thread has run for; a negative value once it has ended.
double threadCpuSeconds(std::thread& t)
{
    clockid_t clock;
    timespec ts;
    if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1.0;
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
} // namespace

// One writer and three readers on separate threads; the writer keeps every reader's
// lag within the ring's margin (it waits on their published positions), so every
// reader that reads only what is written must see every row, intact and in order.
// The threads spin (yield) while they wait, so their pace is the machine's: a hang
// is judged by CPU time, not by the clock. It fails when every running thread got
// a quarter of a second of CPU and no position moved (each step takes microseconds), and it is
// skipped, after judging the rows that were read, when a starved machine let the
// threads through fewer rows than the test asks for in five minutes.
TEST(CyclicalBuffer, StressOneWriterThreeReaders)
{
    constexpr std::int64_t kRows = 300000;
    constexpr int kCapacity = 64, kMaxWrite = 16;
    constexpr double kStallCpuSeconds = 0.25, kBudgetSeconds = 300.0;
    std::atomic<bool> stopped{false};
    auto timedOut = [&] { return stopped.load(std::memory_order_relaxed); };

    Ring ring;
    ring.setRowWidth(kWidth);
    ring.resize(kCapacity);
    Reader zeroReader(&ring, 0), rawReader(&ring, 0);
    std::atomic<std::int64_t> walkPosition{0}; // published position of the third reader

    std::thread writer(
        [&]
        {
            std::mt19937 rng(1);
            std::vector<float> staging(kMaxWrite * kWidth);
            std::int64_t next = 0;
            while (next < kRows && !timedOut())
            {
                const int n = static_cast<int>(std::min<std::int64_t>(rng() % kMaxWrite + 1, kRows - next));
                const std::int64_t needed = next + n - kCapacity; // rows below it get overwritten
                while (!timedOut() && (zeroReader.loadReadPosition() < needed ||
                                       rawReader.loadReadPosition() < needed || walkPosition.load() < needed))
                    std::this_thread::yield();
                if (rng() & 1)
                {
                    for (int r = 0; r < n; ++r)
                        makeRow(next + r, staging.data() + r * kWidth);
                    ring.insert(n, staging.data());
                    next += n;
                }
                else
                    ring.processInsert(n,
                                       [&](int count, float* rows)
                                       {
                                           for (int r = 0; r < count; ++r)
                                               makeRow(next + r, rows + r * kWidth);
                                           next += count;
                                       });
            }
        });

    // Reads only what is written, with extractZero: must get every row.
    std::int64_t zeroBad = 0;
    std::thread zeroThread(
        [&]
        {
            std::mt19937 rng(2);
            std::vector<float> dst(32 * kWidth);
            std::int64_t p = 0;
            while (p < kRows && !timedOut())
            {
                const std::int64_t avail = ring.loadWriteCount() - p;
                if (avail <= 0)
                {
                    std::this_thread::yield();
                    continue;
                }
                const int n = static_cast<int>(std::min<std::int64_t>(avail, rng() % 32 + 1));
                zeroReader.extractZero(n, dst.data());
                for (int r = 0; r < n; ++r)
                    zeroBad += !rowIsValid(p + r, dst.data() + r * kWidth);
                p += n;
            }
        });

    // Reads blindly, often past the write count, with extractRaw: rows below the
    // count seen before the read are intact, rows past it are either intact or left
    // untouched, and untouched rows only ever form the tail of a read.
    std::int64_t rawBad = 0, rawDelivered = 0;
    std::atomic<std::int64_t> rawPosition{0};
    std::thread rawThread(
        [&]
        {
            std::mt19937 rng(3);
            std::vector<float> dst(24 * kWidth);
            std::int64_t p = 0;
            while (p < kRows && !timedOut())
            {
                const std::int64_t before = ring.loadWriteCount();
                if (before <= p)
                {
                    std::this_thread::yield();
                    continue;
                }
                const int n = static_cast<int>(rng() % 24 + 1);
                std::fill(dst.begin(), dst.end(), -1.0f);
                rawReader.extractRaw(n, dst.data());
                bool missingSeen = false;
                for (int r = 0; r < n; ++r)
                {
                    const float* row = dst.data() + r * kWidth;
                    const bool untouched = std::all_of(row, row + kWidth, [](float v) { return v == -1.0f; });
                    if (untouched)
                    {
                        missingSeen = true;
                        rawBad += p + r < before;
                    }
                    else
                    {
                        rawBad += missingSeen || !rowIsValid(p + r, row);
                        ++rawDelivered;
                    }
                }
                p += n;
                rawPosition.store(p);
            }
        });

    // Walks the storage in place through extractProcess, then publishes its position.
    std::int64_t walkBad = 0;
    std::thread walkThread(
        [&]
        {
            std::mt19937 rng(4);
            std::int64_t p = 0;
            while (p < kRows && !timedOut())
            {
                const std::int64_t avail = ring.loadWriteCount() - p;
                if (avail <= 0)
                {
                    std::this_thread::yield();
                    continue;
                }
                const int n = static_cast<int>(std::min<std::int64_t>(avail, rng() % 40 + 1));
                std::int64_t position = p;
                ring.extractProcess(
                    n,
                    [&](int count, float* rows)
                    {
                        if (!rows)
                        {
                            walkBad += count;
                            return;
                        }
                        for (int r = 0; r < count; ++r)
                            walkBad += !rowIsValid(p + r, rows + r * kWidth);
                        p += count;
                    },
                    position);
                walkPosition.store(position);
            }
        });

    // Watches the four positions; the threads' CPU time since the last move tells a
    // hang from a machine that did not run them.
    std::thread* workers[] = {&writer, &zeroThread, &rawThread, &walkThread};
    auto progress = [&]
    {
        // The blind reader may step past the last row.
        return ring.loadWriteCount() + zeroReader.loadReadPosition() + std::min(rawPosition.load(), kRows) +
               walkPosition.load();
    };
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    double movedCpu[4];
    for (int i = 0; i < 4; ++i)
        movedCpu[i] = threadCpuSeconds(*workers[i]);
    std::int64_t last = progress();
    std::string stall;
    double cpuSeen[4] = {0, 0, 0, 0}; // each thread's CPU seconds when last seen running
    while (last < 4 * kRows && seconds() < kBudgetSeconds)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::int64_t now = progress();
        double leastCpu = kStallCpuSeconds * 2;
        for (int i = 0; i < 4; ++i)
        {
            const double cpu = threadCpuSeconds(*workers[i]);
            cpuSeen[i] = std::max(cpuSeen[i], cpu);
            if (now != last)
                movedCpu[i] = cpu;
            else if (cpu >= 0.0) // a thread that has ended waits on nothing
                leastCpu = std::min(leastCpu, cpu - movedCpu[i]);
        }
        if (now == last && leastCpu >= kStallCpuSeconds)
        {
            stall = "no position moved while every running thread ran for over " +
                    std::to_string(kStallCpuSeconds) + " s of CPU, at " + std::to_string(now) + " of " +
                    std::to_string(4 * kRows) + " row steps";
            break;
        }
        last = now;
    }
    stopped.store(true);
    writer.join();
    zeroThread.join();
    rawThread.join();
    walkThread.join();
    const double took = seconds();
    // What was read is judged in every case.
    EXPECT_EQ(zeroBad, 0);
    EXPECT_EQ(walkBad, 0);
    EXPECT_EQ(rawBad, 0);
    ASSERT_TRUE(stall.empty()) << stall;
    if (progress() < 4 * kRows)
        GTEST_SKIP() << "the machine ran the threads through " << progress() << " of " << 4 * kRows
                     << " row steps in " << took << " s, the threads getting " << cpuSeen[0] << ", " << cpuSeen[1]
                     << ", " << cpuSeen[2] << " and " << cpuSeen[3]
                     << " s of CPU; the rows read were intact and in order";
    std::printf("%lld rows through one writer and three readers in %.1f s\n", static_cast<long long>(kRows), took);
    EXPECT_EQ(ring.loadWriteCount(), kRows);
    EXPECT_EQ(zeroReader.loadReadPosition(), kRows);
    EXPECT_EQ(walkPosition.load(), kRows);
    EXPECT_GT(rawDelivered, kRows / 2);
}
