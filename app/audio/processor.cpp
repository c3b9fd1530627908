#include "audio/processor.h"

#include "system/debuglog.h"

#include "core/errorcodes.h"
#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "dsp/resample.h"
#include "formats/configfile.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "recording/diskaudio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <system_error>

namespace
{
// The largest channel count of any beamformer of the configuration: the most
// beams of an orientation, or the array's capsules (84), which the raw array
// renders without a beam list of its own.
int largestBeamCount()
{
    int most = 1;
    const tervik::ConfigFile* config = tervik::getConfigFile();
    if (config == nullptr) return most;
    for (std::size_t bf = 0; bf < config->getNbeamformers(); ++bf)
        for (int o = 0; o < config->getNorientations(int(bf)); ++o)
        {
            int beams = 0, capsules = 0;
            try
            {
                config->getBeamDims(int(bf), o, nullptr, &capsules, &beams, nullptr);
            }
            catch (...)
            {
                continue;
            }
            most = std::max({most, beams, capsules});
        }
    return most;
}

// Frames of the render buffer at least: a device's block, twice, fits for
// blocks up to 2048 frames.
constexpr int kRenderFrames = 4096;

// What a failed graph edit left: reported on standard output (the device start
// has nobody to show a message to; the block stays silent).
void report(const char* where, const std::string& why)
{
    std::cout << where << ": " << why << '\n';
}
} // namespace

AppProcessor::AppProcessor(Transport& t, const std::atomic<float>& g) : transport(t), gain(g)
{
    auto out0 = inputState.makeOutput(0);
    const tervik::ConfigFile* config = tervik::getConfigFile();
    if (config != nullptr && config->getNbeamformers() > 0) out0->setBeamformer(0);
    if (inputState.clocks.empty()) inputState.clocks.resize(1);
    auto clock = std::make_shared<tervik::ClockState>();
    clock->pnom = 0;
    clock->T = 10;
    clock->maxDly = 0.1;
    clock->maxRate = 9e-5;
    clock->margin = 0.001;
    clock->p = 1e-4;
    clock->owner = &inputState;
    inputState.clocks[0] = clock;
    // The recorder renders from the capture ring: an output device that stalls
    // for up to about two seconds loses none of a take (64 MB of ring).
    inputState.captureSeconds = 2.0;
    maxChannels = largestBeamCount();
    // Room for the usual devices' blocks now: a start then only clears it (its
    // pages, megabytes, are not touched for the first time at a user's click).
    renderBuffer.assign(static_cast<std::size_t>(kRenderFrames) * static_cast<std::size_t>(maxChannels),
                        0.0f);
}

AppProcessor::~AppProcessor() = default;

void AppProcessor::applyGain(int N, int C) noexcept
{
    ramp.apply(renderBuffer.data(), N, C, gain.load(std::memory_order_relaxed));
}

void AppProcessor::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int H,
                                                    int N, const juce::AudioIODeviceCallbackContext&)
{
    // The graph objects this block drops last go back to the message thread.
    const tervik::AudioThreadScope audioThread;
    callbacks.fetch_add(1, std::memory_order_relaxed);
    const juce::ScopedNoDenormals noDenormals;
    const bool stopping = stopRequested.load();
    // The current document cannot die before this block is over.
    const CurrentDocument::Use document(transport.currentDocument);
    int R = 0;
    if (N > 0 && configured.load())
    {
        const std::shared_ptr<tervik::InputBase> input = currentInput.load();
        if (auto* file = dynamic_cast<tervik::FileInput*>(input.get()))
            R = stopping ? 0 : renderPlayback(*file, document.get(), transport.mode.load() == Mode::play, N);
        else if (auto* live = dynamic_cast<tervik::DeviceInput*>(input.get()))
            R = renderLive(*live, N, transport.monitoring.load() && !stopping);
    }
    tervik::copyToDevice(stopping ? nullptr : renderBuffer.data(), stopping ? 0 : R, outputs, H, N);
}

int AppProcessor::renderLive(tervik::DeviceInput& live, int N, bool monitoring) noexcept
{
    const int fit = static_cast<int>(renderBuffer.size() / static_cast<std::size_t>(N));
    if (fit < maxChannels)
    {
        oversizedBlocks.fetch_add(1);
        return 0;
    }
    const tervik::SteadyTime now = this->now();
    // The clock step and the input stage run in every block; the monitor output is
    // rendered only while the clock is locked, the record output always. A block
    // longer than the device's buffer size (the clock's nominal block) goes in
    // pieces of that size, in the channels of the first; a piece that renders
    // fewer (an edit between pieces) stays silent.
    const int most = longestBlock > 0 ? longestBlock : N;
    int C = 0;
    for (int done = 0; done < N;)
    {
        const int n = std::min(most, N - done);
        float* dst = renderBuffer.data() + static_cast<std::ptrdiff_t>(done) * C;
        // Pieces of one block step the clock at one moment, as the block's continuation.
        const int got = path.block(live, now, n, dst, done == 0 ? fit : C, pool, 0, done);
        record.render(live, path.report().rows, path.report().caughtUp, pool);
        if (done == 0)
            C = got;
        else if (got < C)
            std::fill(dst, dst + static_cast<std::ptrdiff_t>(n) * C, 0.0f);
        done += n;
    }
    if (C <= 0) return 0;
    if (!monitoring)
        std::fill(renderBuffer.begin(), renderBuffer.begin() + static_cast<std::ptrdiff_t>(C) * N, 0.0f);
    else
        applyGain(N, C);
    return C;
}

int AppProcessor::renderPlayback(tervik::FileInput& file, const TransportDocument* document, bool playing,
                                 int N) noexcept
{
    std::shared_ptr<tervik::Output> out0;
    {
        std::lock_guard lock(file.outputMutex);
        if (!file.outputs.empty()) out0 = file.outputs[0];
    }
    if (!out0) return 0;
    const int C = out0->filter ? out0->filter->beams : 0;
    if (C <= 0) return 0;
    if (static_cast<std::size_t>(C) * static_cast<std::size_t>(N) > renderBuffer.size())
    {
        oversizedBlocks.fetch_add(1);
        return 0;
    }
    if (document == nullptr || !playing || document->barDragging())
    {
        // The play position stands still while the bar is held.
        std::fill(renderBuffer.begin(), renderBuffer.begin() + static_cast<std::ptrdiff_t>(C) * N, 0.0f);
        return C;
    }
    const float fs = file.getFs();
    const int U = out0->oversample;
    // The block's own length: a device may vary it.
    const PlaybackFeed::Step step = feed.next(N / deviceRate, fs);
    // The rendered frames are numbered in oversampled file frames.
    out0->ring.storeWriteCount(static_cast<std::int64_t>(U) * file.reader.loadReadPosition());
    file.proc(static_cast<unsigned long>(step.frames), pool);
    out0->proc(pool);
    tervik::CyclicalBufferReader<float> reader(&out0->ring, 0);
    const double rate = static_cast<double>(fs * static_cast<float>(U)) / deviceRate;
    // The band-limited reader reaches kPlaybackLag rows further than the six-tap
    // read the feed runs ahead for: it reads that much earlier.
    constexpr double kPlaybackLag = tervik::kBandLimitedReach - tervik::kResampleReach;
    tervik::resampleBandLimited(reader, renderBuffer.data(),
                                static_cast<double>(U) * step.start - kPlaybackLag, rate, N, C);
    applyGain(N, C);
    feed.commit(step);
    return C;
}

void AppProcessor::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    if (device == nullptr) return;
    attachedDevice = device;
    TransportDocument* document = transport.currentDocument.get();
    if (document == nullptr) return;
    configured = false;
    configure(*device, *document);
}

void AppProcessor::configure(juce::AudioIODevice& device, TransportDocument& document)
{
    deviceRate = device.getCurrentSampleRate();
    if (dbglevel > 0 && dbgstream != nullptr)
    {
        *dbgstream << "sample rate = " << deviceRate << "\n";
        *dbgstream << "block size  = " << device.getDefaultBufferSize() << "\n";
    }
    const int A = device.getCurrentBufferSizeSamples();
    const bool live = transport.mode.load() == Mode::record || transport.monitoring.load();
    tervik::MetaDiskAudio& recording = document.recording();
    const auto plan = planDeviceStart(deviceRate, A, live, recording.info.rate);
    // A device that reports no rate or block length: nothing may divide by it.
    if (!plan) return;
    longestBlock = A;

    // Room for the largest block a device of this size delivers, in every
    // beamformer's channels.
    const std::size_t frames = static_cast<std::size_t>(std::max(2 * A, kRenderFrames));
    renderBuffer.assign(frames * static_cast<std::size_t>(maxChannels), 0.0f);
    ramp.reset();
    if (live)
        startLive(*plan);
    else
        startPlayback(*plan, recording);
}

void AppProcessor::startLive(const DeviceStartPlan& plan)
{
    // A new rate or block replaces the input, and so every output: built on
    // the graph edits' worker, with the outputs a document asked for meanwhile.
    // Outputs are set up at the temperature the microphone reports, and one
    // that has delivered nothing yet since the program started reports none
    // (0 degrees C): outputs set up there would render wrongly until the
    // refresh had recomposed their kernels one by one (seconds; a view output
    // points sounds the wrong way meanwhile). So the worker starts the input
    // and builds the outputs once the microphone has delivered its first block.
    const std::uint64_t serial = beginStart();
    graph.editInputPrepared(
        [plan](tervik::InputState& s)
        {
            tervik::applyOutputRate(s, plan, true);
            s.outputs.at(tervik::kMonitorSlot)->bufferSize = liveMonitorRing(plan, tervik::SoundDev::kRate);
            s.serialNumber.clear();
            s.recording = nullptr;
            s.fileFirstFrame = -1;
            s.anyDev = true;
            s.start = true;
        },
        [this, serial](const tervik::GraphEdits::Outcome& outcome) { endStart(serial, outcome); }, true);
}

void AppProcessor::startPlayback(const DeviceStartPlan& plan, tervik::MetaDiskAudio& recording)
{
    const int channels = recording.info.channels;
    const std::int64_t first = channels > 0 ? recording.pos / channels : 0;
    feed.seek(static_cast<double>(first));
    const std::uint64_t serial = beginStart();
    graph.editInputPrepared(
        [plan, r = &recording, first](tervik::InputState& s)
        {
            tervik::applyOutputRate(s, plan, false);
            s.serialNumber.clear();
            s.recording = r;
            s.fileFirstFrame = first;
            s.fileBufferSeconds = 1.0f;
            s.anyDev = false;
        },
        [this, serial, first](const tervik::GraphEdits::Outcome& outcome)
        {
            // The file ring is empty at the play position; the document timer
            // refills it from there.
            if (serial != startSerial.load() || !outcome.ok()) return endStart(serial, outcome);
            if (auto* file = dynamic_cast<tervik::FileInput*>(currentInput.load().get()))
            {
                file->ring.storeWriteCount(first);
                file->reader.storeReadPosition(first);
            }
            endStart(serial, outcome);
        },
        false);
}

std::uint64_t AppProcessor::beginStart()
{
    starting = true;
    return ++startSerial;
}

void AppProcessor::endStart(std::uint64_t serial, const tervik::GraphEdits::Outcome& outcome)
{
    // A later start or a stop joined this one's build: theirs is the word.
    if (serial != startSerial.load()) return;
    if (!outcome.ok()) report("audio device start", outcome.error());
    if (dbglevel > 0 && dbgstream != nullptr)
        *dbgstream << "Device start " << (outcome.ok() ? "done" : "failed") << std::endl;
    configured = outcome.ok();
    starting = false;
}

void AppProcessor::audioDeviceStopped()
{
    attachedDevice = nullptr;
    if (starting.load())
    {
        // A start still being built: the stop joins its build, after it.
        ++startSerial;
        starting = false;
        graph.editPrepared([](tervik::InputState& s) { s.start = false; },
                           [](const tervik::GraphEdits::Outcome& outcome)
                           {
                               if (!outcome.ok()) report("audio device stop", outcome.error());
                           });
        return;
    }
    const auto outcome = graph.setRunning(false);
    if (!outcome.ok()) report("audio device stop", outcome.error());
}
