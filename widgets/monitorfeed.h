// What the monitor panel shows, without a window: which outputs of the live
// graph feed the meters and the sound-field view, at what pace, and the blocks
// they get. The application's document and the plug-in's editor run one tick of
// it per timer tick (MonitorPanel::tick); tests run it alone.
//
// Each tick (every kTickMs, kTicksPerSecond a second):
// - the meters: the monitor output's (slot 0) newest kMeterFrames frames,
//   resampled to kRate (one tick's worth), frames x channels interleaved;
// - the view: the view output (slot 1, four channels W, Y, Z, X) is rendered
//   from the ring of block spectra the audio thread fills, and its newest
//   kViewFrames frames at kRate (two ticks' worth) are the view's block.
//   Rendering it (84 channels convolved into 4 at the input rate) is the
//   feed's costly part, so the feed's own worker thread does it: a tick hands
//   the worker the view output and takes the block the worker finished since
//   the previous tick. The view is thus one tick (33 ms) behind the meters;
//   a tick that finds the worker still busy starts nothing and gives no view
//   block (the rows wait in the ring and the next render takes them all).
// An output that is missing, or a view output of another channel count, gives
// no block for its part.
//
// Threads: the message thread (the owners' timers) calls everything here. The
// outputs are copied under the input's output mutex (two shared pointers); the
// worker renders without any lock the audio thread takes. The message thread
// holds the input and the view output alive while the worker renders them, so
// the worker never frees graph objects. The worker and the message thread share
// one mutex that either holds only to hand a job over, never while rendering.
// Construction allocates (the worker and both view buffers); tick allocates
// only when the monitor's channel count grows; the worker allocates nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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

    // Starts the view worker (idle until the first tick with a view output).
    MonitorFeed();
    // Stops the worker; waits for a render in progress (about a millisecond).
    ~MonitorFeed();
    MonitorFeed(const MonitorFeed&) = delete;
    MonitorFeed& operator=(const MonitorFeed&) = delete;

    // The monitor output (slot 0) and the view output (slot 1) of an input,
    // and the input they render from; any may be null. The view renders only
    // with its input given.
    struct Outputs
    {
        std::shared_ptr<tervik::Output> monitor, view;
        std::shared_ptr<tervik::InputBase> input;
    };
    static Outputs outputsOf(const std::shared_ptr<tervik::InputBase>& input);

    // What one tick made.
    struct Tick
    {
        bool meters = false;   // meterBlock holds kMeterFrames x meterChannels
        int meterChannels = 0; // the monitor output's channels (0 without one)
        bool view = false;     // viewBlock holds kViewFrames x kViewChannels
    };
    Tick tick(const Outputs& outputs);

    // Waits until the worker has finished what it was given, so that the next
    // tick takes its block: tests, and pictures drawn off screen. Message thread.
    void finishView();
    // Forgets a view block rendered or being rendered (the transport stopped):
    // the next view block is one rendered after this call. Message thread.
    void discardView();

    // kMeterFrames x meterChannels floats, frame-major.
    const float* meterBlock() const noexcept { return meters.data(); }
    // kViewFrames x kViewChannels floats, frame-major: the block the last
    // tick with Tick::view took.
    const float* viewBlock() const noexcept { return view.data(); }
    // View renders started (the feed's costly part).
    long viewsRendered() const noexcept { return rendered; }

    // Called on the worker with each block it rendered (kViewFrames x
    // kViewChannels floats), before a tick takes the block: the view's
    // analysis and picture (ViewComponent::prepare). Set before the first
    // tick; must not allocate or lock.
    std::function<void(const float* block)> onViewBlock;
    // Called on the message thread by the tick that takes a block, before the
    // worker is given the next one: what onViewBlock made can be shown
    // (ViewComponent::present) without racing the worker.
    std::function<void()> onViewTaken;

private:
    void work();

    std::vector<float> meters;
    std::vector<float> view; // the message thread's block
    long rendered = 0;

    // Message thread: what the worker renders, held alive until it is done;
    // the job whose block is to be dropped.
    Outputs inFlight;
    bool discardInFlight = false;

    // Shared with the worker under `mutex`: the job (busy from hand-over to
    // done), the worker's block, and stop.
    std::mutex mutex;
    std::condition_variable wake, finished;
    tervik::Output* job = nullptr;
    bool busy = false, done = false, stop = false;
    std::vector<float> workerBlock; // written by the worker while busy
    std::thread worker;
};
