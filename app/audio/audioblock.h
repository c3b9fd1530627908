// The pieces of the application's output-device callback that need no device:
// the playback feed's position arithmetic and the sizes a device start sets
// up. The gain ramp and the copy into the device's channels are the engine's
// (dsp/gainramp.h), which the plug-in uses too.
//
// Threads: PlaybackFeed::next/commit run on the output device's audio thread
// (no allocation, no lock); PlaybackFeed::seek and planDeviceStart on the
// message thread.
#pragma once

#include "dsp/gainramp.h"
#include "graph/graphedits_juce.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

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

// What a device start sets up, from the device's rate and block length: the
// graph's figures for the device (tervik::OutputRate: rate, processing
// interval, spectrum ring of ceil(0.5 s / interval) rows live and ceil(2 s /
// interval) for playback, the monitor output's ring of max(16 blocks, rate /
// 20) frames and its oversampling: 2 for a recording of at most 48 kHz played
// at another rate, else 1) and what the callback notes.
struct DeviceStartPlan : tervik::OutputRate
{
    bool live = true;    // live (record or monitoring) or playback
    int blockFrames = 0; // the device's current buffer size, A
    double pnom = 0;     // clock 0's nominal period (live): the interval
};

// The plan for a device of `rate` Hz and blocks of `blockFrames`, live or playing
// a recording of `recordingRate` Hz. Nothing when the rate or the block is not a
// positive number (a device that reports none): nothing may divide by it.
std::optional<DeviceStartPlan> planDeviceStart(double rate, int blockFrames, bool live,
                                               float recordingRate) noexcept;

// Rows of the live monitor output's ring for `plan`. Its rows count the
// microphone's frames (`microphoneRate` Hz, times the oversampling) while the
// plan's bufferSize counts the device's: below the microphone's rate that held
// less than the delay the clock admits (maxDly), and a span that far behind the
// capture read rows already overwritten. Room for that delay, two blocks more
// (the span's own and the clock's margin) and 5 ms of capture that arrives
// meanwhile; never less than the plan's.
std::int64_t liveMonitorRing(const DeviceStartPlan& plan, double microphoneRate) noexcept;
