/*
 * Fills the outputs of a JUCE audio device from the DeviceInput currently held in an input slot,
 * and can record a tap of the rendered channels with one Block record per tapped callback. Each
 * callback copies the selected outputs and the input's first clock under their mutexes. It then
 * advances a LivePath to the current or manually set time, renders each output interleaved into a
 * scratch block and spreads its channels over consecutive device channels. Atomic counters publish
 * progress to other threads, and each record is written before blocksTapped is advanced.
 */
#include "simhost.h"

#include "core/retire.h"
#include "graph/deviceinput_juce.h"
#include "graph/output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace tervik::sim
{
// Negative tap sizes give an empty tap. The record array holds tapFrames/16 + 1 entries, enough
// for one per tapped callback while callbacks carry at least 16 frames. block is scratch for
// blockFrames interleaved frames of channels values each.
LiveMonitor::LiveMonitor(InputSlot& s, std::vector<int> outputSlots, int blockFrames, int channels,
                         std::int64_t tapFrames, int tapChannelCount)
    : tap(static_cast<std::size_t>(std::max<std::int64_t>(tapFrames, 0)) *
          static_cast<std::size_t>(std::max(tapChannelCount, 0))),
      tapChannels(std::max(tapChannelCount, 0)),
      blocks(tapChannels > 0 ? static_cast<std::size_t>(std::max<std::int64_t>(tapFrames, 0) / 16 + 1) : 0),
      slot(s), slots(std::move(outputSlots)), maxBlock(blockFrames), maxChannels(channels),
      chosen(slots.size()), block(static_cast<std::size_t>(blockFrames) * static_cast<std::size_t>(channels))
{
}

void LiveMonitor::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    // Only the sample rate is kept; a null device leaves the previous value.
    if (device != nullptr) deviceRate = device->getCurrentSampleRate();
}

void LiveMonitor::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                   int numOutputs, int N,
                                                   const juce::AudioIODeviceCallbackContext&)
{
    const AudioThreadScope audioThread;
    const juce::ScopedNoDenormals noDenormals;
    // All outputs start silent, so a callback that renders nothing, and any device channel no
    // output reaches, plays zeros.
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr) std::fill(outputs[c], outputs[c] + N, 0.0f);
    const std::int64_t index = callbacks.load(std::memory_order_relaxed);
    bool rendered = false;
    int deviceChannel = 0; // next device channel to fill
    const std::int64_t tapAt = tapWritten.load(std::memory_order_relaxed);
    Block record;
    record.tapFrame = tapAt;
    record.start = record.end = std::numeric_limits<double>::quiet_NaN();
    // The tap takes this callback only if all N frames fit, and its region is cleared first, so
    // channels no output fills stay zero; once the tap is full, later callbacks are neither tapped
    // nor recorded.
    const bool tapping = tapChannels > 0 && tapAt + N <= static_cast<std::int64_t>(tap.size()) / tapChannels;
    if (tapping) std::fill(tap.begin() + tapAt * tapChannels, tap.begin() + (tapAt + N) * tapChannels, 0.0f);

    // Holding the shared pointer keeps the input alive for the whole callback even if the slot is
    // replaced. Only a DeviceInput is rendered, and N above maxBlock is skipped, because block
    // holds at most maxBlock frames.
    const std::shared_ptr<InputBase> input = slot.load();
    auto* live = dynamic_cast<DeviceInput*>(input.get());
    std::shared_ptr<Clock> clock;
    if (live != nullptr && N > 0 && N <= maxBlock)
    {
        {
            std::lock_guard lock(live->outputMutex);
            // Negative or out-of-range slot numbers yield a null output, which the render loop
            // skips.
            for (std::size_t i = 0; i < slots.size(); ++i)
                chosen[i] = slots[i] >= 0 && static_cast<std::size_t>(slots[i]) < live->outputs.size()
                                ? live->outputs[static_cast<std::size_t>(slots[i])]
                                : nullptr;
        }
        {
            std::lock_guard lock(live->clockMutex);
            if (!live->clocks.empty()) clock = live->clocks[0];
        }
    }
    if (clock)
    {
        const LivePath::Span span =
            path.advance(*live, *clock, manualTime ? now : std::chrono::steady_clock::now(), N, pool);
        const LivePath::Report& report = path.report();
        record.wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        record.start = span.start;
        record.end = span.end;
        record.capturePos = report.capturePos;
        record.captureCount = report.captureCount;
        record.backlog = report.backlog;
        record.caughtUp = report.caughtUp;
        // Nothing renders unless the span is locked.
        for (std::size_t i = 0; i < chosen.size() && span.locked(); ++i)
        {
            Output* out = chosen[i].get();
            if (out == nullptr) continue;
            const int C = path.render(*out, input->getFs(), span, N, block.data(), maxChannels, pool);
            // missing and overwritten come from the first slot's render only; if that slot has no
            // output they are not set.
            if (i == 0) record.missing = report.missing, record.overwritten = report.overwritten;
            // deviceChannel keeps counting past numOutputs, so channels that do not fit on the
            // device are dropped, and only the first tapChannels reach the tap. For example,
            // outputs of 4 and 2 channels on a 4-channel device fill channels 0-3 with the first
            // and drop the second.
            for (int c = 0; c < C; ++c, ++deviceChannel)
            {
                if (deviceChannel < numOutputs && outputs[deviceChannel] != nullptr)
                    for (int j = 0; j < N; ++j)
                        outputs[deviceChannel][j] = block[static_cast<std::size_t>(j) * C + c];
                if (tapping && deviceChannel < tapChannels)
                    for (int j = 0; j < N; ++j)
                        tap[static_cast<std::size_t>(tapAt + j) * tapChannels + deviceChannel] =
                            block[static_cast<std::size_t>(j) * C + c];
            }
            rendered = true;
        }
    }
    // Releasing the copies here means no output stays referenced by the monitor between callbacks.
    for (auto& out : chosen)
        out.reset();

    if (rendered)
    {
        // firstLocked takes the index of the first rendering callback once and then stays; after
        // that, every callback without a render adds to unlockedAfter.
        std::int64_t expected = -1;
        firstLocked.compare_exchange_strong(expected, index);
    }
    else if (firstLocked.load() >= 0)
        unlockedAfter.fetch_add(1);
    if (tapping)
    {
        const std::int64_t b = blocksTapped.load(std::memory_order_relaxed);
        if (b < static_cast<std::int64_t>(blocks.size()))
        {
            record.rendered = rendered;
            blocks[static_cast<std::size_t>(b)] = record;
            blocksTapped.store(b + 1);
        }
        tapWritten.store(tapAt + N);
    }
    // callbacks counts every callback, rendered or not, and supplies the index the next one uses.
    callbacks.store(index + 1);
}
} // namespace tervik::sim
