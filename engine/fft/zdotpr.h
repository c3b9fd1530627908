// Split-complex dot products: the innermost loop of every render (the
// convolution's kernel-matrix product, one call per output channel and bin).
//
// A split-complex vector of n elements is n real parts and n imaginary parts in
// two float arrays, stride 1. The result is sum over i of a[i] * b[i] (complex
// product, no conjugation).
//
// Rounding is fixed and the same in both paths, so the vectorised and the plain
// results are bit-identical: element i is added to partial sum i mod 8 in index
// order, each term formed as (aRe*bRe - aIm*bIm) and (aRe*bIm + aIm*bRe) without
// fused multiply-add; a last, partial group of eight adds zero terms to its
// unused partials; the partials combine as ((p0+p1)+(p2+p3)) + ((p4+p5)+(p6+p7)).
// Infinite and NaN inputs propagate as IEEE arithmetic gives them (no special
// treatment of infinities as in C's complex multiply).
//
// All functions: any thread, no allocation, no lock; inputs need no alignment.
#pragma once

#include <complex>
#include <cstddef>

namespace tervik
{
// One dot product of length n (n <= 0 gives 0). Vectorised (AVX2) when built for it.
std::complex<float> zdotpr(const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                           int n) noexcept;

// `count` dot products over consecutive split blocks: block k of a starts at
// a + 2*n*k and holds n real parts followed by n imaginary parts; the same for
// b. out[k * outStride] = block k of a times block k of b. This is the layout of
// the convolution's split row and of one output channel's kernel (2*n floats per
// bin), so one call covers all bins of one output channel.
void zdotprBlocks(const float* a, const float* b, int n, int count, std::complex<float>* out,
                  std::ptrdiff_t outStride) noexcept;

// `count` dot products of one split block a (n real parts, then n imaginary
// parts) with consecutive split blocks of b (2*n floats each): out[j] = a times
// block j of b, out contiguous. This is one bin of the convolution: the input's
// bin against the kernels of every output at that bin, stored next to each
// other, so that the input stays in L1 while all outputs use it. Each result
// rounds exactly as zdotpr of the same two vectors.
void zdotprMany(const float* a, const float* b, int n, int count, std::complex<float>* out) noexcept;

// The plain paths, always built: the reference the vectorised paths are tested
// against, and what runs on a build without AVX2.
std::complex<float> zdotprScalar(const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                                 int n) noexcept;
void zdotprBlocksScalar(const float* a, const float* b, int n, int count, std::complex<float>* out,
                        std::ptrdiff_t outStride) noexcept;
void zdotprManyScalar(const float* a, const float* b, int n, int count, std::complex<float>* out) noexcept;

// True when zdotpr, zdotprBlocks and zdotprMany run the AVX2 path in this build.
bool zdotprVectorised() noexcept;
} // namespace tervik
