// The bus layouts the processor accepts: a main output whose channel count some
// beamformer renders (or the raw array's), sixteen channels only without an LFE
// channel, an input that is off or of the output's own set. Asked directly (as
// JUCE's plug-in client asks) and through setBusesLayout (as a host sets them).
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{
using Set = juce::AudioChannelSet;
using plugintest::Session;

// The counts of the configuration's beam sets, and 84 for the raw array.
const std::set<int> kRendered = {1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 14, 16, 24, 32, 84};

juce::AudioProcessor::BusesLayout layout(const Set& out, const Set& in)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    return l;
}

TEST(BusLayouts, OutputCountsAreThoseTheBeamformersRender)
{
    const auto& counts = VelmoraAudioProcessor::supportedOutputCounts();
    ASSERT_EQ(counts.size(), 85u);
    for (int n = 0; n < 85; ++n)
        EXPECT_EQ(counts[std::size_t(n)], kRendered.count(n) == 1) << n;

    Session s;
    for (int n = 1; n <= 90; ++n)
    {
        SCOPED_TRACE(std::to_string(n) + " discrete channels");
        const bool accepted = kRendered.count(n) == 1;
        EXPECT_EQ(s.p->checkBusesLayoutSupported(layout(Set::discreteChannels(n), Set::disabled())),
                  accepted);
        EXPECT_EQ(s.setOutput(Set::discreteChannels(n)), accepted);
        if (accepted)
        {
            EXPECT_EQ(s.p->getTotalNumOutputChannels(), n);
        }
    }
}

TEST(BusLayouts, InputsAndNamedSets)
{
    struct Case
    {
        const char* what;
        Set out, in;
        bool accepted;
    };
    const Case cases[] = {
        {"the default: stereo in and out", Set::stereo(), Set::stereo(), true},
        {"5.1 out, input off", Set::create5point1(), Set::disabled(), true},
        {"5.1 out, stereo in", Set::create5point1(), Set::stereo(), false},
        {"5.1 out, 5.1 in", Set::create5point1(), Set::create5point1(), true},
        {"5.1 out, six discrete in", Set::create5point1(), Set::discreteChannels(6), false},
        {"7 out", Set::create7point0(), Set::disabled(), false},
        {"9.1.6: sixteen with an LFE", Set::create9point1point6(), Set::disabled(), false},
        {"third-order Ambisonics", Set::ambisonic(3), Set::disabled(), true},
        {"first-order Ambisonics, stereo in", Set::ambisonic(1), Set::stereo(), false},
        {"7.1.4", Set::create7point1point4(), Set::disabled(), true},
        {"output off", Set::disabled(), Set::disabled(), false},
        {"output off, stereo in", Set::disabled(), Set::stereo(), false},
    };
    Session s;
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(s.p->checkBusesLayoutSupported(layout(k.out, k.in)), k.accepted);
        EXPECT_EQ(s.p->setBusesLayout(layout(k.out, k.in)), k.accepted);
    }
    // Without an output bus the answer is entry 0: none renders no channel.
    juce::AudioProcessor::BusesLayout noOutput;
    noOutput.inputBuses.add(Set::stereo());
    EXPECT_FALSE(s.p->checkBusesLayoutSupported(noOutput));
}

// The answer never depends on the beamformer chosen, and the layout never chooses it.
TEST(BusLayouts, IndependentOfTheBeamformer)
{
    Session s;
    s.restore(
        R"({"LF":80,"beamformer":"Surround 5.1","level":1,"orientation":"vertical","presence_f":4000,"serialNumber":""})");
    const int chosen = s.p->inputState.outputs[0]->beamformer;
    EXPECT_TRUE(s.setOutput(Set::stereo()));
    EXPECT_TRUE(s.setOutput(Set::ambisonic(3)));
    EXPECT_TRUE(s.setOutput(Set::mono()));
    EXPECT_EQ(s.p->inputState.outputs[0]->beamformer, chosen);
}
} // namespace
