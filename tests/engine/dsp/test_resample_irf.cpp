#include "dsp/resample_irf.h"

#include "fft/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace resample_irf_tests
{

namespace
{
using cf = std::complex<float>;
using cd = std::complex<double>;
constexpr double pi = std::numbers::pi;

// The response of taps h at a position in bins of a size-S transform, in double.
cd dtft(const std::vector<float>& h, double bin, int S)
{
    cd sum = 0;
    for (std::size_t t = 0; t < h.size(); ++t)
        sum += static_cast<double>(h[t]) * std::polar(1.0, -2.0 * pi * bin * static_cast<double>(t) / S);
    return sum;
}

// Hann-windowed sinc low-pass, cut-off at `cut` of the Nyquist rate, centred.
std::vector<float> lowPass(int n, double cut)
{
    std::vector<float> h(n);
    const double mid = (n - 1) / 2.0;
    for (int t = 0; t < n; ++t)
    {
        const double x = t - mid;
        const double sinc = x == 0 ? cut : std::sin(pi * cut * x) / (pi * x);
        h[t] = static_cast<float>(sinc * (0.5 - 0.5 * std::cos(2 * pi * (t + 1) / (n + 1))));
    }
    return h;
}

// Random taps under an exponential decay: a measured response's rough shape.
std::vector<float> decaying(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<float> h(n);
    for (int t = 0; t < n; ++t)
        h[t] = g(rng) * std::exp(-static_cast<float>(t) / 40.0f);
    return h;
}

// The filter sets' dimension k for a nominal rate (rad/m).
float kFor(double rate)
{
    return static_cast<float>(rate * 2.0 * pi / 346.12921142578125);
}
} // namespace

// The resampled response against the exact response of the taps, for stretch
// ratios of the temperatures the microphone meets and beyond, at the kernel sizes
// the renderer uses. Only bins of the stored band below its continued top are
// compared (above it the response is continued, not measured).
TEST(ResampleIrf, MatchesExactResponseAtStretchRatios)
{
    const float fs = 96000.0f, k = kFor(40202.0);
    const struct
    {
        const char* name;
        std::vector<float> taps;
    } filters[] = {{"low-pass", lowPass(199, 0.8)},
                   {"decaying", decaying(199, 7)},
                   {"impulse at 2", {0, 0, 1}},
                   {"impulse at 198", []
                    {
                        std::vector<float> d(199, 0.0f);
                        d[198] = 1.0f;
                        return d;
                    }()}};
    for (const auto& f : filters)
    {
        double worst = 0;
        tervik::Resample_IRF irf;
        irf.setTaps(f.taps.data(), static_cast<int>(f.taps.size()), 1);
        const int S = irf.getFftSize();
        double peak = 0;
        for (int b = 0; b <= S / 2; ++b)
            peak = std::max(peak, std::abs(dtft(f.taps, b, S)));
        for (float celsius : {-40.0f, 0.0f, 25.0f, 40.0f, 80.0f})
            for (int n : {486, 512, 1296, 2916})
            {
                const float ratio = fs / tervik::effectiveFilterRate(celsius, k);
                std::vector<cf> X(n / 2 + 1);
                irf.get(X.data(), n, ratio);
                const float c = static_cast<float>(S) / static_cast<float>(n) * ratio;
                double err = 0;
                for (int j = 0; j <= n / 2 && j * c <= S / 2 - 4; ++j)
                {
                    const cd exact = dtft(f.taps, static_cast<double>(static_cast<float>(j) * c), S);
                    err = std::max(err, std::abs(cd(X[j]) - exact) / peak);
                }
                EXPECT_LT(err, 1e-3) << f.name << " " << celsius << " C, n " << n;
                worst = std::max(worst, err);
            }
        std::printf("%-15s worst error relative to the peak response %.3g\n", f.name, worst);
    }
}

// The stored band and its top, for 199 taps: S = 1296, and n = S at ratio 1 reads
// the stored bins back (bin S/2 is the continuation that replaced Nyquist).
TEST(ResampleIrf, IdentityRatioReturnsStoredBins)
{
    const std::vector<float> h = decaying(199, 3);
    tervik::Resample_IRF irf;
    irf.setTaps(h.data(), 199, 1);
    const int S = irf.getFftSize();
    ASSERT_EQ(S, 1296);
    ASSERT_EQ(irf.spectrum.size(), static_cast<std::size_t>(S / 2 + 7));
    std::vector<cf> X(S / 2 + 1);
    irf.get(X.data(), S, 1.0f);
    double peak = 0;
    for (int b = 0; b < S / 2; ++b)
        peak = std::max(peak, std::abs(dtft(h, b, S)));
    for (int b = 0; b < S / 2; ++b)
        EXPECT_LT(std::abs(cd(X[b]) - dtft(h, b, S)), 5e-6 * peak) << b;
    EXPECT_LT(std::abs(X[S / 2] - irf.spectrum[S / 2 + 2]), 5e-6 * peak);
    // Guard bins mirror bins 1 and 2.
    EXPECT_EQ(irf.spectrum[1], std::conj(irf.spectrum[3]));
    EXPECT_EQ(irf.spectrum[0], std::conj(irf.spectrum[4]));
}

// With fs / fsEff at 25 C, n = 486: c = 6.37, bins 0 .. 102 interpolated and
// 103 .. 243 continued geometrically from bin 102 with the unit bin ratio.
TEST(ResampleIrf, ContinuesAboveTheStoredBand)
{
    const std::vector<float> h = lowPass(199, 0.9);
    tervik::Resample_IRF irf;
    irf.setTaps(h.data(), 199, 1);
    const float ratio = 96000.0f / 40202.0f;
    std::vector<cf> X(244);
    irf.get(X.data(), 486, ratio);
    const float c = 1296.0f / 486.0f * ratio;
    ASSERT_EQ(static_cast<int>(std::floor(650.0f / c)), 102);
    EXPECT_NEAR(std::abs(irf.binRatio[0]), 1.0f, 1e-6f);
    const double q = std::arg(irf.binRatio[0]) * c;
    for (int j = 103; j <= 243; ++j)
    {
        const cd expect = cd(X[102]) * std::polar(1.0, q * (j - 102));
        EXPECT_LT(std::abs(cd(X[j]) - expect), 1e-4 * std::abs(X[102]) + 1e-12) << j;
    }
    // With continuation off the rest is zero.
    irf.extrapolate = false;
    irf.get(X.data(), 486, ratio);
    for (int j = 103; j <= 243; ++j)
        EXPECT_EQ(X[j], cf(0.0f));
    EXPECT_NE(X[102], cf(0.0f));
}

TEST(ResampleIrf, SmallCases)
{
    // Bin 0 always comes from the guard window: it is the sum of the taps.
    const std::vector<float> h = decaying(50, 11);
    double dc = 0;
    for (float v : h)
        dc += v;
    tervik::Resample_IRF irf;
    irf.setTaps(h.data(), 50, 1);
    for (float ratio : {0.3f, 1.0f, 2.5f, 7.0f})
    {
        std::vector<cf> X(101);
        irf.get(X.data(), 200, ratio);
        EXPECT_NEAR(X[0].real(), dc, 1e-5 * std::abs(dc)) << ratio;
        EXPECT_NEAR(X[0].imag(), 0.0f, 1e-6) << ratio;
    }

    // One tap: S = 4 * roundup(251) = 1024, a flat magnitude, to the interpolator's
    // own ripple (its weights sum to 1.00033 halfway between bins).
    const float one = -0.5f;
    irf.setTaps(&one, 1, 1);
    EXPECT_EQ(irf.getFftSize(), 1024);
    std::vector<cf> X(301);
    irf.get(X.data(), 600, 1.7f);
    for (const cf& x : X)
        EXPECT_NEAR(std::abs(x), 0.5f, 0.5f * 3.5e-4f);

    // All zero: zero bin ratio and a zero response everywhere.
    const std::vector<float> zeros(30, 0.0f);
    irf.setTaps(zeros.data(), 30, 1);
    EXPECT_EQ(irf.binRatio[0], cf(0.0f));
    irf.get(X.data(), 600, 3.0f);
    for (const cf& x : X)
        EXPECT_EQ(x, cf(0.0f));
}

// Two interleaved responses are the same as each alone.
TEST(ResampleIrf, ChannelsAreIndependent)
{
    const std::vector<float> a = decaying(199, 1), b = lowPass(199, 0.5);
    std::vector<float> both(2 * 199);
    for (int t = 0; t < 199; ++t)
    {
        both[2 * t] = a[t];
        both[2 * t + 1] = b[t];
    }
    tervik::Resample_IRF ia, ib, i2;
    ia.setTaps(a.data(), 199, 1);
    ib.setTaps(b.data(), 199, 1);
    i2.setTaps(both.data(), 199, 2);
    std::vector<cf> xa(244), xb(244), x2(2 * 244);
    ia.get(xa.data(), 486, 2.3f);
    ib.get(xb.data(), 486, 2.3f);
    i2.get(x2.data(), 486, 2.3f);
    for (int j = 0; j < 244; ++j)
    {
        EXPECT_EQ(x2[2 * j], xa[j]) << j;
        EXPECT_EQ(x2[2 * j + 1], xb[j]) << j;
    }
}

// Where rounding puts j * c just past the stored band, the window stays on the
// band's last entries instead of falling back to the bins near DC.
TEST(ResampleIrf, WindowClampedAtTheTop)
{
    const std::vector<float> h = decaying(199, 5);
    tervik::Resample_IRF irf;
    irf.setTaps(h.data(), 199, 1);
    const int n = 601;
    const float ratio = 1.0961f;
    const float c = 1296.0f / static_cast<float>(n) * ratio;
    const int m = static_cast<int>(std::floor(650.0f / c));
    ASSERT_GT(static_cast<float>(m) * c, 650.0f) << "this ratio no longer rounds past the band";
    std::vector<cf> X(n / 2 + 1);
    irf.get(X.data(), n, ratio);
    EXPECT_EQ(irf.getClampedBins(), 1u);
    // At the top of the band the point is the last continued entry (bin 650).
    EXPECT_LT(std::abs(X[m] - irf.spectrum[652]), 1e-5f * std::abs(irf.spectrum[652]));
    EXPECT_GT(std::abs(X[m] - irf.spectrum[2]), 0.1f * std::abs(irf.spectrum[2]));
}

// Ratios that are not finite and positive give zeros, never an undefined
// conversion; extreme but valid ratios give finite values.
TEST(ResampleIrf, UnusableRatios)
{
    const std::vector<float> h = decaying(199, 9);
    tervik::Resample_IRF irf;
    irf.setTaps(h.data(), 199, 1);
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<cf> X(244, cf(3, 3));
    for (float ratio : {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.0f, -1.0f, -0.0f})
    {
        irf.get(X.data(), 486, ratio);
        for (const cf& x : X)
            EXPECT_EQ(x, cf(0.0f)) << ratio;
    }
    for (float ratio : {1e-30f, 1e-6f, 1e6f, 1e30f})
    {
        irf.get(X.data(), 486, ratio);
        for (const cf& x : X)
            EXPECT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag())) << ratio;
    }
    // An empty object writes zeros; a negative size writes nothing.
    tervik::Resample_IRF empty;
    X.assign(244, cf(3, 3));
    empty.setTaps(nullptr, 1, 1); // all-zero single tap
    empty.get(X.data(), 486, 1.0f);
    EXPECT_EQ(X[5], cf(0.0f));
    X.assign(4, cf(3, 3));
    irf.get(X.data(), -5, 1.0f);
    EXPECT_EQ(X[0], cf(3, 3));
}

// The rate that sets the ratio: finite and positive for whatever temperature
// the metadata reports, wild values clamped to the range it can carry.
TEST(ResampleIrf, EffectiveRateFollowsClampedTemperature)
{
    const float k = kFor(40202.0);
    EXPECT_NEAR(tervik::effectiveFilterRate(25.0f, k), 40202.0f, 0.5f);
    EXPECT_NEAR(tervik::effectiveFilterRate(0.0f, k), 38480.0f, 5.0f);
    const float lo = tervik::effectiveFilterRate(tervik::kMinTemperature, k);
    const float hi = tervik::effectiveFilterRate(tervik::kMaxTemperature, k);
    EXPECT_GT(lo, 0.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float celsius, expect;
    } table[] = {
        {-inf, lo},    {-1e30f, lo},
        {-300.0f, lo}, {300.0f, hi},
        {inf, hi},     {std::numeric_limits<float>::quiet_NaN(), tervik::effectiveFilterRate(25.0f, k)}};
    for (const auto& row : table)
    {
        const float fsEff = tervik::effectiveFilterRate(row.celsius, k);
        EXPECT_EQ(fsEff, row.expect) << row.celsius;
        const float ratio = 96000.0f / fsEff;
        EXPECT_TRUE(std::isfinite(ratio) && ratio > 0.0f) << row.celsius;
    }
    EXPECT_FLOAT_EQ(tervik::speedOfSound(25.0f), 346.1292f);
}

TEST(ResampleIrf, XpolIsAGeometricSeries)
{
    // Two channels: a unit ratio at 0.3 rad with power 2.5, and a zero ratio.
    std::vector<cf> X = {cf(2, 1), cf(-1, 4), {}, {}, {}, {}, {}, {}};
    const cf r[2] = {std::polar(1.0f, 0.3f), cf(0.0f)};
    tervik::xpol(X.data() + 2, 3, r, 2.5f, 2);
    for (int k = 1; k <= 3; ++k)
    {
        const cd expect = cd(2, 1) * std::polar(1.0, 0.75 * k);
        EXPECT_LT(std::abs(cd(X[2 * k]) - expect), 1e-5) << k;
        EXPECT_EQ(X[2 * k + 1], cf(0.0f)) << k;
    }
    // A magnitude below 1 decays as |r|^(p k).
    X = {cf(1, 0), {}, {}};
    const cf half(0.5f, 0.0f);
    tervik::xpol(X.data() + 1, 2, &half, 2.0f, 1);
    EXPECT_NEAR(X[1].real(), 0.25f, 1e-6f);
    EXPECT_NEAR(X[2].real(), 0.0625f, 1e-6f);
}

TEST(ResampleIrf, SharedTransformGivesTheSameSpectrum)
{
    // One transform object for responses of different lengths and channel
    // counts, re-planned as needed: the same spectra as private transforms.
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    tervik::FFT shared(7, 3);
    for (const auto& [n, C] : {std::pair{199, 1}, std::pair{199, 1}, std::pair{40, 2}, std::pair{199, 1}})
    {
        std::vector<float> taps(std::size_t(n) * std::size_t(C));
        for (float& t : taps)
            t = u(gen);
        tervik::Resample_IRF own, reused;
        own.setTaps(taps.data(), n, C);
        reused.setTaps(taps.data(), n, C, shared);
        EXPECT_EQ(reused.getFftSize(), own.getFftSize());
        EXPECT_EQ(reused.spectrum, own.spectrum) << n << " taps, " << C << " channels";
        EXPECT_EQ(reused.binRatio, own.binRatio);
    }
}

// Many responses from one multichannel transform: each object equals the one
// its own setTaps makes, bit for bit, for lengths whose stored size differs;
// an all-zero response included.
TEST(ResampleIrf, ManyAtOnceMatchOneByOne)
{
    for (int n : {30, 199, 400})
    {
        const int count = 11;
        std::vector<float> taps(std::size_t(n) * count);
        for (int c = 0; c < count; ++c)
        {
            const std::vector<float> h = decaying(n, unsigned(100 + c));
            for (int t = 0; t < n; ++t)
                taps[std::size_t(t) * count + std::size_t(c)] = c == 6 ? 0.0f : h[std::size_t(t)];
        }
        std::vector<tervik::Resample_IRF> many(static_cast<std::size_t>(count));
        tervik::FFT fft(0, 1);
        tervik::Resample_IRF::setTapsEach(many.data(), count, taps.data(), n, fft);
        for (int c = 0; c < count; ++c)
        {
            std::vector<float> column(static_cast<std::size_t>(n));
            for (int t = 0; t < n; ++t)
                column[std::size_t(t)] = taps[std::size_t(t) * count + std::size_t(c)];
            tervik::Resample_IRF one;
            one.setTaps(column.data(), n, 1);
            const tervik::Resample_IRF& got = many[std::size_t(c)];
            ASSERT_EQ(got.getFftSize(), one.getFftSize());
            ASSERT_EQ(got.getChannels(), 1);
            ASSERT_EQ(got.spectrum.size(), one.spectrum.size());
            EXPECT_EQ(std::memcmp(got.spectrum.data(), one.spectrum.data(), sizeof(cf) * one.spectrum.size()),
                      0)
                << n << " " << c;
            EXPECT_EQ(std::memcmp(got.binRatio.data(), one.binRatio.data(), sizeof(cf)), 0) << n << " " << c;
            EXPECT_EQ(got.extrapolate, one.extrapolate);
        }
    }
}

// The continuation's ratio is the magnitude-weighted mean of the ratios of
// neighbouring stored bins, bit for bit as the plain library forms give it
// (std::hypot, complex division), however the set-up computes it.
TEST(ResampleIrf, BinRatioIsTheWeightedMeanOfNeighbourRatios)
{
    for (int n : {7, 199})
    {
        tervik::Resample_IRF irf;
        const std::vector<float> h = decaying(n, 77);
        irf.setTaps(h.data(), n, 1);
        const int S = irf.getFftSize();
        const cf* B = irf.spectrum.data() + 2; // bin m at B[m]
        cf acc = 0.0f;
        for (int m = 0; m <= S / 2 - 2; ++m)
            if (B[m] != 0.0f) acc += std::hypot(B[m].real(), B[m].imag()) * (B[m + 1] / B[m]);
        const cf unit = acc / std::hypot(acc.real(), acc.imag());
        EXPECT_EQ(std::memcmp(&irf.binRatio[0], &unit, sizeof(cf)), 0) << n;
    }
}
} // namespace resample_irf_tests
