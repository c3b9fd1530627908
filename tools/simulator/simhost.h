// A stand-in for a host's output-device callback in live mode, for tests and
// benchmarks that run the whole live graph without the application: the road of
// one block from the microphone's capture ring to the output device.
#pragma once

#include "clock/sync.h"
#include "core/parallel.h"
#include "graph/inputstate.h"
#include "graph/livepath_juce.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tervik
{
class Output;
} // namespace tervik

namespace tervik::sim
{
// Once per device block, on the device's audio thread, as the application's
// callback does for its monitor output: takes the current input from `slot`;
// when it is a live input with clock 0, runs the engine's live path
// (graph/livepath_juce.h: clock step, catch-up and realignment, input stage in
// every block) and, while the clock is locked, renders the chosen output slots
// into the device's block. The device's channels receive the chosen outputs'
// channels one after the other (silence when nothing is rendered); a tap keeps a
// copy of every block and a record of what the path did, for the test to analyse.
//
// No allocation, no lock held while rendering (the list mutexes only to copy
// pointers); graph objects it drops go back to the editing thread (core/retire.h).
class LiveMonitor : public juce::AudioIODeviceCallback
{
public:
    // Renders output slots `slots` (in this order) of the input in `slot`, at
    // device blocks of at most maxBlock frames, each output of at most
    // maxChannels channels. The tap keeps tapFrames frames of tapChannels
    // channels (0: none). Set-up thread; allocates.
    LiveMonitor(InputSlot& slot, std::vector<int> slots, int maxBlock, int maxChannels,
                std::int64_t tapFrames, int tapChannels);

    // The device rate, noted at start (also settable for direct calls).
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override {}
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numFrames,
                                          const juce::AudioIODeviceCallbackContext& context) override;

    // For direct calls without a device (benchmarks): the rate, and the time the
    // clock is stepped at in the next callback (else the steady clock's now).
    double deviceRate = 48000.0;
    bool manualTime = false;
    SteadyTime now{};

    // Results, for the thread that reads them after the device stopped (or
    // atomically while it runs).
    std::atomic<std::int64_t> callbacks{0};     // device blocks seen
    std::atomic<std::int64_t> firstLocked{-1};  // index of the first block rendered; -1: none yet
    std::atomic<std::int64_t> unlockedAfter{0}; // blocks not rendered after the first rendered one
    std::atomic<std::int64_t> tapWritten{0};    // frames in the tap
    std::vector<float> tap;                     // tapFrames x tapChannels, interleaved
    const int tapChannels;
    // What happened in one tapped block, for the test to tell the engine's doing
    // from the devices' timing.
    struct Block
    {
        std::int64_t tapFrame = 0;     // the block's first frame in the tap
        double wall = 0;               // steady-clock seconds at the clock step
        double start = 0, end = 0;     // the clock's interval, s of microphone time; NaN: not locked
        std::int64_t capturePos = 0;   // the clock step's capture position, frames
        std::int64_t captureCount = 0; // ... and the capture ring's count, frames
        std::int64_t backlog = 0;      // capture frames waiting before the input stage
        bool caughtUp = false;         // the capture reader jumped (start or catch-up)
        double missing = 0;            // ring rows the first chosen output lacked for its interval
        double overwritten = 0;        // ... and rows of it that its ring no longer held
        bool rendered = false;         // the chosen outputs were rendered into the block
    };
    // One record per tapped block (blocks of at least 16 frames).
    std::vector<Block> blocks;
    std::atomic<std::int64_t> blocksTapped{0};

private:
    InputSlot& slot;
    const std::vector<int> slots;
    const int maxBlock, maxChannels;
    std::vector<std::shared_ptr<Output>> chosen; // the chosen outputs of this block
    std::vector<float> block;                    // maxBlock x maxChannels, one output's rendering
    ParallelPool pool{1};
    LivePath path{LivePath::Unlocked::feedInput};
};
} // namespace tervik::sim
