// The audio processor of the VST3 plug-in: renders the live microphone through
// the beamformer of its output slot 0 into the host's output bus, with one
// automatable parameter, the output gain. The host's input signal is never read.
//
// The processor owns its graph description (tervik::InputState): output slot 0
// and clock slot 0 from construction on (nothing removes them), output slot 1
// while an editor is open (the sound-field view; the editor renders it). Every
// edit goes through a token whose release rebuilds the live graph and stores
// the new input in `currentInput`, which processBlock and the editor's timer
// read on other threads (an atomic hand-over, never under the graph's mutex).
//
// Threads:
// - the host's message thread: construction, destruction, prepareToPlay,
//   releaseResources, the state operations, the bus-layout questions, the
//   editor, the deferred device refresh and the timer that frees the graph
//   objects the audio thread let go of (JUCE's message thread, which in some
//   hosts is a thread of JUCE's own);
// - the host's audio thread: processBlock, for blocks of any length. It never
//   prepares: it allocates nothing, edits no graph, takes locks only to copy
//   shared pointers (inside the engine's live path), logs and posts nothing and
//   throws nothing. What it hands to the message thread goes through an atomic
//   flag that the timer polls.
//
// Block lengths: prepareToPlay's block is the longest the host will send; it
// sizes the render buffer and is clock 0's nominal period, with the host's rate
// as the clock's output rate. Blocks of 1 frame up to it feed that one clock,
// each counting its own frames; a longer block (which VST3 does not allow) is
// rendered in pieces of the prepared length.
//
// Every failure that a graph rebuild passes on (an output whose filter set
// cannot be built, exhausted memory) is caught in the operations the host or the
// message loop calls; the current input then stays as it was.
//
// Positions and units: the host's rate and block in frames; the gain is a linear
// amplitude factor (the "gain" parameter's value); renderBuffer is frames x
// channels floats, interleaved.
#pragma once

#include "clock/sync.h"
#include "core/parallel.h"
#include "graph/graphedits_juce.h"
#include "graph/inputstate.h"
#include "graph/livepath_juce.h"
#include "vu.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

class VelmoraAudioProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    // Builds the graph description (output 0 on the configuration's first
    // beamformer, clock 0), the "gain" parameter and the debug log, installs the
    // simulated microphone when TERVIK_SIMULATOR asks for it, posts the
    // deferred device refresh and starts the release timer. The graph stays
    // inactive until prepareToPlay. Message thread.
    VelmoraAudioProcessor();
    // Drops the graph (a started microphone stream is given back); a pending
    // deferred refresh then does nothing.
    ~VelmoraAudioProcessor() override;

    const juce::String getName() const override;
    // Sizes the description for blocks of up to `block` frames at `sampleRate`
    // (clock 0: nominal period block / sampleRate, output rate sampleRate; the
    // render buffer for `block` frames) and starts the microphone (a rebuild on
    // this thread; allocates). The only place that prepares: a change of rate or
    // longest block arrives here. A rate that is not a positive number or a
    // block of 0 or fewer frames is refused: nothing changes. Message thread,
    // while the host processes no block.
    void prepareToPlay(double sampleRate, int block) override;
    // Stops the microphone stream (start = false, rebuilt at once).
    void releaseResources() override;
    // Renders the live microphone into a block of any length (0 frames: returns
    // at once; before the first preparation: silence). Audio thread; no
    // allocation, no lock beyond copying shared pointers, no message.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int) override;
    const juce::String getProgramName(int) override;
    void changeProgramName(int, const juce::String&) override;
    // The state text of pluginstate.h.
    void getStateInformation(juce::MemoryBlock& destination) override;
    // Parses and applies a state text under one token; a chunk that is not JSON
    // changes nothing, and the rebuild's failure leaves the current input. An
    // open editor's configuration panel is refreshed afterwards on the message
    // thread.
    void setStateInformation(const void* data, int sizeInBytes) override;
    void processorLayoutsChanged() override;
    // A main output of a channel count that some beamformer renders (or the raw
    // array's), with an input that is disabled, empty or of the same set.
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // The output channel counts a host may choose: index = count, true =
    // accepted. Filled once per process from a configuration of its own. Any
    // thread after the first call.
    static const std::vector<bool>& supportedOutputCounts();

    // Linear gain applied at the end of the previous rendered block; NaN after
    // construction and after every prepareToPlay (no ramp into the next block).
    float previousGain = std::numeric_limits<float>::quiet_NaN();
    // The live graph's current input: the target of every token of this
    // processor and its editor.
    tervik::InputSlot currentInput;
    // One rendered block between the resampler and the host's buffer: block x
    // channels floats, interleaved; sized by prepareToPlay for the longest block
    // and the host's channels, so processBlock never grows it.
    std::vector<float> renderBuffer;
    // Jobs of the input stage and output 0, run in order on the audio thread.
    tervik::ParallelPool pool{1};
    // The scale of the "gain" parameter and of the editor's fader.
    VU gainScale = faderScale;
    // The one parameter, "gain" (a linear level). The editor attaches to it.
    juce::AudioProcessorValueTreeState parameters;
    // The graph description.
    tervik::InputState inputState;
    // Every edit of the description goes through here (graph/graphedits_juce.h).
    tervik::GraphEdits graph{inputState, currentInput};

    // For tests and the test host: the steady clock that processBlock steps the
    // drift estimator with (a test runs in simulated time), and what happened.
    std::function<tervik::SteadyTime()> clockSource;
    // Graph preparations so far (prepareToPlay runs that were not refused).
    std::atomic<int> preparations{0};
    // What the last processBlock's live path did (audio thread; read it between blocks).
    const tervik::LivePath::Report& lastBlock() const noexcept { return path.report(); }

    // Set by processBlock when graph objects it let go of wait in the retire list;
    // the timer clears it and frees them. Any thread.
    std::atomic<bool> retiredWaiting{false};

private:
    // Frees what retiredWaiting announces. Message thread, every 33 ms.
    void timerCallback() override;
    // Posts refreshDevices to the message thread; it does nothing once this
    // processor is gone. Any thread.
    void postDeviceRefresh();
    // The deferred device refresh: applies the description once and refreshes an
    // open editor's Microphone row. Message thread.
    void refreshDevices();

    // The longest block prepared for, frames; 0 before the first preparation.
    // Written by prepareToPlay (after renderBuffer), read by processBlock.
    std::atomic<int> preparedFrames{0};
    // The "gain" parameter's value, read once per block.
    std::atomic<float>* gain = nullptr;
    juce::RangedAudioParameter* gainParameter = nullptr;
    tervik::LivePath path{tervik::LivePath::Unlocked::holdInput};
    // Shared with the posted refresh: cleared by the destructor, so a refresh
    // that runs after it does nothing.
    std::shared_ptr<std::atomic<VelmoraAudioProcessor*>> alive;
};
