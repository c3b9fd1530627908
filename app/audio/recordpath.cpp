#include "audio/recordpath.h"

#include "dsp/composeir.h"
#include "dsp/convolution.h"
#include "dsp/resample.h"
#include "graph/deviceinput_juce.h"
#include "graph/output.h"

#include <mutex>
#include <thread>

std::int64_t RecordPath::delayOf(const tervik::Output& out) noexcept
{
    const tervik::MetaFilterOut* f = out.filter.get();
    if (f == nullptr || f->kernelSize <= 0) return 0;
    const std::int64_t n = f->kernelSize;
    return ((n - f->shift) % n + n) % n;
}

void RecordPath::render(tervik::DeviceInput& live, int made, bool caughtUp,
                        tervik::ParallelPool& pool) noexcept
{
    std::shared_ptr<tervik::Output> out;
    {
        std::lock_guard lock(live.outputMutex);
        if (kSlot < live.outputs.size()) out = live.outputs[kSlot];
    }
    if (!out || !out->filter || !live.filterIn || !live.reader) return;
    // Nobody records: the rows would be overwritten unread. A tone canceller
    // that is still learning goes on until it has, or a take's first second
    // would lose part of its signal to it.
    if (!held() && !(out->notch && out->notch->learning()))
    {
        if (!paused) pausedOutput = last;
        paused = true;
        last = nullptr;
        return;
    }

    const std::uint64_t s = sequence.load(std::memory_order_relaxed);
    sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    const std::int64_t d = delayOf(*out);
    // A take whose Rec came before this output existed (its build came late)
    // wants rows from before the live path's alignment.
    const std::int64_t key = firstWanted.load(std::memory_order_relaxed);
    const bool fresh = out->fresh.load();
    const bool late = fresh && !paused && key >= 0 && !caughtUp && key < live.reader->loadReadPosition();
    if (fresh && !paused && !late)
    {
        // The live path has just aligned a new output: its rows count capture
        // frames from the reader's position before this block's input stage.
        const std::int64_t p = out->ring.loadWriteCount();
        gapFrom.store(p + d, std::memory_order_relaxed);
        from.store(p + d, std::memory_order_relaxed);
    }
    else if (out.get() != last || caughtUp || paused || late)
    {
        // Rows that do not follow the last ones rendered (an output rendered for
        // the first time or after a pause, or a capture reader that jumped): align them as the live
        // path aligns a new output, so that this block's spectrum becomes the row
        // of its first capture frame. Until the kernel's delay has passed, those
        // rows hold what preceded the jump.
        const tervik::ConvMtxIn& conv = *live.filterIn->conv;
        std::int64_t rows = made;
        // After a pause one spectrum more, when the ring still holds it: a Rec
        // key read while the capture reader stood at or just before this block's
        // first frame then lies in the run, past the interpolator's reach. After a
        // jump the spectrum before this block's is not the frames before it.
        const std::int64_t w = conv.ring.loadWriteCount();
        const std::int64_t oldest =
            std::max<std::int64_t>(0, w - static_cast<std::int64_t>(conv.ring.getCapacity()) + 1);
        if (paused && !caughtUp && w - rows - 1 >= oldest) ++rows;
        out->filter->conv.reader.storeReadPosition(w - rows);
        std::int64_t p = live.reader->loadReadPosition() - out->filter->conv.getNframes();
        // A take's Rec frame before the run (with the interpolator's reach):
        // rendered late from the spectra the ring still holds.
        while (late && p > key - tervik::kResampleTaps && w - rows - 1 >= oldest)
        {
            ++rows;
            out->filter->conv.reader.storeReadPosition(w - rows);
            p = live.reader->loadReadPosition() - out->filter->conv.getNframes();
        }
        const std::int64_t end = out->ring.loadWriteCount();
        // The tone the canceller learned went on meanwhile.
        if (paused && !caughtUp && out.get() == pausedOutput && out->notch)
            out->notch->skip(static_cast<std::int64_t>(out->oversample) * (p - end));
        out->ring.storeWriteCount(p);
        gapFrom.store(out.get() == last ? end : p + d, std::memory_order_relaxed);
        from.store(p + d, std::memory_order_relaxed);
    }
    paused = false;
    out->proc(pool);
    renderedTo.store(out->ring.loadWriteCount(), std::memory_order_relaxed);
    last = out.get();
    output.store(out.get(), std::memory_order_relaxed);
    delay.store(d, std::memory_order_relaxed);
    sequence.store(s + 2, std::memory_order_release);
}

RecordPath::Run RecordPath::settled(const tervik::Output* held) const noexcept
{
    for (int spins = 0;; ++spins)
    {
        const std::uint64_t s = sequence.load(std::memory_order_acquire);
        if ((s & 1) == 0)
        {
            Run r;
            r.output = output.load(std::memory_order_relaxed);
            r.gapFrom = gapFrom.load(std::memory_order_relaxed);
            r.from = from.load(std::memory_order_relaxed);
            r.delay = delay.load(std::memory_order_relaxed);
            r.renders = s / 2;
            if (held != nullptr) r.written = held->ring.loadWriteCount();
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == s) return r;
        }
        if (spins >= 64) std::this_thread::yield();
    }
}

bool RecordPath::rowsWanted() const noexcept
{
    const std::int64_t w = wanted.load();
    if (w < 0) return false;
    // The last frame before row w + delay reads kResampleReach rows past its own.
    return renderedTo.load() < w + delay.load() + tervik::kResampleReach;
}
