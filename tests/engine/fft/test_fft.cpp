#include "engine/allocationguard.h"
#include "fft/fft.h"
#include "fft/fft_rader.h"
#include "sanitized.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{
using tervik::FFT;
using tervik::FFTN;
using tervik::ParallelPool;
using cf = std::complex<float>;

// Arrays with a chosen offset from a 64-byte boundary, to run the transforms on
// misaligned data as well.
template <typename T> struct Buffer
{
    Buffer(std::size_t count, std::size_t offsetFloats = 0)
        : store(count * sizeof(T) / sizeof(float) + offsetFloats + 16), offset(offsetFloats)
    {
    }
    T* data()
    {
        auto base = reinterpret_cast<std::uintptr_t>(store.data());
        base = (base + 63) / 64 * 64;
        return reinterpret_cast<T*>(reinterpret_cast<float*>(base) + offset);
    }
    std::vector<float> store;
    std::size_t offset;
};

std::vector<int> sizeTable()
{
    std::vector<int> sizes;
    for (long p2 = 1; p2 <= 20736; p2 *= 2)
        for (long m = p2; m <= 20736; m *= 3)
            sizes.push_back(static_cast<int>(m));
    for (int n : {5, 7, 11, 13, 25, 31, 37, 41, 49, 77, 97, 121, 199, 2 * 199, 3 * 5 * 7 * 11, 1009, 1600,
                  4 * 199 * 3})
        sizes.push_back(n);
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

// Different data in every lane: a random signal at a lane-dependent level plus
// a lane-dependent tone.
std::vector<float> signal(int n, int C, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(n) * C);
    for (int t = 0; t < n; ++t)
        for (int c = 0; c < C; ++c)
            x[t * C + c] = u(rng) * (1.0f + 0.25f * c) +
                           0.5f * static_cast<float>(std::cos(2.0 * std::numbers::pi * (c % 7 + 1) * t / n));
    return x;
}

// Double-precision reference transforms of one channel.
struct Reference
{
    explicit Reference(int size)
        : n(size), re(n), sp(n / 2 + 1),
          fwd(fftw_plan_dft_r2c_1d(n, re.data(), reinterpret_cast<fftw_complex*>(sp.data()), FFTW_ESTIMATE)),
          bwd(fftw_plan_dft_c2r_1d(n, reinterpret_cast<fftw_complex*>(sp.data()), re.data(), FFTW_ESTIMATE))
    {
    }
    ~Reference()
    {
        fftw_destroy_plan(fwd);
        fftw_destroy_plan(bwd);
    }
    int n;
    std::vector<double> re;
    std::vector<std::complex<double>> sp;
    fftw_plan fwd, bwd;
};

int largestPrimeFactor(int n)
{
    int p = 1;
    for (int d = 2; d * d <= n; ++d)
        while (n % d == 0)
            p = d, n /= d;
    return n > 1 ? std::max(p, n) : p;
}

double relRms(double err2, double ref2)
{
    return std::sqrt(err2 / std::max(ref2, 1e-300));
}

bool sameBits(const void* a, const void* b, std::size_t bytes)
{
    return std::memcmp(a, b, bytes) == 0;
}

TEST(FFT, RoundupTable)
{
    const int cases[][2] = {{-5, -5},
                            {0, 0},
                            {1, 1},
                            {2, 2},
                            {5, 6},
                            {7, 8},
                            {10, 12},
                            {13, 16},
                            {17, 18},
                            {25, 27},
                            {97, 108},
                            {257, 288},
                            {476, 486},
                            {1000, 1024},
                            {1600, 1728},
                            {4097, 4374},
                            {20736, 20736},
                            {2066242608, 2066242608},
                            {1162261468, 1207959552}};
    for (const auto& c : cases)
        EXPECT_EQ(FFT::roundup(c[0]), c[1]) << c[0];
    EXPECT_THROW(FFT::roundup(2066242609), std::overflow_error);
    EXPECT_THROW(FFT::roundup(2147483647), std::overflow_error);
}

TEST(FFTN, FactorListsAndTwiddles)
{
    const struct
    {
        int n;
        std::vector<int> factors;
        int twiddleEnd; // one past the last written twiddle block
    } cases[] = {
        {2, {2}, 0},
        {4, {4}, 0},
        {6, {2, 3}, 0},
        {8, {2, 4}, 0},
        {12, {4, 3}, 0},
        {18, {2, 3, 3}, 0},
        {96, {2, 4, 4, 3}, 93},
        {1024, {4, 4, 4, 4, 4}, 1020},
        {1536, {2, 4, 4, 4, 4, 3}, 1533},
        {1600, {4, 4, 4, 5, 5}, 1595},
        {49, {7, 7}, 42},
        {97, {97}, 0},
        {199 * 2, {2, 199}, 199},
        {1155, {3, 5, 7, 11}, 1155 - 11},
    };
    for (const auto& c : cases)
    {
        FFTN<1, float> plan(c.n, 3);
        ASSERT_EQ(plan.size(), c.n);
        EXPECT_EQ(plan.stride(), 3);
        EXPECT_EQ(std::vector<int>(plan.factors(), plan.factors() + plan.factorCount()), c.factors) << c.n;

        // The first pair of every row with ido >= 3 is the rotation by
        // j * l1 * 2 pi / n; the blocks end where the factor list says.
        int off = 0, l1 = 1;
        for (int k = 0; k + 1 < plan.factorCount(); ++k)
        {
            const int ip = plan.factors()[k], ido = c.n / (l1 * ip);
            if (ido >= 3)
                for (int j = 1; j < ip; ++j)
                {
                    const double a = 2.0 * std::numbers::pi * j * l1 / c.n;
                    EXPECT_NEAR(plan.twiddles()[off + (j - 1) * ido], std::cos(a), 1e-6) << c.n;
                    EXPECT_NEAR(plan.twiddles()[off + (j - 1) * ido + 1], std::sin(a), 1e-6) << c.n;
                }
            off += (ip - 1) * ido;
            l1 *= ip;
        }
        if (c.twiddleEnd)
        {
            EXPECT_EQ(off, c.twiddleEnd) << c.n;
        }
    }
}

TEST(FFTN, PlanLifecycle)
{
    FFTN<8, float> plan(0, 16);
    EXPECT_EQ(plan.size(), 0);
    EXPECT_EQ(plan.twiddles(), nullptr);
    EXPECT_EQ(plan.factors(), nullptr);

    plan.setSize(96, 0); // 0 keeps the stride
    EXPECT_EQ(plan.stride(), 16);
    const float* tw = plan.twiddles();
    plan.setSize(96, 16); // unchanged pair: nothing rebuilt
    EXPECT_EQ(plan.twiddles(), tw);
    plan.setSize(96, 24); // a new stride rebuilds everything with the same values
    EXPECT_EQ(plan.stride(), 24);
    EXPECT_EQ(plan.factorCount(), 4);

    FFTN<8, float> copy(plan);
    EXPECT_EQ(copy.size(), 96);
    EXPECT_EQ(copy.stride(), 24);
    EXPECT_NE(copy.twiddles(), plan.twiddles());
    EXPECT_TRUE(sameBits(copy.twiddles(), plan.twiddles(), 93 * sizeof(float)));

    FFTN<1, float> one(1, 5);
    EXPECT_EQ(one.factorCount(), 0);
    EXPECT_NE(one.twiddles(), nullptr);

    EXPECT_THROW(plan.setSize(std::size_t{1} << 20, std::size_t{1} << 12), std::length_error);
    EXPECT_EQ(plan.size(), 96); // unchanged
    EXPECT_THROW(FFT(std::size_t{1} << 31, 1), std::length_error);
}

// Accuracy of the forward and inverse transforms against FFTW in double, over
// all 2^a 3^b sizes up to 20736 and a set of other sizes, with 1 .. 88
// channels, and bit-identity of every lane with the same channel transformed
// alone.
TEST(FFT, MatchesDoublePrecisionReferenceInEveryLane)
{
    using tervik::test::kSanitized;
    const int channelCounts[] = {1, 3, 4, 8, 84, 88};
    // Every size stays below 1e-6, the generic radix and the primes that go
    // through Rader's algorithm (such as 199, which the kernel set-up
    // transforms) included; they are recorded apart.
    double worstForward = 0, worstInverse = 0, worstRoundTrip = 0, worstGeneric = 0, worstRader = 0;
    int worstForwardN = 0, worstInverseN = 0, worstRoundTripN = 0, worstGenericN = 0, worstRaderN = 0;
    auto record = [&](int n, double err, double& worst, int& worstN)
    {
        if (largestPrimeFactor(n) <= 5)
        {
            if (err > worst) worst = err, worstN = n;
        }
        else if (tervik::RaderPlan::applies(n))
        {
            EXPECT_LT(err, 1e-6) << "n=" << n;
            if (err > worstRader) worstRader = err, worstRaderN = n;
        }
        else
        {
            EXPECT_LT(err, 1e-6) << "n=" << n;
            if (err > worstGeneric) worstGeneric = err, worstGenericN = n;
        }
    };
    ParallelPool otherPool(1); // the pool argument must not matter

    for (int n : sizeTable())
    {
        Reference ref(n);
        const int bins = n / 2 + 1;
        FFT single(n, 1);
        Buffer<float> lane(n), laneBack(n);
        Buffer<cf> laneSpectrum(bins);
        for (int C : channelCounts)
        {
            // Misalign one of the arrays now and then: results must not change.
            const std::size_t skew = (n + C) % 3 == 0 ? 1 : 0;
            FFT f(n, C);
            Buffer<float> x(static_cast<std::size_t>(n) * C, skew), y(static_cast<std::size_t>(n) * C);
            Buffer<cf> X(static_cast<std::size_t>(bins) * C, 2 * skew), Z(static_cast<std::size_t>(bins) * C);
            const std::vector<float> data = signal(n, C, static_cast<unsigned>(n * 131 + C));
            std::copy(data.begin(), data.end(), x.data());

            f.fft(x.data(), X.data(), C % 2 ? otherPool : ParallelPool::single);
            ASSERT_TRUE(sameBits(x.data(), data.data(), data.size() * sizeof(float)))
                << "input written, n=" << n;

            // A random spectrum for the inverse, with junk in the imaginary parts
            // that must be ignored.
            std::mt19937 rng(static_cast<unsigned>(n * 7 + C));
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            for (std::size_t i = 0; i < static_cast<std::size_t>(bins) * C; ++i)
                Z.data()[i] = cf(u(rng), u(rng));
            const std::vector<cf> zCopy(Z.data(), Z.data() + static_cast<std::size_t>(bins) * C);
            f.ifft(Z.data(), y.data(), ParallelPool::single);
            ASSERT_TRUE(sameBits(Z.data(), zCopy.data(), zCopy.size() * sizeof(cf))) << "ifft input written";

            for (int c = 0; c < C; ++c)
            {
                // Under a sanitizer, of 84 and 88 lanes only the first and the
                // last nine against the reference and alone: the transform of
                // all lanes above has run (and been checked for its memory
                // accesses) either way, and the lanes in between take the same
                // path as their neighbours.
                if (kSanitized && c >= 9 && c < C - 9) continue;
                // forward against the reference
                for (int t = 0; t < n; ++t)
                    ref.re[t] = data[t * C + c];
                fftw_execute(ref.fwd);
                double e2 = 0, r2 = 0;
                for (int k = 0; k < bins; ++k)
                {
                    const cf got = X.data()[k * C + c];
                    e2 += std::norm(std::complex<double>(got) - ref.sp[k]);
                    r2 += std::norm(ref.sp[k]);
                }
                EXPECT_EQ(X.data()[c].imag(), 0.0f);
                if (n % 2 == 0)
                {
                    EXPECT_EQ(X.data()[(n / 2) * C + c].imag(), 0.0f);
                }
                const double ef = relRms(e2, r2);
                record(n, ef, worstForward, worstForwardN);

                // inverse against the reference (which gets the imaginary parts
                // of bin 0 and the Nyquist bin as zero)
                for (int k = 0; k < bins; ++k)
                    ref.sp[k] = std::complex<double>(zCopy[k * C + c]);
                ref.sp[0].imag(0);
                if (n % 2 == 0) ref.sp[n / 2].imag(0);
                fftw_execute(ref.bwd);
                e2 = r2 = 0;
                for (int t = 0; t < n; ++t)
                {
                    e2 += std::pow(y.data()[t * C + c] - ref.re[t], 2);
                    r2 += ref.re[t] * ref.re[t];
                }
                const double ei = relRms(e2, r2);
                record(n, ei, worstInverse, worstInverseN);

                // the lane alone gives the same bits, both ways
                for (int t = 0; t < n; ++t)
                    lane.data()[t] = data[t * C + c];
                single.fft(lane.data(), laneSpectrum.data(), ParallelPool::single);
                for (int k = 0; k < bins; ++k)
                    if (!sameBits(&laneSpectrum.data()[k], &X.data()[k * C + c], sizeof(cf)))
                    {
                        ADD_FAILURE()
                            << "forward lane " << c << " of " << C << " differs from alone, n=" << n;
                        break;
                    }
                for (int k = 0; k < bins; ++k)
                    laneSpectrum.data()[k] = zCopy[k * C + c];
                single.ifft(laneSpectrum.data(), laneBack.data(), ParallelPool::single);
                for (int t = 0; t < n; ++t)
                    if (!sameBits(&laneBack.data()[t], &y.data()[t * C + c], sizeof(float)))
                    {
                        ADD_FAILURE()
                            << "inverse lane " << c << " of " << C << " differs from alone, n=" << n;
                        break;
                    }
            }

            // forward then backward gives n times the input
            f.ifft(X.data(), y.data(), ParallelPool::single);
            double e2 = 0, r2 = 0;
            for (std::size_t i = 0; i < data.size(); ++i)
            {
                e2 += std::pow(y.data()[i] - static_cast<double>(n) * data[i], 2);
                r2 += std::pow(static_cast<double>(n) * data[i], 2);
            }
            const double er = relRms(e2, r2);
            record(n, er, worstRoundTrip, worstRoundTripN);
        }
    }
    EXPECT_LT(worstForward, 1e-6) << "n=" << worstForwardN;
    EXPECT_LT(worstInverse, 1e-6) << "n=" << worstInverseN;
    EXPECT_LT(worstRoundTrip, 1e-6) << "n=" << worstRoundTripN;
    std::printf(
        "radices 2..5, worst relative RMS error: forward %.3g (n=%d), inverse %.3g (n=%d), round trip "
        "%.3g (n=%d)\n",
        worstForward, worstForwardN, worstInverse, worstInverseN, worstRoundTrip, worstRoundTripN);
    std::printf("generic radix, worst relative RMS error: %.3g (n=%d)\n", worstGeneric, worstGenericN);
    std::printf("primes by Rader's algorithm, worst relative RMS error: %.3g (n=%d)\n", worstRader,
                worstRaderN);
}

// The reference itself is checked against a direct DFT in double for small
// sizes, so a convention mismatch cannot hide in both.
TEST(FFT, SmallSizesMatchDirectDft)
{
    for (int n : {1, 2, 3, 4, 5, 6, 7, 9, 12, 15, 16, 21, 35, 49})
    {
        const int C = 3;
        FFT f(n, C);
        const std::vector<float> x = signal(n, C, 5u + n);
        std::vector<cf> X((n / 2 + 1) * C);
        std::vector<float> xx = x;
        f.fft(xx.data(), X.data(), ParallelPool::single);
        for (int c = 0; c < C; ++c)
            for (int k = 0; k <= n / 2; ++k)
            {
                std::complex<double> s = 0;
                for (int t = 0; t < n; ++t)
                    s += static_cast<double>(x[t * C + c]) *
                         std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
                EXPECT_NEAR(X[k * C + c].real(), s.real(), 1e-5 * n) << n << " " << k;
                EXPECT_NEAR(X[k * C + c].imag(), s.imag(), 1e-5 * n) << n << " " << k;
            }
    }
    // n = 2: both bins real, bin 1 = x0 - x1
    FFT two(2, 1);
    float x2[2] = {3.0f, 5.0f};
    cf X2[2];
    two.fft(x2, X2, ParallelPool::single);
    EXPECT_EQ(X2[0], cf(8.0f, 0.0f));
    EXPECT_EQ(X2[1], cf(-2.0f, 0.0f));
}

// A pass of the all-lanes plan at odd strides, and of the 4- and 8-lane plans,
// gives in every lane the bits of the 1-lane plan, and touches nothing outside
// its lanes.
TEST(FFTN, PassesAreLaneIndependent)
{
    struct Stage
    {
        int ip, ido, l1;
    };
    const Stage stages[] = {{2, 1, 3}, {2, 6, 1}, {2, 5, 2}, {3, 1, 4}, {3, 5, 3}, {4, 1, 2}, {4, 2, 3},
                            {4, 7, 2}, {4, 8, 2}, {5, 1, 2}, {5, 3, 2}, {7, 1, 2}, {7, 5, 3}, {11, 3, 2}};
    for (int chan : {1, 6, 7, 8, 9, 12, 13, 16, 17})
        for (const Stage& st : stages)
            for (bool forward : {true, false})
            {
                const int n = st.ip * st.ido * st.l1;
                const std::size_t floats = static_cast<std::size_t>(n) * chan;
                FFTN<0, float> all(n, chan);
                FFTN<1, float> one(n, chan);
                FFTN<4, float> four(n, chan);
                FFTN<8, float> eight(n, chan);
                // twiddle rows: any values will do for comparing lanes
                std::vector<float> wa((st.ip - 1) * st.ido + 8);
                std::mt19937 rng(st.ip * 100 + st.ido * 10 + chan);
                std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                for (float& w : wa)
                    w = u(rng);
                std::vector<float> in(floats);
                for (float& v : in)
                    v = u(rng);

                auto run = [&](auto& plan, int c0, std::vector<float>& a, std::vector<float>& b)
                {
                    float* cc = a.data() + c0;
                    float* ch = b.data() + c0;
                    float* w = wa.data();
                    const int ido = st.ido, l1 = st.l1;
                    float *w2 = w + ido, *w3 = w2 + ido, *w4 = w3 + ido;
                    // For the generic pass the data starts in cc, except in the
                    // forward stage with ido = 1 where it starts in ch.
                    if (forward) switch (st.ip)
                        {
                        case 2:
                            plan.dradf2(ido, l1, cc, ch, w);
                            break;
                        case 3:
                            plan.dradf3(ido, l1, cc, ch, w, w2);
                            break;
                        case 4:
                            plan.dradf4(ido, l1, cc, ch, w, w2, w3);
                            break;
                        case 5:
                            plan.dradf5(ido, l1, cc, ch, w, w2, w3, w4);
                            break;
                        default:
                            if (ido == 1)
                                plan.dradfg(ido, st.ip, l1, ido * l1, ch, ch, ch, cc, cc, w);
                            else
                                plan.dradfg(ido, st.ip, l1, ido * l1, cc, cc, cc, ch, ch, w);
                        }
                    else
                        switch (st.ip)
                        {
                        case 2:
                            plan.dradb2(ido, l1, cc, ch, w);
                            break;
                        case 3:
                            plan.dradb3(ido, l1, cc, ch, w, w2);
                            break;
                        case 4:
                            plan.dradb4(ido, l1, cc, ch, w, w2, w3);
                            break;
                        case 5:
                            plan.dradb5(ido, l1, cc, ch, w, w2, w3, w4);
                            break;
                        default:
                            plan.dradbg(ido, st.ip, l1, ido * l1, cc, cc, cc, ch, ch, w);
                        }
                };

                // Reference: every lane through the 1-lane plan.
                std::vector<float> refA = in, refB(floats, -7.0f);
                for (int c = 0; c < chan; ++c)
                    run(one, c, refA, refB);

                std::vector<float> a = in, b(floats, -7.0f);
                run(all, 0, a, b);
                EXPECT_TRUE(sameBits(a.data(), refA.data(), floats * 4) &&
                            sameBits(b.data(), refB.data(), floats * 4))
                    << "all-lanes plan, chan=" << chan << " ip=" << st.ip << " ido=" << st.ido;

                for (int width : {4, 8})
                    for (int c0 = 0; c0 + width <= chan; c0 += (chan % 2 ? 1 : 2))
                    {
                        std::vector<float> a2 = in, b2(floats, -7.0f);
                        if (width == 4)
                            run(four, c0, a2, b2);
                        else
                            run(eight, c0, a2, b2);
                        for (std::size_t e = 0; e < static_cast<std::size_t>(n); ++e)
                            for (int c = 0; c < chan; ++c)
                            {
                                const std::size_t i = e * chan + c;
                                const bool mine = c >= c0 && c < c0 + width;
                                const float wantA = mine ? refA[i] : in[i];
                                const float wantB = mine ? refB[i] : -7.0f;
                                if (!sameBits(&a2[i], &wantA, 4) || !sameBits(&b2[i], &wantB, 4))
                                {
                                    ADD_FAILURE() << width << "-lane plan at " << c0 << ", chan=" << chan
                                                  << " ip=" << st.ip << " ido=" << st.ido << " element " << e
                                                  << " lane " << c;
                                    e = n;
                                    break;
                                }
                            }
                    }
            }
}

// A NaN in one channel stays in that channel, and gives the NaN pattern of that
// channel transformed alone.
TEST(FFT, NaNStaysInItsLane)
{
    const int n = 36, C = 8, lane = 2;
    FFT f(n, C), alone(n, 1);
    std::vector<float> clean = signal(n, C, 3), x = clean;
    x[5 * C + lane] = std::nanf("");
    std::vector<cf> X((n / 2 + 1) * C), Xclean(X.size()), Xalone(n / 2 + 1);
    f.fft(x.data(), X.data(), ParallelPool::single);
    f.fft(clean.data(), Xclean.data(), ParallelPool::single);
    std::vector<float> one(n);
    for (int t = 0; t < n; ++t)
        one[t] = x[t * C + lane];
    alone.fft(one.data(), Xalone.data(), ParallelPool::single);
    int nans = 0;
    for (int k = 0; k <= n / 2; ++k)
    {
        for (int c = 0; c < C; ++c)
        {
            if (c != lane)
            {
                EXPECT_TRUE(sameBits(&X[k * C + c], &Xclean[k * C + c], sizeof(cf))) << k << " " << c;
            }
        }
        EXPECT_EQ(std::isnan(X[k * C + lane].real()), std::isnan(Xalone[k].real())) << k;
        EXPECT_EQ(std::isnan(X[k * C + lane].imag()), std::isnan(Xalone[k].imag())) << k;
        nans += std::isnan(X[k * C + lane].real());
    }
    EXPECT_GT(nans, n / 4);
}

// The input half's transform: a block of frames placed at rows first .. of a
// zero-padded input gives, in the lane groups' half-complex rows, the same bits
// as fft() of the padded block (a size fft() runs by Rader's algorithm goes
// through the generic pass instead: within rounding), and writes nothing past
// n * C floats.
TEST(FFT, BlockTransformMatchesPaddedTransform)
{
    struct Case
    {
        int n, C, inChannels, first, frames;
        bool silence;
    };
    const Case cases[] = {
        {1536, 88, 84, 16, 1045, false}, // the live block
        {1296, 88, 84, 0, 1296, false},  // the whole transform
        {1296, 88, 88, -5, 100, false},  // frames before row 0 dropped
        {27, 12, 12, 20, 30, false},     // frames past the end dropped
        {32, 4, 3, 12, 20, false},       // one group of 4, a padding lane
        {32, 1, 1, 5, 10, false},        // one channel
        {512, 1, 1, 0, 300, false},      // one channel, lane stages
        {96, 13, 13, 1, 60, false},      // groups of 8, 4 and 1
        {56, 16, 13, 4, 40, false},      // a generic radix (7)
        {49, 8, 8, 0, 49, false},        // the generic radix last
        {24, 8, 8, 0, 24, true},         // silence
        {1, 8, 5, 0, 1, false},          // one point
        {199, 8, 8, 3, 150, false},      // Rader's size: generic pass here
    };
    for (const Case& t : cases)
    {
        const int n = t.n, C = t.C, bins = n / 2 + 1;
        const std::vector<float> frames =
            signal(std::max(t.frames, 1), t.inChannels, static_cast<unsigned>(n + C));
        std::vector<float> padded(static_cast<std::size_t>(n) * C, 0.0f);
        if (!t.silence)
            for (int i = 0; i < t.frames; ++i)
                if (t.first + i >= 0 && t.first + i < n)
                    for (int c = 0; c < t.inChannels; ++c)
                        padded[static_cast<std::size_t>(t.first + i) * C + c] = frames[i * t.inChannels + c];
        FFT f(n, C);
        std::vector<cf> X(static_cast<std::size_t>(bins) * C);
        f.fft(padded.data(), X.data(), ParallelPool::single);
        const std::size_t floats = static_cast<std::size_t>(n) * C;
        std::vector<float> out(floats + 64, -9.0f);
        f.fftBlock(t.silence ? nullptr : frames.data(), t.inChannels, t.first, t.frames, out.data(),
                   ParallelPool::single);
        for (std::size_t i = floats; i < out.size(); ++i)
            ASSERT_EQ(out[i], -9.0f) << "written past the end, n=" << n << " C=" << C;

        const bool rader = tervik::RaderPlan::applies(n);
        double e2 = 0, r2 = 0;
        int mismatches = 0;
        for (int c = 0; c < C; ++c)
            for (int e = 0; e < n; ++e)
            {
                // Element e of the half-complex order and the bin it comes from.
                const int k = (e + 1) / 2;
                const float want = e == 0 || e % 2 == 1 ? X[static_cast<std::size_t>(k) * C + c].real()
                                                        : X[static_cast<std::size_t>(k) * C + c].imag();
                const float got = out[FFT::halfComplexIndex(n, C, e, c)];
                e2 += std::pow(double(got) - want, 2);
                r2 += double(want) * want;
                mismatches += !sameBits(&got, &want, sizeof(float));
            }
        if (rader)
            EXPECT_LT(relRms(e2, r2), 1e-6) << "n=" << n;
        else
            EXPECT_EQ(mismatches, 0) << "n=" << n << " C=" << C << " first=" << t.first;
    }

    // The index covers every float of the output once.
    for (int C : {1, 4, 5, 13, 88})
    {
        const int n = 10;
        std::vector<int> seen(static_cast<std::size_t>(n) * C, 0);
        for (int c = 0; c < C; ++c)
            for (int e = 0; e < n; ++e)
                ++seen[FFT::halfComplexIndex(n, C, e, c)];
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n * C) << C;
    }
}

TEST(FFT, EmptyAndReplannedObjects)
{
    // C = 0 and size 0 write nothing.
    std::vector<float> x(64, 1.0f);
    std::vector<cf> X(64, cf(-3.0f, -3.0f));
    FFT none(32, 0);
    none.fft(x.data(), X.data(), ParallelPool::single);
    FFT empty(0, 4);
    empty.fft(x.data(), X.data(), ParallelPool::single);
    empty.ifft(X.data(), x.data(), ParallelPool::single);
    for (const cf& v : X)
        EXPECT_EQ(v, cf(-3.0f, -3.0f));
    for (float v : x)
        EXPECT_EQ(v, 1.0f);

    // Built at size 0 with one channel and sized afterwards, it transforms like
    // one built with those values.
    const int n = 648, C = 88;
    FFT late(0, 1);
    late.setSize(n, 12345); // the second argument is ignored
    EXPECT_EQ(late.channels(), 1);
    late.setChan(C);
    EXPECT_EQ(late.size(), n);
    EXPECT_EQ(late.plan().stride(), C);
    FFT direct(n, C);
    std::vector<float> data = signal(n, C, 9);
    std::vector<cf> A((n / 2 + 1) * C), B(A.size());
    late.fft(data.data(), A.data(), ParallelPool::single);
    direct.fft(data.data(), B.data(), ParallelPool::single);
    EXPECT_TRUE(sameBits(A.data(), B.data(), A.size() * sizeof(cf)));
    late.setChan(0); // keeps the count
    EXPECT_EQ(late.channels(), C);
}

TEST(FFT, TransformsAllocateNothing)
{
    for (int C : {1, 4, 88, 7})
        for (int n : {1296, 199})
        {
            FFT f(n, C);
            std::vector<float> x = signal(n, C, 1), y(x.size());
            std::vector<cf> X((n / 2 + 1) * C);
            f.fft(x.data(), X.data(), ParallelPool::single); // first call may grow per-worker plans
            tervik::test::CountAllocations watch;
            f.fft(x.data(), X.data(), ParallelPool::single);
            f.ifft(X.data(), y.data(), ParallelPool::single);
            f.fftBlock(x.data(), C, 3, n / 2, y.data(), ParallelPool::single);
            EXPECT_EQ(watch.count(), 0) << "n=" << n << " C=" << C;
        }
}

TEST(FFT, FailedAllocationLeavesAnEmptyPlan)
{
    // Count the allocations of one re-plan, then fail each of them in turn.
    long total;
    {
        FFTN<4, float> plan(0, 8);
        tervik::test::CountAllocations watch;
        plan.setSize(1296, 0);
        total = watch.count();
    }
    ASSERT_GE(total, 3); // twiddles, factors, work buffers
    for (long k = 0; k < total; ++k)
    {
        FFTN<4, float> plan(96, 8);
        {
            tervik::test::FailAllocation watch(k);
            EXPECT_THROW(plan.setSize(1296, 0), std::bad_alloc) << k;
        }
        EXPECT_EQ(plan.size(), 0);
        EXPECT_EQ(plan.twiddles(), nullptr);
        EXPECT_EQ(plan.factors(), nullptr);
        plan.setSize(1296, 0); // usable again
        EXPECT_EQ(plan.size(), 1296);
    }

    // The multichannel object empties every plan, transforms nothing, and can be
    // re-planned.
    FFT f(648, 8);
    {
        tervik::test::FailAllocation watch(2); // the work buffers of the new channel count
        EXPECT_THROW(f.setChan(88), std::bad_alloc);
    }
    EXPECT_EQ(f.size(), 0);
    std::vector<float> x(1296 * 88, 1.0f);
    std::vector<cf> X(649 * 88, cf(-3.0f, 0.0f));
    f.fft(x.data(), X.data(), ParallelPool::single);
    EXPECT_EQ(X[0], cf(-3.0f, 0.0f));
    f.setSize(648);
    f.fft(x.data(), X.data(), ParallelPool::single);
    EXPECT_EQ(X[0], cf(648.0f, 0.0f));
}

// Several threads transform at once through the shared pool, each with its own
// object, and get the results of a lone run.
TEST(FFTConcurrency, ObjectsOnSeveralThreads)
{
    const int n = 1296, C = 16, threads = 4, rounds = 20;
    const std::vector<float> data = signal(n, C, 77);
    std::vector<cf> expected((n / 2 + 1) * C);
    {
        FFT f(n, C);
        std::vector<float> x = data;
        f.fft(x.data(), expected.data(), ParallelPool::single);
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(
            [&]
            {
                FFT f(n, C);
                std::vector<float> x = data, y(data.size());
                std::vector<cf> X(expected.size());
                for (int r = 0; r < rounds; ++r)
                {
                    f.fft(x.data(), X.data(), ParallelPool::single);
                    if (!sameBits(X.data(), expected.data(), X.size() * sizeof(cf))) ++mismatches;
                    f.ifft(X.data(), y.data(), ParallelPool::single);
                }
            });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}
} // namespace
