// The dB display scale of every level the user interface shows or sets, and
// the one dB text format of the program.
//
// A scale has a steep lower segment from mindB (position 0) to the knee
// (kneedB at position kneeFraction) and a shallower upper one up to maxdB
// (position 1). Invariant: mindB < kneedB < maxdB, 0 < kneeFraction < 1.
// Gains are linear inside the program and in dB only here.
//
// A non-finite level (NaN, or infinity from a broken signal) has position 0:
// it shows as the bottom of the scale and never reaches an integer or a pixel
// position as NaN.
//
// Plain value type, no allocation except dB_to_string; any thread.
#pragma once

#include <string>

namespace juce
{
class String;
template <typename> class NormalisableRange;
} // namespace juce

struct VU
{
    constexpr VU() = default;
    constexpr VU(float top, float bottom, float knee, float kneePosition)
        : maxdB(top), mindB(bottom), kneedB(knee), kneeFraction(kneePosition)
    {
    }

    float maxdB = 0.0f;        // top of the scale, position 1
    float mindB = 0.0f;        // bottom of the scale, position 0
    float kneedB = 0.0f;       // level of the knee
    float kneeFraction = 0.0f; // position of the knee

    // Position of a dB value in [0, 1] (clamped); NaN stays NaN.
    float dBToPosition(float dB) const;
    // dB value of a position: -9999 for exactly 0 (silence), otherwise the
    // segment's line, extrapolated outside [0, 1].
    float positionToDB(float position) const;
    // Position of a linear level: 0 below 1e-12 and for a non-finite level.
    float levelToPosition(float level) const;
    // Linear level of a position: dBToLevel(positionToDB(position)), so exactly
    // 0 is level 0; a position that is not a number is level 0 too.
    float positionToLevel(float position) const;

    // 20 log10(level) as the program computes it: -inf for 0.
    static float levelToDB(float level);
    // The inverse: 10^(dB/20); 0 for -9999 dB and below.
    static float dBToLevel(float dB);

    // "+0.0", "–6.0", "+20", "–∞" (UTF-8): an explicit sign, one decimal below
    // 10 dB in magnitude (and for NaN), none from 10 dB; the minus sign is an
    // en dash and minus infinity is the en dash and the infinity sign.
    static std::string dB_to_string(float dB);

    // The plug-in's gain parameter (vu_parameter.cpp, on JUCE):
    //
    // The range of linear levels from dBToLevel(mindB) to dBToLevel(maxdB) whose
    // positions are this scale's: a position maps through positionToLevel (so
    // no host value makes the gain non-finite); a level maps to 0
    // below 1e-12 or when not a number, else to dBToPosition(levelToDB(level)),
    // so +inf is position 1. Snapping returns the value itself. The range's
    // conversions refer to this object, which must outlive it.
    juce::NormalisableRange<float> normalisableRange() const;
    // dB_to_string of the level's dB value, cut to its first maxLength
    // characters (Unicode characters: the en dash and the infinity sign are never
    // split) when maxLength is positive.
    static juce::String levelToString(float level, int maxLength);
    // The level of a text in dB: the en dash and infinity sign give 0; else a
    // leading en dash reads as a minus sign and a number is read from the start
    // as a stream extraction reads a double (white space, sign, digits,
    // fraction, exponent; what follows is ignored); a number beyond the double
    // range reads as infinite dB (level +inf or 0, which the range clamps); a
    // text that does not begin with a number reads as 0 dB.
    static float stringToLevel(const juce::String& text);
};

// The level meters' scale.
inline constexpr VU meterScale{6.0f, -60.0f, -30.0f, 0.2f};
// The gain fader's scale (document and plug-in) and the plug-in's gain range.
inline constexpr VU faderScale{50.0f, -90.0f, -50.0f, 0.1f};
