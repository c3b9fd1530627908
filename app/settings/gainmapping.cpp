#include "settings/gainmapping.h"

#include "vu.h"

#include <algorithm>
#include <cmath>

double faderPositionOfGain(float gain) noexcept
{
    if (!(gain >= 1e-12f) || !std::isfinite(gain)) return 0.0;
    const float dB = std::log(gain) * 20.0f / 2.3025851f;
    return std::clamp(static_cast<double>(faderScale.dBToPosition(dB)), 0.0, 1.0);
}

float gainOfFaderPosition(double position) noexcept
{
    const float dB = position == 0.0 ? -9999.0f : faderScale.positionToDB(static_cast<float>(position));
    return std::exp(static_cast<float>(static_cast<double>(dB / 20.0f) * 2.302585093));
}

float largestFaderGain() noexcept
{
    return gainOfFaderPosition(1.0);
}
