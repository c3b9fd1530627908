#include "graph/livepath_juce.h"

#include "dsp/convolution.h"
#include "dsp/resample.h"
#include "graph/deviceinput_juce.h"
#include "graph/output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace tervik
{
namespace
{
// Adds the seconds since `from` to `sum` and restarts `from`, when timing.
void lap(double* sum, std::chrono::steady_clock::time_point& from) noexcept
{
    if (sum == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    *sum += std::chrono::duration<double>(now - from).count();
    from = now;
}
} // namespace

int LivePath::block(DeviceInput& live, SteadyTime now, int frames, float* dst, int maxChannels,
                    ParallelPool& pool, std::size_t slot, int offset)
{
    std::shared_ptr<Output> output;
    std::shared_ptr<Clock> clock;
    {
        std::lock_guard lock(live.outputMutex);
        if (slot < live.outputs.size()) output = live.outputs[slot];
    }
    {
        std::lock_guard lock(live.clockMutex);
        if (!live.clocks.empty()) clock = live.clocks[0];
    }
    if (!clock)
    {
        last = Report{};
        return 0;
    }
    const Span span = advance(live, *clock, now, frames, pool, output != nullptr, offset);
    if (!output) return 0;
    return render(*output, live.getFs(), span, frames, dst, maxChannels, pool);
}

LivePath::Span LivePath::advance(DeviceInput& live, Clock& clock, SteadyTime now, int frames,
                                 ParallelPool& pool, bool rendering, int offset)
{
    auto t0 = std::chrono::steady_clock::now();
    clock.advance(now, frames, offset > 0);
    last = Report{};
    last.span = {clock.start, clock.end};
    last.capturePos = live.capturePos;
    last.captureCount = live.captureCount;
    lap(stageSeconds ? &stageSeconds->clock : nullptr, t0);
    if (whenUnlocked == Unlocked::holdInput && (!last.span.locked() || !rendering)) return last.span;

    SoundDev& mic = *live.soundDev;
    CyclicalBufferReader<float>& reader = *live.reader;
    const int B = live.filterIn->conv->B;
    // Catch-up: the reader fell more than a ring behind; what it lost is gone, so
    // it restarts one input block before the newest frame.
    const std::int64_t newest = mic.ring.loadWriteCount();
    const auto capacity = static_cast<std::int64_t>(mic.ring.getCapacity());
    const bool behind = newest - reader.loadReadPosition() > capacity;
    // The plug-in's span has run more than an input block past the frames fed
    // (a host that stalled, a re-lock after the estimator restarted, a delay
    // that jumped ahead): one input block per callback gains only 2 % on it, so
    // the rows it reads would stay missing for many seconds. Nothing but its
    // outputs reads the input, and no span reads those frames again: it jumps.
    const bool outrun =
        whenUnlocked == Unlocked::holdInput && last.span.end > last.span.start &&
        std::min(static_cast<std::int64_t>(std::floor(last.span.end * live.getFs())), newest) - B >
            reader.loadReadPosition();
    if (behind || outrun) live.resync = true;
    bool resync = live.resync.load();
    last.caughtUp = resync;
    if (resync)
    {
        std::int64_t restart = newest - B;
        // A start with the span known: the span trails the newest frame by up to a
        // nominal block and the delay's margin, more than one input block when the
        // device's blocks vary; the restart is one input block before its end, so
        // the first block reads rows that exist.
        if (!behind && last.span.end > last.span.start)
            restart = std::min(
                restart, std::max(static_cast<std::int64_t>(std::floor(last.span.end * live.getFs())) - B,
                                  newest - capacity + B));
        reader.storeReadPosition(restart);
        // The rows of the first kernel's length after a jump mix the frames
        // before it with those after: through a beamformer that amplifies what
        // no sound field makes, a click far above the signal. The plug-in plays
        // none of them.
        if (whenUnlocked == Unlocked::holdInput) settledFrom = restart + live.filterIn->conv->T;
    }
    {
        // Outputs number their rows by capture frame: a new output, and after a
        // jump the first one (the monitor), restart at the reader's position.
        std::lock_guard lock(live.outputMutex);
        for (const auto& out : live.outputs)
            if (out && (out->fresh || resync))
            {
                resync = false;
                out->ring.storeWriteCount(reader.loadReadPosition());
                out->filter->conv.reader.storeReadPosition(live.filterIn->conv->ring.loadWriteCount());
            }
    }
    live.resync = false;

    last.backlog = mic.ring.loadWriteCount() - reader.loadReadPosition();
    std::int64_t take = last.backlog;
    // Short blocks share rows: fed only when a whole input block waits or this
    // block's span reaches past the frames already fed, a row holds up to a
    // nominal period's frames, however short the device's blocks are. In the
    // application a whole block always goes in, so the reader never trails the
    // capture by more (after a stall it catches up as it did when every block
    // fed). The plug-in's reader follows the span instead (it jumps when left
    // behind): a span that trails the capture by up to the clock's largest
    // delay, more than the output's ring holds at a host rate below the
    // microphone's, still finds its rows there.
    const bool waiting = last.backlog >= B && whenUnlocked == Unlocked::feedInput;
    if (rendering && !last.caughtUp && last.span.end > last.span.start && !waiting &&
        !(std::ceil(last.span.end * static_cast<double>(live.getFs())) >
          static_cast<double>(reader.loadReadPosition())))
        take = 0;
    last.consumed = static_cast<int>(std::clamp<std::int64_t>(take, 0, B));
    reader.extractZero(last.consumed, live.frames.data());
    live.filterIn->proc(live.frames.data(), last.consumed, pool);
    last.rows = last.consumed > 0 ? 1 : 0; // an input block is at most a row's frames
    // The application's reader never skips a frame (its recorder renders from
    // this input), so after its device stalled it catches up here: more input
    // blocks while whole ones wait, or while the span reaches past the frames
    // fed (then what waits, a block at most), up to kCatchUpBlocks per
    // callback, which bounds the callback's cost.
    if (whenUnlocked == Unlocked::feedInput)
        for (int fed = 1; fed < kCatchUpBlocks; ++fed)
        {
            const std::int64_t read = reader.loadReadPosition();
            const std::int64_t waiting = mic.ring.loadWriteCount() - read;
            const bool spanAhead =
                last.span.end > last.span.start &&
                std::ceil(last.span.end * static_cast<double>(live.getFs())) > static_cast<double>(read);
            if (!(waiting >= B || (spanAhead && waiting > 0))) break;
            const int n = static_cast<int>(std::min<std::int64_t>(waiting, B));
            reader.extractZero(n, live.frames.data());
            live.filterIn->proc(live.frames.data(), n, pool);
            last.consumed += n;
            ++last.rows;
        }
    lap(stageSeconds ? &stageSeconds->input : nullptr, t0);
    return last.span;
}

int LivePath::render(Output& output, float fs, Span span, int frames, float* dst, int maxChannels,
                     ParallelPool& pool)
{
    if (!span.locked() || frames <= 0) return 0;
    auto t0 = std::chrono::steady_clock::now();
    // Rendering, and the kernel refresh that comes with it, goes by rows of block
    // spectra: a short block that finds none waiting reads what the ring holds.
    if (output.filter->conv.getNframes() > 0) output.proc(pool);
    lap(stageSeconds ? &stageSeconds->render : nullptr, t0);
    // A span without length (the capture did not move since the previous block:
    // the microphone delivered nothing) gives nothing to read: read at one point,
    // the ring would give one frame for the whole block, a block of DC while the
    // ring still holds that frame.
    if (!(span.end > span.start)) return 0;

    const double fsU = static_cast<double>(fs * static_cast<float>(output.oversample));
    const double from = fsU * span.start - kInterpolationLag;
    // The reader's window: rows floor(p - 0.5) - 7 .. floor(p - 0.5) + 8.
    if (std::floor(from - 0.5) - (kBandLimitedTaps - kBandLimitedReach - 1) <
        static_cast<double>(settledFrom) * output.oversample)
    {
        last.settling = true;
        return 0;
    }
    const int C = std::clamp(output.filter->beams, 0, std::max(maxChannels, 0));
    const double step = fsU * ((span.end - span.start) / frames);
    const auto written = static_cast<double>(output.ring.loadWriteCount());
    last.missing = std::max(0.0, fsU * span.end - kInterpolationLag - 0.5 + kBandLimitedReach - written);
    last.overwritten = std::max(0.0, written - static_cast<double>(output.ring.getCapacity()) -
                                         (from - 0.5 - (kBandLimitedTaps - kBandLimitedReach - 1)));
    CyclicalBufferReader<float> ringReader(&output.ring, 0);
    resampleBandLimited(ringReader, dst, from, step, frames, C);
    lap(stageSeconds ? &stageSeconds->resample : nullptr, t0);
    return C;
}
} // namespace tervik
