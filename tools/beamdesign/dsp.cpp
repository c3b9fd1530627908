/*
 * Shared numeric helpers for the design stages. It provides an iterative in-place radix-2 FFT, a
 * raised-cosine taper towards the filter grid's Nyquist frequency, and a smooth saturation curve
 * for gains.
 */
#include "dsp.h"

#include "arraymodel/arraymodel.h"

#include <cmath>
#include <numbers>

namespace tervik::beamdesign
{
void fft(std::vector<cd>& x, bool inverse)
{
    const std::size_t n = x.size();
    // Bit-reversal permutation. j holds the bit-reversed value of i and is advanced by adding one
    // from the top bit downwards, with the carry clearing set bits. Swapping only when i < j moves
    // each pair exactly once.
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1)
    {
        // Butterfly stages of doubling length. The sign of the twiddle angle selects the forward
        // or the inverse kernel, and nothing is divided by n.
        const double a = (inverse ? 2.0 : -2.0) * std::numbers::pi / double(len);
        for (std::size_t start = 0; start < n; start += len)
            for (std::size_t k = 0; k < len / 2; ++k)
            {
                const cd w = std::polar(1.0, a * double(k));
                const cd u = x[start + k], v = x[start + k + len / 2] * w;
                x[start + k] = u + v;
                x[start + k + len / 2] = u - v;
            }
    }
}

double topRollOff(double f)
{
    constexpr double start = 18600.0, stop = model::kFilterRate / 2.0;
    if (f <= start) return 1.0;
    if (f >= stop) return 0.0;
    return 0.5 + 0.5 * std::cos(std::numbers::pi * (f - start) / (stop - start));
}

double softLimit(double x)
{
    // At x = 1 this gives 1/2^(1/6), about 0.89 or -1 dB. The sixth power grows fast, so larger x
    // lands close to 1.
    return x / std::pow(1.0 + std::pow(x, 6.0), 1.0 / 6.0);
}
} // namespace tervik::beamdesign
