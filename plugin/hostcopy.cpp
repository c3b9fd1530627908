/*
 * Wraps one block's copy in a GainRamp seeded from the caller's gain, then writes the ramp's
 * resulting gain back for the next block.
 */
#include "hostcopy.h"

#include "dsp/gainramp.h"

namespace tervik::plugin
{
void copyToHost(const float* rendered, int C, int N, float* const* host, int H, float& previousGain,
                float target, int offset) noexcept
{
    // The ramp lives only for this call, so previousGain is the only state carried between blocks.
    GainRamp ramp(previousGain);
    ramp.copy(rendered, C, host, H, N, target, offset);
    previousGain = ramp.previousGain();
}
} // namespace tervik::plugin
