// The vocabulary of graph edits on a simulated microphone: each call changes
// what it names and rebuilds; a change that fails part-way keeps what it did and
// is rebuilt; a failed rebuild keeps the current input; the document's outputs
// never replace the current input; the figures a device's rate and block give.
#include "graph/graphedits_juce.h"

#include "engine/microphones_fixture.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"

#include "sim/simaudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace
{
using fixture::beamformer;
using tervik::GraphEdits;
using tervik::InputSlot;
using tervik::InputState;

// A live graph on microphone 0A1B: the monitor ("Cardioid") and clock 0, at
// 48 kHz with 512-frame blocks.
struct LiveGraph
{
    InputState state;
    InputSlot slot;
    GraphEdits graph{state, slot};

    explicit LiveGraph(const tervik::ConfigFile* config = nullptr)
    {
        fixture::installSimulator("mic=0A1B,0A1C;pace=manual;temp=21;tone=off");
        state.config = config;
        const auto outcome = graph.edit(
            [](InputState& s)
            {
                s.serialNumber = "0A1B";
                s.anyDev = false;
                auto clock = std::make_shared<tervik::ClockState>();
                clock->owner = &s;
                s.clocks = {clock};
                auto monitor = s.makeOutput(tervik::kMonitorSlot);
                monitor->setBeamformer("Cardioid");
                tervik::applyOutputRate(s, *tervik::planOutputRate(48000, 512, 0.5), true);
                s.start = true;
            });
        EXPECT_TRUE(outcome.ok()) << outcome.error();
    }
    ~LiveGraph()
    {
        graph.edit([](InputState& s) { s.serialNumber.clear(); });
    }

    std::shared_ptr<tervik::Output> output(int i) const
    {
        const auto input = slot.load();
        if (!input || std::size_t(i) >= input->outputs.size()) return nullptr;
        return input->outputs[std::size_t(i)];
    }
};
} // namespace

TEST(OutputRate, FiguresOfADeviceAsATable)
{
    struct Case
    {
        double rate;
        int block;
        double spectrumSeconds;
        std::int64_t bufferSize;
        int nIntervalBuffer;
    };
    const Case cases[] = {
        {48000, 512, 0.5, 8192, 47},    // 16 blocks beat rate / 20
        {96000, 192, 0.05, 4800, 25},   // rate / 20 beats 16 blocks
        {44100, 64, 2.0, 2205, 1379},   // playback's 2 s of spectra
        {192000, 4096, 0.5, 65536, 24}, // a large block
    };
    for (const Case& c : cases)
    {
        const auto r = tervik::planOutputRate(c.rate, c.block, c.spectrumSeconds, 2);
        ASSERT_TRUE(r) << c.rate;
        EXPECT_EQ(r->rate, c.rate);
        EXPECT_DOUBLE_EQ(r->procInterval, c.block / c.rate);
        EXPECT_EQ(r->bufferSize, c.bufferSize) << c.rate << " / " << c.block;
        EXPECT_EQ(r->nIntervalBuffer, c.nIntervalBuffer) << c.rate << " / " << c.block;
        EXPECT_DOUBLE_EQ(r->maxDly, static_cast<double>(c.bufferSize) / c.rate);
        EXPECT_EQ(r->oversample, 2);
    }
    // Nothing may divide by a device that reports no rate or block.
    for (double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(tervik::planOutputRate(rate, 512, 0.5)) << rate;
    EXPECT_FALSE(tervik::planOutputRate(48000, 0, 0.5));

    // The clock follows only a live input; output 0 takes ring and oversampling.
    InputState s;
    s.makeOutput(0);
    s.clocks = {std::make_shared<tervik::ClockState>()};
    const auto r = *tervik::planOutputRate(48000, 512, 0.5, 2);
    tervik::applyOutputRate(s, r, false);
    EXPECT_EQ(s.clocks[0]->pnom, tervik::ClockState{}.pnom);
    EXPECT_EQ(s.outputs[0]->bufferSize, 8192);
    EXPECT_EQ(s.outputs[0]->oversample, 2);
    EXPECT_DOUBLE_EQ(s.procInterval, 512.0 / 48000.0);
    tervik::applyOutputRate(s, r, true);
    EXPECT_DOUBLE_EQ(s.clocks[0]->pnom, 512.0 / 48000.0);
    EXPECT_DOUBLE_EQ(s.clocks[0]->maxDly, 8192.0 / 48000.0);
    EXPECT_EQ(s.clocks[0]->T, 10);
    EXPECT_EQ(s.clocks[0]->p, 1e-4);
}

TEST(ViewOutput, OnAndOff)
{
    InputState s;
    tervik::applyViewOutput(s, true);
    ASSERT_GT(s.outputs.size(), std::size_t(tervik::kViewSlot));
    const auto& view = *s.outputs[tervik::kViewSlot];
    EXPECT_EQ(view.beamformer, beamformer("Ambisonics 1st order"));
    EXPECT_EQ(view.LF, 0.0f) << "no low cut in the view";
    EXPECT_EQ(view.bufferSize, 9600);
    EXPECT_EQ(view.presence_f, tervik::OutputState{}.presence_f);
    tervik::applyViewOutput(s, false);
    EXPECT_EQ(s.outputs[tervik::kViewSlot], nullptr);
}

TEST(GraphEdits, EachCallChangesWhatItNamesAndRebuilds)
{
    LiveGraph g;
    ASSERT_TRUE(g.slot.load());
    const auto* input = g.slot.load().get();

    ASSERT_TRUE(g.graph.setViewOutput(true).ok());
    ASSERT_TRUE(g.output(tervik::kViewSlot));
    EXPECT_EQ(g.output(tervik::kViewSlot)->filter->beams, 4);

    // The beamformer keeps the orientation by name, or takes the preferred one.
    ASSERT_TRUE(g.graph.setOrientation("side-address").ok());
    ASSERT_TRUE(g.graph.setBeamformer("Surround 5.1").ok());
    EXPECT_EQ(g.output(0)->beamformer, beamformer("Surround 5.1"));
    EXPECT_EQ(tervik::getConfigFile()->getOrientationName(g.output(0)->beamformer, g.output(0)->orientation),
              "side-address");
    ASSERT_TRUE(g.graph.setBeamformer("Raw array input", "vertical").ok());
    ASSERT_TRUE(g.graph.setBeamformer("Cardioid", "vertical").ok());
    EXPECT_EQ(tervik::getConfigFile()->getOrientationName(g.output(0)->beamformer, g.output(0)->orientation),
              "vertical");

    // The view output follows the orientation.
    ASSERT_TRUE(g.graph.setOrientation("side-address").ok());
    EXPECT_EQ(tervik::getConfigFile()->getOrientationName(g.output(1)->beamformer, g.output(1)->orientation),
              "side-address");

    ASSERT_TRUE(g.graph.setLowCut(160).ok());
    ASSERT_TRUE(g.graph.setPresence(0).ok());
    EXPECT_EQ(g.output(0)->LF, 160.0f);
    EXPECT_EQ(g.output(0)->presence_f, 0.0f);
    EXPECT_EQ(g.slot.load().get(), input) << "the input stays while it matches";

    // Another microphone: a new input; no serial: nothing changes.
    ASSERT_TRUE(g.graph.setMicrophone("0A1C").ok());
    EXPECT_NE(g.slot.load().get(), input);
    EXPECT_EQ(g.state.serialNumber, "0A1C");
    ASSERT_TRUE(g.graph.setMicrophone("").ok());
    EXPECT_EQ(g.state.serialNumber, "0A1C");

    ASSERT_TRUE(g.graph.setRunning(false).ok());
    EXPECT_FALSE(g.state.start);
    ASSERT_TRUE(g.graph.setOutputRate(*tervik::planOutputRate(96000, 192, 0.5), true).ok());
    EXPECT_TRUE(g.state.start) << "a live device's rate starts the stream";
    EXPECT_EQ(g.output(0)->ring.getRowWidth(), 1);

    ASSERT_TRUE(g.graph.setViewOutput(false).ok());
    EXPECT_EQ(g.output(tervik::kViewSlot), nullptr);
}

TEST(GraphEdits, FailedChangeKeepsWhatItDidAndIsRebuilt)
{
    LiveGraph g;
    const auto outcome = g.graph.edit(
        [](InputState& s)
        {
            s.outputs[0]->LF = 40;
            throw std::runtime_error("half done");
        });
    EXPECT_EQ(outcome.changeError, "half done");
    EXPECT_TRUE(outcome.rebuildError.empty());
    EXPECT_EQ(outcome.error(), "half done");
    EXPECT_EQ(g.output(0)->LF, 40.0f) << "what the change did is rebuilt";

    // An unknown name changes nothing and says so.
    const auto unknown = g.graph.setBeamformer("No such beamformer");
    EXPECT_FALSE(unknown.ok());
    EXPECT_FALSE(unknown.changeError.empty());
    EXPECT_EQ(g.output(0)->beamformer, beamformer("Cardioid"));
    EXPECT_FALSE(g.graph.setOrientation("upside down").ok());
}

TEST(GraphEdits, FailedRebuildKeepsTheCurrentInput)
{
    tervik::ConfigFile config;
    fixture::damageFilterSet(config, beamformer("Omnidirectional"));
    LiveGraph g(&config);
    const auto before = g.slot.load();
    const auto monitor = g.output(0);
    ASSERT_TRUE(before && monitor);

    const auto outcome = g.graph.setBeamformer("Omnidirectional");
    EXPECT_TRUE(outcome.changeError.empty());
    EXPECT_FALSE(outcome.rebuildError.empty());
    EXPECT_EQ(outcome.error(), outcome.rebuildError);
    EXPECT_EQ(g.slot.load(), before);
    EXPECT_EQ(g.output(0), monitor) << "the rendered output stays";
    EXPECT_EQ(g.state.outputs[0]->beamformer, beamformer("Omnidirectional")) << "the description keeps it";

    // Both failures at once: the change's reason, then the rebuild's.
    const auto both = g.graph.edit(
        [](InputState& s)
        {
            s.outputs[0]->LF = 20;
            throw std::runtime_error("half done");
        });
    EXPECT_EQ(both.error(), "half done; " + both.rebuildError);
    ASSERT_TRUE(g.state.mutex.try_lock()) << "no edit keeps the mutex";
    g.state.mutex.unlock();
    ASSERT_TRUE(g.graph.setBeamformer("Cardioid").ok());
    EXPECT_EQ(g.output(0)->LF, 20.0f);
}

TEST(GraphEdits, OutputsOfTheCurrentInputNeverReplaceIt)
{
    LiveGraph g;
    const auto input = g.slot.load();
    ASSERT_TRUE(input);

    // The input still matches: it gets the view output.
    ASSERT_TRUE(g.graph.editOutputsOfCurrent([](InputState& s) { tervik::applyViewOutput(s, true); }).ok());
    EXPECT_EQ(g.slot.load(), input);
    ASSERT_TRUE(g.output(tervik::kViewSlot));

    // A description that asks for another input: the one built is dropped and
    // the current one stays current.
    ASSERT_TRUE(g.graph.editOutputsOfCurrent([](InputState& s) { s.serialNumber = "0A1C"; }).ok());
    EXPECT_EQ(g.slot.load(), input);
    EXPECT_EQ(g.graph.locked([](InputState& s) { return s.serialNumber; }), "0A1C");
}
