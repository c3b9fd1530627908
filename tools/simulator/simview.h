// What a document feeds its sound-field view, on the simulated microphone in
// simulated time: for tests and pictures of the view without the application.
//
// The graph is the application's while it monitors: clock 0, the monitor in
// output slot 0 and the view output in slot 1 ("Ambisonics 1st order", no low
// cut, a ring of 9600 frames), built by edit tokens on the scene's microphone.
// Each tick is 33 ms of simulated time: the microphone's blocks due (192 frames
// at 96 kHz, each stamped at its time) and the output device's blocks due
// (512 frames at 48 kHz) through the engine's live path, which renders the
// monitor and feeds the ring of block spectra; then, as the document timer
// does, the view output renders and its newest frames are picked at 24000 Hz
// (tervik::quickResample) into one analysis block.
//
// Threads: one thread drives everything (construction, ticks, destruction).
// Construction allocates and builds the graph; a tick renders without
// allocating.
#pragma once

#include "clock/sync.h"
#include "core/parallel.h"
#include "graph/inputstate.h"
#include "graph/livepath_juce.h"

#include <memory>
#include <vector>

namespace tervik
{
class DeviceInput;
class Output;
} // namespace tervik

namespace tervik::sim
{
class SimAudioDevice;

// The application's live description for an output device of
// ViewFeed::kDeviceRate Hz in blocks of ViewFeed::kDeviceBlock: its processing
// interval and ring of block spectra (0.5 s), clock 0 following the device,
// any microphone, started. No outputs.
void describeLive(InputState& s);

class ViewFeed
{
public:
    static constexpr double kTick = 0.033;       // s: the document timer
    static constexpr float kViewRate = 24000.0f; // Hz: the view's analysis rate
    static constexpr int kViewFrames = 1600;     // frames per analysis block
    static constexpr double kDeviceRate = 48000.0;
    static constexpr int kDeviceBlock = 512;

    // The graph on the first microphone of the scene in TERVIK_SIMULATOR, which
    // must say pace=manual; installs the simulator. `monitor` is output 0's
    // beamformer. Throws std::runtime_error when there is no live microphone to
    // pump or a graph it cannot build (with the engine's reason).
    explicit ViewFeed(const char* monitor = "Omnidirectional");
    // Stops the input and releases the graph (the microphone stays open for
    // the process, as the device list keeps it).
    ~ViewFeed();
    ViewFeed(const ViewFeed&) = delete;
    ViewFeed& operator=(const ViewFeed&) = delete;

    // One 33 ms tick; returns the view's block: kViewFrames frames of W, Y, Z, X,
    // interleaved (silence until the view output has rendered that much).
    const std::vector<float>& tick();

    // False: tick leaves the view output to another renderer (a monitor
    // feed's worker) and returns the last block it made.
    bool renderView = true;

    double seconds() const noexcept { return now; } // simulated time of the last tick
    std::shared_ptr<Output> viewOutput() const { return view; }
    // The live input, with the monitor in output slot 0 and the view in slot 1.
    std::shared_ptr<DeviceInput> input() const { return live; }

private:
    SteadyTime at(double t) const;

    InputState state;
    InputSlot slot;
    std::shared_ptr<DeviceInput> live;
    SimAudioDevice* microphone = nullptr;
    std::shared_ptr<Output> view;
    LivePath path{LivePath::Unlocked::feedInput};
    ParallelPool pool{1};
    SteadyTime epoch;
    double now = 0, tMic = 0, tOut = 0;
    unsigned late = 1;
    std::vector<float> monitorBlock; // kDeviceBlock x the monitor's channels
    std::vector<float> frames;       // kViewFrames x 4
};
} // namespace tervik::sim
