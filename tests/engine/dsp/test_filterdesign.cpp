// Filter designs against analytic responses, section lists against a direct-form
// reference in quad precision, and the cascade's run and priming.
#include "dsp/filterdesign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Counts allocations while armed, to prove the render paths allocate nothing.
#include "engine/allocationguard.h"
#include "helpers.h"

// Own namespace: the file is compiled in one unit with others of its folder.
namespace filterdesign_tests
{

using namespace tervik;

namespace
{
using helpers::dB;

constexpr double pi = std::numbers::pi;

double omega(double f, double fs)
{
    return 2.0 * pi * f / fs;
}

// Response of a section list at angular frequency w, straight from its coefficients.
std::complex<double> sosResponse(const std::vector<double>& sos, double w)
{
    const std::complex<double> zi = std::polar(1.0, -w); // z^-1
    std::complex<double> h = 1.0;
    for (std::size_t i = 0; i + 6 <= sos.size(); i += 6)
        h *= (sos[i] + sos[i + 1] * zi + sos[i + 2] * zi * zi) /
             (sos[i + 3] + sos[i + 4] * zi + sos[i + 5] * zi * zi);
    return h;
}

// Analog Butterworth magnitude of order n at normalised frequency r = w / wc.
double analogButterworth(double r, int n, bool highpass)
{
    const double x = std::pow(r, 2 * n);
    return std::sqrt(highpass ? x / (1.0 + x) : 1.0 / (1.0 + x));
}

// ---- Direct-form reference in quad precision -------------------------------
using Quad = __float128;
struct QComplex
{
    Quad re = 0, im = 0;
};

// Real coefficients (highest power first) of prod(z - r), expanded in quad precision.
std::vector<Quad> quadPoly(const std::vector<Root>& roots)
{
    std::vector<QComplex> c{{1, 0}};
    for (const Root& r : roots)
    {
        c.push_back({0, 0});
        for (std::size_t k = c.size() - 1; k > 0; --k)
        {
            const QComplex p = c[k - 1];
            c[k].re -= (Quad)r.real() * p.re - (Quad)r.imag() * p.im;
            c[k].im -= (Quad)r.real() * p.im + (Quad)r.imag() * p.re;
        }
    }
    std::vector<Quad> out;
    for (const QComplex& v : c)
        out.push_back(v.re);
    return out;
}

// Impulse response of gain * poly(zeros)(z^-1) / poly(poles)(z^-1), with exactly
// equal pole/zero pairs removed first, run as one direct-form difference equation.
std::vector<double> directFormImpulse(const FilterDesign& d, int n)
{
    std::vector<Root> p = d.poles, z = d.zeros;
    for (std::size_t i = 0; i < p.size();)
    {
        auto it = std::find(z.begin(), z.end(), p[i]);
        if (it != z.end())
        {
            z.erase(it);
            p.erase(p.begin() + static_cast<std::ptrdiff_t>(i));
        }
        else
            ++i;
    }
    const std::vector<Quad> b = quadPoly(z), a = quadPoly(p);
    std::vector<Quad> y(static_cast<std::size_t>(n), 0);
    for (int t = 0; t < n; ++t)
    {
        Quad acc = t < static_cast<int>(b.size()) ? (Quad)d.gain * b[static_cast<std::size_t>(t)] : 0;
        for (std::size_t k = 1; k < a.size() && static_cast<int>(k) <= t; ++k)
            acc -= a[k] * y[static_cast<std::size_t>(t) - k];
        y[static_cast<std::size_t>(t)] = acc;
    }
    return std::vector<double>(y.begin(), y.end());
}

std::vector<float> cascadeImpulse(const std::vector<double>& sos, int n)
{
    SOSFilter f;
    f.init(sos, 1);
    std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
    x[0] = 1.0f;
    f.proc(x.data(), n, 1);
    return x;
}

struct DeemphCase
{
    float LF, crossover;
    int order;
    bool lfe;
    float emphasis, fs;
};

std::ostream& operator<<(std::ostream& os, const DeemphCase& c)
{
    return os << "LF " << c.LF << " X " << c.crossover << " n " << c.order << (c.lfe ? " LFE" : "") << " fe "
              << c.emphasis << " fs " << c.fs;
}

Deemphasis make(const DeemphCase& c)
{
    return Deemphasis(c.LF, c.crossover, c.order, c.lfe, c.emphasis, c.fs);
}
} // namespace

// ---- Butterworth -------------------------------------------------------------

TEST(Butterworth, MatchesAnalogMagnitudeAtLowCutoffs)
{
    // The designs map analog poles by z = exp(s). At the low cut-offs the system
    // uses, the high-pass (zeros at z = 1, the image of s = 0) follows the analog
    // response almost exactly; the low-pass drifts slowly from it deep in its stop
    // band, since its zeros sit at Nyquist instead of at infinity.
    double worstCut = 0, worstShape[2] = {0, 0};
    for (double fs : {44100.0, 48000.0, 96000.0})
        for (double fc : {20.0, 80.0, 160.0})
            for (int n : {1, 2, 3, 4, 5, 6, 8})
                for (bool hp : {false, true})
                {
                    const double wc = omega(fc, fs);
                    const std::vector<double> sos = FilterDesign::butterworth(wc, n, hp).getSOS();
                    SCOPED_TRACE(::testing::Message()
                                 << "fs " << fs << " fc " << fc << " n " << n << (hp ? " HP" : " LP"));
                    const double atCut = dB(std::abs(sosResponse(sos, wc)));
                    EXPECT_NEAR(atCut, -3.0103, 0.005);
                    worstCut = std::max(worstCut, std::fabs(atCut + 3.0103));
                    for (double r = 1.0 / 16; r <= 16.0; r *= std::sqrt(2.0))
                    {
                        const double ref = dB(analogButterworth(r, n, hp));
                        if (ref < -60.0) continue;
                        const double got = dB(std::abs(sosResponse(sos, r * wc)));
                        EXPECT_NEAR(got, ref, hp ? 0.001 : 0.15) << "at " << r << " x fc";
                        worstShape[hp] = std::max(worstShape[hp], std::fabs(got - ref));
                    }
                    // Unit gain at the far end of the pass band.
                    EXPECT_NEAR(std::abs(sosResponse(sos, hp ? pi : 0.0)), 1.0, 1e-9);
                }
    std::printf(
        "[ figures  ] Butterworth 20-160 Hz at 44.1-96 kHz, orders 1-8: -3 dB point off by at most %.4f dB; "
        "analog shape down to -60 dB within %.4f dB (HP), %.4f dB (LP)\n",
        worstCut, worstShape[1], worstShape[0]);
}

TEST(Butterworth, SlopeIsSixDecibelsPerOctavePerOrder)
{
    const double fs = 96000, fc = 80;
    for (int n : {1, 2, 3, 4, 6})
    {
        // One octave deep in the stop band: 2 and 4 octaves below (HP) or above (LP).
        const FilterDesign hp = FilterDesign::butterworth(omega(fc, fs), n, true);
        const FilterDesign lp = FilterDesign::butterworth(omega(fc, fs), n, false);
        const double hpSlope = dB(std::abs(hp.eval(std::polar(1.0, omega(fc / 8, fs))))) -
                               dB(std::abs(hp.eval(std::polar(1.0, omega(fc / 16, fs)))));
        const double lpSlope = dB(std::abs(lp.eval(std::polar(1.0, omega(fc * 8, fs))))) -
                               dB(std::abs(lp.eval(std::polar(1.0, omega(fc * 16, fs)))));
        // The analog slope over the same octave, which tends to 6.02 dB per order.
        const double hpRef =
            dB(analogButterworth(1.0 / 8, n, true)) - dB(analogButterworth(1.0 / 16, n, true));
        const double lpRef = dB(analogButterworth(8, n, false)) - dB(analogButterworth(16, n, false));
        EXPECT_NEAR(hpRef, 6.0206 * n, 0.06);
        EXPECT_NEAR(hpSlope, hpRef, 0.001 * n) << n;
        EXPECT_NEAR(lpSlope, lpRef, 0.01 * n) << n;
        std::printf("[ figures  ] order %d at 80 Hz / 96 kHz, octave 5-10 Hz: HP %.3f dB (analog %.3f); "
                    "octave 640-1280 Hz: LP %.3f dB (analog %.3f)\n",
                    n, hpSlope, hpRef, lpSlope, lpRef);
    }
}

TEST(Butterworth, StructureOfSmallOrders)
{
    const FilterDesign empty = FilterDesign::butterworth(0.1, 0, true);
    EXPECT_TRUE(empty.poles.empty());
    EXPECT_TRUE(empty.zeros.empty());
    EXPECT_EQ(empty.gain, 1.0);
    EXPECT_TRUE(empty.getSOS().empty());

    const double w = 0.01;
    const FilterDesign hp1 = FilterDesign::butterworth(w, 1, true);
    ASSERT_EQ(hp1.poles.size(), 1u);
    ASSERT_EQ(hp1.zeros.size(), 1u);
    EXPECT_NEAR(hp1.poles[0].real(), std::exp(-w), 1e-15);
    EXPECT_EQ(hp1.poles[0].imag(), 0.0);
    EXPECT_EQ(hp1.zeros[0], Root(1.0, 0.0));
    EXPECT_NEAR(std::abs(hp1.eval(-1.0)), 1.0, 1e-15);

    // Conjugate poles on the Butterworth circle: |s| = wc at every pole.
    const FilterDesign lp5 = FilterDesign::butterworth(w, 5, false);
    ASSERT_EQ(lp5.poles.size(), 5u);
    for (const Root& p : lp5.poles)
        EXPECT_NEAR(std::abs(std::log(p)), w, 1e-12);
    for (const Root& z : lp5.zeros)
        EXPECT_EQ(z, Root(-1.0, 0.0));
    EXPECT_EQ(lp5.poles[1], std::conj(lp5.poles[2]));
}

TEST(Butterworth, RefusesCutoffsItCannotDesign)
{
    for (double wc : {0.0, -0.1, pi, 4.0, std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(FilterDesign::butterworth(wc, 2, false), std::invalid_argument) << wc;
    EXPECT_NO_THROW(FilterDesign::butterworth(std::numeric_limits<double>::quiet_NaN(), 0, true));
}

// ---- Output designs -------------------------------------------------------------

TEST(Deemphasis, LowCutIsThirdOrderButterworth)
{
    for (float fs : {48000.0f, 96000.0f})
        for (float LF : {20.0f, 40.0f, 80.0f, 160.0f})
        {
            const Deemphasis d(LF, 0, 4, false, 0, fs);
            EXPECT_EQ(d.poles.size(), 3u);
            const std::vector<double> sos = d.getSOS();
            EXPECT_NEAR(dB(std::abs(sosResponse(sos, omega(LF, fs)))), -3.0103, 0.002) << LF << " " << fs;
            for (double r : {0.25, 0.5, 2.0, 4.0})
                EXPECT_NEAR(dB(std::abs(sosResponse(sos, omega(LF * r, fs)))),
                            dB(analogButterworth(r, 3, true)), 0.01)
                    << LF << " x" << r;
        }
    const Deemphasis lf80(80, 0, 4, false, 0, 96000);
    std::printf("[ figures  ] LF cut 80 Hz at 96 kHz: %.4f dB at 80 Hz, %.3f dB at 40 Hz, %.3f dB at 20 Hz\n",
                dB(std::abs(lf80.eval(std::polar(1.0, omega(80, 96000))))),
                dB(std::abs(lf80.eval(std::polar(1.0, omega(40, 96000))))),
                dB(std::abs(lf80.eval(std::polar(1.0, omega(20, 96000))))));
}

TEST(Deemphasis, LfeCrossoverIsSquaredButterworthWithLfeAtMinusTenDecibels)
{
    const float fs = 96000, X = 80;
    const Deemphasis lfe(0, X, 4, true, 0, fs), main(0, X, 4, false, 0, fs);
    ASSERT_EQ(lfe.poles.size(), 4u); // order 4 -> two identical second-order factors
    EXPECT_EQ(lfe.poles[0], lfe.poles[2]);
    EXPECT_EQ(lfe.poles[1], lfe.poles[3]);
    for (const Root& z : lfe.zeros)
        EXPECT_EQ(z, Root(-1.0, 0.0));
    for (const Root& z : main.zeros)
        EXPECT_EQ(z, Root(1.0, 0.0));
    const double lfeDb = dB(0.3162277638912201);
    EXPECT_NEAR(dB(std::abs(lfe.eval(1.0))), lfeDb, 1e-9);
    EXPECT_NEAR(dB(std::abs(main.eval(-1.0))), 0.0, 1e-9);

    const std::vector<double> sl = lfe.getSOS(), sm = main.getSOS();
    double worstSum = 0;
    for (double r : {0.125, 0.25, 0.5, 0.707, 1.0, 1.414, 2.0, 4.0, 8.0})
    {
        const double w = omega(X * r, fs);
        const double bw2lp = analogButterworth(r, 2, false), bw2hp = analogButterworth(r, 2, true);
        EXPECT_NEAR(dB(std::abs(sosResponse(sl, w))), lfeDb + 2 * dB(bw2lp), 0.02) << r;
        EXPECT_NEAR(dB(std::abs(sosResponse(sm, w))), 2 * dB(bw2hp), 0.02) << r;
        // Linkwitz-Riley property: the two squared halves (LFE level undone) sum to an all-pass.
        const double sum = std::abs(sosResponse(sl, w) / 0.3162277638912201 + sosResponse(sm, w));
        EXPECT_NEAR(dB(sum), 0.0, 0.02) << r;
        worstSum = std::max(worstSum, std::fabs(dB(sum)));
    }
    std::printf("[ figures  ] LFE crossover 80 Hz / order 4: LFE %.3f dB and main %.3f dB at 80 Hz; "
                "LFE slope %.2f dB/oct; LR sum flat within %.1e dB\n",
                dB(std::abs(sosResponse(sl, omega(X, fs)))), dB(std::abs(sosResponse(sm, omega(X, fs)))),
                dB(std::abs(sosResponse(sl, omega(4 * X, fs)))) -
                    dB(std::abs(sosResponse(sl, omega(8 * X, fs)))),
                worstSum);
}

TEST(Deemphasis, ShelfRestoresLowEndAboveTheLowCut)
{
    // With emphasis fe the response is the low cut times (z - e^(-w_e)) / (z - 1),
    // renormalised at Nyquist; below fe it rises at 6 dB per octave like the analog
    // shelf sqrt(1 + (fe/f)^2).
    const float fs = 96000, LF = 80, fe = 1000;
    const Deemphasis plain(LF, 0, 4, false, 0, fs), emph(LF, 0, 4, false, fe, fs);
    EXPECT_EQ(emph.poles.size(), 4u);
    EXPECT_EQ(emph.zeros.size(), 4u);
    EXPECT_EQ(emph.getSOS().size(), 12u); // the pole at z = 1 cancels a low-cut zero: two sections
    const double e = std::exp(-omega(fe, fs));
    const double nyquistNorm = 2.0 / (1.0 + e);
    const std::vector<double> sp = plain.getSOS(), se = emph.getSOS();
    for (double f : {20.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0})
    {
        const double w = omega(f, fs);
        const double shelf = std::abs((std::polar(1.0, w) - e) / (std::polar(1.0, w) - 1.0)) * nyquistNorm;
        const double analogShelf = std::sqrt(1.0 + (fe / f) * (fe / f));
        const double ratio = std::abs(sosResponse(se, w)) / std::abs(sosResponse(sp, w));
        EXPECT_NEAR(dB(ratio), dB(shelf), 1e-6) << f;
        EXPECT_NEAR(dB(ratio), dB(analogShelf), 0.01) << f;
    }
    EXPECT_NEAR(std::abs(sosResponse(se, pi)), 1.0, 1e-12);
    std::printf("[ figures  ] LF 80 Hz + de-emphasis 1000 Hz at 96 kHz: %.3f dB at 80 Hz, %.3f dB at 1 kHz, "
                "%.3f dB at 10 kHz\n",
                dB(std::abs(sosResponse(se, omega(80, fs)))), dB(std::abs(sosResponse(se, omega(1000, fs)))),
                dB(std::abs(sosResponse(se, omega(10000, fs)))));
}

TEST(Deemphasis, EmptyAndGainOnlyDesigns)
{
    const Deemphasis none(0, 0, 4, true, 0, 96000);
    EXPECT_TRUE(none.poles.empty());
    EXPECT_TRUE(none.zeros.empty());
    EXPECT_EQ(none.gain, 1.0);
    EXPECT_TRUE(none.getSOS().empty());

    // An LFE channel with a crossover of order below 2 has no roots but keeps its
    // -10 dB: the level must survive into the section list.
    const Deemphasis lfeOnly(0, 80, 1, true, 0, 96000);
    EXPECT_TRUE(lfeOnly.poles.empty());
    const std::vector<double> sos = lfeOnly.getSOS();
    ASSERT_EQ(sos.size(), 6u);
    EXPECT_NEAR(std::abs(sosResponse(sos, 0.3)), 0.3162277638912201, 1e-15);
}

TEST(Deemphasis, UndesignableInputsSwitchStagesOffWithFiniteCoefficients)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const double skip = std::numeric_limits<double>::quiet_NaN(), lfe = 0.3162277638912201;
    struct Case
    {
        DeemphCase in;
        std::size_t poles;      // what remains of the design
        double atDc, atNyquist; // expected |H| there (NaN: not checked)
    } cases[] = {
        {{80, 80, 4, true, 1000, 0}, 0, 1, 1},              // rate 0: pass-through
        {{80, 80, 4, true, 1000, -48000}, 0, 1, 1},         // negative rate
        {{80, 80, 4, true, 1000, nan}, 0, 1, 1},            // NaN rate
        {{80, 80, 4, true, 1000, inf}, 0, 1, 1},            // infinite rate
        {{24000, 80, 4, true, 1000, 48000}, 4, lfe, 0},     // LF at Nyquist: no low cut, no shelf
        {{30000, 80, 4, false, 1000, 48000}, 4, 0, 1},      // LF above Nyquist
        {{-80, 80, 4, false, 1000, 48000}, 4, 0, 1},        // negative LF
        {{nan, 0, 4, false, 1000, 48000}, 0, 1, 1},         // NaN LF
        {{inf, 0, 4, false, 0, 48000}, 0, 1, 1},            // infinite LF
        {{80, 24000, 4, true, 0, 48000}, 3, 0, 1},          // crossover at Nyquist: none, and no LFE level
        {{80, nan, 4, true, 0, 48000}, 3, 0, 1},            // NaN crossover
        {{80, -5, 4, false, 0, 48000}, 3, 0, 1},            // negative crossover
        {{80, 0, 4, false, nan, 48000}, 3, 0, 1},           // NaN emphasis
        {{80, 0, 4, false, -1000, 48000}, 3, 0, 1},         // negative emphasis
        {{80, 0, 4, false, inf, 48000}, 3, 0, 1},           // infinite emphasis
        {{0, 0, 0, false, 1000, 48000}, 1, skip, 1},        // the shelf alone stays (compaction reference)
        {{23999, 23999, 4, true, 1000, 48000}, 8, skip, 0}, // just below Nyquist still designs
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.in);
        const Deemphasis d = make(c.in);
        EXPECT_EQ(d.poles.size(), c.poles);
        EXPECT_EQ(d.zeros.size(), c.poles);
        EXPECT_TRUE(std::isfinite(d.gain));
        for (const Root& p : d.poles)
        {
            EXPECT_TRUE(std::isfinite(p.real()) && std::isfinite(p.imag()));
            EXPECT_LE(std::abs(p), 1.0);
        }
        if (!std::isnan(c.atDc))
        {
            EXPECT_NEAR(std::abs(d.eval(1.0)), c.atDc, 1e-9);
        }
        if (!std::isnan(c.atNyquist))
        {
            EXPECT_NEAR(std::abs(d.eval(-1.0)), c.atNyquist, 1e-9);
        }
        const std::vector<double> sos = d.getSOS();
        EXPECT_EQ(sos.empty(), c.poles == 0);
        for (double v : sos)
            EXPECT_TRUE(std::isfinite(v));
    }
}

// ---- Section lists ------------------------------------------------------------

TEST(SectionList, CascadeImpulseEqualsDirectForm)
{
    // Every design the outputs build, plus plain Butterworths; the direct form runs
    // in quad precision so its own rounding does not count.
    std::vector<std::pair<std::string, FilterDesign>> designs;
    for (int n : {1, 2, 3, 4, 5, 6})
    {
        designs.emplace_back("BW LP " + std::to_string(n),
                             FilterDesign::butterworth(omega(1000, 48000), n, false));
        designs.emplace_back("BW HP " + std::to_string(n),
                             FilterDesign::butterworth(omega(80, 96000), n, true));
    }
    const DeemphCase outputs[] = {
        {80, 0, 4, false, 0, 96000},     {80, 0, 4, false, 1000, 96000}, {80, 80, 4, true, 0, 96000},
        {80, 80, 4, false, 0, 96000},    {80, 80, 4, true, 1000, 96000}, {80, 80, 4, false, 1000, 96000},
        {160, 80, 4, true, 1000, 48000}, {20, 80, 4, true, 0, 96000},    {20, 80, 4, false, 1000, 96000},
        {40, 80, 4, false, 0, 96000},    {40, 80, 4, true, 1000, 96000}, {80, 120, 6, true, 1000, 96000},
        {20, 80, 6, false, 1000, 96000}, {80, 80, 8, true, 0, 192000}};
    for (const DeemphCase& c : outputs)
    {
        std::ostringstream os;
        os << c;
        designs.emplace_back(os.str(), make(c));
    }

    const int n = 4096;
    double worst = 0;
    for (const auto& [name, d] : designs)
    {
        SCOPED_TRACE(name);
        const std::vector<double> sos = d.getSOS();
        ASSERT_FALSE(sos.empty());
        const std::vector<double> ref = directFormImpulse(d, n);
        const std::vector<float> got = cascadeImpulse(sos, n);
        double peak = 0, err = 0;
        for (int t = 0; t < n; ++t)
        {
            peak = std::max(peak, std::fabs(ref[static_cast<std::size_t>(t)]));
            err =
                std::max(err, std::fabs(ref[static_cast<std::size_t>(t)] - got[static_cast<std::size_t>(t)]));
        }
        // Samples pass between sections as float, as in rendering.
        EXPECT_LT(err / peak, 5e-5);
        worst = std::max(worst, err / peak);

        // Layout: a0 = 1 everywhere; only the last section carries gain (monic b before it).
        for (std::size_t i = 0; i < sos.size(); i += 6)
        {
            EXPECT_EQ(sos[i + 3], 1.0);
            if (i + 6 < sos.size())
            {
                EXPECT_EQ(sos[i], 1.0);
            }
        }
    }
    std::printf("[ figures  ] cascade vs quad-precision direct form, %zu designs, 4096-sample impulse: "
                "worst error %.2e of the peak\n",
                designs.size(), worst);
}

TEST(SectionList, OddOrderEndsInFirstOrderSectionAndPoleAtOneCancels)
{
    // Third-order low cut: the real pole is farthest from the unit circle, so the
    // first section is the first-order one.
    const std::vector<double> hp3 = Deemphasis(80, 0, 4, false, 0, 96000).getSOS();
    ASSERT_EQ(hp3.size(), 12u);
    EXPECT_EQ(hp3[2], 0.0);
    EXPECT_EQ(hp3[5], 0.0);
    EXPECT_NE(hp3[8], 0.0);
    EXPECT_NE(hp3[11], 0.0);

    // De-emphasis alone (no low cut) keeps its pole at z = 1: a first-order section.
    const std::vector<double> shelf = Deemphasis(0, 0, 0, false, 1000, 96000).getSOS();
    ASSERT_EQ(shelf.size(), 6u);
    EXPECT_EQ(shelf[4], -1.0);
}

TEST(SectionList, UnequalRootCountsAreRealisedWithoutTheirDelay)
{
    FilterDesign d;
    d.poles = {Root(0.5, 0), Root(0.3, 0.4), Root(0.3, -0.4), Root(-0.2, 0)};
    d.zeros = {Root(-1, 0)};
    d.gain = 0.7;
    const std::vector<double> sos = d.getSOS();
    const std::vector<double> ref = directFormImpulse(d, 64);
    const std::vector<float> got = cascadeImpulse(sos, 64);
    for (std::size_t t = 0; t < 64; ++t)
        EXPECT_NEAR(got[t], ref[t], 1e-6) << t;

    FilterDesign fir;
    fir.zeros = {Root(0.5, 0.5), Root(0.5, -0.5), Root(-0.9, 0)};
    const std::vector<float> firGot = cascadeImpulse(fir.getSOS(), 8);
    const std::vector<double> firRef = directFormImpulse(fir, 8);
    for (std::size_t t = 0; t < 8; ++t)
        EXPECT_NEAR(firGot[t], firRef[t], 1e-6) << t;
}

TEST(SectionList, ComplexRootWithoutConjugateIsRefused)
{
    FilterDesign d;
    d.poles = {Root(0.5, 0.2), Root(0.1, 0)};
    d.zeros = {Root(1, 0), Root(1, 0)};
    EXPECT_THROW(d.getSOS(), std::invalid_argument);
}

TEST(SectionList, RootHelpers)
{
    const Root c(0.3, 0.4), r(0.5, 0);
    // cplxpair keeps the first of each pair with its own sign; reals pass.
    const std::vector<Root> reduced = cplxpair({std::conj(c), r, c, Root(-0.1, 0)});
    ASSERT_EQ(reduced.size(), 3u);
    EXPECT_EQ(reduced[0], std::conj(c));
    EXPECT_EQ(reduced[1], r);
    EXPECT_EQ(reduced[2], Root(-0.1, 0));

    const std::vector<Root> up = doubleUp({std::conj(c), r});
    ASSERT_EQ(up.size(), 3u);
    EXPECT_EQ(up[0], c);
    EXPECT_EQ(up[1], std::conj(c));
    EXPECT_EQ(up[2], r);

    const std::vector<double> p2 = poly({Root(0.5, 0), Root(-0.25, 0)});
    ASSERT_EQ(p2.size(), 3u);
    EXPECT_DOUBLE_EQ(p2[1], -0.25);
    EXPECT_DOUBLE_EQ(p2[2], -0.125);
    const std::vector<double> pc = poly({c, std::conj(c)});
    EXPECT_DOUBLE_EQ(pc[1], -0.6);
    EXPECT_DOUBLE_EQ(pc[2], 0.25);
    EXPECT_EQ(poly({Root(0.5, 0), noRoot()}), (std::vector<double>{1.0, -0.5}));
    EXPECT_EQ(poly({}), (std::vector<double>{1.0}));
    EXPECT_TRUE(isNoRoot(noRoot()));
    EXPECT_FALSE(isNoRoot(Root(0, 0)));

    EXPECT_TRUE(unitCircleDistance(Root(0.99, 0), Root(0.5, 0)));
    EXPECT_TRUE(unitCircleDistance(Root(0, 1.01), Root(0.9, 0)));
    EXPECT_FALSE(unitCircleDistance(Root(0.9, 0), Root(0.9, 0)));
}

// ---- Running and priming ----------------------------------------------------------

TEST(Sections, RegisterPathMatchesGeneralPathOnInterleavedChannels)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const std::vector<double> sos = Deemphasis(80, 80, 4, true, 1000, 48000).getSOS();
    const int frames = 500, stride = 3, nch = 2;
    std::vector<float> data(static_cast<std::size_t>(frames * stride));
    for (float& v : data)
        v = u(rng);
    std::vector<float> viaRegisters = data, viaGeneral = data;

    for (std::size_t i = 0; i < sos.size(); i += 6)
    {
        RationalFilter fast, general;
        fast.channels = general.channels = nch;
        fast.b.assign(sos.begin() + static_cast<std::ptrdiff_t>(i),
                      sos.begin() + static_cast<std::ptrdiff_t>(i + 3));
        fast.a.assign(sos.begin() + static_cast<std::ptrdiff_t>(i + 3),
                      sos.begin() + static_cast<std::ptrdiff_t>(i + 6));
        fast.state.assign(3 * nch, 0.0);
        general.b = fast.b;
        general.a = fast.a;
        general.a.push_back(0.0); // a fourth coefficient forces the general loop
        general.state.assign(4 * nch, 0.0);
        fast.proc(viaRegisters.data(), frames, stride);
        general.proc(viaGeneral.data(), frames, stride);
    }
    for (std::size_t k = 0; k < data.size(); ++k)
    {
        EXPECT_EQ(viaRegisters[k], viaGeneral[k]) << k;
        if (k % stride == 2)
        {
            EXPECT_EQ(viaRegisters[k], data[k]) << "a lane outside the section's channels was touched";
        }
    }
}

// A block's channels through their own cascades four at a time: the same bits
// as channel after channel, for channel counts with and without whole groups of
// four, cascades of differing section counts side by side (a channel with none
// among them), one cascade not of init's form (left to the plain loop), states
// carried from block to block and from priming.
TEST(Sections, ChannelsAtOnceMatchChannelByChannel)
{
    const std::vector<std::vector<double>> designs = {Deemphasis(80, 80, 4, true, 1000, 96000).getSOS(),
                                                      Deemphasis(80, 80, 4, false, 0, 96000).getSOS(),
                                                      Deemphasis(40, 0, 0, false, 0, 48000).getSOS(),
                                                      Deemphasis(0, 0, 0, false, 1000, 96000).getSOS(),
                                                      Deemphasis(120, 160, 8, false, 1000, 96000).getSOS(),
                                                      {}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int count : {1, 3, 4, 7, 8, 13, 16})
    {
        std::vector<SOSFilter> vector(static_cast<std::size_t>(count)), plain;
        for (int c = 0; c < count; ++c)
            vector[std::size_t(c)].init(designs[std::size_t(c * 7 + count) % designs.size()], 1);
        if (count == 7) vector[5].sections[0].a.push_back(0.0); // not a biquad of init's form
        std::vector<float> prime(static_cast<std::size_t>(count));
        for (float& v : prime)
            v = u(rng);
        for (int c = 0; c < count; ++c)
            vector[std::size_t(c)].initProc(&prime[std::size_t(c)]);
        plain = vector;
        for (int block = 0; block < 3; ++block)
        {
            const int frames = 100 + 37 * block;
            std::vector<float> data(static_cast<std::size_t>(frames * count));
            for (float& v : data)
                v = u(rng);
            std::vector<float> other = data;
            procCascades(vector.data(), count, data.data(), frames);
            procCascadesScalar(plain.data(), count, other.data(), frames);
            ASSERT_EQ(std::memcmp(data.data(), other.data(), data.size() * sizeof(float)), 0)
                << count << " channels, block " << block;
        }
        for (int c = 0; c < count; ++c)
            for (std::size_t i = 0; i < vector[std::size_t(c)].sections.size(); ++i)
                EXPECT_EQ(vector[std::size_t(c)].sections[i].state, plain[std::size_t(c)].sections[i].state);
    }
}

TEST(Sections, PrimingHasNoStartUpTransientOnDc)
{
    const DeemphCase cases[] = {{80, 0, 4, false, 0, 96000},     {80, 80, 4, true, 0, 96000},
                                {80, 80, 4, false, 1000, 96000}, {20, 80, 4, true, 1000, 96000},
                                {160, 80, 4, false, 0, 48000},   {0, 80, 4, true, 0, 48000}};
    const float dc = 0.37f;
    const int n = 20000;
    for (const DeemphCase& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c);
        const std::vector<double> sos = make(c).getSOS();
        SOSFilter primed, cold;
        primed.init(sos, 1);
        cold.init(sos, 1);
        float steady = dc;
        primed.initProc(&steady);
        const double dcGain = std::abs(sosResponse(sos, 0.0));
        EXPECT_NEAR(steady, dc * dcGain, 1e-6);

        std::vector<float> a(n, dc), b(n, dc);
        primed.proc(a.data(), n, 1);
        cold.proc(b.data(), n, 1);
        double primedDev = 0, coldDev = 0;
        for (int t = 0; t < n; ++t)
        {
            primedDev = std::max(primedDev, std::fabs(double(a[t]) - steady));
            coldDev = std::max(coldDev, std::fabs(double(b[t]) - steady));
        }
        EXPECT_LT(primedDev, 1e-6 * dc);
        EXPECT_GT(coldDev, 0.01 * dc); // the test would notice a missing priming
        std::printf("[ figures  ] priming, DC %.2f into %-38s: steady %.6f, primed deviation %.2e, "
                    "cold start %.3f\n",
                    dc, (::testing::PrintToString(c)).c_str(), steady, primedDev, coldDev);
    }
}

TEST(Sections, InitProcSteadyStateInPlaceAndWithoutDcGain)
{
    RationalFilter s;
    s.b = {0.2, 0.3, 0.1};
    s.a = {1.0, -0.5, 0.1};
    s.state.assign(3, 0.0);
    const double G = 0.6 / 0.6;
    float x = 1.0f, y = 0.0f;
    s.initProc(&x, &y);
    EXPECT_FLOAT_EQ(y, static_cast<float>(G));
    EXPECT_EQ(s.state[2], 0.0);
    float next = 1.0f;
    s.proc(&next, 1, 1);
    EXPECT_FLOAT_EQ(next, y);

    RationalFilter t = s;
    t.state.assign(3, 0.0);
    float xy = 1.0f;
    t.initProc(&xy, &xy);
    EXPECT_EQ(xy, y);
    s.state.assign(3, 0.0);
    s.initProc(&x, static_cast<float*>(nullptr));
    EXPECT_EQ(t.state, s.state);

    // A pole at z = 1 has no steady state: the section rests and reports 0.
    RationalFilter integ;
    integ.b = {1.0, 0.0, 0.0};
    integ.a = {1.0, -1.0, 0.0};
    integ.state.assign(3, 5.0);
    float in = 0.5f, out = 9.0f;
    integ.initProc(&in, &out);
    EXPECT_EQ(out, 0.0f);
    for (double v : integ.state)
        EXPECT_EQ(v, 0.0);
}

TEST(Sections, InitKeepsLayoutAndRunsDoNotAllocate)
{
    SOSFilter f;
    f.init({1, 2, 3, 1, 0.1, 0.2, 4, 5, 0, 1, 0.3, 0, 9}, 1); // a trailing partial section is ignored
    ASSERT_EQ(f.sections.size(), 2u);
    EXPECT_EQ(f.sections[1].b, (std::vector<double>{4, 5, 0}));
    EXPECT_EQ(f.sections[1].a, (std::vector<double>{1, 0.3, 0}));
    EXPECT_EQ(f.sections[0].state.size(), 3u);

    SOSFilter g;
    g.init(Deemphasis(80, 80, 4, false, 1000, 96000).getSOS(), 1);
    std::vector<float> block(1045, 0.25f);
    tervik::test::allocationCount = 0;
    tervik::test::countingAllocations = true;
    float m = 0.25f;
    g.initProc(&m);
    g.proc(block.data(), static_cast<int>(block.size()), 1);
    tervik::test::countingAllocations = false;
    EXPECT_EQ(tervik::test::allocationCount.load(), 0);
}
} // namespace filterdesign_tests
