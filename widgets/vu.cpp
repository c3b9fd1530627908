/*
 * Converts dB values to positions on the two-segment scale and back, and linear levels to dB and
 * back. The level-to-position pair chains these and catches silence and non-finite input at the
 * ends. dB_to_string formats dB text.
 */
#include "vu.h"

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>

float VU::dBToPosition(float dB) const
{
    // On the meter scale (bottom -60, knee -30 at 0.2, top 6), -45 dB gives 0.2 * 15 / 30 = 0.1,
    // and 0 dB gives 0.2 + 0.8 * 30 / 36, about 0.867.
    float p = dB < kneedB ? kneeFraction * (dB - mindB) / (kneedB - mindB)
                          : kneeFraction + (1.0f - kneeFraction) * (dB - kneedB) / (maxdB - kneedB);
    // Comparisons, not std::min/max: NaN passes through.
    if (p > 1.0f) p = 1.0f;
    if (p < 0.0f) p = 0.0f;
    return p;
}

float VU::positionToDB(float p) const
{
    // Exactly 0 maps to -9999 rather than mindB, so positionToLevel(0) comes out as level 0.
    if (p == 0.0f) return -9999.0f;
    if (p < kneeFraction) return mindB + (kneedB - mindB) * p / kneeFraction;
    return kneedB + (maxdB - kneedB) * (p - kneeFraction) / (1.0f - kneeFraction);
}

float VU::levelToPosition(float level) const
{
    if (!std::isfinite(level) || static_cast<double>(level) < 1e-12) return 0.0f;
    return dBToPosition(levelToDB(level));
}

float VU::positionToLevel(float position) const
{
    if (std::isnan(position)) return 0.0f;
    return dBToLevel(positionToDB(position));
}

float VU::levelToDB(float level)
{
    const float twentyLn = std::log(level) * 20.0f;
    // Dividing by ln 10 turns the natural log into 20 log10.
    return static_cast<float>(static_cast<double>(twentyLn) / 2.302585093);
}

float VU::dBToLevel(float dB)
{
    const float twentieth = dB / 20.0f;
    return std::exp(static_cast<float>(static_cast<double>(twentieth) * 2.302585093));
}

std::string VU::dB_to_string(float dB)
{
    std::ostringstream s;
    const double value = dB;
    s << std::fixed << std::showpos << std::setprecision(std::isnan(dB) || std::fabs(dB) < 10.0f ? 1 : 0)
      << value;
    std::string text = s.str();
    if (text == "-inf") return "\xE2\x80\x93\xE2\x88\x9E"; // en dash, infinity
    if (!text.empty() && text[0] == '-') text.replace(0, 1, "\xE2\x80\x93");
    return text;
}
