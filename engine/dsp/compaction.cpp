#include "dsp/compaction.h"

#include "core/parallel.h"
#include "dsp/complexops.h"
#include "dsp/filterdesign.h"

#include <cmath>
#include <numbers>

namespace tervik
{
std::complex<double> deemphasisShelf(double frequencyHz, double rate)
{
    const Deemphasis D5(0.0f, 0.0f, 0, false, kEmphasisHz, float(rate));
    return D5.eval(std::polar(1.0, 2.0 * std::numbers::pi * frequencyHz / rate));
}

bool carriesLowSlope(const float* rows, int C, int n) noexcept
{
    const int h = n / 2, q = n / 4;
    float E = 0.0f, M = 0.0f;
    for (int c = 0; c < C; ++c)
    {
        const float* row = rows + std::size_t(c) * std::size_t(n);
        float m = 0.0f;
        for (int j = 0; j < h; ++j)
        {
            const float v = row[(q + h + j) % n];
            const float w = float(j) / float(h) - 0.5f;
            E += v * v;
            m += w * v;
        }
        M += m * m;
    }
    return M > E;
}

Deemphasiser::Deemphasiser(int n, int channels, float fsEff)
    : taps(n), C(channels), fft{static_cast<std::size_t>(n), static_cast<std::size_t>(channels)},
      divisor(std::size_t(n / 2) + 1), bins((std::size_t(n / 2) + 1) * std::size_t(channels))
{
    // The first-order high-pass 1/D5 times the unscaled pair's factor 1/taps.
    // At bin 0 the high-pass is 0 and its inverse infinite: the sum of the taps
    // passes, so that what the shelf integrates is the filter's own, and a
    // filter written as the inverse of this division comes back exactly.
    const Deemphasis D5(0.0f, 0.0f, 0, false, kEmphasisHz, fsEff);
    divisor[0] = float(taps);
    for (int b = 1; b <= taps / 2; ++b)
    {
        const std::complex<double> z = std::polar(1.0, 2.0 * std::numbers::pi * b / taps);
        divisor[std::size_t(b)] = std::complex<float>(double(taps) * D5.eval(z));
    }
}

void Deemphasiser::apply(const float* rows, float* frames)
{
    const std::size_t nC = std::size_t(C), nT = std::size_t(taps);
    for (std::size_t c = 0; c < nC; ++c)
        for (std::size_t t = 0; t < nT; ++t)
            frames[t * nC + c] = rows[c * nT + t];
    fft.fft(frames, bins.data(), ParallelPool::single);
    for (std::size_t j = 0; j <= std::size_t(taps / 2); ++j)
        for (std::size_t c = 0; c < nC; ++c)
            bins[j * nC + c] = divideExact(bins[j * nC + c], divisor[j]);
    fft.ifft(bins.data(), frames, ParallelPool::single);
}
} // namespace tervik
