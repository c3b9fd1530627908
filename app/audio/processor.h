// The application's output-device callback (TervikApplication::Processor): it
// owns the application-wide processing-graph description and the live graph's
// current input, and once per device block renders output slot 0, the monitor
// output, into the device's channels:
//
//   live      the current input is the microphone (tervik::DeviceInput): the
//             engine's live monitor path (graph/livepath_juce.h, in the mode that
//             feeds the input in every block, so the ring of block spectra keeps
//             filling for the view and record outputs that the document timer
//             renders): clock step, input stage, monitor output, re-timed from
//             microphone time to device time; silence while monitoring is off
//             (recording only) or the clock is not locked;
//   playback  the current input is the current document's recording
//             (tervik::FileInput): the next frames of the file through the input
//             filter and the monitor output, converted from the file's rate to the
//             device's; silence while the user holds the position bar.
//
// Live, the record output (graph slot 2) is rendered too, after the input
// stage (RecordPath), so that a recorder on its own thread finds every frame in
// its ring. Then the gain ramp (tervik::GainRamp) and the copy into the device's
// channels (tervik::copyToDevice). A stop request makes every block silent until the
// transport stops the device on the message thread; live, those blocks still
// feed the input and the record output, so that a take ends on the frame of
// its Stop.
//
// Blocks may vary in length: the clock counts each block's frames against the
// device's buffer size (its nominal block), a longer block is rendered in pieces
// of that size, and playback advances by each block's own length.
//
// Threads: audioDeviceIOCallbackWithContext on the device's audio thread (no
// allocation, no lock beyond copying shared pointers; denormals flushed; graph
// objects it drops last are retired to the message thread).
// audioDeviceAboutToStart and audioDeviceStopped on the thread that starts or
// stops the device, the message thread in this program: a start hands its
// build to the graph edits' worker and returns (the blocks are silent until
// the new input and its outputs are swapped in); a stop rebuilds under a token
// (nothing is built) or, during a start, joins its build. Both allocate. The
// application state the callback reads (mode, monitoring, current document,
// gain) is atomic; the current document is held for the whole block
// (CurrentDocument::Use).
#pragma once

#include "audio/audioblock.h"
#include "audio/recordpath.h"
#include "audio/transport.h"

#include "clock/sync.h"
#include "core/parallel.h"
#include "graph/graphedits_juce.h"
#include "graph/inputstate.h"
#include "graph/livepath_juce.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tervik
{
class DeviceInput;
class FileInput;
class MetaDiskAudio;
} // namespace tervik

class AppProcessor : public juce::AudioIODeviceCallback
{
public:
    // The time the clock step is taken at, and the recorder's measure of how
    // long the callback has rendered nothing; tests that pump the simulated
    // devices by hand give their simulated time. Called on the audio thread and
    // the recorders' threads; must not allocate or lock.
    class TimeSource
    {
    public:
        virtual ~TimeSource() = default;
        virtual tervik::SteadyTime now() noexcept = 0;
    };

    // `transport` and `gain` belong to the application and outlive the callback.
    // The description gets the monitor output in slot 0 (default settings, the
    // configuration's first beamformer when there is one) and one clock state in
    // clock slot 0; its processing interval stays 0, so nothing is built before
    // the first device start. Message thread; allocates.
    AppProcessor(Transport& transport, const std::atomic<float>& gain);
    ~AppProcessor() override;

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                          int numOutputs, int numFrames,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    // Configures the description for the coming run (live when the mode is record
    // or monitoring is on, else playback of the current document) and has the
    // graph built on the edits' worker; the blocks stay silent until it is
    // swapped in (startPending). A failure is reported when the swap comes.
    // Does nothing without a current document; a device without a usable rate
    // or block length leaves the callback silent.
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    // Clears the description's start flag and rebuilds (the microphone stream
    // stops when this was its last user); during a start, after its build.
    void audioDeviceStopped() override;

    // The time source's now, else the steady clock's. Audio thread, recorders'
    // threads; no allocation, no lock.
    tervik::SteadyTime now() const noexcept
    {
        return timeSource != nullptr ? timeSource->now() : std::chrono::steady_clock::now();
    }

    // A device start's graph is being built (the callback is silent). Any thread.
    bool startPending() const noexcept { return starting.load(); }

    // The gain ramp over the first C x N floats of renderBuffer, to the
    // application's gain. Audio thread.
    void applyGain(int N, int C) noexcept;

    // What the live path's last block (its last piece) did. The audio thread,
    // or a test that pumps the devices by hand on its own thread between blocks.
    const tervik::LivePath::Report& lastBlock() const noexcept { return path.report(); }

    // Whether the callback is attached to a device: set by the start
    // notification, cleared when the device stops. Message thread.
    bool attached() const noexcept { return attachedDevice.load() != nullptr; }

    tervik::GainRamp ramp; // previousGain: NaN at construction and after every start
    // Set by the transport: blocks are silent until the device has been stopped.
    std::atomic<bool> stopRequested{false};
    tervik::InputState inputState;
    // The live graph's current input: the target of every token on inputState;
    // read by this callback and the document timer.
    tervik::InputSlot currentInput;
    // Every edit of the description goes through here (graph/graphedits_juce.h).
    tervik::GraphEdits graph{inputState, currentInput};
    // One rendered block, C channels x N frames, interleaved. Sized at every start
    // for the largest block and channel count expected, so the callback never
    // grows it; a block that would not fit is silent.
    std::vector<float> renderBuffer;
    tervik::ParallelPool pool{1};
    double deviceRate = 0;            // noted at device start
    int longestBlock = 0;             // the device's buffer size at start, frames: the clock's nominal block
    PlaybackFeed feed;                // playPos, fetchedTo
    RecordPath record;                // the record output's rendering, read by the recorders
    TimeSource* timeSource = nullptr; // null: the steady clock; set before the first start

    // Device blocks this callback has seen (any thread may read it).
    std::atomic<std::int64_t> callbacks{0};
    // Blocks that were silent because they did not fit renderBuffer.
    std::atomic<std::int64_t> oversizedBlocks{0};

private:
    int renderLive(tervik::DeviceInput& live, int N, bool monitoring) noexcept;
    int renderPlayback(tervik::FileInput& file, const TransportDocument* document, bool playing,
                       int N) noexcept;
    // The description for the coming run, its build requested.
    void configure(juce::AudioIODevice& device, TransportDocument& document);
    // Live: the microphone's input and every output, built on the worker (the
    // outputs after the microphone's first block).
    void startLive(const DeviceStartPlan& plan);
    // Playback of `recording` from its position.
    void startPlayback(const DeviceStartPlan& plan, tervik::MetaDiskAudio& recording);
    // A start's serial (a later start or stop supersedes it); its swap's
    // outcome, which lets the callback render when it is the latest start's.
    std::uint64_t beginStart();
    void endStart(std::uint64_t serial, const tervik::GraphEdits::Outcome& outcome);

    Transport& transport;
    const std::atomic<float>& gain;
    tervik::LivePath path{tervik::LivePath::Unlocked::feedInput};
    int maxChannels = 0; // the configuration's largest beam count
    std::atomic<bool> configured{false};
    std::atomic<bool> starting{false};         // a start's build is pending
    std::atomic<std::uint64_t> startSerial{0}; // written on the message thread
    std::atomic<juce::AudioIODevice*> attachedDevice{nullptr};
};
