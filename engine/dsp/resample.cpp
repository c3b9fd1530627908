#include "dsp/resample.h"

#include "dsp/interp6.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tervik
{
namespace
{
// Writes `frames` frames of `chans` floats to out: frame j is the weighted sum
// of the ring's rows first .. first + Taps - 1, where window(p, first, w) gives
// the first row and the Taps weights of position p = pos + j step (false: p is
// no row index, the frame stays zero). The reader ends one row past the last
// window.
template <int Taps, class Window>
void readThrough(CyclicalBufferReader<float>& reader, float* out, double pos, double step, int frames,
                 int chans, Window&& window) noexcept
{
    if (frames <= 0 || chans <= 0) return;
    std::fill(out, out + static_cast<std::size_t>(frames) * static_cast<std::size_t>(chans), 0.0f);
    const CyclicalBufferWriter<float>* ring = reader.getWriter();
    if (!ring) return;
    const int width = static_cast<int>(std::min<std::uint64_t>(ring->getRowWidth(), chans));
    const std::size_t rowWidth = static_cast<std::size_t>(ring->getRowWidth());

    double p = pos < 0 ? 0 : pos;
    bool moved = false;
    std::int64_t end = 0;
    for (int j = 0; j < frames; ++j, p += step, out += chans)
    {
        std::int64_t first = 0;
        float w[Taps];
        if (!window(p, first, w)) continue;
        // Rows below 0 never held anything.
        int tap = static_cast<int>(std::clamp<std::int64_t>(-first, 0, Taps));
        std::int64_t position = first + tap;
        ring->extractProcess(
            Taps - tap,
            [&](int count, float* rows)
            {
                if (count <= 0) return;
                if (rows)
                    for (int k = 0; k < count; ++k)
                    {
                        const float wk = w[tap + k];
                        const float* row = rows + static_cast<std::size_t>(k) * rowWidth;
                        for (int c = 0; c < width; ++c)
                            out[c] += wk * row[c];
                    }
                tap += count;
            },
            position);
        end = first + Taps;
        moved = true;
    }
    if (moved) reader.storeReadPosition(end);
}

// The Kaiser window of the band-limited reader over |x| = 0 .. 8 taps, on a grid
// of 1/512 tap (linear interpolation between grid points errs by under 1e-6).
constexpr int kWindowSteps = 512 * kBandLimitedReach;
constexpr double kWindowBeta = 11.8;

struct KaiserTable
{
    float v[kWindowSteps + 2];
    KaiserTable() noexcept
    {
        auto i0 = [](double x)
        {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 100 && term > 1e-17 * sum; ++k)
            {
                term *= (x / (2.0 * k)) * (x / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        const double norm = i0(kWindowBeta);
        for (int i = 0; i <= kWindowSteps; ++i)
        {
            const double r = double(i) / kWindowSteps;
            v[i] = static_cast<float>(i0(kWindowBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm);
        }
        v[kWindowSteps + 1] = 0.0f;
    }
    float at(double x) const noexcept
    {
        const double u = std::fabs(x) * (kWindowSteps / double(kBandLimitedReach));
        if (!(u < kWindowSteps)) return 0.0f;
        const int i = static_cast<int>(u);
        const float f = static_cast<float>(u - i);
        return v[i] + f * (v[i + 1] - v[i]);
    }
};
const KaiserTable kaiserTable;

// The 16 weights for a point at fraction phi in [0, 1) past row 7 of the
// window (rows 0 .. 15), summing to 1.
void bandLimitedWeights(double phi, float w[kBandLimitedTaps]) noexcept
{
    if (phi == 0.0)
    {
        std::fill(w, w + kBandLimitedTaps, 0.0f);
        w[kBandLimitedReach - 1] = 1.0f;
        return;
    }
    // sin(pi x) for x = i - 7 - phi is (-1)^i sin(pi phi).
    const double s = std::sin(std::numbers::pi * phi) / std::numbers::pi;
    double sum = 0.0, ww[kBandLimitedTaps];
    for (int i = 0; i < kBandLimitedTaps; ++i)
    {
        const double x = double(i - (kBandLimitedReach - 1)) - phi;
        ww[i] = ((i % 2 == 0) ? s : -s) / x * kaiserTable.at(x);
        sum += ww[i];
    }
    for (int i = 0; i < kBandLimitedTaps; ++i)
        w[i] = static_cast<float>(ww[i] / sum);
}
} // namespace

void resample(CyclicalBufferReader<float>& reader, float* out, double pos, double step, int frames,
              int chans) noexcept
{
    readThrough<kResampleTaps>(reader, out, pos, step, frames, chans,
                               [](double p, std::int64_t& first, float* w)
                               {
                                   const double at = p + 0.5;
                                   if (!(std::fabs(at) < 4e18)) return false; // not a row index
                                   const double fl = std::floor(at);
                                   interp6Weights(static_cast<float>(at - fl) - 0.5f, w);
                                   first = static_cast<std::int64_t>(fl) - 3; // taps f-3 .. f+2
                                   return true;
                               });
}

void resampleBandLimited(CyclicalBufferReader<float>& reader, float* out, double pos, double step, int frames,
                         int chans) noexcept
{
    // At an exact ratio of 2 (an export at half the rate) every frame meets the
    // same fraction: its weights, a sine and 16 divisions, are made once.
    double lastPhi = -1.0;
    float lastW[kBandLimitedTaps] = {};
    readThrough<kBandLimitedTaps>(reader, out, pos, step, frames, chans,
                                  [&](double p, std::int64_t& first, float* w)
                                  {
                                      const double at = p - 0.5;
                                      if (!(std::fabs(at) < 4e18)) return false; // not a row index
                                      const double fl = std::floor(at);
                                      const double phi = at - fl;
                                      if (phi != lastPhi)
                                      {
                                          bandLimitedWeights(phi, lastW);
                                          lastPhi = phi;
                                      }
                                      std::copy(lastW, lastW + kBandLimitedTaps, w);
                                      first = static_cast<std::int64_t>(fl) - (kBandLimitedReach - 1);
                                      return true;
                                  });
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
