// The monitor panel of the document window and the plug-in's editor, and its
// feed: the gain on the fader scale both ways, a host parameter bound to the
// fader, the meters and the view fed from a live graph on the simulated
// microphone exactly as the document timer fed them, and a tick that
// allocates nothing once its blocks have room.
#include "engine/microphones_fixture.h"

#include "engine/allocationguard.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/output.h"

#include "monitorpanel.h"
#include "simview.h"
#include "widget_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

using tervik::test::onUi;
using tervik::test::snapshot;

namespace
{

// Noise from azimuth 60 degrees at the simulated microphone, in simulated time.
void useScene()
{
    setenv("TERVIK_SIMULATOR", "mic=00A1B2;pace=manual;temp=20;tone=off;src=noise@az60,el0,-20dBFS", 1);
}
} // namespace

TEST(MonitorPanel, GainAndFaderPositionAgreeOnTheFaderScale)
{
    struct Case
    {
        float gain;
        double position;
    };
    const Case cases[] = {
        {1.0f, 0.55},         // 0 dB in the fader's middle
        {0.0f, 0.0},          // silence at the bottom
        {316.22777f, 1.0},    // +50 dB, the top
        {1e6f, 1.0},          // above the top: the top
        {0.0031622776f, 0.1}, // the knee, -50 dB
    };
    onUi(
        [&]
        {
            for (const Case& c : cases)
            {
                MonitorPanel panel(MonitorPanel::Arrangement::viewLeft);
                std::vector<float> told;
                panel.onGainChange = [&](float g) { told.push_back(g); };
                panel.showGain(c.gain);
                EXPECT_NEAR(panel.fader.getValue(), c.position, 1e-6) << c.gain;
                EXPECT_NEAR(panel.shownGain.get(), std::min(c.gain, 1e6f), 0.01f) << c.gain;
                EXPECT_EQ(panel.gain(),
                          faderScale.positionToLevel(static_cast<float>(panel.fader.getValue())));
                // A move tells the gain and the meters show it.
                panel.fader.setValue(0.55, juce::sendNotificationSync);
                ASSERT_FALSE(told.empty());
                EXPECT_NEAR(told.back(), 1.0f, 1e-6f);
                EXPECT_NEAR(panel.shownGain.get(), 1.0f, 0.01f);
                panel.fader.setValue(0.0, juce::sendNotificationSync);
                EXPECT_EQ(told.back(), 0.0f) << "the bottom is a gain of exactly 0";
                EXPECT_EQ(panel.shownGain.get(), 0.0f);
            }
        });
}

TEST(MonitorPanel, AttachedParameterDrivesTheFaderAndTheMeters)
{
    juce::AudioParameterFloat gain(juce::ParameterID{"gain", 1}, "Gain", faderScale.normalisableRange(),
                                   1.0f);
    std::unique_ptr<MonitorPanel> panel;
    bool told = false;
    onUi(
        [&]
        {
            panel = std::make_unique<MonitorPanel>(MonitorPanel::Arrangement::gainLeft);
            panel->onGainChange = [&](float) { told = true; };
            panel->attachGain(gain);
            EXPECT_TRUE(panel->fader.linearGain);
            EXPECT_NEAR(panel->fader.getValue(), 1.0, 1e-6);
            gain.setValueNotifyingHost(gain.convertTo0to1(10.0f));
        });
    tervik::test::settle();
    onUi(
        [&]
        {
            EXPECT_NEAR(panel->fader.getValue(), 10.0, 1e-3) << "the parameter moves the fader";
            panel->fader.setValue(0.5, juce::sendNotificationSync);
            EXPECT_NEAR(gain.get(), 0.5f, 1e-4f) << "the fader sets the parameter";
            EXPECT_FALSE(told) << "the parameter, not the position mode, carries the gain";
            panel->meters.setNumChannels(2);
            for (const auto& m : panel->meters.meters)
                EXPECT_EQ(m->gainParameter, &gain);
            panel.reset();
        });
}

TEST(MonitorPanel, ArrangementsPlaceTheViewAndTheGain)
{
    onUi(
        [&]
        {
            FlexLabel transport;
            transport.setText("00:00:00", juce::dontSendNotification);
            MonitorPanel left(MonitorPanel::Arrangement::viewLeft, &transport);
            left.accommodate();
            EXPECT_EQ(transport.getParentComponent(), &left.viewColumn);
            EXPECT_EQ(left.viewGroup.getParentComponent(), &left.viewColumn);
            EXPECT_LT(left.viewGroup.getBottom(), transport.getY() + 1) << "the transport under the view";
            EXPECT_LT(left.viewColumn.getRight(), left.gainGroup.getX() + 1);
            EXPECT_EQ(left.viewGroup.getText(), "Front");
            EXPECT_EQ(left.gainGroup.getText(), "Gain [Pa/FS]");
            EXPECT_EQ(left.backLabel.getText(), "Back");

            MonitorPanel right(MonitorPanel::Arrangement::gainLeft);
            right.accommodate();
            EXPECT_EQ(right.viewGroup.getParentComponent(), &right);
            EXPECT_LT(right.gainGroup.getRight(), right.viewGroup.getX() + 1);
            EXPECT_EQ(right.view.analysisLength, MonitorFeed::kViewFrames);
            EXPECT_EQ(right.view.analysisRate, static_cast<float>(MonitorFeed::kRate));
        });
}

// The panel's view gets the very blocks the document timer made (the
// simulator's ViewFeed), so it draws the same picture; the meters follow the
// monitor's channels; clear() empties both.
TEST(MonitorPanel, FedFromTheLiveGraphAsTheDocumentTimerFedIt)
{
    useScene();
    onUi(
        [&]
        {
            tervik::sim::ViewFeed feed("Surround 5.1");
            MonitorPanel panel(MonitorPanel::Arrangement::gainLeft);
            ViewComponent reference(tervik::sim::ViewFeed::kViewFrames, tervik::sim::ViewFeed::kViewRate,
                                    panel.view.displaySize);
            panel.accommodate();
            reference.setBounds(panel.view.getLocalBounds());
            juce::Image expected;
            for (int k = 0; k < 30; ++k) // one second
            {
                reference.proc(feed.tick().data());
                expected = snapshot(reference); // painted each tick, as on screen
                panel.tick(feed.input());
                panel.feed.finishView(); // before the graph's next tick renders the view output
            }
            panel.tick(feed.input()); // the view is one tick behind: this one takes the last block
            EXPECT_EQ(panel.meters.meters.size(), 6u) << "one meter per channel of 5.1";
            int sounding = 0;
            for (const auto& m : panel.meters.meters)
                sounding += m->smoothed > 0.0f;
            EXPECT_GT(sounding, 0);
            const juce::Image shown = snapshot(panel.view);
            int differing = 0;
            for (int y = 0; y < shown.getHeight(); ++y)
                for (int x = 0; x < shown.getWidth(); ++x)
                    differing += shown.getPixelAt(x, y) != expected.getPixelAt(x, y);
            EXPECT_EQ(differing, 0);

            panel.clear();
            for (const auto& m : panel.meters.meters)
                EXPECT_EQ(m->slotCount, 0);
        });
}

// The view rendered on the feed's worker shows what the document timer's
// render on the message thread showed: the graph leaves its view output to the
// panel's worker; the reference picks the newest frames right after each render
// as the timer did and feeds a view of its own. The panel's view gets each of
// those blocks a tick later, whole, and draws the same picture.
TEST(MonitorPanel, ViewRenderedConcurrentlyOnTheWorkerShowsTheSamePicture)
{
    useScene();
    onUi(
        [&]
        {
            const int ticks = 45;
            tervik::sim::ViewFeed graph("Surround 5.1");
            graph.renderView = false;
            MonitorPanel panel(MonitorPanel::Arrangement::gainLeft);
            panel.accommodate();
            ViewComponent reference(MonitorFeed::kViewFrames, static_cast<float>(MonitorFeed::kRate),
                                    panel.view.displaySize);
            reference.setBounds(panel.view.getLocalBounds());
            std::vector<float> block(static_cast<std::size_t>(MonitorFeed::kViewFrames) * 4, 0.0f);
            int mismatched = 0;
            juce::Image expected;
            for (int k = 0; k <= ticks; ++k)
            {
                if (k < ticks) graph.tick();
                const long before = panel.view.repaintsAsked;
                panel.tick(graph.input());
                if (k > 0)
                {
                    EXPECT_GT(panel.view.repaintsAsked, before) << "tick " << k << " gave the view no block";
                    mismatched += !std::equal(block.begin(), block.end(), panel.feed.viewBlock());
                }
                panel.feed.finishView();
                if (k == ticks) break;
                std::fill(block.begin(), block.end(), 0.0f);
                tervik::quickResample(*graph.viewOutput(), static_cast<float>(MonitorFeed::kRate),
                                      MonitorFeed::kViewFrames, block.data(), 0);
                reference.proc(block.data());
                expected = snapshot(reference); // painted each tick, as on screen
            }
            EXPECT_EQ(mismatched, 0) << "blocks other than the ones rendered the tick before";
            const juce::Image shown = snapshot(panel.view);
            int differing = 0, lit = 0;
            for (int y = 0; y < shown.getHeight(); ++y)
                for (int x = 0; x < shown.getWidth(); ++x)
                {
                    differing += shown.getPixelAt(x, y) != expected.getPixelAt(x, y);
                    lit += expected.getPixelAt(x, y).getBrightness() > 0.5f;
                }
            EXPECT_GT(lit, 0) << "the reference shows the source";
            EXPECT_EQ(differing, 0);
        });
}

// A panel nobody sees costs nothing: its ticks read no output, render no view
// output, analyse and repaint nothing; shown again, the next tick feeds it.
TEST(MonitorPanel, HiddenPanelsFeedDoesNoAnalysis)
{
    struct Case
    {
        const char* what;
        void (*hide)(juce::Component& area, MonitorPanel& panel);
        void (*show)(juce::Component& area, MonitorPanel& panel);
    };
    const Case cases[] = {
        {"the panel hidden", [](juce::Component&, MonitorPanel& p) { p.setVisible(false); },
         [](juce::Component&, MonitorPanel& p) { p.setVisible(true); }},
        {"the area holding it hidden", [](juce::Component& a, MonitorPanel&) { a.setVisible(false); },
         [](juce::Component& a, MonitorPanel&) { a.setVisible(true); }},
    };
    useScene();
    onUi(
        [&]
        {
            for (const Case& c : cases)
            {
                tervik::sim::ViewFeed graph("Surround 5.1");
                // A window's content off any desktop: the top, an area, the panel.
                juce::Component top, area;
                MonitorPanel panel(MonitorPanel::Arrangement::viewLeft);
                top.addAndMakeVisible(area);
                area.addAndMakeVisible(panel);
                panel.accommodate();
                EXPECT_TRUE(panel.seen()) << c.what;

                c.hide(area, panel);
                EXPECT_FALSE(panel.seen()) << c.what;
                for (int k = 0; k < 10; ++k)
                {
                    graph.tick();
                    tervik::test::CountAllocations counting;
                    panel.tick(graph.input());
                    EXPECT_EQ(counting.count(), 0) << c.what << ": the first tick fed would allocate";
                }
                EXPECT_EQ(panel.feed.viewsRendered(), 0) << c.what;
                EXPECT_TRUE(panel.meters.meters.empty()) << c.what << ": no meter was ever fed";
                EXPECT_EQ(panel.view.level, 0.0) << c.what << ": no block was analysed";

                c.show(area, panel);
                EXPECT_TRUE(panel.seen()) << c.what;
                graph.tick();
                panel.tick(graph.input());
                EXPECT_EQ(panel.feed.viewsRendered(), 1) << c.what;
                EXPECT_EQ(panel.meters.meters.size(), 6u) << c.what;
                // The rendered block reaches the view on the tick after.
                panel.feed.finishView();
                panel.tick(graph.input());
                panel.feed.finishView(); // the worker analyses the view's blocks
                EXPECT_GT(panel.view.level, 0.0) << c.what;
            }
        });
}

TEST(MonitorFeed, MissingOutputsGiveNoBlocks)
{
    useScene();
    onUi(
        [&]
        {
            MonitorFeed feed;
            const MonitorFeed::Tick none = feed.tick({});
            EXPECT_FALSE(none.meters);
            EXPECT_FALSE(none.view);

            // A view slot holding an output of other than four channels: no view.
            tervik::sim::ViewFeed graph;
            const auto monitor = MonitorFeed::outputsOf(graph.input()).monitor;
            ASSERT_TRUE(monitor);
            const MonitorFeed::Tick t = feed.tick({monitor, monitor, nullptr});
            EXPECT_TRUE(t.meters);
            EXPECT_EQ(t.meterChannels, 1) << "the omnidirectional monitor";
            EXPECT_FALSE(t.view);
        });
}

TEST(MonitorFeed, TickAllocatesNothingOnceItsBlocksHaveRoom)
{
    useScene();
    onUi(
        [&]
        {
            tervik::sim::ViewFeed graph("Surround 5.1");
            MonitorFeed feed;
            const MonitorFeed::Outputs outputs = MonitorFeed::outputsOf(graph.input());
            graph.tick();
            feed.tick(outputs);
            feed.finishView();
            long allocations = 0;
            for (int k = 0; k < 10; ++k)
            {
                graph.tick();
                // Counts every thread's allocations: the worker's render too.
                tervik::test::CountAllocations counting;
                const MonitorFeed::Tick t = feed.tick(outputs);
                feed.finishView();
                allocations += counting.count();
                ASSERT_TRUE(t.meters && t.view);
                EXPECT_EQ(t.meterChannels, 6);
            }
            EXPECT_EQ(allocations, 0);
        });
}
