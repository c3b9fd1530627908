#include "hostcopy.h"

#include "dsp/gainramp.h"

namespace tervik::plugin
{
void copyToHost(const float* rendered, int C, int N, float* const* host, int H, float& previousGain,
                float target) noexcept
{
    GainRamp ramp(previousGain);
    ramp.copy(rendered, C, host, H, N, target);
    previousGain = ramp.previousGain();
}
} // namespace tervik::plugin
