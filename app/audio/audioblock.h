// The pieces of the application's output-device callback that need no device:
// the gain ramp, the copy of a rendered block into the device's channels, the
// playback feed's position arithmetic and the sizes a device start sets up.
//
// Layouts: a rendered block is C channels x N frames of float, interleaved
// (sample c of frame i at [i * C + c]); device channels are H separate arrays
// of N floats.
//
// Threads: GainRamp, copyToDevice and PlaybackFeed::next/commit run on the
// output device's audio thread (no allocation, no lock); PlaybackFeed::seek and
// planDeviceStart on the message thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

// The gain applied to monitoring and playback, ramped linearly across a block
// when it changes between blocks.
class GainRamp
{
public:
    // Multiplies frames x channels interleaved floats by the gain: by `target`
    // throughout when the previous block ended on it (or after a reset), else by
    // previous + i * d for frame i, d = (target - previous) / frames in single
    // precision, so that the last frame stays one step short of the target. The
    // target becomes the previous gain. frames <= 0 or channels <= 0: only the
    // previous gain is updated.
    void apply(float* block, int frames, int channels, float target) noexcept;
    // The next block starts without a ramp (every device start).
    void reset() noexcept { previous = std::numeric_limits<float>::quiet_NaN(); }
    float previousGain() const noexcept { return previous; }

private:
    float previous = std::numeric_limits<float>::quiet_NaN();
};

// Copies a rendered block of R channels into H device channels of N frames:
// device channel c < min(R, H) gets rendered channel c; a single rendered channel
// on a device of exactly two channels plays on both; every other device channel
// is cleared; rendered channels beyond H are dropped. R = 0 (nothing rendered)
// clears every channel. A null device channel is skipped.
void copyToDevice(const float* rendered, int R, float* const* device, int H, int N) noexcept;

// The playback position of the audio callback and how many frames of the file
// each block feeds: the file input is fed 6 frames ahead of the play position,
// and the fractional frames per block accumulate in the position, so the feed
// never drifts from it (the sum of the feeds is floor(final position + 6) minus
// the first fetched frame).
//
// Both values are read by the document timer and written by the seek while the
// bar is held, each as one 64-bit atomic.
class PlaybackFeed
{
public:
    struct Step
    {
        double newPos = 0;       // play position after the block, frames of the recording
        std::int64_t want = 0;   // frame the file input is fed up to
        std::int64_t frames = 0; // frames to feed now: want - fetchedTo
        double start = 0;        // play position at the block's start
    };

    // One block of `seconds` (the device block's own length) at fs Hz: newPos =
    // playPos + (seconds x fs in single precision), want = newPos + 6 truncated.
    // Audio thread.
    Step next(double seconds, float fs) const noexcept;
    // Takes the step's new position and fetched frame. Audio thread.
    void commit(const Step& step) noexcept
    {
        playPos.store(step.newPos);
        fetchedTo.store(step.want);
    }
    // Moves playback to frame x (a seek, or a device start at the document's
    // position): playPos = x, fetchedTo = x truncated. Message thread, while the
    // callback does not feed (the bar is held or the device starts).
    void seek(double x) noexcept
    {
        playPos.store(x);
        fetchedTo.store(static_cast<std::int64_t>(x));
    }

    std::atomic<double> playPos{0.0};
    std::atomic<std::int64_t> fetchedTo{0};
};

// What a device start sets up, from the device's rate and block length.
struct DeviceStartPlan
{
    bool live = true;            // live (record or monitoring) or playback
    double deviceRate = 0;       // Hz
    int blockFrames = 0;         // the device's current buffer size, A
    std::int64_t bufferSize = 0; // monitor output's ring: max(16 A, rate / 20) frames
    double procInterval = 0;     // A / rate, seconds
    int nIntervalBuffer = 0;     // ceil(0.5 s / interval) live, ceil(2 s / interval) playback
    double pnom = 0;             // clock 0's nominal period (live): the interval
    double maxDly = 0;           // clock 0's largest delay (live): bufferSize / rate
    int oversample = 1;          // monitor output (playback): 2 for a recording at most 48 kHz
                                 // played at another rate, else 1
};

// The plan for a device of `rate` Hz and blocks of `blockFrames`, live or playing
// a recording of `recordingRate` Hz. Nothing when the rate or the block is not a
// positive number (a device that reports none): nothing may divide by it.
std::optional<DeviceStartPlan> planDeviceStart(double rate, int blockFrames, bool live,
                                               float recordingRate) noexcept;
