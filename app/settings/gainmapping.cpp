/*
 * Thin wrappers converting between linear gain and fader position through the shared faderScale,
 * in both directions.
 */
#include "settings/gainmapping.h"

#include "vu.h"

double faderPositionOfGain(float gain) noexcept
{
    return static_cast<double>(faderScale.levelToPosition(gain));
}

float gainOfFaderPosition(double position) noexcept
{
    return faderScale.positionToLevel(static_cast<float>(position));
}

float largestFaderGain() noexcept
{
    return gainOfFaderPosition(1.0);
}
