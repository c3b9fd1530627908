#include "fft/zdotpr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
using cf = std::complex<float>;
using cd = std::complex<double>;

struct Split
{
    std::vector<float> re, im;
};

Split randomSplit(int n, std::mt19937& rng)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Split s{std::vector<float>(n), std::vector<float>(n)};
    for (int i = 0; i < n; ++i)
    {
        s.re[i] = u(rng);
        s.im[i] = u(rng);
    }
    return s;
}

bool sameBits(cf a, cf b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

// Against the plain complex sum in double precision, over lengths that are and
// are not whole groups of eight; the plain path gives the same bits.
TEST(Zdotpr, MatchesComplexSum)
{
    std::mt19937 rng(1234);
    for (int n : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 84, 88, 200, 1000})
    {
        for (int trial = 0; trial < 20; ++trial)
        {
            const Split a = randomSplit(n, rng), b = randomSplit(n, rng);
            cd exact = 0;
            double magnitude = 0; // sum of |a_i b_i|, the scale of the rounding error
            for (int i = 0; i < n; ++i)
            {
                const cd x(a.re[i], a.im[i]), y(b.re[i], b.im[i]);
                exact += x * y;
                magnitude += std::abs(x) * std::abs(y);
            }
            const cf got = tervik::zdotpr(a.re.data(), a.im.data(), b.re.data(), b.im.data(), n);
            const double bound = (n / 8 + 8) * std::ldexp(1.0, -23) * magnitude;
            EXPECT_LE(std::abs(got.real() - exact.real()), bound) << n;
            EXPECT_LE(std::abs(got.imag() - exact.imag()), bound) << n;

            const cf plain = tervik::zdotprScalar(a.re.data(), a.im.data(), b.re.data(), b.im.data(), n);
            EXPECT_TRUE(sameBits(got, plain)) << n << ": " << got << " vs " << plain;
        }
    }
}

// No conjugation: (1 + 2j)(3 + 4j) = -5 + 10j, in every lane position.
TEST(Zdotpr, ProductIsNotConjugated)
{
    for (int n : {1, 8, 11})
        for (int at = 0; at < n; ++at)
        {
            std::vector<float> ar(n), ai(n), br(n), bi(n);
            ar[at] = 1;
            ai[at] = 2;
            br[at] = 3;
            bi[at] = 4;
            EXPECT_EQ(tervik::zdotpr(ar.data(), ai.data(), br.data(), bi.data(), n), cf(-5, 10)) << n << at;
        }
}

// The blocked form is the single form run bin after bin, written at a stride,
// and reads nothing outside its blocks (checked by placing NaNs around them).
TEST(Zdotpr, BlocksMatchSingleProducts)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int n : {1, 4, 8, 88})
    {
        const int count = 37, stride = 5, guard = 16;
        std::vector<float> a(2 * n * count + 2 * guard, nan), b(2 * n * count + 2 * guard, nan);
        for (int i = 0; i < 2 * n * count; ++i)
        {
            a[guard + i] = u(rng);
            b[guard + i] = u(rng);
        }
        std::vector<cf> out(count * stride, cf(7, 7)), plain(count * stride, cf(7, 7));
        tervik::zdotprBlocks(a.data() + guard, b.data() + guard, n, count, out.data(), stride);
        tervik::zdotprBlocksScalar(a.data() + guard, b.data() + guard, n, count, plain.data(), stride);
        for (int k = 0; k < count; ++k)
        {
            const float* ak = a.data() + guard + 2 * n * k;
            const float* bk = b.data() + guard + 2 * n * k;
            const cf one = tervik::zdotprScalar(ak, ak + n, bk, bk + n, n);
            EXPECT_TRUE(sameBits(out[k * stride], one)) << n << " bin " << k;
            EXPECT_TRUE(sameBits(plain[k * stride], one)) << n << " bin " << k;
            for (int s = 1; s < stride; ++s)
                EXPECT_EQ(out[k * stride + s], cf(7, 7)) << "wrote between the strided outputs";
        }
    }
}

// One block against many (the convolution's bin against every output's kernel
// at that bin): each result is the single product of the same two blocks, for
// every count of kernels (the passes of four and the rest) and lane counts with
// and without whole groups of eight; nothing outside the blocks is read or
// written.
TEST(Zdotpr, ManyMatchSingleProducts)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int n : {1, 4, 8, 12, 88})
        for (int count : {0, 1, 2, 3, 4, 5, 7, 16, 33})
        {
            const int guard = 16;
            std::vector<float> a(2 * n + 2 * guard, nan), b(2 * n * count + 2 * guard, nan);
            for (int i = 0; i < 2 * n; ++i)
                a[guard + i] = u(rng);
            for (int i = 0; i < 2 * n * count; ++i)
                b[guard + i] = u(rng);
            std::vector<cf> out(count + 2, cf(7, 7)), plain(count + 2, cf(7, 7));
            tervik::zdotprMany(a.data() + guard, b.data() + guard, n, count, out.data() + 1);
            tervik::zdotprManyScalar(a.data() + guard, b.data() + guard, n, count, plain.data() + 1);
            const float* a0 = a.data() + guard;
            for (int j = 0; j < count; ++j)
            {
                const float* bj = b.data() + guard + 2 * n * j;
                const cf one = tervik::zdotprScalar(a0, a0 + n, bj, bj + n, n);
                EXPECT_TRUE(sameBits(out[j + 1], one)) << n << " lanes, kernel " << j << " of " << count;
                EXPECT_TRUE(sameBits(plain[j + 1], one)) << n << " lanes, kernel " << j << " of " << count;
            }
            for (const auto* o : {&out, &plain})
            {
                EXPECT_EQ(o->front(), cf(7, 7));
                EXPECT_EQ(o->back(), cf(7, 7));
            }
        }
}

// A non-finite element reaches the result in both paths alike.
TEST(Zdotpr, NonFiniteInputsPropagate)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float bad : {inf, nan})
        for (int n : {5, 16})
        {
            std::vector<float> ar(n, 0.5f), ai(n, 0.25f), br(n, 1.0f), bi(n, -1.0f);
            ar[n - 1] = bad;
            const cf v = tervik::zdotpr(ar.data(), ai.data(), br.data(), bi.data(), n);
            const cf s = tervik::zdotprScalar(ar.data(), ai.data(), br.data(), bi.data(), n);
            EXPECT_FALSE(std::isfinite(v.real()));
            EXPECT_TRUE(sameBits(v, s));
        }
}
