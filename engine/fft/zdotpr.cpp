/*
 * Computes split-complex dot products whose rounding is fixed, so the AVX2 and plain builds give
 * bit-identical results. The plain kernel keeps its eight partial sums in an array and the AVX2
 * kernels keep them in the eight lanes of a register; both reduce them by the same tree.
 * dotPairAvx2 and dotManyAvx2 run several accumulator chains at once and reduce two results with
 * one horizontal-add sequence. The exported functions pick the AVX2 or the plain kernels by build.
 * The Blocks variants advance a and b together, while the Many variants keep a fixed and step
 * through b.
 */
#include "fft/zdotpr.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tervik
{
namespace
{
// The fixed combination of the eight partial sums.
inline float combine(const float p[8]) noexcept
{
    // The grouping is part of the rounding contract: the hadd reductions below form exactly these
    // sums, so regrouping here would break bit-identity with the AVX2 path.
    return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

inline std::complex<float> dotScalar(const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                                     int n) noexcept
{
    // Partial l takes every element whose index is l mod 8, matching AVX2 lane l.
    float re[8] = {}, im[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l)
        {
            const float ar = aRe[i + l], ai = aIm[i + l], br = bRe[i + l], bi = bIm[i + l];
            re[l] = re[l] + (ar * br - ai * bi);
            im[l] = im[l] + (ar * bi + ai * br);
        }
    // Tail: with n = 13, the loop above covers indices 0..7, and here lanes 0..4 take indices
    // 8..12 while lanes 5..7 add a zero term, exactly as the masked load does.
    if (i < n)
        for (int l = 0; l < 8; ++l)
        {
            // The guard keeps reads inside the n elements; lanes past the end compute with zeros
            // instead.
            const bool in = i + l < n;
            const float ar = in ? aRe[i + l] : 0.0f, ai = in ? aIm[i + l] : 0.0f;
            const float br = in ? bRe[i + l] : 0.0f, bi = in ? bIm[i + l] : 0.0f;
            re[l] = re[l] + (ar * br - ai * bi);
            im[l] = im[l] + (ar * bi + ai * br);
        }
    return {combine(re), combine(im)};
}

#if defined(__AVX2__)
inline std::complex<float> dotAvx2(const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                                   int n) noexcept
{
    __m256 re = _mm256_setzero_ps(), im = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 ar = _mm256_loadu_ps(aRe + i), ai = _mm256_loadu_ps(aIm + i);
        const __m256 br = _mm256_loadu_ps(bRe + i), bi = _mm256_loadu_ps(bIm + i);
        re = _mm256_add_ps(re, _mm256_sub_ps(_mm256_mul_ps(ar, br), _mm256_mul_ps(ai, bi)));
        im = _mm256_add_ps(im, _mm256_add_ps(_mm256_mul_ps(ar, bi), _mm256_mul_ps(ai, br)));
    }
    if (i < n)
    {
        // Lanes past the end load as zeros: their terms are +0, as in the plain path.
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        // Lane l is set when l < n - i; for n - i = 5, lanes 0..4 load and lanes 5..7 read as zero
        // without touching memory.
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), lane);
        const __m256 ar = _mm256_maskload_ps(aRe + i, mask), ai = _mm256_maskload_ps(aIm + i, mask);
        const __m256 br = _mm256_maskload_ps(bRe + i, mask), bi = _mm256_maskload_ps(bIm + i, mask);
        re = _mm256_add_ps(re, _mm256_sub_ps(_mm256_mul_ps(ar, br), _mm256_mul_ps(ai, bi)));
        im = _mm256_add_ps(im, _mm256_add_ps(_mm256_mul_ps(ar, bi), _mm256_mul_ps(ai, br)));
    }
    // hadd pairs neighbours within each 128-bit half: ((p0+p1)+(p2+p3)) low,
    // ((p4+p5)+(p6+p7)) high, real parts in element 0 and imaginary in 1.
    const __m256 h1 = _mm256_hadd_ps(re, im);
    // Second hadd completes the four-element trees in each half: element 0 holds the real tree and
    // element 1 the imaginary tree.
    const __m256 h2 = _mm256_hadd_ps(h1, h1);
    // Adding the halves gives ((p0+p1)+(p2+p3)) + ((p4+p5)+(p6+p7)), the same order as combine.
    const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(h2), _mm256_extractf128_ps(h2, 1));
    alignas(16) float r[4];
    _mm_store_ps(r, sum);
    return {r[0], r[1]};
}

// Two consecutive blocks at once (independent chains hide the add latency), for
// n a whole number of groups of eight. Each result rounds exactly as dotAvx2.
inline void dotPairAvx2(const float* a, const float* b, int n, std::complex<float>* out0,
                        std::complex<float>* out1) noexcept
{
    // The second block starts 2n floats after the first; within each block, real parts are at
    // offset 0 and imaginary parts at offset n.
    const float* a1 = a + 2 * n;
    const float* b1 = b + 2 * n;
    __m256 re0 = _mm256_setzero_ps(), im0 = re0, re1 = re0, im1 = re0;
    // No tail handling: n must be a multiple of 8, which zdotprBlocks checks before calling.
    for (int i = 0; i < n; i += 8)
    {
        const __m256 ar0 = _mm256_loadu_ps(a + i), ai0 = _mm256_loadu_ps(a + n + i);
        const __m256 br0 = _mm256_loadu_ps(b + i), bi0 = _mm256_loadu_ps(b + n + i);
        const __m256 ar1 = _mm256_loadu_ps(a1 + i), ai1 = _mm256_loadu_ps(a1 + n + i);
        const __m256 br1 = _mm256_loadu_ps(b1 + i), bi1 = _mm256_loadu_ps(b1 + n + i);
        re0 = _mm256_add_ps(re0, _mm256_sub_ps(_mm256_mul_ps(ar0, br0), _mm256_mul_ps(ai0, bi0)));
        im0 = _mm256_add_ps(im0, _mm256_add_ps(_mm256_mul_ps(ar0, bi0), _mm256_mul_ps(ai0, br0)));
        re1 = _mm256_add_ps(re1, _mm256_sub_ps(_mm256_mul_ps(ar1, br1), _mm256_mul_ps(ai1, bi1)));
        im1 = _mm256_add_ps(im1, _mm256_add_ps(_mm256_mul_ps(ar1, bi1), _mm256_mul_ps(ai1, br1)));
    }
    // (re0 im0 re1 im1) of the low halves' trees plus those of the high halves.
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(re0, im0), _mm256_hadd_ps(re1, im1));
    // Lanes are re0, im0, re1, im1 of the low-half trees plus those of the high half, so r[0..1]
    // is the first result and r[2..3] the second.
    const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    alignas(16) float r[4];
    _mm_store_ps(r, sum);
    *out0 = {r[0], r[1]};
    *out1 = {r[2], r[3]};
}

// M blocks of b against the one block a: a's group of eight is loaded once for
// all M; a last, partial group loads zeros past n, as dotAvx2 does. Each result
// rounds exactly as dotAvx2.
template <int M>
inline void dotManyAvx2(const float* a, const float* b, int n, std::complex<float>* out) noexcept
{
    __m256 re[M], im[M];
    for (int m = 0; m < M; ++m)
        re[m] = im[m] = _mm256_setzero_ps();
    // Computed in std::ptrdiff_t so m * block cannot overflow int for large n.
    const std::ptrdiff_t block = 2 * static_cast<std::ptrdiff_t>(n);
    // Generic over the load, so full and masked groups run identical arithmetic.
    const auto group = [&](auto load, int i)
    {
        const __m256 ar = load(a + i), ai = load(a + n + i);
        for (int m = 0; m < M; ++m)
        {
            const __m256 br = load(b + m * block + i), bi = load(b + m * block + n + i);
            re[m] = _mm256_add_ps(re[m], _mm256_sub_ps(_mm256_mul_ps(ar, br), _mm256_mul_ps(ai, bi)));
            im[m] = _mm256_add_ps(im[m], _mm256_add_ps(_mm256_mul_ps(ar, bi), _mm256_mul_ps(ai, br)));
        }
    };
    int i = 0;
    for (; i + 8 <= n; i += 8)
        group([](const float* p) { return _mm256_loadu_ps(p); }, i);
    if (i < n)
    {
        const __m256i mask =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        group([mask](const float* p) { return _mm256_maskload_ps(p, mask); }, i);
    }
    // Pairs of results as in dotPairAvx2: (re im re' im') of the low halves'
    // trees plus those of the high halves.
    float* o = reinterpret_cast<float*>(out);
    // Results are reduced two at a time, so an odd M leaves its last result to the branch below.
    for (int m = 0; m + 1 < M; m += 2)
    {
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(re[m], im[m]), _mm256_hadd_ps(re[m + 1], im[m + 1]));
        _mm_storeu_ps(o + 2 * m, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }
    if (M % 2 == 1)
    {
        const __m256 h1 = _mm256_hadd_ps(re[M - 1], im[M - 1]);
        const __m256 h2 = _mm256_hadd_ps(h1, h1);
        const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(h2), _mm256_extractf128_ps(h2, 1));
        // Stores only the low two floats, writing out[M - 1] without writing past the end of out.
        _mm_storel_pi(reinterpret_cast<__m64*>(o + 2 * (M - 1)), sum);
    }
}
#endif
} // namespace

// Built in every configuration, so tests can compare it with zdotpr.
std::complex<float> zdotprScalar(const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                                 int n) noexcept
{
    return dotScalar(aRe, aIm, bRe, bIm, n);
}

void zdotprBlocksScalar(const float* a, const float* b, int n, int count, std::complex<float>* out,
                        std::ptrdiff_t outStride) noexcept
{
    // A negative n becomes 0: block is 0 and each result is a zero-length sum, 0 + 0i.
    if (n < 0) n = 0;
    const std::ptrdiff_t block = 2 * static_cast<std::ptrdiff_t>(n);
    // a and b advance one block each per result.
    for (int k = 0; k < count; ++k, a += block, b += block)
        out[k * outStride] = dotScalar(a, a + n, b, b + n, n);
}

void zdotprManyScalar(const float* a, const float* b, int n, int count, std::complex<float>* out) noexcept
{
    if (n < 0) n = 0;
    const std::ptrdiff_t block = 2 * static_cast<std::ptrdiff_t>(n);
    // Only b advances; the same a block is used against every block of b.
    for (int j = 0; j < count; ++j, b += block)
        out[j] = dotScalar(a, a + n, b, b + n, n);
}

#if defined(__AVX2__)
void zdotprMany(const float* a, const float* b, int n, int count, std::complex<float>* out) noexcept
{
    if (n < 0) n = 0;
    const std::ptrdiff_t block = 2 * static_cast<std::ptrdiff_t>(n);
    int j = 0;
    // For n == 0 this is skipped, and the loop at the end fills every out[j] with a zero-length
    // dotAvx2.
    if (n > 0)
    {
        // Four kernels per pass: eight accumulators, a's group loaded once.
        for (; j + 4 <= count; j += 4, b += 4 * block)
            dotManyAvx2<4>(a, b, n, out + j);
        // Handles the remaining 0..3 results with a smaller instance; the loop below is reached
        // only when n == 0.
        switch (count - j)
        {
        case 3:
            dotManyAvx2<3>(a, b, n, out + j);
            return;
        case 2:
            dotManyAvx2<2>(a, b, n, out + j);
            return;
        case 1:
            dotManyAvx2<1>(a, b, n, out + j);
            return;
        default:
            return;
        }
    }
    for (; j < count; ++j, b += block)
        out[j] = dotAvx2(a, a + n, b, b + n, n);
}

std::complex<float> zdotpr(const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                           int n) noexcept
{
    return dotAvx2(aRe, aIm, bRe, bIm, n);
}

void zdotprBlocks(const float* a, const float* b, int n, int count, std::complex<float>* out,
                  std::ptrdiff_t outStride) noexcept
{
    if (n < 0) n = 0;
    const std::ptrdiff_t block = 2 * static_cast<std::ptrdiff_t>(n);
    int k = 0;
    // The pair kernel has no masked tail, so it runs only when n is a multiple of 8; an odd count
    // leaves the last block to dotAvx2.
    if (n % 8 == 0)
        for (; k + 2 <= count; k += 2, a += 2 * block, b += 2 * block)
            dotPairAvx2(a, b, n, out + k * outStride, out + (k + 1) * outStride);
    for (; k < count; ++k, a += block, b += block)
        out[k * outStride] = dotAvx2(a, a + n, b, b + n, n);
}

// The AVX2 build's exported functions use the vectorised kernels.
bool zdotprVectorised() noexcept
{
    return true;
}
#else
// Without AVX2, every exported function forwards to the plain kernels, so both builds round alike.
std::complex<float> zdotpr(const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                           int n) noexcept
{
    return dotScalar(aRe, aIm, bRe, bIm, n);
}

void zdotprBlocks(const float* a, const float* b, int n, int count, std::complex<float>* out,
                  std::ptrdiff_t outStride) noexcept
{
    zdotprBlocksScalar(a, b, n, count, out, outStride);
}

void zdotprMany(const float* a, const float* b, int n, int count, std::complex<float>* out) noexcept
{
    zdotprManyScalar(a, b, n, count, out);
}

// Reports that this build runs the plain kernels.
bool zdotprVectorised() noexcept
{
    return false;
}
#endif
} // namespace tervik
