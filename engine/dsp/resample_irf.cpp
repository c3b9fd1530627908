#include "dsp/resample_irf.h"

#include "core/parallel.h"
#include "dsp/complexops.h"
#include "dsp/interp6.h"
#include "fft/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik
{
float speedOfSound(float celsius) noexcept
{
    float t = std::isnan(celsius) ? 25.0f : celsius;
    t = std::clamp(t, kMinTemperature, kMaxTemperature);
    return 331.3f * std::sqrt(1.0f + t / 273.15f);
}

float effectiveFilterRate(float celsius, float k) noexcept
{
    return static_cast<float>(speedOfSound(celsius) * (static_cast<double>(k) * 0.5 / std::numbers::pi));
}

void xpol(std::complex<float>* X, int count, const std::complex<float>* r, float p, int channels) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        const float mag = std::exp(p * std::log(std::hypot(r[c].real(), r[c].imag())));
        const float ang = p * std::atan2(r[c].imag(), r[c].real());
        std::complex<float> q(mag * std::cos(ang), mag * std::sin(ang));
        if (!std::isfinite(q.real()) || !std::isfinite(q.imag())) q = 0.0f;
        const std::complex<float> last = X[c - channels];
        std::complex<float> factor = q;
        for (int k = 1; k <= count; ++k)
        {
            X[(k - 1) * channels + c] = last * factor;
            factor *= q;
        }
    }
}

void Resample_IRF::setTaps(const float* taps, int n, int nChannels)
{
    FFT plan(0, 1);
    setTaps(taps, n, nChannels, plan);
}

int Resample_IRF::storedSize(int n)
{
    return 4 * FFT::roundup(std::max((n + 1003) / 4, n));
}

void Resample_IRF::build(const std::complex<float>* bins, std::size_t stride, int S, int C)
{
    const std::size_t entries = static_cast<std::size_t>(S / 2 + 7);
    std::vector<std::complex<float>> fresh(entries * C);
    std::vector<std::complex<float>> ratios(C);
    std::complex<float>* B = fresh.data() + 2 * C; // bin m of channel c at B[m * C + c]
    for (int m = 0; m <= S / 2; ++m)
        for (int c = 0; c < C; ++c)
            B[static_cast<std::size_t>(m) * C + c] = bins[m * stride + c];

    for (int c = 0; c < C; ++c)
    {
        // Magnitude-weighted mean ratio of neighbouring bins. A zero bin weighs
        // nothing (|B| * B'/B tends to 0 with B), so it is skipped rather than
        // divided by.
        std::complex<float> acc = 0.0f;
        for (int m = 0; m <= S / 2 - 2; ++m)
        {
            const std::complex<float> b = B[m * C + c];
            if (b == 0.0f) continue;
            acc += magnitudeExact(b) * divideExact(B[(m + 1) * C + c], b);
        }
        const std::complex<float> unit = acc / std::hypot(acc.real(), acc.imag());
        ratios[c] = std::isnan(unit.real()) ? std::complex<float>(0.0f) : unit;
    }
    // The top is continued from bin S/2 - 1, replacing the Nyquist bin (S is a
    // multiple of 4), so interpolation near the band's edge reads a smooth series.
    xpol(B + (S / 2) * C, 5, ratios.data(), 1.0f, C);
    for (int c = 0; c < C; ++c)
    {
        B[-1 * C + c] = std::conj(B[1 * C + c]);
        B[-2 * C + c] = std::conj(B[2 * C + c]);
    }

    spectrum = std::move(fresh);
    binRatio = std::move(ratios);
    fftSize = S;
    channels = C;
    extrapolate = true;
}

void Resample_IRF::setTaps(const float* taps, int n, int nChannels, FFT& fft)
{
    spectrum.clear();
    binRatio.clear();
    fftSize = 0;
    channels = 0;
    extrapolate = false;
    clampedBins = 0;
    if (n <= 0 || nChannels <= 0) return;

    const int S = storedSize(n);
    const int C = nChannels;
    std::vector<float> time(static_cast<std::size_t>(S) * C, 0.0f);
    if (taps) std::copy(taps, taps + static_cast<std::size_t>(n) * C, time.begin());
    std::vector<std::complex<float>> bins(static_cast<std::size_t>(S / 2 + 1) * C);
    if (fft.channels() != C) fft.setChan(static_cast<std::size_t>(C));
    if (fft.size() != S) fft.setSize(static_cast<std::size_t>(S));
    fft.fft(time.data(), bins.data(), ParallelPool::single);
    build(bins.data(), static_cast<std::size_t>(C), S, C);
}

void Resample_IRF::setTapsEach(Resample_IRF* irfs, int count, const float* taps, int n, FFT& fft)
{
    for (int c = 0; c < count; ++c)
    {
        Resample_IRF& irf = irfs[c];
        irf.spectrum.clear();
        irf.binRatio.clear();
        irf.fftSize = 0;
        irf.channels = 0;
        irf.extrapolate = false;
        irf.clampedBins = 0;
    }
    if (n <= 0 || count <= 0) return;

    // Each lane of the multichannel transform equals its channel transformed
    // alone, so every object gets the bins its own setTaps would compute.
    const int S = storedSize(n);
    const std::size_t C = static_cast<std::size_t>(count);
    std::vector<float> time(static_cast<std::size_t>(S) * C, 0.0f);
    if (taps) std::copy(taps, taps + static_cast<std::size_t>(n) * C, time.begin());
    std::vector<std::complex<float>> bins(static_cast<std::size_t>(S / 2 + 1) * C);
    if (fft.channels() != count) fft.setChan(C);
    if (fft.size() != S) fft.setSize(static_cast<std::size_t>(S));
    fft.fft(time.data(), bins.data(), ParallelPool::single);
    try
    {
        for (std::size_t c = 0; c < C; ++c)
            irfs[c].build(bins.data() + c, C, S, 1);
    }
    catch (...)
    {
        for (int c = 0; c < count; ++c)
            irfs[c] = Resample_IRF();
        throw;
    }
}

void Resample_IRF::get(std::complex<float>* X, int n, float ratio) noexcept
{
    if (n < 0) return;
    const int C = channels;
    const int half = n / 2;
    const float c = static_cast<float>(fftSize) / static_cast<float>(n) * ratio;
    if (fftSize == 0 || !(c > 0.0f) || !std::isfinite(c))
    {
        std::fill(X, X + static_cast<std::size_t>(half + 1) * C, std::complex<float>(0.0f));
        return;
    }

    // Last target bin inside the stored band; compared as a float first so that a
    // tiny c cannot overflow the conversion.
    const int top = fftSize / 2 + 2; // highest entry a window may start 2 below
    const float h = std::floor(static_cast<float>(top) / c);
    const int m = h >= static_cast<float>(half) ? half : static_cast<int>(h);

    for (int j = 0; j <= m; ++j)
    {
        const float M = static_cast<float>(j) * c;
        int K = std::max(static_cast<int>(std::ceil(M)), 1);
        int O = K - 1;
        float P = M - static_cast<float>(O);
        if (K > top || P < 0.0f || P > 1.0f)
        {
            // Rounding put the point past the stored band (j * c just above
            // top): the window stays on the last six entries.
            O = std::min(O, top - 1);
            P = std::clamp(M - static_cast<float>(O), 0.0f, 1.0f);
            ++clampedBins;
        }
        float w[6];
        interp6Weights(P - 0.5f, w);
        const std::complex<float>* s = spectrum.data() + static_cast<std::size_t>(O) * C;
        for (int ch = 0; ch < C; ++ch)
        {
            std::complex<float> sum = w[0] * s[ch];
            for (int i = 1; i < 6; ++i)
                sum += w[i] * s[i * C + ch];
            X[j * C + ch] = sum;
        }
    }
    if (m < half)
    {
        std::complex<float>* rest = X + static_cast<std::size_t>(m + 1) * C;
        if (extrapolate)
            xpol(rest, half - m, binRatio.data(), c, C);
        else
            std::fill(rest, rest + static_cast<std::size_t>(half - m) * C, std::complex<float>(0.0f));
    }
}
} // namespace tervik
