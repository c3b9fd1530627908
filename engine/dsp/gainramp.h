// The last step of an output device's block, in the application's callback and
// the plug-in's processBlock alike: the gain ramp and the copy of a rendered
// block into the device's (or host's) channels.
//
// Layouts: a rendered block is R channels x N frames of float, interleaved
// (sample c of frame i at [i * R + c]); device channels are H separate arrays
// of N floats.
//
// The channel rule: device channel c < min(R, H) gets rendered channel c; a
// single rendered channel on a device of exactly two channels plays on both;
// every other device channel is cleared; rendered channels beyond H are
// dropped. R = 0 (nothing rendered) clears every channel. A null device
// channel is skipped.
//
// Threads: the audio thread; no allocation, no lock.
#pragma once

#include <limits>

namespace tervik
{
// The gain applied to a device's output, ramped linearly across a block when it
// changes between blocks: frame i of a block of N frames is multiplied by
// previous + i * d, d = (target - previous) / N in single precision, so that the
// last frame stays one step short of the target; a block that starts on its
// target (or the first after a reset, previous NaN) is multiplied by the target
// throughout. The target becomes the previous gain.
class GainRamp
{
public:
    GainRamp() noexcept = default;
    explicit GainRamp(float previousGain) noexcept : previous(previousGain) {}

    // The ramp over frames x channels interleaved floats, in place. frames <= 0
    // or channels <= 0: only the previous gain is updated.
    void apply(float* block, int frames, int channels, float target) noexcept;
    // The ramp while copying R rendered channels into H device channels of N
    // frames (the channel rule above), at frames offset .. offset + N - 1 of the
    // device's channels (a piece of a longer block). R <= 0 clears those frames
    // and keeps the previous gain.
    void copy(const float* rendered, int R, float* const* device, int H, int N, float target,
              int offset = 0) noexcept;
    // The next block starts without a ramp (every device start).
    void reset() noexcept { previous = std::numeric_limits<float>::quiet_NaN(); }
    float previousGain() const noexcept { return previous; }

private:
    // The ramp of one block of `frames`: run(factor) with factor(i) the gain
    // of frame i; then the target becomes the previous gain.
    template <class Run> void step(int frames, float target, Run&& run) noexcept
    {
        if (previous != previous) previous = target; // NaN: no ramp after a reset
        const float from = previous;
        if (from == target)
            run([target](int) { return target; });
        else if (frames > 0)
        {
            const float d = (target - from) / static_cast<float>(frames);
            run([from, d](int i) { return from + static_cast<float>(i) * d; });
        }
        previous = target;
    }

    float previous = std::numeric_limits<float>::quiet_NaN();
};

// The copy without a gain (the channel rule above), at frames offset .. offset + N - 1.
void copyToDevice(const float* rendered, int R, float* const* device, int H, int N, int offset = 0) noexcept;
} // namespace tervik
