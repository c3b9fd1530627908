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
// - the host's message thread: construction, destruction, prepareToPlay in the
//   usual case, releaseResources, the state operations, the bus-layout
//   questions, the editor and the deferred device refresh (JUCE's message
//   thread, which in some hosts is a thread of JUCE's own);
// - the host's audio thread: processBlock and, when the delivered block's period
//   differs from the prepared one, prepareToPlay (a rebuild on the audio thread,
//   which takes the graph's mutex and allocates).
// processBlock otherwise allocates nothing, takes locks only to copy shared
// pointers (inside the engine's live path) and throws nothing.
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

class VelmoraAudioProcessor : public juce::AudioProcessor, private juce::AsyncUpdater
{
public:
    // Builds the graph description (output 0 on the configuration's first
    // beamformer, clock 0), the "gain" parameter and the debug log, installs the
    // simulated microphone when TERVIK_SIMULATOR asks for it, and posts the
    // deferred device refresh. The graph stays inactive until prepareToPlay.
    VelmoraAudioProcessor();
    // Drops the graph (a started microphone stream is given back); a pending
    // deferred refresh then does nothing.
    ~VelmoraAudioProcessor() override;

    const juce::String getName() const override;
    // Sizes the description for blocks of `block` frames at `sampleRate` and
    // starts the microphone (a rebuild on this thread). A rate that is not a
    // positive number or a block of 0 or fewer frames is refused: nothing changes.
    void prepareToPlay(double sampleRate, int block) override;
    // Stops the microphone stream (start = false, rebuilt at once).
    void releaseResources() override;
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
    // channels floats, interleaved; sized by prepareToPlay for the largest block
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

private:
    void handleAsyncUpdate() override;
    // Posts refreshDevices to the message thread; it does nothing once this
    // processor is gone. Any thread.
    void postDeviceRefresh();
    // The deferred device refresh: applies the description once and refreshes an
    // open editor's Microphone row. Message thread.
    void refreshDevices();

    // The period the description was last prepared for (clock 0's pnom), seconds;
    // NaN before the first preparation. Written by prepareToPlay, read by
    // processBlock.
    std::atomic<double> preparedPeriod{std::numeric_limits<double>::quiet_NaN()};
    // The "gain" parameter's value, read once per block.
    std::atomic<float>* gain = nullptr;
    juce::RangedAudioParameter* gainParameter = nullptr;
    tervik::LivePath path{tervik::LivePath::Unlocked::holdInput};
    // The input the previous block rendered from (compared only, never used):
    // when it changes, graph objects this thread released may wait in the retire
    // list, and the message thread is asked to free them.
    const void* lastInput = nullptr;
    // Shared with the posted refresh: cleared by the destructor, so a refresh
    // that runs after it does nothing.
    std::shared_ptr<std::atomic<VelmoraAudioProcessor*>> alive;
};
