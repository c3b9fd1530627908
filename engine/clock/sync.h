// Clock-drift estimation between the microphone and an output device.
//
// Once per output callback a Clock turns "now" into the stretch of microphone time
// [start, end] (seconds) that the block about to be played should hold. The caller
// reads the rendered output's frame ring over that stretch with the six-tap
// resampler, which absorbs the rate difference between the two clocks.
#pragma once

#include "clock/clockstate.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <set>
#include <vector>

namespace tervik
{
using SteadyTime = std::chrono::steady_clock::time_point;

// What a clock step reads of a microphone's capture object. The capture object derives
// from it. Its capture callback stamps lastCallback and fills the capture ring while
// holding callbackMutex, so a reader holding the mutex sees the time stamp and the
// ring's frame count as one consistent pair. The three constants are written under
// callbackMutex too (when the device is opened) and read under it by the clock.
class CaptureClock
{
public:
    virtual ~CaptureClock() = default;

    // Frames ever written to the capture ring (its write count). Any thread; one atomic
    // load, no lock, no allocation.
    virtual int64_t capturedFrames() const noexcept = 0;

    std::mutex callbackMutex;
    SteadyTime lastCallback{};       // start of the latest capture callback
    double framesPerMicrosecond = 0; // nominal frame rate, frames per microsecond (0.096 at 96 kHz)
    double blockFrames = 0;          // nominal frames per capture callback (192)
    float deviceRate = 96000;        // capture rate, Hz
};

// What a live input offers the clocks it owns. The live input derives from it.
class ClockInput
{
public:
    virtual ~ClockInput() = default;

    // The microphone's capture object, or null while the input has none. Output audio
    // thread; no lock, no allocation.
    virtual CaptureClock* captureClock() noexcept = 0;

    // Written by every clock step on the output audio thread.
    int64_t capturePos = 0;   // frames: capture position interpolated at the last step
    int64_t captureCount = 0; // frames: capture ring's write count read at the last step
};

// The estimator behind a Clock: a sliding window of observations r (capture position
// minus output position, seconds), kept sorted, with nine tracked order statistics;
// straight lines through those quantiles on a normal-score scale give the delay below
// which only a fraction p of the observations falls. The delay is slewed, supervised
// against the data actually captured, and restarted when the observations jump.
// Built on the message thread (allocates its ring and window nodes); stepped on the
// output audio thread only, where it never allocates.
class Sync2
{
public:
    static constexpr int nQuantiles = 9;

    struct Interval
    {
        double start, end; // seconds of microphone time; NaN = not locked
    };

    // Settings as in ClockState. A period that is not a positive finite number, or a
    // window of no or more than 2^31 - 1 observations, gives an estimator that never
    // locks. Message thread; allocates the window (T / pnom observations).
    Sync2(double pnom, double T, double maxDly, double maxRate, double p, double margin);
    Sync2(const Sync2&) = delete;
    Sync2& operator=(const Sync2&) = delete;

    // Capture time x (captured frames / rate) and output time y (callbacks x period) of
    // this step, in seconds. Output audio thread; no allocation.
    void setTimes(double x, double y) noexcept;

    // One estimator step for observation r (seconds): window update, line fits,
    // estimate, slew, supervision, and the interval for this output block. A
    // non-finite r leaves the window untouched. Output audio thread; no allocation.
    Interval step(double r) noexcept { return step(r, pnom); }
    // The same for a block of `period` seconds of output time (at most pnom): the
    // interval starts where the previous one ended and lasts period (give or take
    // the slew of maxRate x period); it ends pnom - period before the end of a
    // nominal block, so a block of any length ends behind the captured signal.
    Interval step(double r, double period) noexcept;

    // The window on its own (the first part of step): plausibility test against the
    // current lines, then insert. observe() skips non-finite values; insert() has no
    // plausibility test; resetWindow() empties the window (the ring keeps its values).
    // Output audio thread; no allocation.
    void observe(double r) noexcept;
    void insert(double r) noexcept;
    void resetWindow() noexcept;

    // Quantile i (0..8) of the window at plotting position (k + 0.5) / size,
    // interpolated between adjacent order statistics; NaN for an empty window.
    double quantile(int i) const noexcept;
    // Probability and normal score of quantile i.
    double probability(int i) const noexcept { return cdf[i]; }
    double normalScore(int i) const noexcept { return probit[i]; }

    // The approximation of the inverse error function used throughout the estimator.
    static double inverseErf(double v) noexcept;

    int capacity() const noexcept { return n; }
    int windowSize() const noexcept { return static_cast<int>(window.size()); }
    int64_t writtenSinceReset() const noexcept { return written; }
    double delay() const noexcept { return d; } // seconds; NaN = not locked
    double lastOutput() const noexcept { return lastOut; }
    int farOffSteps() const noexcept { return bad; }
    double slew() const noexcept { return slewMax; }
    double lowSlope() const noexcept { return slopeLow; }
    double highSlope() const noexcept { return slopeHigh; }

private:
    using Window = std::pmr::multiset<double>;

    void fitLines() noexcept;
    void updateRanks() noexcept;
    void removeOldest() noexcept;

    double x, y; // seconds: capture time and output time of the current step
    int bad = 0; // consecutive steps with a far-off estimate
    double pnom, maxRate, maxDly, margin;
    double lastOut; // seconds: delay used by the previous interval; NaN = none
    double slewMax; // seconds: largest change of the delay in a step of the nominal period
    double d;       // seconds: delay estimate; NaN = not locked
    double T, p;    // window length (seconds) and tail probability
    double slopeLow, slopeHigh, interceptLow, interceptHigh;
    std::array<double, nQuantiles> probit;
    double outlierQ = 1e-9;   // tail probability of the plausibility test
    std::vector<double> ring; // last n observations, seconds; observation w at [w mod n]
    int n = 0;
    int64_t written = 0; // observations written since the last reset
    // Window nodes come from this pool, warmed to n + 1 nodes at construction, so the
    // audio thread never reaches the global allocator. Declared before the window.
    std::pmr::unsynchronized_pool_resource nodePool;
    Window window;
    std::array<Window::iterator, nQuantiles> iters;
    std::array<int32_t, nQuantiles> ranks{};
    std::array<double, nQuantiles> cdf;
    double plausibleSize; // window size from which the plausibility test applies
};

// One clock slot's drift estimator for one live input. Built by the graph rebuild on
// the message thread (allocates); advance() runs on the output audio thread only.
class Clock
{
public:
    // input: the live input owning the clock; non-owning, outlives the clock's steps.
    Clock(const ClockState& settings, ClockInput* input);

    // One step per output callback of `frames` frames; now = the steady clock at the
    // step; `continues`: the step renders a further piece of the previous step's
    // callback, at its moment. Sets start and end (seconds of microphone time: NaN
    // while not locked, both 0 when the capture stands still: its position has not
    // moved since the previous step, and, counting frames, its extrapolation has
    // run out or, for a callback of its own, the blocks since it moved outran the
    // time by a nominal period) and the input's capturePos and captureCount. With
    // outputRate set the output time counts frames (frames <= 0 counts a nominal
    // period) and the estimator takes one observation per nominal period of output
    // time, so its window spans T seconds whatever the callbacks' lengths; without
    // it every step lasts pnom and observes. Takes the capture object's callback
    // mutex briefly to read its time stamp and frame count; no allocation.
    void advance(SteadyTime now, int frames = 0, bool continues = false) noexcept;

    const double pnom, outputRate, T, maxDly, maxRate, p, margin;
    const std::shared_ptr<Sync2> sync;
    ClockInput* const input;
    const int64_t nominalFrames; // output frames of a nominal period (with outputRate), else 0
    int64_t callbacks = 0;       // output callbacks counted so far
    int64_t outputFrames = 0;    // output frames counted so far (with outputRate)
    int64_t nextObservation = 0; // output frame from which a step observes again
    int64_t lastPos = 0;         // frames: capture position of the previous step
    SteadyTime movedAt{};        // the step at which the capture position last moved
    int64_t movedFrames = 0;     // output frames counted before that step
    double start, end;           // seconds of microphone time, the block interval of the last step
};
} // namespace tervik
