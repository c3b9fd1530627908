#include "simhost.h"

#include "core/retire.h"
#include "dsp/convolution.h"
#include "dsp/resample.h"
#include "graph/deviceinput_juce.h"
#include "graph/output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace tervik::sim
{
namespace
{
double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
} // namespace

LiveMonitor::LiveMonitor(InputSlot& s, std::vector<int> outputSlots, int blockFrames, int channels,
                         std::int64_t tapFrames, int tapChannelCount)
    : tap(static_cast<std::size_t>(std::max<std::int64_t>(tapFrames, 0)) *
          static_cast<std::size_t>(std::max(tapChannelCount, 0))),
      tapChannels(std::max(tapChannelCount, 0)),
      blocks(tapChannels > 0 ? static_cast<std::size_t>(std::max<std::int64_t>(tapFrames, 0) / 16 + 1) : 0),
      renderSeconds(outputSlots.size()), slot(s), slots(std::move(outputSlots)), maxBlock(blockFrames),
      maxChannels(channels), chosen(slots.size()),
      block(static_cast<std::size_t>(blockFrames) * static_cast<std::size_t>(channels))
{
}

void LiveMonitor::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    if (device != nullptr) deviceRate = device->getCurrentSampleRate();
}

void LiveMonitor::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                   int numOutputs, int N,
                                                   const juce::AudioIODeviceCallbackContext&)
{
    const AudioThreadScope audioThread;
    const juce::ScopedNoDenormals noDenormals;
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr) std::fill(outputs[c], outputs[c] + N, 0.0f);
    const std::int64_t index = callbacks.load(std::memory_order_relaxed);
    bool rendered = false;
    int deviceChannel = 0; // next device channel to fill
    const std::int64_t tapAt = tapWritten.load(std::memory_order_relaxed);
    Block record;
    record.tapFrame = tapAt;
    record.start = record.end = std::numeric_limits<double>::quiet_NaN();
    const bool tapping = tapChannels > 0 && tapAt + N <= static_cast<std::int64_t>(tap.size()) / tapChannels;
    if (tapping) std::fill(tap.begin() + tapAt * tapChannels, tap.begin() + (tapAt + N) * tapChannels, 0.0f);

    const std::shared_ptr<InputBase> input = slot.load();
    auto* live = dynamic_cast<DeviceInput*>(input.get());
    std::shared_ptr<Clock> clock;
    if (live != nullptr && N > 0 && N <= maxBlock)
    {
        {
            std::lock_guard lock(live->outputMutex);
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
        auto t0 = std::chrono::steady_clock::now();
        clock->advance(manualTime ? now : std::chrono::steady_clock::now());
        const double start = clock->start, end = clock->end;
        record.wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        record.start = start;
        record.end = end;
        record.capturePos = live->capturePos;
        record.captureCount = live->captureCount;
        if (timeStages) stages.clock += since(t0);

        t0 = std::chrono::steady_clock::now();
        SoundDev& mic = *live->soundDev;
        CyclicalBufferReader<float>& reader = *live->reader;
        const int B = live->filterIn->conv->B;
        // Catch-up: the reader fell more than a ring behind.
        if (mic.ring.loadWriteCount() - reader.loadReadPosition() >
            static_cast<std::int64_t>(mic.ring.getCapacity()))
            live->resync = true;
        const bool resync = live->resync.load();
        if (resync) reader.storeReadPosition(mic.ring.loadWriteCount() - B);
        {
            std::lock_guard lock(live->outputMutex);
            for (const auto& out : live->outputs)
                if (out && (out->fresh || resync))
                {
                    out->ring.storeWriteCount(reader.loadReadPosition());
                    out->filter->conv.reader.storeReadPosition(live->filterIn->conv->ring.loadWriteCount());
                }
        }
        live->resync = false;
        const std::int64_t unread = mic.ring.loadWriteCount() - reader.loadReadPosition();
        record.backlog = unread;
        const int k = static_cast<int>(std::clamp<std::int64_t>(unread, 0, B));
        reader.extractZero(k, live->frames.data());
        live->filterIn->proc(live->frames.data(), k, pool);
        if (timeStages) stages.input += since(t0);

        if (std::isfinite(start))
            for (std::size_t i = 0; i < chosen.size(); ++i)
            {
                Output* out = chosen[i].get();
                if (out == nullptr) continue;
                t0 = std::chrono::steady_clock::now();
                out->proc(pool);
                if (timeStages)
                {
                    const double s = since(t0);
                    stages.render += s;
                    renderSeconds[i] += s;
                }

                t0 = std::chrono::steady_clock::now();
                const int C = std::min(out->filter->beams, maxChannels);
                const double fsU = static_cast<double>(input->getFs() * static_cast<float>(out->oversample));
                const double dt = (end - start) / N;
                if (i == 0)
                    record.missing = std::max(0.0, fsU * end - 6 + 3 - double(out->ring.loadWriteCount()));
                CyclicalBufferReader<float> ringReader(&out->ring, 0);
                resample(ringReader, block.data(), fsU * start - 6, fsU * dt, N, C);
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
                if (timeStages) stages.resample += since(t0);
                rendered = true;
            }
    }
    for (auto& out : chosen)
        out.reset();

    if (rendered)
    {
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
    callbacks.store(index + 1);
}
} // namespace tervik::sim
