#include "audio/audioblock.h"

#include <algorithm>
#include <climits>
#include <cmath>

void GainRamp::apply(float* block, int frames, int channels, float target) noexcept
{
    if (previous != previous) previous = target; // NaN: no ramp after a start
    if (frames > 0 && channels > 0)
    {
        if (previous == target)
        {
            const std::size_t n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
            for (std::size_t k = 0; k < n; ++k)
                block[k] *= target;
        }
        else
        {
            const float d = (target - previous) / static_cast<float>(frames);
            for (int i = 0; i < frames; ++i)
            {
                const float g = previous + static_cast<float>(i) * d;
                float* frame = block + static_cast<std::size_t>(i) * static_cast<std::size_t>(channels);
                for (int c = 0; c < channels; ++c)
                    frame[c] *= g;
            }
        }
    }
    previous = target;
}

void copyToDevice(const float* rendered, int R, float* const* device, int H, int N) noexcept
{
    if (N <= 0) return;
    R = std::max(R, 0);
    const int shared = std::min(R, H);
    for (int c = 0; c < H; ++c)
    {
        float* out = device[c];
        if (out == nullptr) continue;
        // A mono rendering plays on both channels of a stereo device.
        const int source = c < shared ? c : (R == 1 && H == 2 && c == 1 ? 0 : -1);
        if (source < 0)
        {
            std::fill(out, out + N, 0.0f);
            continue;
        }
        for (int i = 0; i < N; ++i)
            out[i] = rendered[static_cast<std::size_t>(i) * static_cast<std::size_t>(R) +
                              static_cast<std::size_t>(source)];
    }
}

PlaybackFeed::Step PlaybackFeed::next(double seconds, float fs) const noexcept
{
    Step s;
    s.start = playPos.load();
    s.newPos = s.start + static_cast<double>(static_cast<float>(seconds) * fs);
    s.want = static_cast<std::int64_t>(s.newPos + 6.0);
    s.frames = s.want - fetchedTo.load();
    return s;
}

std::optional<DeviceStartPlan> planDeviceStart(double rate, int blockFrames, bool live,
                                               float recordingRate) noexcept
{
    if (!(rate > 0.0) || !std::isfinite(rate) || blockFrames <= 0) return std::nullopt;
    DeviceStartPlan p;
    p.live = live;
    p.deviceRate = rate;
    p.blockFrames = blockFrames;
    p.bufferSize = std::max<std::int64_t>(16 * static_cast<std::int64_t>(blockFrames),
                                          static_cast<std::int64_t>(std::min(rate / 20.0, double(INT_MAX))));
    p.procInterval = blockFrames / rate;
    p.nIntervalBuffer =
        static_cast<int>(std::min(std::ceil((live ? 0.5 : 2.0) / p.procInterval), double(INT_MAX)));
    p.pnom = p.procInterval;
    p.maxDly = static_cast<double>(p.bufferSize) / rate;
    p.oversample = !live && recordingRate <= 48000.0f && static_cast<double>(recordingRate) != rate ? 2 : 1;
    return p;
}
