// The graph rebuild on the simulated microphones: what each edit keeps and what
// it builds anew, the start accounting of a microphone shared by several graphs,
// failures that leave the graph as it was, and an audio thread reading the graph
// while it is edited.
#include "engine/microphones_fixture.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "graph/deviceinput_juce.h"
#include "graph/graphedits_juce.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"
#include "graph/output.h"
#include "recording/diskaudio.h"

#include "sim/simaudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace
{
using fixture::beamformer;
using tervik::InputSlot;
using tervik::InputState;

constexpr double kInterval = 512.0 / 48000.0; // the output device's block, s

// The process's microphones: two simulated ones, pumped by hand.
std::shared_ptr<tervik::SoundDev> microphone(const std::string& serial)
{
    fixture::installSimulator("mic=0A1B,0A1C;pace=manual;temp=21;tone=off");
    for (const auto& dev : tervik::getDeviceList())
        if (dev->serialNumber() == serial) return dev;
    ADD_FAILURE() << "no microphone " << serial;
    return nullptr;
}

bool playing(const std::string& serial)
{
    return microphone(serial)->device->isPlaying();
}

// A live description as the application makes it, with small rings.
void describeLive(InputState& s, const std::string& serial)
{
    s.procInterval = kInterval;
    s.nIntervalBuffer = 4;
    s.serialNumber = serial;
    s.anyDev = false;
    s.start = true;
    auto clock = std::make_shared<tervik::ClockState>();
    clock->owner = &s;
    clock->pnom = kInterval;
    s.clocks = {clock};
    auto monitor = s.makeOutput(0);
    monitor->setBeamformer("Cardioid");
    monitor->bufferSize = 8192;
    tervik::applyViewOutput(s, true);
    auto record = s.makeOutput(2);
    record->LF = 0;
    record->presence_f = 0;
    record->bufferSize = 48000;
    record->setBeamformer("Raw array input");
}

// Every object of the live graph, to compare before and after an edit.
struct Graph
{
    const tervik::InputBase* input = nullptr;
    std::vector<const tervik::Output*> outputs;
    std::vector<const tervik::Clock*> clocks;

    explicit Graph(const std::shared_ptr<tervik::InputBase>& in)
    {
        input = in.get();
        if (!in) return;
        for (const auto& o : in->outputs)
            outputs.push_back(o.get());
        if (auto* live = dynamic_cast<tervik::DeviceInput*>(in.get()))
            for (const auto& c : live->clocks)
                clocks.push_back(c.get());
    }
};

// Makes one edit under a token and releases it.
void edit(InputState& s, InputSlot& slot, const std::function<void(InputState&)>& change)
{
    InputState::Token token(s.mutex, slot, s);
    change(s);
    token.release();
}

TEST(GraphRebuild, EachEditKeepsWhatStillMatches)
{
    const auto mic = microphone("0A1B");
    sfile_info format{0, 3, 84, 96000.0f};
    tervik::MetaDiskAudio recording(format);

    InputState s;
    InputSlot slot;
    edit(s, slot, [](InputState& d) { describeLive(d, "0A1B"); });
    ASSERT_TRUE(slot.load());

    enum Keep
    {
        All,         // input, every output and every clock stay
        NewInput,    // a new input: every output and clock new
        Empty,       // no input
        OnlyOutput1, // output 1 new, the rest stays
        OnlyClock,   // clock 0 new, the rest stays
    };
    struct Row
    {
        const char* edit;
        std::function<void(InputState&)> change;
        Keep keep;
    };
    const Row rows[] = {
        {"inactive description: nothing is touched, whatever else changed",
         [](InputState& d)
         {
             d.procInterval = 0;
             d.outputs[0]->LF = 40;
             d.clocks[0]->T = 5;
         },
         All},
        {"active again with the old settings",
         [](InputState& d)
         {
             d.procInterval = kInterval;
             d.outputs[0]->LF = 80;
             d.clocks[0]->T = 10;
         },
         All},
        {"a new ring size alone", [](InputState& d) { d.outputs[0]->bufferSize = 4096; }, All},
        {"the view output's LF", [](InputState& d) { d.outputs[1]->LF = 40; }, OnlyOutput1},
        {"the view output's oversampling", [](InputState& d) { d.outputs[1]->oversample = 2; }, OnlyOutput1},
        {"the view output's orientation", [](InputState& d) { d.outputs[1]->setOrientation(1); },
         OnlyOutput1},
        {"the clock's window", [](InputState& d) { d.clocks[0]->T = 5; }, OnlyClock},
        {"another serial number under any microphone",
         [](InputState& d)
         {
             d.anyDev = true;
             d.serialNumber = "0A1C";
         },
         All},
        {"that serial number without the fall-back", [](InputState& d) { d.anyDev = false; }, NewInput},
        {"another processing interval", [](InputState& d) { d.procInterval = 256.0 / 48000.0; }, NewInput},
        {"another ring of block spectra", [](InputState& d) { d.nIntervalBuffer = 6; }, NewInput},
        {"no input wanted", [](InputState& d) { d.serialNumber.clear(); }, Empty},
        {"the microphone again", [](InputState& d) { d.serialNumber = "0A1B"; }, NewInput},
        {"live to file",
         [&](InputState& d)
         {
             d.serialNumber.clear();
             d.recording = &recording;
         },
         NewInput},
        {"the file's ring", [](InputState& d) { d.fileBufferSeconds = 2.0f; }, NewInput},
        {"file to live",
         [](InputState& d)
         {
             d.recording = nullptr;
             d.anyDev = true;
         },
         NewInput},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.edit);
        const auto before = slot.load();
        const Graph old(before);
        edit(s, slot, row.change);
        const auto after = slot.load();
        const Graph now(after);
        switch (row.keep)
        {
        case Empty:
            EXPECT_FALSE(after);
            break;
        case NewInput:
            ASSERT_TRUE(after);
            EXPECT_NE(now.input, old.input);
            for (std::size_t i = 0; i < now.outputs.size(); ++i)
                for (const auto* o : old.outputs)
                    EXPECT_NE(now.outputs[i], o) << "output " << i;
            for (std::size_t i = 0; i < now.clocks.size(); ++i)
                for (const auto* c : old.clocks)
                    EXPECT_NE(now.clocks[i], c) << "clock " << i;
            break;
        default:
            EXPECT_EQ(now.input, old.input);
            ASSERT_EQ(now.outputs.size(), old.outputs.size());
            for (std::size_t i = 0; i < now.outputs.size(); ++i)
                EXPECT_EQ(now.outputs[i] == old.outputs[i], !(row.keep == OnlyOutput1 && i == 1))
                    << "output " << i;
            ASSERT_EQ(now.clocks.size(), old.clocks.size());
            for (std::size_t i = 0; i < now.clocks.size(); ++i)
                EXPECT_EQ(now.clocks[i] == old.clocks[i], !(row.keep == OnlyClock && i == 0))
                    << "clock " << i;
        }
        if (after)
        {
            // Every slot of the description has its object of the right kind.
            const bool live = dynamic_cast<tervik::DeviceInput*>(after.get()) != nullptr;
            ASSERT_EQ(now.outputs.size(), s.outputs.size());
            for (std::size_t i = 0; i < now.outputs.size(); ++i)
            {
                ASSERT_NE(now.outputs[i], nullptr);
                EXPECT_EQ(now.outputs[i]->beamformer, s.outputs[i]->beamformer);
                EXPECT_EQ(now.outputs[i]->notch != nullptr, live) << "the tone canceller is the microphone's";
            }
            EXPECT_EQ(now.clocks.size(), live ? s.clocks.size() : 0u);
        }
        // A live graph holds one start after every edit; a file or no graph none.
        EXPECT_EQ(mic->startCount.load() + microphone("0A1C")->startCount.load(),
                  dynamic_cast<tervik::DeviceInput*>(after.get()) != nullptr ? 1 : 0);
    }

    // A kept output keeps its state: render a while, edit slot 1, and slot 0 has
    // the same filter, the same position and the same kernels in progress.
    auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load());
    ASSERT_TRUE(live);
    auto& device = dynamic_cast<tervik::sim::SimAudioDevice&>(*live->soundDev->device);
    for (int b = 0; b < 60; ++b)
    {
        device.pump(6);
        const std::int64_t count = live->soundDev->ring.loadWriteCount();
        const int k = int(std::min<std::int64_t>(count - live->reader->loadReadPosition(), 1045));
        live->reader->extractZero(k, live->frames.data());
        live->filterIn->proc(live->frames.data(), k, tervik::ParallelPool::single);
        live->outputs[0]->proc(tervik::ParallelPool::single);
    }
    const tervik::Output* monitor = live->outputs[0].get();
    const auto* filter = monitor->filter.get();
    const std::int64_t written = monitor->ring.loadWriteCount();
    const std::uint64_t capacity = monitor->ring.getCapacity();
    const int refresh = filter->refreshIndex, mute = filter->muteCounter;
    ASSERT_GT(written, 0);
    edit(s, slot,
         [](InputState& d)
         {
             d.outputs[1]->LF = 120;
             d.outputs[0]->bufferSize = 16384;
         });
    ASSERT_EQ(live->outputs[0].get(), monitor);
    EXPECT_EQ(monitor->filter.get(), filter);
    EXPECT_EQ(monitor->ring.loadWriteCount(), written);
    EXPECT_EQ(filter->refreshIndex, refresh);
    EXPECT_EQ(filter->muteCounter, mute);
    EXPECT_EQ(monitor->ring.getCapacity(), capacity) << "a new ring size waits for a rebuild";

    // A removed slot drops its output; the list keeps its length.
    edit(s, slot, [](InputState& d) { d.eraseOutput(1); });
    ASSERT_EQ(live->outputs.size(), 3u);
    EXPECT_FALSE(live->outputs[1]);
    EXPECT_EQ(live->outputs[0].get(), monitor);

    edit(s, slot, [](InputState& d) { d.serialNumber.clear(), d.anyDev = false; });
    live.reset();
    EXPECT_FALSE(slot.load());
    EXPECT_EQ(mic->startCount.load(), 0);
    EXPECT_FALSE(playing("0A1B"));
}

TEST(GraphRebuild, MicrophoneStartsAreCountedPerGraph)
{
    const auto mic = microphone("0A1C");
    InputState a, b;
    InputSlot slotA, slotB;
    edit(a, slotA, [](InputState& d) { describeLive(d, "0A1C"); });
    auto first = slotA.load();
    EXPECT_EQ(mic->startCount.load(), 1);
    EXPECT_TRUE(playing("0A1C"));
    // The capture ring holds a second, whatever the first opener asked for.
    EXPECT_GE(mic->ring.getCapacity(), 96000u);

    // A second rebuild with start set does not start again.
    edit(a, slotA, [](InputState& d) { d.outputs[0]->LF = 60; });
    EXPECT_EQ(slotA.load(), first);
    EXPECT_EQ(mic->startCount.load(), 1);

    // Another graph on the same microphone holds a start of its own.
    edit(b, slotB, [](InputState& d) { describeLive(d, "0A1C"); });
    EXPECT_NE(slotB.load(), first);
    EXPECT_EQ(mic->startCount.load(), 2);

    // start cleared: this graph's start is given back, the device runs for the other.
    edit(a, slotA, [](InputState& d) { d.start = false; });
    EXPECT_EQ(slotA.load(), first);
    EXPECT_EQ(mic->startCount.load(), 1);
    EXPECT_TRUE(playing("0A1C"));
    edit(a, slotA, [](InputState& d) { d.start = true; });
    EXPECT_EQ(mic->startCount.load(), 2);
    auto* live = dynamic_cast<tervik::DeviceInput*>(first.get());
    EXPECT_TRUE(live->resync.load()) << "every start realigns the callback";

    // Destroying a started input that shares its microphone leaves it running.
    slotB.store(nullptr);
    tervik::releaseRetired();
    EXPECT_EQ(mic->startCount.load(), 1);
    EXPECT_TRUE(playing("0A1C"));

    // An audio thread that holds the input last: the rebuild gives the start back
    // here, and the input itself is destroyed off the audio thread.
    first.reset();
    std::atomic<bool> holding{false}, drop{false};
    std::thread audio(
        [&]
        {
            const tervik::AudioThreadScope scope;
            std::shared_ptr<tervik::InputBase> held = slotA.load();
            holding = true;
            while (!drop)
                std::this_thread::yield();
        });
    while (!holding)
        std::this_thread::yield();
    edit(a, slotA, [](InputState& d) { d.serialNumber.clear(); });
    EXPECT_FALSE(slotA.load());
    EXPECT_EQ(mic->startCount.load(), 0);
    EXPECT_FALSE(playing("0A1C"));
    drop = true;
    audio.join();
    EXPECT_EQ(tervik::releaseRetired(), 1) << "the input the audio thread dropped, destroyed here";
    EXPECT_EQ(mic->startCount.load(), 0);
}

TEST(GraphRebuild, DamagedFilterSetFailsTheReleaseAndKeepsTheGraph)
{
    microphone("0A1B");
    tervik::ConfigFile config;
    fixture::damageFilterSet(config, beamformer("Omnidirectional"));

    InputState s;
    s.config = &config;
    InputSlot slot;
    edit(s, slot, [](InputState& d) { describeLive(d, "0A1B"); });
    const auto before = slot.load();
    ASSERT_TRUE(before);
    const Graph old(before);

    // Released explicitly: the failure reaches the editor, the slot keeps its
    // input, the input keeps its outputs and its start, and the mutex is free.
    {
        InputState::Token token(s.mutex, slot, s);
        s.outputs[0]->setBeamformer("Omnidirectional");
        try
        {
            token.release();
            ADD_FAILURE() << "the release succeeded";
        }
        catch (const std::error_code& e)
        {
            EXPECT_EQ(e.value(), 9) << e.message();
        }
        token.release(); // a second call does nothing
    }
    EXPECT_EQ(slot.load(), before);
    EXPECT_EQ(Graph(slot.load()).outputs, old.outputs);
    EXPECT_EQ(dynamic_cast<tervik::DeviceInput&>(*before).holdsStart(), true);
    ASSERT_TRUE(s.mutex.try_lock());
    s.mutex.unlock();

    // Left to the destructor: it swallows the failure, the slot stays, the mutex is free.
    {
        InputState::Token token(s.mutex, slot, s);
        s.outputs[1]->LF = 30;
    }
    EXPECT_EQ(slot.load(), before);
    ASSERT_TRUE(s.mutex.try_lock());
    s.mutex.unlock();

    // A readable set again: the graph follows both edits.
    edit(s, slot, [&](InputState& d) { d.outputs[0]->setBeamformer("Cardioid"); });
    EXPECT_EQ(slot.load(), before);
    EXPECT_EQ(before->outputs[0]->beamformer, beamformer("Cardioid"));
    EXPECT_EQ(before->outputs[1]->LF, 30.0f);
    EXPECT_NE(before->outputs[1].get(), old.outputs[1]);

    edit(s, slot, [](InputState& d) { d.serialNumber.clear(); });
}

TEST(GraphRebuild, RecordingWithImpossibleFormatGivesNoInput)
{
    struct Case
    {
        const char* what;
        float rate;
        int channels;
        int metadataChannels;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"zero rate", 0.0f, 84, 84},
        {"negative rate", -48000.0f, 84, 84},
        {"rate not a number", nan, 84, 84},
        {"infinite rate", std::numeric_limits<float>::infinity(), 84, 84},
        {"absurd rate", 3.0e9f, 84, 84},
        {"no channel", 96000.0f, 0, 0},
        {"negative channels", 96000.0f, -84, -84},
        {"absurd channels", 96000.0f, 1 << 20, 1 << 20},
        {"metadata of another width", 96000.0f, 84, 80},
    };
    for (const Case& c : cases)
    {
        tervik::MetaDiskAudio recording(sfile_info{0, 3, c.channels, c.rate});
        recording.channels = c.metadataChannels;
        InputState s;
        s.procInterval = kInterval;
        s.anyDev = false;
        s.recording = &recording;
        s.makeOutput(0)->setBeamformer("Cardioid");
        EXPECT_FALSE(s.update(nullptr)) << c.what;
    }
    // Garbage sizes from the description fail the same way.
    tervik::MetaDiskAudio recording(sfile_info{0, 3, 84, 48000.0f});
    for (const auto& [what, interval, seconds] :
         {std::tuple{"no file ring", kInterval, 0.0f}, std::tuple{"file ring beyond an int", kInterval, 1e9f},
          std::tuple{"negative interval", -kInterval, 1.0f},
          std::tuple{"interval not a number", std::numeric_limits<double>::quiet_NaN(), 1.0f},
          std::tuple{"block beyond an int", 1e12, 1.0f}})
    {
        InputState s;
        s.procInterval = interval;
        s.fileBufferSeconds = seconds;
        s.anyDev = false;
        s.recording = &recording;
        EXPECT_FALSE(s.update(nullptr)) << what;
    }

    // A sound recording plays, ring positions at its position in frames.
    recording.pos = 84 * 1000;
    InputState s;
    s.procInterval = kInterval;
    s.nIntervalBuffer = 3;
    s.anyDev = false;
    s.recording = &recording;
    s.fileBufferSeconds = 2048.0f / 48000.0f;
    s.makeOutput(0)->setBeamformer("Cardioid");
    const auto input = s.update(nullptr);
    auto* file = dynamic_cast<tervik::FileInput*>(input.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->ring.getCapacity(), 2048u) << "the export's 2048-frame ring";
    EXPECT_EQ(file->ring.loadWriteCount(), 1000);
    EXPECT_EQ(file->reader.loadReadPosition(), 1000);
    EXPECT_EQ(file->filterIn->conv->B, 512);
    EXPECT_TRUE(file->sameState(s)) << "the rule that built the ring is the rule that compares it";
    EXPECT_EQ(s.update(input), input);
    ASSERT_TRUE(input->outputs[0]);
    EXPECT_FALSE(input->outputs[0]->notch);
}

// An audio thread takes the current input, copies its lists and steps its clock
// a thousand times while the editor rebuilds the graph a thousand times; a second
// editor starts and stops another graph on the same microphone all along.
TEST(GraphConcurrency, AudioThreadReadsWhileTheGraphIsEdited)
{
    const auto mic = microphone("0A1B");
    InputState s, other;
    InputSlot slot, otherSlot;
    // Small blocks and rings keep each rebuild cheap.
    const auto describe = [](InputState& d)
    {
        d.procInterval = 64.0 / 48000.0;
        d.nIntervalBuffer = 2;
        d.serialNumber = "0A1B";
        d.anyDev = false;
        d.start = true;
        auto clock = std::make_shared<tervik::ClockState>();
        clock->pnom = 64.0 / 48000.0;
        clock->T = 0.1;
        d.clocks = {clock};
        auto monitor = d.makeOutput(0);
        monitor->bufferSize = 1024;
        monitor->setBeamformer("Raw array input");
        monitor->presence_f = 0;
    };
    edit(s, slot, describe);
    edit(other, otherSlot, describe);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread audio(
        [&]
        {
            const tervik::AudioThreadScope scope;
            std::vector<std::shared_ptr<tervik::Output>> outputs;
            outputs.reserve(8);
            while (!done.load())
            {
                const std::shared_ptr<tervik::InputBase> input = slot.load();
                if (auto* live = dynamic_cast<tervik::DeviceInput*>(input.get()))
                {
                    std::shared_ptr<tervik::Clock> clock;
                    {
                        std::lock_guard lock(live->clockMutex);
                        if (!live->clocks.empty()) clock = live->clocks[0];
                    }
                    {
                        std::lock_guard lock(live->outputMutex);
                        outputs.assign(live->outputs.begin(), live->outputs.end());
                    }
                    if (clock) clock->advance(std::chrono::steady_clock::now());
                    float acc[3];
                    live->getAcc(acc);
                    (void)live->getTemp();
                    live->resync = false;
                }
                outputs.clear();
                reads.fetch_add(1);
                // A callback's worth of other work.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    std::thread toggler(
        [&]
        {
            for (int i = 0; !done.load(); ++i)
            {
                edit(other, otherSlot, [i](InputState& d) { d.start = i % 2 == 1; });
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

    // Cheap edits keep most objects; every 25th edit builds outputs or a new
    // input, which takes the audio thread's objects away while it holds them.
    const std::function<void(InputState&)> cheap[] = {
        [](InputState& d) { d.outputs[0]->bufferSize += 1; },
        [](InputState& d) { d.clocks[0]->T = d.clocks[0]->T == 0.1 ? 0.2 : 0.1; },
        [](InputState& d) { d.start = !d.start; },
        [](InputState& d) { d.eraseOutput(1); },
        [](InputState& d) { d.clocks.push_back(nullptr); },
        [](InputState& d) { d.clocks.resize(1); },
    };
    const std::function<void(InputState&)> costly[] = {
        [](InputState& d) { d.makeOutput(1)->setBeamformer("Raw array input"); },
        [](InputState& d) { d.outputs[0]->presence_f = d.outputs[0]->presence_f == 0 ? 1000.0f : 0.0f; },
        [](InputState& d)
        { d.procInterval = d.procInterval == 64.0 / 48000.0 ? 96.0 / 48000.0 : 64.0 / 48000.0; },
    };
    for (int i = 0; i < 1000; ++i)
    {
        // The audio thread must have run between edits now and then.
        if (i % 100 == 0)
        {
            const long seen = reads.load();
            while (reads.load() == seen)
                std::this_thread::yield();
        }
        edit(s, slot, i % 25 == 0 ? costly[(i / 25) % std::size(costly)] : cheap[i % std::size(cheap)]);
    }
    done = true;
    audio.join();
    toggler.join();
    EXPECT_GT(reads.load(), 10);

    // Whatever the interleaving, the device runs exactly while a start is held.
    edit(s, slot, [](InputState& d) { d.start = true; });
    edit(other, otherSlot, [](InputState& d) { d.start = false; });
    EXPECT_EQ(mic->startCount.load(), 1);
    EXPECT_TRUE(playing("0A1B"));
    edit(s, slot, [](InputState& d) { d.start = false; });
    EXPECT_EQ(mic->startCount.load(), 0);
    EXPECT_FALSE(playing("0A1B"));
    EXPECT_EQ(tervik::retiredOverflows(), 0);
    slot.store(nullptr);
    otherSlot.store(nullptr);
    tervik::releaseRetired();
}
} // namespace
