// Lock-free rings of fixed-width rows: one writer, any number of readers, each
// reader at its own position. Threads exchange audio frames (float) and block
// spectra (std::complex<float>) only through these.
//
// Layout: a row is `rowWidth` consecutive elements of T; row r (its absolute
// index, the number of rows written before it) lives at
// storage + (r mod capacity) * rowWidth. The ring holds rows
// writeCount - capacity .. writeCount - 1; older ones are overwritten, newer ones
// not yet written. A reader asking for either is told so stretch by stretch
// (a callback with null rows) and is never blocked.
//
// Callbacks (processInsert, extractProcess) are any callable void(int count, T* rows),
// a std::function included (an empty one throws std::bad_function_call at its first
// call). They run synchronously on the calling thread, once per contiguous stretch,
// in row order. `rows` is null for a stretch without storage (rows skipped by a
// write, rows overwritten or not yet written on a read, a move back with a negative
// count); count may then be 0 or negative, and the callback must change nothing.
// A write callback fills exactly count * rowWidth elements when rows is not null.
//
// Concurrency: one thread writes at a time (processInsert, insert, resize never
// overlap). Readers run concurrently with the writer. The write count and the read
// positions are published with sequentially consistent exchanges after the rows
// they cover; readers load the write count (acquire) before touching a row. The
// ring does not stop the writer from rewriting a row a reader is copying: consumers
// keep their lag below capacity minus the largest write. resize runs only while
// nobody else uses the ring.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace tervik
{
template <typename T> class CyclicalBufferWriter
{
    static_assert(std::is_trivially_copyable_v<T>, "rows are moved with block copies");

public:
    // An empty ring: write count 0, alignment 1, row width 1, capacity 0, no storage.
    CyclicalBufferWriter() = default;
    // Frees the storage; every reader of the ring must be gone by then.
    ~CyclicalBufferWriter() { std::free(storage); }
    CyclicalBufferWriter(const CyclicalBufferWriter&) = delete;
    CyclicalBufferWriter& operator=(const CyclicalBufferWriter&) = delete;

    // Elements of T per row. Takes effect at the next resize; set it while the ring
    // has no storage (rows kept by resize keep their width, see resize). Owner thread.
    void setRowWidth(std::uint64_t width) noexcept { rowWidth = width; }
    std::uint64_t getRowWidth() const noexcept { return rowWidth; }

    // Byte alignment of the storage: 1 means the plain allocator, otherwise a power
    // of two (32 for the spectrum rings). Takes effect at the next resize. Owner thread.
    void setAlignment(std::uint64_t bytes) noexcept { alignment = bytes; }
    std::uint64_t getAlignment() const noexcept { return alignment; }

    // Number of rows the storage holds. Any thread (changes only in resize).
    std::uint64_t getCapacity() const noexcept { return capacity; }

    // Number of rows written so far, the index of the next row. Acquire load: rows
    // below the value returned are in storage. Any thread, lock-free.
    std::int64_t loadWriteCount() const noexcept { return writeCount.load(std::memory_order_acquire); }
    // Re-synchronises the ring (e.g. when a device starts): the next write starts
    // at `count`. A write already running publishes its own result. Any thread.
    void storeWriteCount(std::int64_t count) noexcept
    {
        writeCount.exchange(count, std::memory_order_seq_cst);
    }

    // Gives the ring storage for `rows` rows at the current row width and alignment,
    // all zero, then copies the first min(old capacity, rows) rows of the old storage
    // (in storage order) when the row width is unchanged; a ring that has not wrapped
    // thus keeps its rows at their indices. The write count stays; readers are not
    // touched. rows * rowWidth == 0 frees the storage.
    // Allocates (C allocator, with 7 bytes of slack past the last row). Throws
    // std::bad_alloc, leaving the ring exactly as it was, when the allocation fails,
    // the size overflows or the alignment is not a power of two.
    // Owner thread, while neither the writer nor any reader uses the ring.
    void resize(std::uint64_t rows)
    {
        const std::uint64_t elements = rows * rowWidth;
        if (rows != 0 && elements / rows != rowWidth) throw std::bad_alloc();
        if (elements == 0)
        {
            std::free(storage);
            storage = nullptr;
            capacity = rows;
            storageRowWidth = rowWidth;
            return;
        }
        if (alignment > 1 && (alignment & (alignment - 1)) != 0) throw std::bad_alloc();
        if (elements > (SIZE_MAX - 7 - alignment) / sizeof(T)) throw std::bad_alloc();
        std::size_t bytes = static_cast<std::size_t>(elements) * sizeof(T) + 7;
        void* mem = nullptr;
        if (alignment <= 1)
            mem = std::malloc(bytes);
        else
        {
            bytes = (bytes + alignment - 1) / alignment * alignment;
            mem = std::aligned_alloc(static_cast<std::size_t>(alignment), bytes);
        }
        if (!mem) throw std::bad_alloc();
        T* fresh = static_cast<T*>(mem);
        std::memset(static_cast<void*>(fresh), 0, static_cast<std::size_t>(elements) * sizeof(T));
        // Old rows are only meaningful at the width they were written with.
        if (storage && storageRowWidth == rowWidth)
            std::memcpy(static_cast<void*>(fresh), storage,
                        static_cast<std::size_t>(std::min(capacity, rows) * rowWidth) * sizeof(T));
        std::free(storage);
        storage = fresh;
        capacity = rows;
        storageRowWidth = rowWidth;
    }

    // Appends n rows: fn(count, rows) writes them in place, one call per contiguous
    // stretch (at most two on storage). When n exceeds the capacity, the oldest
    // n - capacity rows of this call are first reported as one stretch without rows;
    // so are rows below row 0 when the write count was moved below 0 (they are never
    // written), both in one stretch.
    // A negative n makes one call fn(n, null) and moves the write count back. The new
    // count is published after the last call has returned.
    // Writer thread (e.g. the capture callback); no lock, no allocation.
    template <typename Fn> void processInsert(int n, Fn&& fn)
    {
        std::int64_t c = writeCount.load(std::memory_order_acquire);
        if (n < 0)
        {
            fn(n, static_cast<T*>(nullptr));
            c += n;
        }
        else
        {
            std::uint64_t left = static_cast<std::uint64_t>(n);
            // Rows below row 0 have no slot: a write count moved below 0 skips them.
            std::uint64_t skip = c < 0 ? std::min<std::uint64_t>(left, static_cast<std::uint64_t>(-c)) : 0;
            if (left - skip > capacity) skip = left - capacity;
            if (skip > 0)
            {
                fn(static_cast<int>(skip), static_cast<T*>(nullptr));
                c += static_cast<std::int64_t>(skip);
                left -= skip;
            }
            while (left > 0)
            {
                const std::uint64_t slot = static_cast<std::uint64_t>(c) % capacity;
                const std::uint64_t k = std::min(left, capacity - slot);
                fn(static_cast<int>(k), storage + slot * rowWidth);
                c += static_cast<std::int64_t>(k);
                left -= k;
            }
        }
        writeCount.exchange(c, std::memory_order_seq_cst);
    }

    // Appends n rows copied from src (n * rowWidth elements, row after row); a null
    // src appends rows of zeros. Of a write longer than the capacity, the last
    // capacity rows of src are kept. Writer thread; no lock, no allocation.
    void insert(int n, const T* src) noexcept
    {
        std::int64_t cursor = 0; // in rows from src
        processInsert(n,
                      [&](int count, T* rows)
                      {
                          if (rows && count > 0)
                          {
                              const std::size_t len = static_cast<std::size_t>(count) * rowWidth;
                              if (src)
                                  std::memmove(static_cast<void*>(rows), src + cursor * rowWidth,
                                               len * sizeof(T));
                              else
                                  std::memset(static_cast<void*>(rows), 0, len * sizeof(T));
                          }
                          cursor += count;
                      });
    }

    // The read walk: n rows from `position` (the caller's own, advanced as it goes;
    // moved back by |n| for a negative n). fn(count, rows) sees, in order: rows
    // already overwritten or below row 0 (null), one or two stretches in storage,
    // rows not yet written (null); at most four calls. For n >= 0 the position advances by exactly
    // n whatever was available. A reader more than a capacity behind reading 0 rows
    // gets one call fn(0, null). Changes nothing in the ring; any thread, no lock, no
    // allocation. The rows seen are those below the write count loaded at the start.
    template <typename Fn> void extractProcess(int n, Fn&& fn, std::int64_t& position) const
    {
        const std::int64_t w = writeCount.load(std::memory_order_acquire);
        const std::int64_t cap = static_cast<std::int64_t>(capacity);
        std::int64_t want = n;
        if (want < 0)
        {
            fn(n, static_cast<T*>(nullptr));
            position += want;
            want = 0;
        }
        std::int64_t lag = w - position;
        // Rows below the oldest held one are absent: overwritten, or below row 0
        // (never written). Both form one stretch without rows.
        const std::int64_t oldest = std::max<std::int64_t>(w - cap, 0);
        if (position < oldest)
        {
            const std::int64_t lost = std::min(oldest - position, want);
            if (lost > 0 || lag > cap) fn(static_cast<int>(lost), static_cast<T*>(nullptr));
            position += lost;
            want -= lost;
            lag = w - position;
        }
        std::int64_t avail = std::min(want, std::max<std::int64_t>(lag, 0));
        while (avail > 0)
        {
            const std::uint64_t slot = static_cast<std::uint64_t>(position) % capacity;
            const std::int64_t k = std::min<std::int64_t>(avail, static_cast<std::int64_t>(capacity - slot));
            fn(static_cast<int>(k), storage + slot * rowWidth);
            position += k;
            avail -= k;
            want -= k;
        }
        if (want > 0)
        {
            fn(static_cast<int>(want), static_cast<T*>(nullptr));
            position += want;
        }
    }

private:
    std::atomic<std::int64_t> writeCount{0};
    std::uint64_t alignment = 1;
    std::uint64_t rowWidth = 1;
    std::uint64_t capacity = 0;
    T* storage = nullptr;              // capacity * rowWidth elements, or null; owned (C allocator)
    std::uint64_t storageRowWidth = 1; // row width the storage was laid out with
};

// One reader of a CyclicalBufferWriter ring: the ring (not owned; it must outlive
// the reader) and the reader's own position, the index of the next row it takes.
template <typename T> class CyclicalBufferReader
{
public:
    CyclicalBufferReader() = default;
    // A reader of `ring` whose next row is `position` (usually ring.loadWriteCount()).
    CyclicalBufferReader(CyclicalBufferWriter<T>* ring, std::int64_t position) noexcept
        : writer(ring), readPosition(position)
    {
    }
    CyclicalBufferReader(const CyclicalBufferReader&) = delete;
    CyclicalBufferReader& operator=(const CyclicalBufferReader&) = delete;

    // Owner thread, before the reader is used.
    void setWriter(CyclicalBufferWriter<T>* ring) noexcept { writer = ring; }
    CyclicalBufferWriter<T>* getWriter() const noexcept { return writer; }

    // The index of the next row this reader takes. Any thread, lock-free; a stored
    // position takes effect for the next read (used to re-synchronise after an
    // overrun or a seek).
    std::int64_t loadReadPosition() const noexcept { return readPosition.load(std::memory_order_acquire); }
    void storeReadPosition(std::int64_t position) noexcept
    {
        readPosition.exchange(position, std::memory_order_seq_cst);
    }

    // Copies the next n rows into dst (n * rowWidth elements, row after row) and
    // writes zeros for rows that are not available (overwritten or not yet written).
    // A null dst only moves the position; a negative n moves it back and writes
    // nothing. Reader thread (one thread per reader); no lock, no allocation.
    void extractZero(int n, T* dst) noexcept { extract(n, dst, true); }

    // As extractZero, but leaves dst untouched where rows are not available.
    void extractRaw(int n, T* dst) noexcept { extract(n, dst, false); }

private:
    void extract(int n, T* dst, bool zeroMissing) noexcept
    {
        assert(writer && "a reader needs its ring");
        const std::size_t width = static_cast<std::size_t>(writer->getRowWidth());
        std::int64_t position = readPosition.load(std::memory_order_acquire);
        std::int64_t cursor = 0; // in rows from dst
        writer->extractProcess(
            n,
            [&](int count, T* rows)
            {
                if (dst && count > 0)
                {
                    T* out = dst + cursor * static_cast<std::int64_t>(width);
                    const std::size_t len = static_cast<std::size_t>(count) * width;
                    if (rows)
                        std::memmove(static_cast<void*>(out), rows, len * sizeof(T));
                    else if (zeroMissing)
                        std::memset(static_cast<void*>(out), 0, len * sizeof(T));
                }
                cursor += count;
            },
            position);
        readPosition.exchange(position, std::memory_order_seq_cst);
    }

    CyclicalBufferWriter<T>* writer = nullptr;
    std::atomic<std::int64_t> readPosition{0};
};
} // namespace tervik
