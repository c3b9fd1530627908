// The dB display scales, the level <-> dB conversions and the dB text, against
// the reference values of the two scales in use.
#include "vu.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{
const float infinity = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// One expected dB-to-position pair per row; the scale name only labels the failure message.
struct PositionCase
{
    const char* scale;
    VU vu;
    float dB;
    float position;
};

// The cases pin two straight lines per scale that meet at a knee. On the meter scale -60..-30 dB
// spans positions 0..0.2 and -30..+6 dB spans 0.2..1, so -6 dB sits at 0.2 + 24 × 0.8/36 = 0.7333.
// On the fader scale -90..-50 dB spans 0..0.1 and -50..+50 dB spans 0.1..1, so 0 dB sits at 0.1 +
// 50 × 0.009 = 0.55. Anything past either end, infinities included, clamps to 0 or 1.
const PositionCase positionCases[] = {
    {"meter", meterScale, -60.0f, 0.0f},     {"meter", meterScale, -54.0f, 0.04f},
    {"meter", meterScale, -30.0f, 0.2f},     {"meter", meterScale, -6.0f, 0.7333333f},
    {"meter", meterScale, 0.0f, 0.8666667f}, {"meter", meterScale, 6.0f, 1.0f},
    {"meter", meterScale, -80.0f, 0.0f},     {"meter", meterScale, 12.0f, 1.0f},
    {"meter", meterScale, -infinity, 0.0f},  {"meter", meterScale, infinity, 1.0f},
    {"fader", faderScale, -90.0f, 0.0f},     {"fader", faderScale, -50.0f, 0.1f},
    {"fader", faderScale, 0.0f, 0.55f},      {"fader", faderScale, 50.0f, 1.0f},
    {"fader", faderScale, -9999.0f, 0.0f},   {"fader", faderScale, 120.0f, 1.0f},
};
} // namespace

TEST(VU, PositionsOfDecibels)
{
    for (const auto& c : positionCases)
        EXPECT_FLOAT_EQ(c.vu.dBToPosition(c.dB), c.position) << c.scale << " scale, " << c.dB << " dB";
    // NaN is neither clamped nor sent to the bottom; it comes out as NaN.
    EXPECT_TRUE(std::isnan(meterScale.dBToPosition(notANumber)));
}

TEST(VU, DecibelsOfPositions)
{
    struct Case
    {
        VU vu;
        float position;
        float dB;
    };
    // These invert the fader's lines. For example -0.05 lies on the lower line extended: -90 -
    // 0.05 × 400 = -110 dB. Only position 0 itself gives -9999, while 1e-7 already follows the
    // line.
    const Case cases[] = {
        {faderScale, 0.0f, -9999.0f}, // silence
        {faderScale, 1e-7f, -90.0f + 40.0f * 1e-7f / 0.1f},
        {faderScale, 0.1f, -50.0f}, // the knee, from either side
        {faderScale, 0.55f, 0.0f},
        {faderScale, 1.0f, 50.0f},
        {faderScale, 1.09f, 60.0f},    // no clamping: the upper line goes on
        {faderScale, -0.05f, -110.0f}, // and the lower one
        {meterScale, 0.2f, -30.0f},
        {meterScale, 0.8666667f, 0.0f},
        {meterScale, 1.0f, 6.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.vu.positionToDB(c.position), c.dB, 1e-4f) << "position " << c.position;
    // Position 0 is silence: the level is exactly 0.
    EXPECT_EQ(VU::dBToLevel(faderScale.positionToDB(0.0f)), 0.0f);
}

TEST(VU, LevelsAndDecibels)
{
    struct Case
    {
        float level;
        float dB;
    };
    // Level and dB are related by 20·log10, e.g. 316.22772 = 10^(50/20).
    const Case cases[] = {
        {1.0f, 0.0f}, {10.0f, 20.0f}, {0.5f, -6.0206f}, {0.1f, -20.0f}, {316.22772f, 50.0f}};
    for (const auto& c : cases)
    {
        EXPECT_NEAR(VU::levelToDB(c.level), c.dB, 1e-4f) << c.level;
        // The check uses a ratio so the tolerance stays relative for levels from 0.1 to 316.
        EXPECT_NEAR(VU::dBToLevel(c.dB) / c.level, 1.0f, 1e-5f) << c.dB << " dB";
    }
    EXPECT_EQ(VU::levelToDB(0.0f), -infinity);
    EXPECT_EQ(VU::dBToLevel(0.0f), 1.0f);
    // -9999 dB must give exactly 0, not just a tiny gain, so the fader's bottom mutes.
    EXPECT_EQ(VU::dBToLevel(-9999.0f), 0.0f);
}

// The fader scale carries gains: position -> dB -> gain as the document sets its
// gain, and gain -> position as it places the fader.
TEST(VU, FaderPositionsGainsAndDecibels)
{
    struct Case
    {
        float position;
        float dB;
        float gain;
    };
    // Each row goes position to dB to gain. For example 0.05 on the lower line is -90 + 0.05 × 400
    // = -70 dB, a gain of 10^(-3.5) ≈ 3.162e-4.
    const Case cases[] = {
        {0.0f, -9999.0f, 0.0f}, {0.05f, -70.0f, 3.1622781e-4f}, {0.1f, -50.0f, 3.1622780e-3f},
        {0.55f, 0.0f, 1.0f},    {1.0f, 50.0f, 316.22772f},
    };
    for (const auto& c : cases)
    {
        const float dB = faderScale.positionToDB(c.position);
        EXPECT_NEAR(dB, c.dB, 1e-4f) << "position " << c.position;
        EXPECT_FLOAT_EQ(VU::dBToLevel(dB), c.gain) << "position " << c.position;
        // Gain 0 is skipped here because its dB is minus infinity; it is checked on its own below.
        if (c.gain > 0.0f)
        {
            EXPECT_NEAR(faderScale.levelToPosition(c.gain), c.position, 1e-6f) << c.gain;
        }
    }
    EXPECT_EQ(faderScale.levelToPosition(0.0f), 0.0f);
    EXPECT_EQ(faderScale.levelToPosition(1e6f), 1.0f); // 120 dB, clamped to the top
}

TEST(VU, NoLevelAndBrokenLevelsSitAtTheBottom)
{
    // Tiny, negative, NaN and infinite levels all land at 0, including plus infinity, which the dB
    // path alone would put at the top.
    const float cases[] = {0.0f, 1e-13f, 9.9e-13f, -1.0f, notANumber, -notANumber, infinity, -infinity};
    for (float level : cases)
        EXPECT_EQ(meterScale.levelToPosition(level), 0.0f) << level;
    // A level of 1 is 0 dB, the meter position 0.8667 from the table above.
    EXPECT_FLOAT_EQ(meterScale.levelToPosition(1.0f), 0.8666667f);
}

TEST(VU, DecibelTexts)
{
    const std::string dash = "\xE2\x80\x93";
    struct Case
    {
        float dB;
        std::string text;
    };
    // The sign is always written. Below 10 dB in magnitude the text has one decimal; from 10 up it
    // is a whole number. The format follows the unrounded value, so 9.96 keeps its decimal and
    // prints 10.0, while 10 prints +10. -0.04 and -0.0 keep the dash although both round to zero.
    const Case cases[] = {
        {0.0f, "+0.0"},
        {-6.0f, dash + "6.0"},
        {20.0f, "+20"},
        {-60.0f, dash + "60"},
        {-0.04f, dash + "0.0"},
        {-0.0f, dash + "0.0"},
        {10.0f, "+10"},
        {-10.0f, dash + "10"},
        {9.96f, "+10.0"},
        {-9.96f, dash + "10.0"},
        {-9999.0f, dash + "9999"},
        {6.0206f, "+6.0"},
        {infinity, "+inf"},
        {-infinity, dash + "\xE2\x88\x9E"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VU::dB_to_string(c.dB), c.text) << c.dB;

    // Minus infinity is two characters in six bytes.
    const auto minusInfinity = VU::dB_to_string(-infinity);
    EXPECT_EQ(minusInfinity.size(), 6u);
    // juce::String::length counts characters, not bytes.
    EXPECT_EQ(juce::String::fromUTF8(minusInfinity.c_str()).length(), 2);
    // NaN keeps one decimal's format and an explicit sign.
    EXPECT_NE(VU::dB_to_string(notANumber).find("nan"), std::string::npos);
}
