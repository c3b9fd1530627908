// The live path with all its threads, for ThreadSanitizer: a capture thread
// delivers the simulated microphone's blocks (the capture ring's writer), an
// output thread delivers the output device's blocks through the engine's live
// path (current-input slot, clock, realignment, input stage, rendering,
// resampling), a timer thread renders a second output and destroys retired
// objects, and the editing thread rebuilds the graph through tokens the whole
// time: new outputs, new clocks, new inputs (whose last reference an audio thread
// may drop), starts and stops. The checks hold whatever the timing; the point is
// what the sanitizer sees.
//
// The rings let a writer rewrite a row that a reader a whole ring behind is still
// copying (the reader notices and drops it); their readers keep within the ring.
// Both devices are pumped by threads of the test, so that under the sanitizer on
// a busy machine, where the live path runs slower than real time, the capture
// thread waits instead of lapping the input stage, and the timer skips its output
// ahead when it falls half a ring behind, as a consumer must.
#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"
#include "graph/output.h"

#include "live_fixture.h"
#include "sim/simaudio.h"
#include "simhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using namespace live;
using tervik::InputSlot;
using tervik::InputState;

void edit(InputState& s, InputSlot& slot, const std::function<void(InputState&)>& change)
{
    InputState::Token token(s.mutex, slot, s);
    change(s);
    token.release();
}

TEST(LiveConcurrency, DeviceThreadsRunTheLivePathWhileTheGraphIsRebuilt)
{
    setenv("TERVIK_SIMULATOR", "mic=00A1B2;pace=manual;temp=20;tone=off;src=sine:1k@az0,-20dBFS", 1);
    tervik::sim::installSimulator();
    ASSERT_EQ(tervik::getDeviceList().size(), 1u);

    InputState s;
    InputSlot slot;
    edit(s, slot,
         [](InputState& d)
         {
             describeLive(d);
             output(d, 0, "Omnidirectional", 8192);
         });
    ASSERT_TRUE(slot.load());

    tervik::sim::SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device(
        type.createDevice(tervik::sim::SimAudioDeviceType::outputName, {}));
    ASSERT_TRUE(device);
    juce::BigInteger channels;
    channels.setRange(0, 2, true);
    ASSERT_EQ(device->open({}, channels, kDeviceRate, kBlock), "");
    auto* outDevice = dynamic_cast<tervik::sim::SimAudioDevice*>(device.get());
    ASSERT_NE(outDevice, nullptr);
    tervik::sim::LiveMonitor monitor(slot, {0}, kBlock, 2, 0, 0);
    device->start(&monitor);
    const auto mic = tervik::getDeviceList().front();
    auto* micDevice = dynamic_cast<tervik::sim::SimAudioDevice*>(mic->device.get());
    ASSERT_NE(micDevice, nullptr);

    std::atomic<bool> done{false};
    std::atomic<long> ticks{0}, captured{0};
    // The microphone's thread: a block every 2 ms while the current input's reader
    // is less than half a ring behind (the device is stopped between a stop and a
    // start, and then delivers nothing).
    std::thread capture(
        [&]
        {
            while (!done.load())
            {
                bool wait = false;
                if (const auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load()))
                    wait = mic->ring.loadWriteCount() - live->reader->loadReadPosition() >
                           static_cast<std::int64_t>(mic->ring.getCapacity() / 2);
                if (!wait) captured += micDevice->pump(1);
                std::this_thread::sleep_for(2ms);
            }
        });
    // The output device's thread: a block every 10 ms.
    std::thread out(
        [&]
        {
            while (!done.load())
            {
                outDevice->pump(1);
                std::this_thread::sleep_for(10ms);
            }
        });
    // The document timer: renders output 1 when there is one, reads the newest
    // frames as a meter does, and destroys what the audio thread retired.
    std::thread timer(
        [&]
        {
            std::vector<float> meter(64 * 84);
            while (!done.load())
            {
                if (const auto input = slot.load())
                {
                    std::shared_ptr<tervik::Output> view;
                    {
                        std::lock_guard lock(input->outputMutex);
                        if (input->outputs.size() > 1) view = input->outputs[1];
                    }
                    if (view)
                    {
                        const auto& spectra = input->filterIn->conv->ring;
                        auto& reader = view->filter->conv.reader;
                        if (spectra.loadWriteCount() - reader.loadReadPosition() >
                            static_cast<std::int64_t>(spectra.getCapacity() / 2))
                            reader.storeReadPosition(spectra.loadWriteCount());
                        view->proc(tervik::ParallelPool::single);
                        tervik::quickResample(*view, 48000.0f, 64, meter.data(), 0);
                    }
                }
                tervik::releaseRetired();
                ticks.fetch_add(1);
                std::this_thread::sleep_for(5ms);
            }
        });

    const std::function<void(InputState&)> edits[] = {
        [](InputState& d) { d.outputs[0]->setBeamformer("Cardioid"); },
        [](InputState& d) { output(d, 1, "Omnidirectional", 4096); },
        [](InputState& d) { d.clocks[0]->T = d.clocks[0]->T == 10 ? 5 : 10; },
        [](InputState& d) { d.outputs[0]->setBeamformer("Omnidirectional"); },
        [](InputState& d) { d.procInterval = d.procInterval == kInterval ? 480 / kDeviceRate : kInterval; },
        [](InputState& d) { d.eraseOutput(1); },
        [](InputState& d) { d.start = false; },
        [](InputState& d) { d.start = true; },
    };
    // Between edits the output thread runs a few blocks; a machine too busy to let
    // it within seconds ends the run early (it is reported).
    int made = 0;
    bool starved = false;
    for (int i = 0; i < 40 && !starved; ++i)
    {
        edit(s, slot, edits[i % std::size(edits)]);
        ++made;
        const std::int64_t seen = monitor.callbacks.load();
        const auto since = std::chrono::steady_clock::now();
        while (monitor.callbacks.load() < seen + 3)
        {
            if (std::chrono::steady_clock::now() - since > 20s)
            {
                starved = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    done = true;
    capture.join();
    out.join();
    timer.join();
    device->stop();
    device->close();

    EXPECT_GT(monitor.callbacks.load(), 0);
    EXPECT_GT(ticks.load(), 0);
    EXPECT_EQ(tervik::retiredOverflows(), 0);
    EXPECT_GT(captured.load(), 0);
    // Whatever the interleaving, the microphone runs exactly while a start is held.
    edit(s, slot, [](InputState& d) { d.start = true; });
    EXPECT_EQ(mic->startCount.load(), 1);
    edit(s, slot, [](InputState& d) { d.start = false; });
    EXPECT_EQ(mic->startCount.load(), 0);
    slot.store(nullptr);
    tervik::releaseRetired();
    tervik::closeAllMicrophones();
    std::printf("[ figures  ] %d edits, %lld output blocks, %ld timer ticks%s\n", made,
                static_cast<long long>(monitor.callbacks.load()), ticks.load(),
                starved ? " (ended early: the output device's thread did not run for 20 s)" : "");
}
} // namespace
