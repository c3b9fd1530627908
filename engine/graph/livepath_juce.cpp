#include "graph/livepath_juce.h"

#include "dsp/convolution.h"
#include "dsp/resample.h"
#include "graph/deviceinput_juce.h"
#include "graph/output.h"

#include <algorithm>
#include <chrono>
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
                    ParallelPool& pool, std::size_t slot)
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
    const Span span = advance(live, *clock, now, pool, output != nullptr);
    if (!output) return 0;
    return render(*output, live.getFs(), span, frames, dst, maxChannels, pool);
}

LivePath::Span LivePath::advance(DeviceInput& live, Clock& clock, SteadyTime now, ParallelPool& pool,
                                 bool rendering)
{
    auto t0 = std::chrono::steady_clock::now();
    clock.advance(now);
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
    if (mic.ring.loadWriteCount() - reader.loadReadPosition() >
        static_cast<std::int64_t>(mic.ring.getCapacity()))
        live.resync = true;
    bool resync = live.resync.load();
    last.caughtUp = resync;
    if (resync) reader.storeReadPosition(mic.ring.loadWriteCount() - B);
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
    last.consumed = static_cast<int>(std::clamp<std::int64_t>(last.backlog, 0, B));
    reader.extractZero(last.consumed, live.frames.data());
    live.filterIn->proc(live.frames.data(), last.consumed, pool);
    lap(stageSeconds ? &stageSeconds->input : nullptr, t0);
    return last.span;
}

int LivePath::render(Output& output, float fs, Span span, int frames, float* dst, int maxChannels,
                     ParallelPool& pool)
{
    if (!span.locked() || frames <= 0) return 0;
    auto t0 = std::chrono::steady_clock::now();
    output.proc(pool);
    lap(stageSeconds ? &stageSeconds->render : nullptr, t0);
    // A span without length (the capture did not move since the previous block:
    // the microphone delivered nothing) gives nothing to read: read at one point,
    // the ring would give one frame for the whole block, a block of DC while the
    // ring still holds that frame.
    if (!(span.end > span.start)) return 0;

    const int C = std::clamp(output.filter->beams, 0, std::max(maxChannels, 0));
    const double fsU = static_cast<double>(fs * static_cast<float>(output.oversample));
    const double step = fsU * ((span.end - span.start) / frames);
    const double from = fsU * span.start - kInterpolationLag;
    const auto written = static_cast<double>(output.ring.loadWriteCount());
    // The reader's window: rows floor(p - 0.5) - 7 .. floor(p - 0.5) + 8.
    last.missing = std::max(0.0, fsU * span.end - kInterpolationLag - 0.5 + kBandLimitedReach - written);
    last.overwritten = std::max(0.0, written - static_cast<double>(output.ring.getCapacity()) -
                                         (from - 0.5 - (kBandLimitedTaps - kBandLimitedReach - 1)));
    CyclicalBufferReader<float> ringReader(&output.ring, 0);
    resampleBandLimited(ringReader, dst, from, step, frames, C);
    lap(stageSeconds ? &stageSeconds->resample : nullptr, t0);
    return C;
}
} // namespace tervik
