// The live monitor path of one output-device block: the microphone's capture
// ring -> clock step -> input half -> a rendered output -> band-limited
// resampling into the device's block. The application's output-device callback, the
// plug-in's processBlock, the simulator's host, the tests and the benchmark all
// run this one copy of it; what surrounds it stays with each caller: taking the
// current input from its slot, the gain ramp, monitoring off (the caller zeroes
// the rendering), and the copy into the device's channels.
//
// Threads: every method runs on the output device's audio thread (the host's
// audio thread in the plug-in), inside the caller's AudioThreadScope, so that the
// graph objects it may hold last are retired, not destroyed there. Nothing
// allocates; locks are held only to copy a shared pointer or for the short
// realignment pass (the input's output and clock mutexes) and, inside the clock
// step, the microphone's callback mutex for two values. Rendering runs unlocked.
// Nothing here throws of its own; the methods are not noexcept only because the
// job pool and the transforms they reach are not.
//
// Positions: the capture ring, the output rings and the clock count frames of
// the microphone (rate fs, times U = the output's oversampling in its ring).
// Frame r of an output's ring is capture frame r / U delayed by the output's
// filters; the clock's span [start, end] is in seconds of microphone time.
#pragma once

#include "clock/sync.h"
#include "core/parallel.h"
#include "dsp/resample.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace tervik
{
class DeviceInput;
class InputBase;
class Output;

class LivePath
{
public:
    // What a block does while the clock has no span yet (start not a number).
    enum class Unlocked
    {
        // The application: catch-up, realignment and the input stage run in every
        // block, locked or not, so the ring of block spectra keeps filling for the
        // outputs that a timer renders (sound-field view, recorder).
        feedInput,
        // The plug-in: nothing happens; the captured frames wait in the capture
        // ring, and a block without the output to render feeds nothing either.
        // Its input serves only its outputs, so a reader that a span has left
        // behind jumps to it (step 3 of advance).
        holdInput,
    };

    // The interpolation point of a device frame trails the clock's position by
    // the band-limited reader's reach and three rows more: its window ends three
    // and a half rows behind the newest row the clock counted on (the margin the
    // six-tap read had).
    static constexpr int kInterpolationLag = kBandLimitedReach + 3;

    // The most input blocks one application block feeds (feedInput): one, and
    // more while whole blocks wait in the capture ring or the span needs the
    // frames (a device that stalled catches up by kCatchUpBlocks - 1 input
    // blocks per callback). Each costs an input stage and a row of every
    // output the callback renders: 3 keeps a recording callback at 48 kHz in
    // 512-frame blocks within about three quarters of its period.
    static constexpr int kCatchUpBlocks = 3;

    // The clock's span of one block, seconds of microphone time.
    struct Span
    {
        double start = std::numeric_limits<double>::quiet_NaN();
        double end = std::numeric_limits<double>::quiet_NaN();
        // The estimator has locked: start is a number. A span of [0, 0] (the capture
        // did not move since the previous block) counts as locked, so the input
        // stage runs, but render() reads nothing for it: the block is silent.
        bool locked() const noexcept { return start == start; }
    };

    // What the last block did, for tests and benchmarks to tell the engine's doing
    // from the devices' timing.
    struct Report
    {
        Span span;
        std::int64_t capturePos = 0;   // the clock step's extrapolated capture position, frames
        std::int64_t captureCount = 0; // the capture ring's frame count at the step
        std::int64_t backlog = 0;      // unread capture frames before the input stage
        int consumed = 0;              // frames the input stage took (at most kCatchUpBlocks input blocks)
        int rows = 0;                  // rows of block spectra it made (one per input block fed)
        bool caughtUp = false;         // the capture reader jumped (start or catch-up)
        // Rows of the last rendered output's ring that the block's last interpolation
        // window wanted but the ring had not got yet, and rows its first window wanted
        // that the ring no longer held (both 0: the whole block was rendered).
        double missing = 0, overwritten = 0;
        // The plug-in's block read nothing: its rows still hold the transient of
        // the capture reader's last jump (render()).
        bool settling = false;
    };

    // Seconds per stage, summed over blocks while `stageSeconds` points at one
    // (benchmarks); the steady clock is read only then.
    struct StageSeconds
    {
        double clock = 0, input = 0, render = 0, resample = 0;
    };

    explicit LivePath(Unlocked whenUnlocked) noexcept : whenUnlocked(whenUnlocked) {}

    // The whole block of `frames` frames (1 up to the clock's nominal block) for
    // output slot `slot` of `live` with clock slot 0: takes
    // both references (under the input's mutexes), then advance() and, when the
    // span is locked and the output exists, render() into dst. Returns the
    // channels rendered (0: nothing rendered, dst untouched); dst holds
    // frames x min(the output's channels, maxChannels) floats, interleaved. Without
    // clock 0 nothing happens at all. now: the steady clock at the block (a test's
    // simulated time). offset: frames of the same device block rendered before
    // this one (a caller whose buffer holds less renders a long block in pieces,
    // each at the block's moment); 0 for a block of its own.
    int block(DeviceInput& live, SteadyTime now, int frames, float* dst, int maxChannels, ParallelPool& pool,
              std::size_t slot = 0, int offset = 0);

    // The clock step and the input half, in this order:
    // 1. clock.advance(now, frames, offset > 0): the block's span (frames: the
    //    device block's length, which a clock with an output rate counts; 0 = a
    //    nominal block; offset: as for block());
    // 2. unlocked with holdInput, or no output to render (`rendering` false) with
    //    holdInput: stop here;
    // 3. catch-up: when the capture ring holds more unread frames than its
    //    capacity, or (holdInput) the span ends more than an input block past
    //    the capture reader and the ring holds those frames, the input's resync
    //    is set; while it is set the capture reader jumps to one input block
    //    before the ring's newest frame, or before the span's end when that
    //    comes first;
    // 4. realignment, under the input's output mutex, in slot order: an output
    //    that is fresh, or the first existing one while resync is still set, gets
    //    its ring counter set to the capture reader's position and its convolution
    //    reader to the spectrum ring's count (resync is cleared at that output, and
    //    after the pass in any case);
    // 5. the input stage: min(one input block, unread) frames from the capture
    //    reader (overwritten rows read as zeros) through the input filter, one
    //    block spectrum into the ring. One input block is 2 % more than a device
    //    block's worth of frames, which lets the input keep up with a
    //    microphone up to 2 % fast. With feedInput more follow, up to
    //    kCatchUpBlocks in all, while a whole input block waits or the span
    //    reaches past the frames fed (then what waits, a block at most):
    //    after a stall the reader catches up without skipping a frame.
    //    A block that renders a span of some length feeds only when a whole
    //    input block waits or the span reaches past the frames already fed (a
    //    row costs the same whatever frames it holds, so blocks shorter than
    //    the nominal one share rows, about one per nominal period); after a
    //    jump, unlocked or without the output, it feeds in every block. With
    //    holdInput a waiting input block is not fed for itself: the reader
    //    follows the span, not the capture, so a span trailing the capture by
    //    more than the output's ring holds still finds its rows.
    Span advance(DeviceInput& live, Clock& clock, SteadyTime now, int frames, ParallelPool& pool,
                 bool rendering = true, int offset = 0);

    // Renders `output` (Output::proc: every spectrum waiting, when there is one) and reads its ring
    // over `span` with the band-limited reader (resampleBandLimited: the output's
    // kernels stop below the device's Nyquist frequency, docs/output.md) into
    // dst: device frame j at ring
    // position fsU * (start + j * (end - start) / frames) - kInterpolationLag, fsU =
    // fs * U in single precision (fs the input's rate); rows the ring does not hold
    // read as zeros. dst: frames x C floats, interleaved, C = min(the output's
    // channels, maxChannels); returns C. With holdInput, a span whose window
    // reaches rows within a kernel's length after the capture reader's last
    // jump (start, catch-up) renders the output but reads nothing and returns
    // 0 (report().settling). An unlocked span renders nothing and
    // returns 0; a span without length (end not after start: the microphone
    // delivered nothing) renders the output but reads nothing and returns 0.
    int render(Output& output, float fs, Span span, int frames, float* dst, int maxChannels,
               ParallelPool& pool);

    const Report& report() const noexcept { return last; }

    StageSeconds* stageSeconds = nullptr; // null: no timing (the hosts)

private:
    const Unlocked whenUnlocked;
    Report last;
    // holdInput: the capture frame from which the rows no longer hold the
    // transient of the reader's last jump (its restart plus a kernel's length).
    std::int64_t settledFrom = std::numeric_limits<std::int64_t>::min();
};
} // namespace tervik
