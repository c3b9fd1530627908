#include "dsp/resample_irf.h"

#include "core/parallel.h"
#include "dsp/complexops.h"
#include "dsp/interp6.h"
#include "fft/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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

namespace
{
// |b| * (b' / b) of one pair of neighbouring bins, or 0 for b = 0.
inline std::complex<float> weightedRatio(std::complex<float> b, std::complex<float> next) noexcept
{
    if (b == 0.0f) return 0.0f;
    return magnitudeExact(b) * divideExact(next, b);
}

// Sum over m = 0 .. count-1 of weightedRatio(X[m s], X[(m + 1) s]) (s = stride),
// accumulated in index order. A zero term adds nothing: the sum starts at +0 and
// can never be -0, so adding +0 leaves it as skipping would.
std::complex<float> weightedRatioSum(const std::complex<float>* X, std::size_t stride, int count) noexcept
{
    std::complex<float> acc = 0.0f;
    int m = 0;
#if defined(__AVX2__)
    if (stride == 1)
    {
        // Four terms at once in double precision, each rounded as the scalar
        // form rounds it (IEEE division and square root); a group with anything
        // not finite is left to the scalar form.
        const float* x = reinterpret_cast<const float*>(X);
        alignas(16) float re[4], im[4];
        for (; m + 4 <= count; m += 4)
        {
            const __m256 b = _mm256_loadu_ps(x + 2 * m);     // b0 .. b3, interleaved
            const __m256 n = _mm256_loadu_ps(x + 2 * m + 2); // b1 .. b4
            const __m256 finite = _mm256_cmp_ps(_mm256_sub_ps(_mm256_add_ps(b, n), _mm256_add_ps(b, n)),
                                                _mm256_setzero_ps(), _CMP_EQ_OQ);
            if (_mm256_movemask_ps(finite) != 0xFF) break;
            // (re0 re1 re2 re3) and (im0 im1 im2 im3) of each.
            const __m256 bp = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(_mm256_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
            const __m256 np = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(_mm256_shuffle_ps(n, n, _MM_SHUFFLE(3, 1, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
            const __m256d br = _mm256_cvtps_pd(_mm256_castps256_ps128(bp));
            const __m256d bi = _mm256_cvtps_pd(_mm256_extractf128_ps(bp, 1));
            const __m256d nr = _mm256_cvtps_pd(_mm256_castps256_ps128(np));
            const __m256d ni = _mm256_cvtps_pd(_mm256_extractf128_ps(np, 1));
            const __m256d den = _mm256_add_pd(_mm256_mul_pd(br, br), _mm256_mul_pd(bi, bi));
            const __m128 qr = _mm256_cvtpd_ps(
                _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(nr, br), _mm256_mul_pd(ni, bi)), den));
            const __m128 qi = _mm256_cvtpd_ps(
                _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(ni, br), _mm256_mul_pd(nr, bi)), den));
            const __m128 mag = _mm256_cvtpd_ps(_mm256_sqrt_pd(den));
            // A zero b (den = 0 exactly, in double) gives a zero term instead of
            // its quotient, which is not a number.
            const __m256 nonzero = _mm256_castpd_ps(_mm256_cmp_pd(den, _mm256_setzero_pd(), _CMP_NEQ_UQ));
            const __m128 keep = _mm256_castps256_ps128(
                _mm256_permutevar8x32_ps(nonzero, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
            _mm_store_ps(re, _mm_and_ps(keep, _mm_mul_ps(mag, qr)));
            _mm_store_ps(im, _mm_and_ps(keep, _mm_mul_ps(mag, qi)));
            for (int i = 0; i < 4; ++i)
                acc += std::complex<float>(re[i], im[i]);
        }
    }
#endif
    for (; m < count; ++m)
        acc += weightedRatio(X[m * stride], X[(m + 1) * stride]);
    return acc;
}
} // namespace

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
    if (C == 1) // the kernel set-up's case; the general loop would copy bin by bin through memcpy
        for (int m = 0; m <= S / 2; ++m)
            B[m] = bins[m * stride];
    else
        for (int m = 0; m <= S / 2; ++m)
            std::copy_n(bins + m * stride, C, B + static_cast<std::size_t>(m) * C);

    for (int c = 0; c < C; ++c)
    {
        // Magnitude-weighted mean ratio of neighbouring bins. A zero bin weighs
        // nothing (|B| * B'/B tends to 0 with B), so it is skipped rather than
        // divided by.
        const std::complex<float> acc = weightedRatioSum(B + c, static_cast<std::size_t>(C), S / 2 - 1);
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
