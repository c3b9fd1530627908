#include "hostcopy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tervik::plugin
{
void copyToHost(const float* rendered, int C, int N, float* const* host, int H, float& previousGain,
                float target, int offset) noexcept
{
    if (N <= 0) return;
    if (C <= 0)
    {
        for (int c = 0; c < H; ++c)
            std::fill(host[c] + offset, host[c] + offset + N, 0.0f);
        return;
    }
    if (std::isnan(previousGain)) previousGain = target;
    const float from = previousGain;
    const float step = from == target ? 0.0f : (target - from) / static_cast<float>(N);
    const bool monoOnStereo = C == 1 && H == 2;
    const auto stride = static_cast<std::size_t>(C);
    for (int c = 0; c < H; ++c)
    {
        float* out = host[c] + offset;
        const int source = c < C ? c : (monoOnStereo ? 0 : -1);
        if (source < 0)
        {
            std::fill(out, out + N, 0.0f);
            continue;
        }
        const float* in = rendered + source;
        if (step == 0.0f)
            for (int j = 0; j < N; ++j)
                out[j] = in[static_cast<std::size_t>(j) * stride] * target;
        else
            for (int j = 0; j < N; ++j)
                out[j] = in[static_cast<std::size_t>(j) * stride] * (from + static_cast<float>(j) * step);
    }
    previousGain = target;
}
} // namespace tervik::plugin
