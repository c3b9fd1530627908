/*
 * Drives a live graph on the simulated microphone in simulated time. describeLive gives the live
 * description, and the constructor builds the graph in two edits: first the input, then the
 * monitor and view outputs. Between the two edits it pumps microphone blocks. tick advances time
 * by one timer step and interleaves microphone pumps with output-device blocks through LivePath,
 * in time order. Each microphone pump stamps lastCallback under callbackMutex. The tick then
 * renders the view output and resamples its newest frames into the returned buffer.
 */
#include "simview.h"

#include "sim/simaudio.h"

#include "core/retire.h"
#include "device/sounddev_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/graphedits_juce.h"
#include "graph/output.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace tervik::sim
{
namespace
{
// 192 / 96000 gives 2 ms per microphone block. 512 / 48000 gives about 10.67 ms per output block.
constexpr double kMicPeriod = SimAudioDevice::kMicrophoneBlock / SimAudioDevice::kMicrophoneRate;
constexpr double kInterval = ViewFeed::kDeviceBlock / ViewFeed::kDeviceRate;
} // namespace

void describeLive(InputState& s)
{
    s.procInterval = kInterval;
    // The 0.5 s ring of block spectra: ceil(0.5 / 0.010667) gives 47 intervals.
    s.nIntervalBuffer = static_cast<int>(std::ceil(0.5 / kInterval));
    s.anyDev = true;
    s.start = true;
    auto clock = std::make_shared<ClockState>();
    clock->owner = &s;
    clock->pnom = kInterval;
    clock->T = 10;
    clock->p = 1e-4;
    // 8192 frames at 48 kHz gives about 0.171 s.
    clock->maxDly = 8192 / ViewFeed::kDeviceRate;
    s.clocks = {clock};
}

// Every time stamp is epoch plus simulated seconds, so nothing depends on the real clock.
ViewFeed::ViewFeed(const char* monitor) : epoch(SteadyTime{} + std::chrono::hours(1))
{
    installSimulator();
    GraphEdits graph(state, slot);
    const auto started = graph.edit(describeLive);
    if (!started.ok()) throw std::runtime_error("ViewFeed: " + started.error());
    live = std::dynamic_pointer_cast<DeviceInput>(slot.load());
    if (live) microphone = dynamic_cast<SimAudioDevice*>(live->soundDev->device.get());
    if (microphone == nullptr || !microphone->isManual())
        throw std::runtime_error("ViewFeed: no simulated microphone in manual pace (TERVIK_SIMULATOR)");

    // The outputs are made once the microphone has told its temperature, as a
    // document opened while the microphone runs makes them.
    while (tMic + kMicPeriod <= 0.05)
    {
        tMic += kMicPeriod;
        microphone->pump(1);
        std::lock_guard lock(live->soundDev->callbackMutex);
        live->soundDev->lastCallback = at(tMic);
    }
    const auto outputs = graph.edit(
        [monitor](InputState& s)
        {
            auto out = s.makeOutput(kMonitorSlot);
            out->setBeamformer(monitor);
            out->bufferSize = 8192;
            out->readerRate = static_cast<float>(kDeviceRate);
            applyViewOutput(s, true);
        });
    if (!outputs.ok()) throw std::runtime_error("ViewFeed: " + outputs.error());
    {
        std::lock_guard lock(live->outputMutex);
        // Slot 0 holds the monitor and slot 1 the view. The monitor's ring row width sets the
        // channel count of monitorBlock.
        if (live->outputs.size() > 1) view = live->outputs[1];
        if (!live->outputs.empty() && live->outputs[0])
            monitorBlock.resize(static_cast<std::size_t>(kDeviceBlock) *
                                static_cast<std::size_t>(live->outputs[0]->ring.getRowWidth()));
    }
    if (!view) throw std::runtime_error("ViewFeed: the view output was not built");
    frames.assign(static_cast<std::size_t>(kViewFrames) * 4, 0.0f);
    // The output device starts where the microphone left off, so neither device runs ahead at the
    // first tick.
    now = tOut = tMic;
}

ViewFeed::~ViewFeed()
{
    // Stopping cannot be reported from a destructor; the graph goes anyway.
    GraphEdits(state, slot).setRunning(false);
    view.reset();
    live.reset();
    // The feed's own references are dropped first, so releaseRetired can free what the graph
    // retired.
    slot.store(nullptr);
    releaseRetired();
}

SteadyTime ViewFeed::at(double t) const
{
    return epoch +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(t));
}

const std::vector<float>& ViewFeed::tick()
{
    now += kTick;
    // The devices' blocks due by now, interleaved by their times. Each capture is
    // stamped up to 0.2 ms late (a fixed sequence): the drift estimator needs
    // observations with some spread.
    while (true)
    {
        const double nextMic = tMic + kMicPeriod, nextOut = tOut + kInterval;
        if (nextMic > now && nextOut > now) break;
        // On a tie the microphone goes first, so its block is captured before an output block due
        // at the same instant.
        if (nextMic <= nextOut)
        {
            tMic = nextMic;
            microphone->pump(1);
            // late%1000/1000 × 0.2 ms gives a delay from 0 to about 0.2 ms. For example, 500 gives
            // 0.1 ms.
            late = (late * 1103515245u + 12345u) & 0x7fffffffu;
            std::lock_guard lock(live->soundDev->callbackMutex);
            live->soundDev->lastCallback = at(tMic + 0.2e-3 * double(late % 1000) / 1000.0);
        }
        else
        {
            tOut = nextOut;
            // The monitor's channel count is recovered as monitorBlock.size() / kDeviceBlock.
            path.block(*live, at(tOut), kDeviceBlock, monitorBlock.data(),
                       static_cast<int>(monitorBlock.size() / kDeviceBlock), pool);
        }
    }
    // The document timer's view step.
    if (!renderView) return frames;
    view->proc(ParallelPool::single);
    quickResample(*view, kViewRate, kViewFrames, frames.data(), 0);
    return frames;
}
} // namespace tervik::sim
