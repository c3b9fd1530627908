#include "dsp/resample.h"

#include "dsp/interp6.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tervik
{
void resample(CyclicalBufferReader<float>& reader, float* out, double pos, double step, int frames,
              int chans) noexcept
{
    if (frames <= 0 || chans <= 0) return;
    std::fill(out, out + static_cast<std::size_t>(frames) * static_cast<std::size_t>(chans), 0.0f);
    const CyclicalBufferWriter<float>* ring = reader.getWriter();
    if (!ring) return;
    const int width = static_cast<int>(std::min<std::uint64_t>(ring->getRowWidth(), chans));

    double p = pos < 0 ? 0 : pos;
    bool moved = false;
    std::int64_t end = 0;
    for (int j = 0; j < frames; ++j, p += step, out += chans)
    {
        const double at = p + 0.5;
        if (!(std::fabs(at) < 4e18)) // not a row index
            continue;
        const double fl = std::floor(at);
        const std::int64_t f = static_cast<std::int64_t>(fl);
        float w[6];
        interp6Weights(static_cast<float>(at - fl) - 0.5f, w);

        // Taps f-3 .. f+2; rows below 0 never held anything.
        int tap = static_cast<int>(std::clamp<std::int64_t>(3 - f, 0, 6));
        std::int64_t position = f - 3 + tap;
        ring->extractProcess(
            6 - tap,
            [&](int count, float* rows)
            {
                if (count <= 0) return;
                if (rows)
                    for (int k = 0; k < count; ++k)
                    {
                        const float wk = w[tap + k];
                        const float* row = rows + static_cast<std::size_t>(k) * ring->getRowWidth();
                        for (int c = 0; c < width; ++c)
                            out[c] += wk * row[c];
                    }
                tap += count;
            },
            position);
        end = f + 3;
        moved = true;
    }
    if (moved) reader.storeReadPosition(end);
}

void quickResampleRing(const CyclicalBufferWriter<float>& ring, float inputFs, float rate, int n,
                       float* dst) noexcept
{
    if (n <= 0) return;
    const std::size_t width = static_cast<std::size_t>(ring.getRowWidth());
    std::fill(dst, dst + static_cast<std::size_t>(n) * width, 0.0f);
    const float ratio = inputFs / rate;
    if (!(ratio > 0) || !std::isfinite(ratio)) return;
    const double m = std::ceil(n * static_cast<double>(ratio));
    const double start = static_cast<double>(ring.loadWriteCount()) - m;
    if (!(start >= 0)) // the ring has not produced m rows yet
        return;
    const double fl = std::floor(start);
    const std::int64_t f = static_cast<std::int64_t>(fl);

    // Copies rows from `row` on into consecutive frames of `to`; missing rows stay zero.
    auto copyRows = [&](std::int64_t row, int count, float* to)
    {
        ring.extractProcess(
            count,
            [&](int k, float* rows)
            {
                if (k <= 0) return;
                if (rows) std::memcpy(to, rows, static_cast<std::size_t>(k) * width * sizeof(float));
                to += static_cast<std::size_t>(k) * width;
            },
            row);
    };

    if (ratio == 1)
    {
        copyRows(f, n, dst);
        return;
    }
    float phi = static_cast<float>(start - fl);
    for (int j = 0; j < n; ++j, dst += width)
    {
        const double offset = std::floor(phi);
        if (offset >= m) // past the newest row: the remaining frames stay zero
            break;
        copyRows(f + static_cast<std::int64_t>(offset), 1, dst);
        phi = static_cast<float>(static_cast<double>(phi) + ratio);
    }
}
} // namespace tervik
