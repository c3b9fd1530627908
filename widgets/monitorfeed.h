// What the monitor panel shows, without a window: which outputs of the live
// graph feed the meters and the sound-field view, at what pace, and the blocks
// they get. The application's document and the plug-in's editor run one tick of
// it per timer tick (MonitorPanel::tick); tests run it alone.
//
// Each tick (every kTickMs, kTicksPerSecond a second):
// - the meters: the monitor output's (slot 0) newest kMeterFrames frames,
//   resampled to kRate (one tick's worth), frames x channels interleaved;
// - the view: the view output (slot 1, four channels W, Y, Z, X) is rendered
//   here from the ring of block spectra the audio thread fills, and its newest
//   kViewFrames frames at kRate (two ticks' worth) are the view's block.
// An output that is missing, or a view output of another channel count, gives
// no block for its part.
//
// Threads: the message thread (the owners' timers). The outputs are copied
// under the input's output mutex (two shared pointers); rendering the view
// output runs on the calling thread. tick allocates only when the monitor's
// channel count grows.
#pragma once

#include <memory>
#include <vector>

namespace tervik
{
class InputBase;
class Output;
} // namespace tervik

class MonitorFeed
{
public:
    static constexpr int kTickMs = 33;
    static constexpr int kTicksPerSecond = 30;
    static constexpr int kRate = 24000;                          // Hz of the meters' and the view's blocks
    static constexpr int kMeterFrames = kRate / kTicksPerSecond; // one tick: 800
    static constexpr int kViewFrames = 1600;                     // two ticks
    static constexpr int kViewChannels = 4;

    // The monitor output (slot 0) and the view output (slot 1) of an input;
    // either may be null.
    struct Outputs
    {
        std::shared_ptr<tervik::Output> monitor, view;
    };
    static Outputs outputsOf(tervik::InputBase& input);

    // What one tick made.
    struct Tick
    {
        bool meters = false;   // meterBlock holds kMeterFrames x meterChannels
        int meterChannels = 0; // the monitor output's channels (0 without one)
        bool view = false;     // viewBlock holds kViewFrames x kViewChannels
    };
    Tick tick(const Outputs& outputs);

    // kMeterFrames x meterChannels floats, frame-major.
    const float* meterBlock() const noexcept { return meters.data(); }
    // kViewFrames x kViewChannels floats, frame-major.
    const float* viewBlock() const noexcept { return view.data(); }
    // Ticks that rendered the view output (the feed's costly part).
    long viewsRendered() const noexcept { return rendered; }

private:
    std::vector<float> meters;
    std::vector<float> view;
    long rendered = 0;
};
