// The "gain" parameter: the fader scale's mapping between positions, dB and
// levels, the dB texts (en dash, infinity sign) and their reading back, on the
// scale's own functions and through the processor's parameter as a host uses it.
#include "plugin_fixture.h"

#include "vu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{
const juce::String kMinusInfinity = juce::String::fromUTF8("\xE2\x80\x93\xE2\x88\x9E");

juce::String utf8(const char* text)
{
    return juce::String::fromUTF8(text);
}

TEST(GainParameter, PositionsDecibelsLevelsAndTexts)
{
    const VU scale = faderScale;
    const auto range = scale.normalisableRange();
    struct Row
    {
        float position, dB, level;
        const char* text;
    };
    const Row rows[] = {
        {0.0f, -9999.0f, 0.0f, "\xE2\x80\x93\xE2\x88\x9E"},
        {0.05f, -70.0f, 0.00031623f,
         "\xE2\x80\x93"
         "70"},
        {0.1f, -50.0f, 0.0031623f,
         "\xE2\x80\x93"
         "50"},
        {0.55f, 0.0f, 1.0f, "+0.0"},
        {1.0f, 50.0f, 316.23f, "+50"},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE("position " + std::to_string(r.position));
        EXPECT_NEAR(scale.positionToDB(r.position), r.dB, 1e-3);
        const float level = range.convertFrom0to1(r.position);
        EXPECT_NEAR(level, r.level, r.level * 1e-4f);
        EXPECT_EQ(VU::levelToString(level, 0), utf8(r.text));
        EXPECT_NEAR(range.convertTo0to1(level), r.position, 1e-6);
    }
    EXPECT_FLOAT_EQ(range.start, 3.1622763e-5f);
    EXPECT_FLOAT_EQ(range.end, 316.22772f);
    EXPECT_FLOAT_EQ(range.convertFrom0to1(0.1f), 0.0031622781f);
    EXPECT_NEAR(range.convertTo0to1(0.0031622781f), 0.1f, 2e-7);
    // Levels the range clamps, and values no host should send.
    EXPECT_EQ(range.convertTo0to1(1000.0f), 1.0f);
    EXPECT_EQ(range.convertTo0to1(1e-13f), 0.0f);
    EXPECT_EQ(range.convertTo0to1(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(range.convertTo0to1(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(range.convertFrom0to1(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(range.snapToLegalValue(1234.5f), 1234.5f) << "no snapping";
}

TEST(GainParameter, TextsOfLevelsCutByCharacters)
{
    const struct
    {
        float level;
        int maxLength;
        const char* text;
    } rows[] = {
        {1.0f, 0, "+0.0"},
        {0.5f, 0,
         "\xE2\x80\x93"
         "6.0"},
        {0.5f, 128,
         "\xE2\x80\x93"
         "6.0"},
        {0.5f, 2,
         "\xE2\x80\x93"
         "6"},
        {2.0f, 0, "+6.0"},
        {100.0f, 0, "+40"},
        {0.0f, 0, "\xE2\x80\x93\xE2\x88\x9E"},
        {0.0f, 1, "\xE2\x80\x93"}, // never half a character
    };
    for (const auto& r : rows)
        EXPECT_EQ(VU::levelToString(r.level, r.maxLength), utf8(r.text))
            << r.level << " cut to " << r.maxLength;
}

TEST(GainParameter, LevelsOfTexts)
{
    const struct
    {
        const char* text;
        float level;
    } rows[] = {
        {"\xE2\x80\x93"
         "6.0",
         0.50118721f},
        {"-6", 0.50118721f},
        {"-6 dB", 0.50118721f},
        {"  +6.0", 1.9952624f},
        {"abc", 1.0f},
        {"", 1.0f},
        {"\xE2\x80\x93\xE2\x88\x9E", 0.0f},
        {"-1e400", 0.0f},
        {"1e400", std::numeric_limits<float>::infinity()}, // the range clamps it (below)
    };
    for (const auto& r : rows)
        EXPECT_FLOAT_EQ(VU::stringToLevel(utf8(r.text)), r.level) << r.text;
}

// The processor's parameter as a host sees it: its attributes, the texts of
// positions (asked with 128 characters, as JUCE's VST3 client asks) and the
// positions of texts typed in.
TEST(GainParameter, ThroughTheProcessorsParameter)
{
    plugintest::Session s;
    auto* gain = dynamic_cast<juce::AudioParameterFloat*>(s.p->parameters.getParameter("gain"));
    ASSERT_NE(gain, nullptr);
    // What a host calls: the parameter's public face.
    juce::AudioProcessorParameter& host = *gain;
    EXPECT_EQ(gain->getParameterID(), "gain");
    EXPECT_EQ(gain->getVersionHint(), 1);
    EXPECT_EQ(gain->getName(64), "Gain");
    EXPECT_EQ(gain->getLabel(), "dB");
    EXPECT_EQ(gain->getCategory(), juce::AudioProcessorParameter::outputGain);
    EXPECT_EQ(gain->get(), 1.0f);
    EXPECT_FLOAT_EQ(host.getDefaultValue(), 0.55f);
    EXPECT_EQ(gain->getCurrentValueAsText(), "+0.0");
    EXPECT_EQ(s.p->getParameters().size(), 1) << "exactly one parameter";

    const struct
    {
        float position;
        const char* text;
    } texts[] = {{0.0f, "\xE2\x80\x93\xE2\x88\x9E"},
                 {0.1f, "\xE2\x80\x93"
                        "50"},
                 {0.55f, "+0.0"},
                 {1.0f, "+50"}};
    for (const auto& t : texts)
        EXPECT_EQ(host.getText(t.position, 128), utf8(t.text)) << t.position;

    const struct
    {
        const char* text;
        float position;
    } typed[] = {{"\xE2\x80\x93\xE2\x88\x9E", 0.0f},
                 {"+0.0", 0.55f},
                 {"1e400", 1.0f},
                 {"hello", 0.55f},
                 {"-90", 0.0f},
                 {"-200", 0.0f}};
    for (const auto& t : typed)
        EXPECT_FLOAT_EQ(host.getValueForText(utf8(t.text)), t.position) << t.text;

    // A level beyond the range, set through it, lands on its end.
    *gain = 1000.0f;
    EXPECT_FLOAT_EQ(gain->get(), 316.22772f);
    gain->setValueNotifyingHost(host.getValueForText("1e400"));
    EXPECT_FLOAT_EQ(gain->get(), 316.22772f);
    gain->setValueNotifyingHost(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(gain->get(), 0.0f) << "no host value makes the gain non-finite";
}
} // namespace
