/*
 * Ends an output block: apply ramps an interleaved block in place, and copy ramps while spreading
 * rendered channels onto device arrays. Both call step, which hands a per-frame factor to a lambda
 * and then stores the target as the previous gain. copyToDevice shares copyChannels but passes no
 * factor.
 */
#include "dsp/gainramp.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace tervik
{
namespace
{
// The rendered channel device channel c plays, or -1 for silence.
int sourceOf(int c, int R, int H) noexcept
{
    // R = 1, H = 2: c = 0 returns 0, and c = 1 falls through to 0; with R = 2, H = 1, only c = 0
    // returns itself.
    if (c < std::min(R, H)) return c;
    // A mono rendering plays on both channels of a stereo device.
    return R == 1 && H == 2 && c == 1 ? 0 : -1;
}

// The channel rule, frame i of every copied channel multiplied by factor(i);
// copied as it is without a factor (nullptr).
template <class Factor>
void copyChannels(const float* rendered, int R, float* const* device, int H, int N, int offset,
                  Factor factor) noexcept
{
    if (N <= 0) return;
    // With R = 0 every device channel maps to -1, so a null rendered block is never read.
    R = std::max(R, 0);
    const auto stride = static_cast<std::size_t>(R);
    for (int c = 0; c < H; ++c)
    {
        if (device[c] == nullptr) continue;
        float* out = device[c] + offset;
        const int source = sourceOf(c, R, H);
        if (source < 0)
        {
            std::fill(out, out + N, 0.0f);
            continue;
        }
        const float* in = rendered + source;
        // A nullptr factor picks the plain copy at compile time, with no multiply per sample.
        if constexpr (std::is_same_v<Factor, std::nullptr_t>)
            for (int i = 0; i < N; ++i)
                out[i] = in[static_cast<std::size_t>(i) * stride];
        else
            for (int i = 0; i < N; ++i)
                out[i] = in[static_cast<std::size_t>(i) * stride] * factor(i);
    }
}
} // namespace

void GainRamp::apply(float* block, int frames, int channels, float target) noexcept
{
    step(frames, target,
         [&](auto factor)
         {
             // The lambda only returns here; step still moves the target into the previous gain.
             if (channels <= 0) return;
             for (int i = 0; i < frames; ++i)
             {
                 const float g = factor(i);
                 float* frame = block + static_cast<std::size_t>(i) * static_cast<std::size_t>(channels);
                 for (int c = 0; c < channels; ++c)
                     frame[c] *= g;
             }
         });
}

void GainRamp::copy(const float* rendered, int R, float* const* device, int H, int N, float target,
                    int offset) noexcept
{
    if (N <= 0) return;
    // Returning before step leaves the previous gain unchanged.
    if (R <= 0)
    {
        copyToDevice(nullptr, 0, device, H, N, offset);
        return;
    }
    // Previous 0.5, target 1, N = 4: d = 0.125, factors 0.5, 0.625, 0.75, 0.875.
    step(N, target, [&](auto factor) { copyChannels(rendered, R, device, H, N, offset, factor); });
}

void copyToDevice(const float* rendered, int R, float* const* device, int H, int N, int offset) noexcept
{
    copyChannels(rendered, R, device, H, N, offset, nullptr);
}
} // namespace tervik
