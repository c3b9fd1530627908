#include "PluginProcessor.h"

#include "PluginEditor.h"
#include "debuglog.h"
#include "hostcopy.h"
#include "pluginstate.h"

#include "core/retire.h"
#include "formats/configfile.h"
#include "graph/deviceinput_juce.h"
#include "sim/simaudio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <locale>
#include <mutex>
#include <sstream>
#include <system_error>

namespace
{
// A failed graph edit left the current input as it was; its reason goes to the
// debug log.
void logFailure(const tervik::GraphEdits::Outcome& outcome)
{
    if (!outcome.ok() && tervik::plugin::debugLevel() > 0)
        tervik::plugin::writeDebugLog("graph rebuild failed: " + outcome.error() + "\n");
}

// Equal within single precision: a difference of at most 2^-23 of the larger
// magnitude, or at most the smallest normal float.
bool sameLevel(float a, float b)
{
    const float d = std::fabs(a - b);
    return d <= std::numeric_limits<float>::min() ||
           d <= std::max(std::fabs(a), std::fabs(b)) * std::numeric_limits<float>::epsilon();
}

std::unique_ptr<juce::AudioParameterFloat> makeGainParameter(const VU& scale)
{
    return std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"gain", 1}, "Gain", scale.normalisableRange(), 1.0f,
        juce::AudioParameterFloatAttributes()
            .withLabel("dB")
            .withCategory(juce::AudioProcessorParameter::outputGain)
            .withStringFromValueFunction([](float level, int maxLength)
                                         { return VU::levelToString(level, maxLength); })
            .withValueFromStringFunction([](const juce::String& text) { return VU::stringToLevel(text); }));
}

std::string number(double value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}
} // namespace

VelmoraAudioProcessor::VelmoraAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "Tervik", {makeGainParameter(gainScale)}),
      alive(std::make_shared<std::atomic<VelmoraAudioProcessor*>>(this))
{
    gain = parameters.getRawParameterValue("gain");
    gainParameter = parameters.getParameter("gain");

    // The simulated microphone stands in for the hardware when the host's
    // environment names a scene (TERVIK_SIMULATOR); otherwise this does nothing.
    static std::once_flag simulator;
    std::call_once(simulator, [] { tervik::sim::installSimulator(); });

    tervik::plugin::openDebugLog();

    postDeviceRefresh();

    // Graph objects the audio thread let go of are freed here, whether or not an
    // editor (whose timer frees them too) is open.
    startTimer(33);

    inputState.makeOutput(0);
    auto clock = std::make_shared<tervik::ClockState>();
    clock->owner = &inputState;
    if (inputState.clocks.empty()) inputState.clocks.resize(1);
    inputState.clocks[0] = clock;
    try
    {
        if (tervik::getConfigFile()->getNbeamformers() > 0) inputState.outputs[0]->setBeamformer(0);
    }
    catch (...)
    {
        // No configuration: output 0 keeps index 0 and nothing renders.
    }
}

VelmoraAudioProcessor::~VelmoraAudioProcessor()
{
    alive->store(nullptr);
    stopTimer();
    // Graph objects an audio thread released last wait in the retire list.
    tervik::releaseRetired();
}

void VelmoraAudioProcessor::postDeviceRefresh()
{
    std::weak_ptr<std::atomic<VelmoraAudioProcessor*>> liveness = alive;
    juce::MessageManager::callAsync(
        [liveness]
        {
            // The processor may be gone (a host's compatibility query builds and
            // destroys one before the message loop runs).
            if (const auto self = liveness.lock())
                if (VelmoraAudioProcessor* p = self->load()) p->refreshDevices();
        });
}

void VelmoraAudioProcessor::refreshDevices()
{
    logFailure(graph.rebuild());
    juce::AudioProcessorEditor* editor = getActiveEditor();
    if (auto* ours = dynamic_cast<VelmoraAudioProcessorEditor*>(editor)) ours->updateConnected();
}

void VelmoraAudioProcessor::timerCallback()
{
    if (retiredWaiting.exchange(false, std::memory_order_acquire)) tervik::releaseRetired();
}

const juce::String VelmoraAudioProcessor::getName() const
{
    return "tervik";
}

void VelmoraAudioProcessor::prepareToPlay(double sampleRate, int block)
{
    if (tervik::plugin::debugLevel() > 0)
        tervik::plugin::writeDebugLog("sample rate = " + number(sampleRate) +
                                      "\nblock size  = " + std::to_string(block) + "\n");
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate) || block <= 0) return;

    previousGain = std::numeric_limits<float>::quiet_NaN();
    // The longest block sets the clock's period; shorter ones count their frames.
    if (const auto rate = tervik::planOutputRate(sampleRate, block, 0.05))
        logFailure(graph.setOutputRate(*rate, true));
    ++preparations;

    // Room for the longest block on every channel the host's buses have.
    const int channels = std::max({getTotalNumOutputChannels(), getTotalNumInputChannels(), 1});
    renderBuffer.assign(static_cast<std::size_t>(block) * static_cast<std::size_t>(channels), 0.0f);
    preparedFrames.store(block, std::memory_order_release);
}

void VelmoraAudioProcessor::releaseResources()
{
    logFailure(graph.setRunning(false));
}

void VelmoraAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // JUCE's VST3 client passes blocks of 0 frames (parameter changes alone).
    const int N = buffer.getNumSamples();
    if (N <= 0) return;
    const juce::ScopedNoDenormals noDenormals;
    // Graph objects this thread releases last go back to the message thread.
    const tervik::AudioThreadScope audioThread;
    const long parked = tervik::parkedByThisThread();

    const int H = buffer.getNumChannels();
    float* const* host = buffer.getArrayOfWritePointers();
    // Nothing a host sets can make the gain other than a finite number.
    float target = gain->load(std::memory_order_relaxed);
    if (!std::isfinite(target)) target = 0.0f;
    const int most = preparedFrames.load(std::memory_order_acquire);
    if (most <= 0)
    {
        // A host must prepare first; until it has, the bus stays silent.
        tervik::plugin::copyToHost(nullptr, 0, N, host, H, previousGain, target);
        return;
    }
    {
        const std::shared_ptr<tervik::InputBase> input = currentInput.load();
        auto* live = dynamic_cast<tervik::DeviceInput*>(input.get());
        const int room = static_cast<int>(renderBuffer.size() / static_cast<std::size_t>(most));
        const tervik::SteadyTime now = clockSource ? clockSource() : std::chrono::steady_clock::now();
        // The gain ramps across the whole block; each piece takes its share.
        const float from = std::isnan(previousGain) ? target : previousGain;
        for (int done = 0; done < N;)
        {
            const int n = std::min(most, N - done);
            // Pieces of one block step the clock at one moment, as the block's continuation.
            const int C =
                live ? path.block(*live, now, n, renderBuffer.data(), std::min(H, room), pool, 0, done) : 0;
            const float to =
                done + n == N
                    ? target
                    : from + (target - from) * (static_cast<float>(done + n) / static_cast<float>(N));
            tervik::plugin::copyToHost(renderBuffer.data(), C, n, host, H, previousGain, to, done);
            done += n;
        }
    }
    // Parked graph objects (the input dropped above among them) wait for the timer.
    if (tervik::parkedByThisThread() != parked) retiredWaiting.store(true, std::memory_order_release);
}

double VelmoraAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool VelmoraAudioProcessor::acceptsMidi() const
{
    return false;
}

bool VelmoraAudioProcessor::producesMidi() const
{
    return false;
}

bool VelmoraAudioProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* VelmoraAudioProcessor::createEditor()
{
    return new VelmoraAudioProcessorEditor(*this, parameters);
}

bool VelmoraAudioProcessor::hasEditor() const
{
    return true;
}

int VelmoraAudioProcessor::getNumPrograms()
{
    return 1;
}

int VelmoraAudioProcessor::getCurrentProgram()
{
    return 0;
}

void VelmoraAudioProcessor::setCurrentProgram(int) {}

const juce::String VelmoraAudioProcessor::getProgramName(int)
{
    return {};
}

void VelmoraAudioProcessor::changeProgramName(int, const juce::String&) {}

void VelmoraAudioProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    tervik::ConfigFile* config = nullptr;
    try
    {
        config = tervik::getConfigFile();
    }
    catch (...)
    {
        // Without a configuration the names are empty texts.
    }
    const std::string text = tervik::plugin::stateText(inputState, gain->load(), config);
    destination.replaceAll(text.data(), text.size());
}

void VelmoraAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const JSON::BasicValueRef<char> chunk = tervik::plugin::parseState(data, sizeInBytes);
    if (chunk.isNull()) return;
    const juce::NormalisableRange<float>& range = gainParameter->getNormalisableRange();
    logFailure(graph.edit(
        [&](tervik::InputState& s)
        {
            tervik::plugin::applyState(
                s, chunk,
                [&](float level)
                {
                    if (!sameLevel(gain->load(), level))
                        gainParameter->setValueNotifyingHost(gainParameter->convertTo0to1(level));
                },
                range.start, range.end);
        }));
    // An open editor's panel shows the restored settings (and microphone) once
    // the message thread refreshes it; the host may restore on another thread.
    postDeviceRefresh();
}

void VelmoraAudioProcessor::processorLayoutsChanged() {}

const std::vector<bool>& VelmoraAudioProcessor::supportedOutputCounts()
{
    static const std::vector<bool> counts = []
    {
        std::vector<bool> accepted;
        try
        {
            // A configuration of its own, dropped afterwards: the process-wide one
            // is not needed for this answer.
            tervik::ConfigFiles files;
            const tervik::ConfigFile& config = *files.get(2);
            int inputChannels = -1;
            const int n = static_cast<int>(config.getNbeamformers());
            for (int bf = 0; bf < n; ++bf)
            {
                int nchin = 0, beams = 0;
                try
                {
                    config.getBeamDims(bf, 0, nullptr, &nchin, &beams, nullptr);
                }
                catch (...)
                {
                    continue; // a beamformer the configuration cannot describe renders nothing
                }
                if (beams <= 0) continue;
                if (static_cast<std::size_t>(beams) >= accepted.size()) accepted.resize(beams + 1, false);
                accepted[static_cast<std::size_t>(beams)] = true;
                inputChannels = nchin;
            }
            const int raw = std::max(inputChannels, 0);
            if (static_cast<std::size_t>(raw) >= accepted.size()) accepted.resize(raw + 1, false);
            accepted[static_cast<std::size_t>(raw)] = true;
        }
        catch (...)
        {
            // No configuration: no output layout is accepted.
        }
        return accepted;
    }();
    return counts;
}

bool VelmoraAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const juce::AudioChannelSet out =
        layouts.outputBuses.isEmpty() ? juce::AudioChannelSet() : layouts.getMainOutputChannelSet();
    // Sixteen channels only without an LFE channel (third-order Ambisonics, not 9.1.6).
    if (out.size() == 16 && out.getChannelIndexForType(juce::AudioChannelSet::LFE) >= 0) return false;
    if (!layouts.inputBuses.isEmpty())
    {
        const juce::AudioChannelSet in = layouts.getMainInputChannelSet();
        if (!in.isDisabled() && in != out) return false;
    }
    const std::vector<bool>& counts = supportedOutputCounts();
    if (layouts.outputBuses.isEmpty()) return !counts.empty() && counts[0];
    const auto n = static_cast<std::size_t>(out.size());
    return n < counts.size() && counts[n];
}

// JUCE's plug-in client creates each instance through this.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelmoraAudioProcessor();
}
