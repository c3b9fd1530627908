// Level meters: the history window, the bar's smoothing, the peak hold, the
// gain, broken signals and the pre-drawn scale, against values worked out from
// the meters' rules on the meter scale with a height of 339.
#include "lookandfeel.h"
#include "vumeter.h"
#include "widget_fixture.h"

#include <cmath>
#include <limits>
#include <vector>

using tervik::test::onUi;

namespace
{
const int height = 339;
const int perTick = 800; // 24000 Hz / 30 ticks

// One tick's block: +a and -a alternately, so the mean is 0 and the largest
// deviation from it is exactly a.
std::vector<float> block(float a, float offset = 0.0f)
{
    std::vector<float> v(perTick);
    for (int i = 0; i < perTick; ++i)
        v[size_t(i)] = offset + (i % 2 == 0 ? a : -a);
    return v;
}

struct Meter
{
    Meter()
    {
        meter.frameRate = 30;
        meter.sampleRate = 24000;
        meter.setBounds(0, 0, 12, height);
    }
    void tick(float a, float offset = 0.0f)
    {
        const auto v = block(a, offset);
        meter.process(v.data(), perTick, 1);
    }
    VUMeter meter;
};
} // namespace

TEST(VUMeter, BarAndPeakFollowTheShownSlots)
{
    // Fed per tick; a tick shows the block of the tick before (the first tick
    // its own, the second an empty slot).
    const float fed[] = {1.0f, 0.5f, 0.5f, 0.25f, 0.0f, 0.0f, 0.125f, 0.0f};
    struct Shown
    {
        float amplitude;
        int bar;
    };
    const Shown shown[] = {{1.0f, 260},  {0.0f, 200}, {0.5f, 233}, {0.5f, 242},
                           {0.25f, 221}, {0.0f, 161}, {0.0f, 102}, {0.125f, 140}};
    onUi(
        [&]
        {
            Meter m;
            for (int t = 0; t < 8; ++t)
            {
                m.tick(fed[t]);
                EXPECT_EQ(m.meter.barHeight, shown[t].bar) << "tick " << t + 1;
                // The held peak: 1.0 puts the marker on the 0 dB mark, in red.
                EXPECT_EQ(m.meter.peak, 1.0f) << "tick " << t + 1;
                EXPECT_EQ(m.meter.peakHeight, 293.0f) << "tick " << t + 1;
                EXPECT_EQ(m.meter.peakColour, juce::Colours::red);
            }
            EXPECT_FLOAT_EQ(m.meter.smoothed, 0.39999998f * 0.053337596f + 0.6f * 0.125f);
        });
}

TEST(VUMeter, PeakColourAndGain)
{
    onUi(
        [&]
        {
            Meter below;
            below.tick(0.999f);
            EXPECT_EQ(below.meter.peakColour, juce::Colours::orange);
            EXPECT_EQ(below.meter.peakHeight, 293.0f); // -0.0087 dB, still on the mark's row
            Meter above;
            above.tick(1.5f);
            EXPECT_EQ(above.meter.peakColour, juce::Colours::red);

            // With a gain of 0.5 an amplitude of 1.0 shows as 0.5; 0.9 raises nothing.
            juce::AudioParameterFloat gain("gain", "gain", juce::NormalisableRange<float>(0.0f, 1e6f, 0.01f),
                                           0.5f);
            Meter gained;
            gained.meter.gainParameter = &gain;
            gained.tick(1.0f);
            EXPECT_EQ(gained.meter.peak, 0.5f);
            EXPECT_EQ(gained.meter.peakColour, juce::Colours::orange);
            EXPECT_EQ(gained.meter.peakHeight, 248.0f);
            gained.tick(0.9f);
            gained.tick(0.0f); // shows the 0.9
            EXPECT_EQ(gained.meter.peak, 0.5f);
            EXPECT_EQ(gained.meter.holdTicks, 2);
            // The bar is after the gain too: 0.5 x smoothed.
            EXPECT_EQ(gained.meter.barHeight,
                      int(float(height) * meterScale.levelToPosition(0.5f * gained.meter.smoothed)));
            EXPECT_EQ(gained.meter.getTooltip(),
                      juce::String::fromUTF8(VU::dB_to_string(VU::levelToDB(0.5f)).c_str()));
        });
}

TEST(VUMeter, PeakIsHeldForSixtyShownTicks)
{
    onUi(
        [&]
        {
            Meter m;
            m.tick(0.5f); // shown at once
            ASSERT_EQ(m.meter.peak, 0.5f);
            for (int t = 1; t <= 60; ++t)
            {
                m.tick(0.25f);
                EXPECT_EQ(m.meter.peak, 0.5f) << t << " ticks after";
            }
            // The 61st: the peak drops and the current slot's value replaces it.
            m.tick(0.25f);
            EXPECT_EQ(m.meter.peak, 0.25f);
            EXPECT_EQ(m.meter.holdTicks, 0);
            EXPECT_EQ(m.meter.peakHeight, 203.0f);

            // In silence the marker goes after the hold and stays away.
            for (int t = 0; t <= 61; ++t)
                m.tick(0.0f);
            EXPECT_EQ(m.meter.peak, 0.0f);
            EXPECT_EQ(m.meter.peakHeight, 0.0f);
            EXPECT_EQ(m.meter.peakColour, juce::Colours::orange);
        });
}

// A steady level asks for no repaint once the bar has settled, also each time
// the held peak's two seconds run out and the same level holds it again on the
// same row; a level that moves asks again.
TEST(VUMeter, SteadyLevelAsksNoRepaint)
{
    onUi(
        [&]
        {
            Meter m;
            for (int k = 0; k < 20; ++k)
                m.tick(0.5f);
            const long settled = m.meter.repaintsAsked;
            for (int k = 0; k < 200; ++k) // more than three holds
                m.tick(0.5f);
            EXPECT_EQ(m.meter.repaintsAsked, settled);
            EXPECT_GT(m.meter.peak, 0.0f);
            m.tick(0.25f);
            m.tick(0.25f);
            EXPECT_GT(m.meter.repaintsAsked, settled) << "a falling bar";
        });
}

TEST(VUMeter, SilenceAndOffsetShowNothing)
{
    onUi(
        [&]
        {
            Meter silent;
            for (int t = 0; t < 5; ++t)
                silent.tick(0.0f);
            EXPECT_EQ(silent.meter.barHeight, 0);
            EXPECT_EQ(silent.meter.peak, 0.0f);
            EXPECT_EQ(silent.meter.getTooltip(), juce::String::fromUTF8("\xE2\x80\x93\xE2\x88\x9E"));

            Meter offset; // a constant is no level
            for (int t = 0; t < 5; ++t)
                offset.tick(0.0f, 0.75f);
            EXPECT_EQ(offset.meter.barHeight, 0);
            EXPECT_EQ(offset.meter.peak, 0.0f);
        });
}

TEST(VUMeter, ResetEmptiesTheBarAndWindowButKeepsThePeak)
{
    onUi(
        [&]
        {
            Meter m;
            m.tick(1.0f);
            m.tick(0.5f);
            m.meter.reset();
            EXPECT_EQ(m.meter.barHeight, 0);
            EXPECT_EQ(m.meter.readSlot, 0);
            EXPECT_EQ(m.meter.slotCount, 0);
            EXPECT_EQ(m.meter.slotFill, 0);
            for (float s : m.meter.slotPeak)
                EXPECT_EQ(s, 0.0f);
            EXPECT_EQ(m.meter.peak, 1.0f);
            EXPECT_EQ(m.meter.peakHeight, 293.0f);
            // After a reset the first tick shows its own block again, the second an empty slot.
            const float before = m.meter.smoothed;
            m.tick(0.125f);
            EXPECT_FLOAT_EQ(m.meter.smoothed, 0.39999998f * before + 0.6f * 0.125f);
            const float after = m.meter.smoothed;
            m.tick(0.5f);
            EXPECT_FLOAT_EQ(m.meter.smoothed, 0.39999998f * after);
            m.tick(0.0f);
            EXPECT_FLOAT_EQ(m.meter.smoothed, 0.39999998f * 0.39999998f * after + 0.6f * 0.5f);
        });
}

TEST(VUMeter, AfterStopThePeakFallsBackAsIfSilenceWereFed)
{
    // A row stopped after a loud tick (its meters reset, no feed any more)
    // against a meter that keeps being fed silence: each tick of the row's
    // timer ages the held peak as a silent tick does, so both drop it at the
    // same tick; then the timer stops. A meter fed again is no longer aged by
    // the timer.
    onUi(
        [&]
        {
            VUMeter_multichannel row;
            row.setFrameRate(30);
            row.setSampleRate(24000);
            row.setNumChannels(2);
            for (auto& m : row.meters)
                m->setBounds(0, 0, 12, height);
            const auto loud = block(1.0f);
            for (auto& m : row.meters)
                m->process(loud.data(), perTick, 1);
            Meter fed;
            fed.tick(1.0f);
            ASSERT_EQ(row.meters[0]->peak, 1.0f);

            row.reset();
            EXPECT_TRUE(row.fallingBack());
            int ticks = 0;
            while (fed.meter.peak != 0.0f && ticks < 1000)
            {
                EXPECT_EQ(row.meters[0]->peak, 1.0f) << "held at tick " << ticks;
                fed.tick(0.0f);
                row.timerCallback();
                ++ticks;
            }
            EXPECT_EQ(ticks, 61);
            for (auto& m : row.meters)
            {
                EXPECT_EQ(m->peak, 0.0f);
                EXPECT_EQ(m->peakHeight, 0.0f);
            }
            EXPECT_FALSE(row.fallingBack());

            // Fed again after a reset: only the feed ages that meter.
            for (auto& m : row.meters)
                m->process(loud.data(), perTick, 1);
            row.reset();
            row.meters[1]->process(loud.data(), perTick, 1);
            const int fedHold = row.meters[1]->holdTicks;
            const int stoppedHold = row.meters[0]->holdTicks;
            row.timerCallback();
            EXPECT_EQ(row.meters[1]->holdTicks, fedHold);
            EXPECT_EQ(row.meters[0]->holdTicks, stoppedHold + 1);
        });
}

TEST(VUMeter, BrokenSamplesShowAtTheBottomAndPass)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    onUi(
        [&]
        {
            for (float bad : {inf, -inf, nan})
            {
                Meter m;
                m.tick(0.5f);
                m.tick(0.5f);
                auto v = block(0.5f);
                v[10] = bad;
                m.meter.process(v.data(), perTick, 1);
                m.meter.process(v.data(), perTick, 1); // shows the broken block
                EXPECT_GE(m.meter.barHeight, 0) << bad;
                EXPECT_LE(m.meter.barHeight, height) << bad;
                EXPECT_GE(m.meter.peakHeight, 0.0f) << bad;
                EXPECT_LE(m.meter.peakHeight, float(height)) << bad;
                if (std::isinf(bad))
                {
                    EXPECT_EQ(m.meter.barHeight, 0) << bad; // the bottom
                }
                // Paints without trouble.
                (void)tervik::test::snapshot(m.meter);
                // Good signal again: the bar comes back (it is not stuck).
                for (int t = 0; t < 4; ++t)
                    m.tick(0.5f);
                EXPECT_GT(m.meter.barHeight, 200) << bad;
            }
        });
}

TEST(VUMeter, ScaleImage)
{
    onUi(
        [&]
        {
            Meter m;
            const auto& image = m.meter.scaleImage;
            ASSERT_TRUE(image.isValid());
            const auto grey = tervik::LookAndFeel::getInstance().meterScale, black = juce::Colours::black;
            for (int t : {13, 27, 40, 54, 67, 113, 158, 203, 248})
            {
                const int y = height - t - 1;
                EXPECT_EQ(image.getPixelAt(1, y), grey) << t;
                EXPECT_EQ(image.getPixelAt(10, y), grey) << t;
                EXPECT_EQ(image.getPixelAt(0, y), black) << t;
                EXPECT_EQ(image.getPixelAt(11, y), black) << t;
            }
            // The 0 dB mark: two lines around row h - 293 - 1.
            EXPECT_EQ(image.getPixelAt(5, 44), grey);
            EXPECT_EQ(image.getPixelAt(5, 45), black);
            EXPECT_EQ(image.getPixelAt(5, 46), grey);
            // "30" above the -30 dB tick (t = 67): its top row 6 rows above the line.
            const int top = height - 7 - 67;
            const char* thirty[] = {" ** *** ", "  * * * ", " ** * * ", "  * * * ", " ** *** "};
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 8; ++j)
                    EXPECT_EQ(image.getPixelAt(j, top + i), thirty[i][j] == ' ' ? black : grey)
                        << i << "," << j;
            // No number on the -36 dB tick (t = 54).
            EXPECT_EQ(image.getPixelAt(2, height - 7 - 54 + 2), black);

            // Too low a height keeps the old image.
            m.meter.setBounds(0, 0, 12, 1);
            EXPECT_EQ(m.meter.scaleImage.getHeight(), height);

            // Paint: scale, bar from the bottom in orange, the marker line.
            m.meter.setBounds(0, 0, 12, height);
            m.tick(1.0f);
            const auto shot = tervik::test::snapshot(m.meter);
            tervik::test::keep(shot, "vumeter.png");
            EXPECT_EQ(shot.getPixelAt(5, height - 1), juce::Colours::orange);
            EXPECT_EQ(shot.getPixelAt(5, height - m.meter.barHeight), juce::Colours::orange);
            EXPECT_EQ(shot.getPixelAt(0, height - 1), black);
            EXPECT_EQ(shot.getPixelAt(5, height - 293 - 1), juce::Colours::red);
        });
}

TEST(VUMeter, RowKeepsOneMeterPerChannel)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            juce::AudioParameterFloat gain("gain", "gain", juce::NormalisableRange<float>(0.0f, 1e6f, 0.01f),
                                           1.0f);
            FlexGroup group(juce::FlexBox::Direction::row, true);
            VUMeter_multichannel row;
            group.addAndMakeVisible(row);
            row.setFrameRate(30);
            row.setSampleRate(24000);
            row.setGainParameter(&gain);
            row.setNumChannels(4);
            const int cell = lf.vuWidth + 2 * (lf.spacing / 2);
            EXPECT_EQ(row.getWidth(), 4 * cell);
            EXPECT_EQ(row.getHeight(), lf.vuHeight + 2 * (lf.spacing / 2));
            EXPECT_EQ(group.getWidth(), 4 * cell + lf.groupPadding); // the change climbed
            ASSERT_EQ(row.meters.size(), 4u);
            for (auto& m : row.meters)
            {
                EXPECT_EQ(m->frameRate, 30);
                EXPECT_EQ(m->sampleRate, 24000);
                EXPECT_EQ(m->gainParameter, &gain);
                EXPECT_EQ(m->getParentComponent(), &row);
                EXPECT_TRUE(m->isVisible());
                EXPECT_EQ(m->getHeight(), lf.vuHeight);
            }
            EXPECT_EQ(row.meters[1]->getX(), cell + lf.spacing / 2);

            std::shared_ptr<VUMeter> kept = row.meters[3];
            row.setNumChannels(2);
            EXPECT_EQ(row.meters.size(), 2u);
            EXPECT_EQ(row.getWidth(), 2 * cell);
            EXPECT_EQ(kept->getParentComponent(), nullptr);

            // A sample rate of 0 stops and resets every meter.
            auto v = block(0.5f);
            row.meters[0]->process(v.data(), perTick, 1);
            EXPECT_GT(row.meters[0]->barHeight, 0);
            row.setSampleRate(0);
            EXPECT_EQ(row.meters[0]->barHeight, 0);
            row.meters[0]->process(v.data(), perTick, 1);
            EXPECT_EQ(row.meters[0]->barHeight, 0);

            // Channels interleaved: each meter reads its own with the stride.
            row.setSampleRate(24000);
            std::vector<float> frames(perTick * 2);
            for (int i = 0; i < perTick; ++i)
            {
                frames[size_t(2 * i)] = i % 2 ? 0.75f : -0.75f;
                frames[size_t(2 * i + 1)] = i % 2 ? 0.125f : -0.125f;
            }
            row.meters[0]->reset();
            row.meters[0]->process(frames.data(), perTick, 2);
            row.meters[1]->process(frames.data() + 1, perTick, 2);
            EXPECT_EQ(row.meters[0]->peak, 0.75f);
            EXPECT_EQ(row.meters[1]->peak, 0.125f);
        });
}

TEST(VUMeter, SizeComesFromTheMetrics)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            VUMeter m;
            const auto item = m.getFlexItem();
            EXPECT_EQ(item.minWidth, float(lf.vuWidth));
            EXPECT_EQ(item.minHeight, float(lf.vuHeight));
            EXPECT_EQ(item.margin.right, float(lf.spacing / 2));
            EXPECT_TRUE(m.isOpaque());
            EXPECT_EQ(m.peakColour, juce::Colours::orange);
        });
}
