// The compaction of integrating filters against a reference in double: what a
// compacted filter renders (its compacted taps, then the de-emphasis shelf) at
// frequencies between the points of its 199-point circle, where a division on
// that circle alone says nothing.
#include "dsp/compaction.h"

#include "dsp/filterdesign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace compaction_tests
{

using namespace tervik;

namespace
{
using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;
constexpr int kTaps = 199;
constexpr float kRate = 40202.0f; // the filter sets' rate field

// DTFT of n taps (tap t at x[t * stride]) at f Hz on a grid of `rate` Hz.
cd dtft(const float* x, int n, int stride, double f, double rate)
{
    cd sum = 0;
    for (int t = 0; t < n; ++t)
        sum += double(x[std::size_t(t) * std::size_t(stride)]) * std::polar(1.0, -2 * kPi * f * t / rate);
    return sum;
}

// The filter whose division by D5 on the circle gives y back: H_k = Y_k D5_k,
// H_0 = Y_0, by direct transforms in double. y and the result: n taps.
std::vector<double> integrate(const std::vector<double>& y, double rate)
{
    const int n = int(y.size());
    const Deemphasis D5(0.0f, 0.0f, 0, false, kEmphasisHz, float(rate));
    std::vector<double> h(std::size_t(n), 0.0);
    for (int k = 0; k < n; ++k)
    {
        cd Y = 0;
        for (int t = 0; t < n; ++t)
            Y += y[std::size_t(t)] * std::polar(1.0, -2 * kPi * double(k) * t / n);
        const cd H = k == 0 ? Y : Y * D5.eval(std::polar(1.0, 2 * kPi * double(k) / n));
        for (int t = 0; t < n; ++t)
            h[std::size_t(t)] += (H * std::polar(1.0, 2 * kPi * double(k) * t / n)).real() / n;
    }
    return h;
}

// A smooth pulse centred on the middle tap, Gaussian of the given width in taps.
std::vector<double> pulse(double width, double scale)
{
    std::vector<double> y(kTaps);
    for (int t = 0; t < kTaps; ++t)
        y[std::size_t(t)] = scale * std::exp(-0.5 * std::pow((t - kTaps / 2) / width, 2));
    return y;
}

// 1/24-octave points through 1 kHz from 25 Hz to 19 kHz: almost none on the
// circle's points (k 40202 / 199 Hz).
std::vector<double> band()
{
    std::vector<double> f;
    for (int k = -24 * 6; k <= 24 * 4; ++k)
    {
        const double v = 1000 * std::pow(2.0, k / 24.0);
        if (v >= 25 && v <= 19000) f.push_back(v);
    }
    return f;
}
} // namespace

// What the filter-set design relies on: a filter written as the inverse of the
// division renders y D5 at every frequency. Cases: an integrating filter (y
// with a sum, as the first order's), one whose integrator is cancelled (y
// without a sum, a plain filter behind the shelf) and several capsules at once
// with different sums. The reference is y D5 in double; the division runs in
// single precision.
TEST(Compaction, AFilterWrittenForItRendersItsDesignAtEveryFrequency)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<double>> capsules;
    };
    std::vector<double> zeroSum = pulse(3, 1.0);
    {
        const std::vector<double> wide = pulse(12, 1.0);
        double a = 0, b = 0;
        for (int t = 0; t < kTaps; ++t)
            a += zeroSum[std::size_t(t)], b += wide[std::size_t(t)];
        for (int t = 0; t < kTaps; ++t)
            zeroSum[std::size_t(t)] -= wide[std::size_t(t)] * a / b;
    }
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> scale(-1.0, 1.0);
    Case several{"three capsules", {}};
    for (int c = 0; c < 3; ++c)
        several.capsules.push_back(pulse(2 + c, scale(gen)));
    const Case cases[] = {{"integrating", {pulse(4, 0.3)}}, {"no sum", {zeroSum}}, several};

    for (const Case& k : cases)
    {
        const int C = int(k.capsules.size());
        std::vector<float> rows(std::size_t(C) * kTaps), y(rows.size());
        for (int c = 0; c < C; ++c)
        {
            const std::vector<double> h = integrate(k.capsules[std::size_t(c)], kRate);
            for (int t = 0; t < kTaps; ++t)
                rows[std::size_t(c) * kTaps + std::size_t(t)] = float(h[std::size_t(t)]);
        }
        Deemphasiser(kTaps, C, kRate).apply(rows.data(), y.data());
        double worst = 0;
        for (int c = 0; c < C; ++c)
        {
            std::vector<float> design(kTaps);
            double peak = 0;
            for (int t = 0; t < kTaps; ++t)
                design[std::size_t(t)] = float(k.capsules[std::size_t(c)][std::size_t(t)]);
            for (double f : band())
                peak = std::max(peak, std::abs(dtft(design.data(), kTaps, 1, f, kRate)));
            for (double f : band())
            {
                const cd shelf = deemphasisShelf(f, kRate);
                const cd rendered = dtft(y.data() + c, kTaps, C, f, kRate) * shelf;
                const cd wanted = dtft(design.data(), kTaps, 1, f, kRate) * shelf;
                // Relative to the design's largest response, lifted by the shelf
                // as the rendering is (over 30 dB at 25 Hz).
                worst = std::max(worst, std::abs(rendered - wanted) / (peak * std::abs(shelf)));
            }
        }
        EXPECT_LT(worst, 1e-5) << k.name;
    }
}

// The shelf is the emphasis stage of the output's cascade: 1 at Nyquist, and
// below its corner the integrator that the cascade's low cut ends.
TEST(Compaction, ShelfIsTheCascadesEmphasis)
{
    for (double rate : {38480.0, 40202.0, 96000.0})
    {
        EXPECT_NEAR(std::abs(deemphasisShelf(rate / 2, rate)), 1.0, 1e-12) << rate;
        // Far below the corner: |D5| f is constant (1000 Hz times the gain
        // that makes Nyquist 1), the phase a quarter turn behind.
        for (double f : {5.0, 20.0})
        {
            const cd d = deemphasisShelf(f, rate);
            EXPECT_NEAR(std::abs(d) * f / kEmphasisHz, 1.0, 0.05) << rate << " " << f;
            EXPECT_NEAR(std::arg(d), -kPi / 2, 0.03) << rate << " " << f;
        }
        const Deemphasis cascade(80.0f, 0.0f, 0, false, kEmphasisHz, float(rate)),
            plain(80.0f, 0.0f, 0, false, 0.0f, float(rate));
        for (double f : {100.0, 1000.0, 5000.0})
        {
            const cd z = std::polar(1.0, 2 * kPi * f / rate);
            EXPECT_NEAR(std::abs(cascade.eval(z) / plain.eval(z) - deemphasisShelf(f, rate)), 0.0, 1e-9)
                << rate << " " << f;
        }
    }
}

// The compaction test: the integrating filter's circle (a ramp across tap 0)
// is picked, a plain centred filter and a differentiator are not, and the
// outcome does not depend on the number of capsules it is summed over.
TEST(Compaction, TestPicksTheRampAcrossTapZero)
{
    struct Case
    {
        const char* name;
        std::vector<double> taps;
        bool picked;
    };
    std::vector<double> differentiator(kTaps, 0.0);
    differentiator[kTaps / 2 - 1] = -1.0;
    differentiator[kTaps / 2 + 1] = 1.0;
    const Case cases[] = {
        {"integrating", integrate(pulse(4, 1.0), kRate), true},
        {"centred pulse", pulse(4, 1.0), false},
        {"differentiator", differentiator, false},
    };
    for (const Case& k : cases)
        for (int C : {1, 5})
        {
            std::vector<float> rows(std::size_t(C) * kTaps);
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < kTaps; ++t)
                    rows[std::size_t(c) * kTaps + std::size_t(t)] = float(k.taps[std::size_t(t)]);
            EXPECT_EQ(carriesLowSlope(rows.data(), C, kTaps), k.picked) << k.name << ", " << C;
        }
}
} // namespace compaction_tests
