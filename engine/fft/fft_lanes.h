// Lane vectors for the FFT passes (internal to the fft_*.cpp files).
//
// A pass kernel is written once as a template over its lane type V: float for
// one lane, or a GCC vector of 4 or 8 floats for adjacent channels. Every
// operator on V acts lane by lane with the same IEEE single-precision rounding as
// the scalar form (the build disables FMA contraction), so a channel's result
// does not depend on the width it was computed at. On the baseline x86-64 build
// the compiler splits 8-float vectors into two SSE halves.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <numbers>
#include <type_traits>
#include <utility>

#pragma GCC diagnostic ignored "-Wpsabi"

// A two-vector lane shuffle with constant indices (lanes of a, then of b):
// GCC's __builtin_shuffle takes them as a mask vector of type `mask`, clang's
// __builtin_shufflevector as arguments (clang builds the fuzz targets). The same
// lanes either way.
#if defined(__clang__)
#define TERVIK_SHUFFLE(mask, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#pragma clang diagnostic ignored "-Wunused-local-typedef" // the mask types serve GCC
#else
#define TERVIK_SHUFFLE(mask, a, b, ...) __builtin_shuffle(a, b, mask{__VA_ARGS__})
#endif

namespace tervik::fftlanes
{
typedef float f4 __attribute__((vector_size(16)));
typedef float f8 __attribute__((vector_size(32)));

template <int W> struct LaneType;
template <> struct LaneType<1>
{
    using type = float;
};
template <> struct LaneType<4>
{
    using type = f4;
};
template <> struct LaneType<8>
{
    using type = f8;
};

// Nearest floats to cos and sin of 2 pi / 5 and 4 pi / 5, of 2 pi / 3, and to
// sqrt(2)/2, sqrt(2), sqrt(3) (exactly 2 * taui) and 2 pi.
constexpr float tr11 = 0.309017f;
constexpr float ti11 = 0.95105654f;
constexpr float tr12 = -0.809017f;
constexpr float ti12 = 0.58778524f;
constexpr float taur = -0.5f;
constexpr float taui = 0.8660254f;
constexpr float hsqt2 = 0.70710677f;
constexpr float sqrt2 = 1.4142135f;
constexpr float sqrt3 = 1.7320508f;
constexpr float tpi = 2 * std::numbers::pi_v<float>;

// Unaligned loads and stores: the passes need no alignment of the caller's arrays.
template <class V> inline V ld(const float* p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof(V));
    return v;
}
template <class V> inline void st(float* p, V v)
{
    __builtin_memcpy(p, &v, sizeof(V));
}

// Calls body.template operator()<V>(c0) for each lane group of a plan: one call
// with N lanes when N is fixed; for N = 0 (all chan lanes) groups of 8, then at
// most one of 4, then single lanes. Each call runs the whole pass on its group.
template <int N, class Body> inline void forLaneGroups(int chan, Body&& body)
{
    if constexpr (N != 0)
    {
        body.template operator()<typename LaneType<N>::type>(0);
    }
    else
    {
        int c = 0;
        for (; c + 8 <= chan; c += 8)
            body.template operator()<f8>(c);
        if (c + 4 <= chan)
        {
            body.template operator()<f4>(c);
            c += 4;
        }
        for (; c < chan; ++c)
            body.template operator()<float>(c);
    }
}

// Element addressing of a 3-D FFTPACK array with first index fastest, rows of
// s floats: element (a, b, c) of shape (na, nb, .) at ((c * nb + b) * na + a) * s.
// S is std::ptrdiff_t, or a std::integral_constant when the row stride is known
// at compile time (the compact work rows of a batch plan), which lets the
// compiler fold it into the addressing.
template <class S = std::ptrdiff_t> struct Shape3
{
    std::ptrdiff_t na, nb;
    S s;
    std::ptrdiff_t operator()(std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t c) const
    {
        return ((c * nb + b) * na + a) * static_cast<std::ptrdiff_t>(s);
    }
};

template <std::ptrdiff_t K> using Stride = std::integral_constant<std::ptrdiff_t, K>;

// Interleaves lane vectors of real and imaginary parts into complex floats at
// dst (re, im, re, im, ...), and back.
template <class V> inline void storeComplex(float* dst, V re, V im)
{
    if constexpr (sizeof(V) == sizeof(float))
    {
        dst[0] = re;
        dst[1] = im;
    }
    else if constexpr (sizeof(V) == 16)
    {
        typedef int m4 __attribute__((vector_size(16)));
        st(dst, TERVIK_SHUFFLE(m4, re, im, 0, 4, 1, 5));
        st(dst + 4, TERVIK_SHUFFLE(m4, re, im, 2, 6, 3, 7));
    }
    else
    {
        typedef int m8 __attribute__((vector_size(32)));
        st(dst, TERVIK_SHUFFLE(m8, re, im, 0, 8, 1, 9, 2, 10, 3, 11));
        st(dst + 8, TERVIK_SHUFFLE(m8, re, im, 4, 12, 5, 13, 6, 14, 7, 15));
    }
}

template <class V> inline void loadComplex(const float* src, V& re, V& im)
{
    if constexpr (sizeof(V) == sizeof(float))
    {
        re = src[0];
        im = src[1];
    }
    else if constexpr (sizeof(V) == 16)
    {
        typedef int m4 __attribute__((vector_size(16)));
        const V a = ld<V>(src), b = ld<V>(src + 4);
        re = TERVIK_SHUFFLE(m4, a, b, 0, 2, 4, 6);
        im = TERVIK_SHUFFLE(m4, a, b, 1, 3, 5, 7);
    }
    else
    {
        typedef int m8 __attribute__((vector_size(32)));
        const V a = ld<V>(src), b = ld<V>(src + 8);
        re = TERVIK_SHUFFLE(m8, a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        im = TERVIK_SHUFFLE(m8, a, b, 1, 3, 5, 7, 9, 11, 13, 15);
    }
}

// The input of a first forward stage (ido = 1) of which only rows lo .. hi - 1
// hold data: row lo at the pointer passed, rows s floats apart; the other rows
// read as zero and are never touched (the convolution's zero-padded block,
// read where the caller holds it). Only firstColumnsForward reads it, the one
// part of a stage that runs at ido = 1.
struct Window
{
    std::ptrdiff_t s, lo, hi;
    explicit operator std::ptrdiff_t() const { return s; }
};

// The input of a first backward stage read straight from complex bins instead
// of half-complex rows: element e is Re of bin (e + 1) / 2 for e = 0 and odd e,
// Im of bin e / 2 for even e > 0; bin b of the lane group at cc + b * bs. A row
// of such an input is a BinRow starting at element e0.
struct Bins
{
    std::ptrdiff_t bs;
};
struct BinRow
{
    const float* p;
    std::ptrdiff_t e0, bs;
};

// The pair-split layout of a single channel, in which the stages along the
// rows of even length run: the even elements e of the whole array at p[e / 2],
// the odd ones at p[half + e / 2] (half = n / 2). A row of even length starting
// at an even element then has its pairs' real parts (odd elements) and
// imaginary parts (even elements) each in consecutive floats, so the pair loops
// load and store them without deinterleaving. A row of it is a SplitRow.
struct Split
{
    std::ptrdiff_t half;
};
template <class P> struct SplitRow
{
    P even;              // the row's element 0; its element 1 at even + half
    std::ptrdiff_t half; // n / 2
};

// Element e of an input given as rows of stride s, as bins, or split.
template <class V, class SI> inline V loadElement(const float* cc, SI si, std::ptrdiff_t e)
{
    if constexpr (std::is_same_v<SI, Bins>)
    {
        V re, im;
        loadComplex<V>(cc + (e + 1) / 2 * si.bs, re, im);
        return e == 0 || e % 2 ? re : im;
    }
    else if constexpr (std::is_same_v<SI, Split>)
        return cc[(e >> 1) + (e & 1 ? si.half : 0)]; // e >= 0
    else
        return ld<V>(cc + e * static_cast<std::ptrdiff_t>(si));
}

// Element e of an output given as rows of stride s, or split.
template <class V, class SO> inline void storeElement(float* ch, SO so, std::ptrdiff_t e, V v)
{
    if constexpr (std::is_same_v<SO, Split>)
        ch[(e >> 1) + (e & 1 ? so.half : 0)] = v;
    else
        st(ch + e * static_cast<std::ptrdiff_t>(so), v);
}

// The row of an input that starts at element e0: a pointer, a BinRow or a
// SplitRow.
template <class SI> inline auto rowAt(const float* cc, SI si, std::ptrdiff_t e0)
{
    if constexpr (std::is_same_v<SI, Bins>)
        return BinRow{cc, e0, si.bs};
    else if constexpr (std::is_same_v<SI, Split>)
        return SplitRow<const float*>{cc + (e0 >> 1), si.half};
    else
        return cc + e0 * static_cast<std::ptrdiff_t>(si);
}

// The same for an output.
template <class SO> inline auto rowOut(float* ch, SO so, std::ptrdiff_t e0)
{
    if constexpr (std::is_same_v<SO, Split>)
        return SplitRow<float*>{ch + (e0 >> 1), so.half};
    else
        return ch + e0 * static_cast<std::ptrdiff_t>(so);
}

// Access to the complex pairs of a row in the pair loops: the pair at index i
// is (re, im) at elements (i - 1, i) of the row, its mirror ic at (ic - 1, ic).
// PairIO handles one pair of V lanes per step, rows of stride s. PairIOW<W> handles
// W = 8 or 4 consecutive pairs (i, i + 2, ..., i + 2W - 2) of one contiguous lane per
// step, as vectors over the pairs, for a single channel (stride 1); the mirrors
// of those pairs run downwards from ic. Either way each pair gets the same
// arithmetic, so the results are the same bits.
template <class V> struct ReIm
{
    V re, im;
};

template <class V, class S> struct PairIO
{
    S s;
    static constexpr std::ptrdiff_t step = 2; // index step per call
    ReIm<V> get(const float* row, std::ptrdiff_t i) const
    {
        return {ld<V>(row + (i - 1) * static_cast<std::ptrdiff_t>(s)),
                ld<V>(row + i * static_cast<std::ptrdiff_t>(s))};
    }
    ReIm<V> getMirror(const float* row, std::ptrdiff_t ic) const { return get(row, ic); }
    // A pair of a bin input is one whole bin (its first element is odd).
    ReIm<V> get(const BinRow& row, std::ptrdiff_t i) const
    {
        ReIm<V> v;
        loadComplex<V>(row.p + (row.e0 + i) / 2 * row.bs, v.re, v.im);
        return v;
    }
    ReIm<V> getMirror(const BinRow& row, std::ptrdiff_t ic) const { return get(row, ic); }
    void put(float* row, std::ptrdiff_t i, V re, V im) const
    {
        st(row + (i - 1) * static_cast<std::ptrdiff_t>(s), re);
        st(row + i * static_cast<std::ptrdiff_t>(s), im);
    }
    void putMirror(float* row, std::ptrdiff_t ic, V re, V im) const { put(row, ic, re, im); }
    // Twiddle (cos, sin) of pair i, broadcast over the lanes.
    static ReIm<float> tw(const float* w, std::ptrdiff_t i) { return {w[i - 2], w[i - 1]}; }
};

template <int W> struct PairIOW;

template <> struct PairIOW<8>
{
    typedef int m8 __attribute__((vector_size(32)));
    static constexpr std::ptrdiff_t step = 16;
    static ReIm<f8> split(f8 a, f8 b) // a, b: 16 floats (re, im, re, im, ...)
    {
        return {TERVIK_SHUFFLE(m8, a, b, 0, 2, 4, 6, 8, 10, 12, 14),
                TERVIK_SHUFFLE(m8, a, b, 1, 3, 5, 7, 9, 11, 13, 15)};
    }
    ReIm<f8> get(const float* row, std::ptrdiff_t i) const
    {
        return split(ld<f8>(row + i - 1), ld<f8>(row + i + 7));
    }
    ReIm<f8> getMirror(const float* row, std::ptrdiff_t ic) const
    {
        const f8 a = ld<f8>(row + ic - 15), b = ld<f8>(row + ic - 7);
        return {TERVIK_SHUFFLE(m8, a, b, 14, 12, 10, 8, 6, 4, 2, 0),
                TERVIK_SHUFFLE(m8, a, b, 15, 13, 11, 9, 7, 5, 3, 1)};
    }
    void put(float* row, std::ptrdiff_t i, f8 re, f8 im) const
    {
        st(row + i - 1, TERVIK_SHUFFLE(m8, re, im, 0, 8, 1, 9, 2, 10, 3, 11));
        st(row + i + 7, TERVIK_SHUFFLE(m8, re, im, 4, 12, 5, 13, 6, 14, 7, 15));
    }
    void putMirror(float* row, std::ptrdiff_t ic, f8 re, f8 im) const
    {
        st(row + ic - 15, TERVIK_SHUFFLE(m8, re, im, 7, 15, 6, 14, 5, 13, 4, 12));
        st(row + ic - 7, TERVIK_SHUFFLE(m8, re, im, 3, 11, 2, 10, 1, 9, 0, 8));
    }
    static ReIm<f8> tw(const float* w, std::ptrdiff_t i)
    {
        return split(ld<f8>(w + i - 2), ld<f8>(w + i + 6));
    }
};

template <> struct PairIOW<4>
{
    typedef int m4 __attribute__((vector_size(16)));
    static constexpr std::ptrdiff_t step = 8;
    static ReIm<f4> split(f4 a, f4 b)
    {
        return {TERVIK_SHUFFLE(m4, a, b, 0, 2, 4, 6), TERVIK_SHUFFLE(m4, a, b, 1, 3, 5, 7)};
    }
    ReIm<f4> get(const float* row, std::ptrdiff_t i) const
    {
        return split(ld<f4>(row + i - 1), ld<f4>(row + i + 3));
    }
    ReIm<f4> getMirror(const float* row, std::ptrdiff_t ic) const
    {
        const f4 a = ld<f4>(row + ic - 7), b = ld<f4>(row + ic - 3);
        return {TERVIK_SHUFFLE(m4, a, b, 6, 4, 2, 0), TERVIK_SHUFFLE(m4, a, b, 7, 5, 3, 1)};
    }
    void put(float* row, std::ptrdiff_t i, f4 re, f4 im) const
    {
        st(row + i - 1, TERVIK_SHUFFLE(m4, re, im, 0, 4, 1, 5));
        st(row + i + 3, TERVIK_SHUFFLE(m4, re, im, 2, 6, 3, 7));
    }
    void putMirror(float* row, std::ptrdiff_t ic, f4 re, f4 im) const
    {
        st(row + ic - 7, TERVIK_SHUFFLE(m4, re, im, 3, 7, 2, 6));
        st(row + ic - 3, TERVIK_SHUFFLE(m4, re, im, 1, 5, 0, 4));
    }
    static ReIm<f4> tw(const float* w, std::ptrdiff_t i)
    {
        return split(ld<f4>(w + i - 2), ld<f4>(w + i + 2));
    }
};

// PairIOS<W> handles W = 8, 4 or 1 consecutive pairs of a split row (see
// Split) per step; its twiddles come from the split twiddle table, whose row
// holds the h = (ido - 1) / 2 cosines and then the h sines.
template <int W> struct PairIOS
{
    using V = typename LaneType<W>::type;
    std::ptrdiff_t h;
    static constexpr std::ptrdiff_t step = 2 * W;
    static V rev(V v)
    {
        if constexpr (W == 8)
        {
            typedef int m8 __attribute__((vector_size(32)));
            return TERVIK_SHUFFLE(m8, v, v, 7, 6, 5, 4, 3, 2, 1, 0);
        }
        else if constexpr (W == 4)
        {
            typedef int m4 __attribute__((vector_size(16)));
            return TERVIK_SHUFFLE(m4, v, v, 3, 2, 1, 0);
        }
        else
            return v;
    }
    // i and ic are even and positive: i >> 1 halves them.
    ReIm<V> get(const SplitRow<const float*>& r, std::ptrdiff_t i) const
    {
        return {ld<V>(r.even + r.half + (i >> 1) - 1), ld<V>(r.even + (i >> 1))};
    }
    // Pairs ic, ic - 2, ..., ic - 2W + 2.
    ReIm<V> getMirror(const SplitRow<const float*>& r, std::ptrdiff_t ic) const
    {
        return {rev(ld<V>(r.even + r.half + (ic >> 1) - W)), rev(ld<V>(r.even + (ic >> 1) - W + 1))};
    }
    void put(const SplitRow<float*>& r, std::ptrdiff_t i, V re, V im) const
    {
        st(r.even + r.half + (i >> 1) - 1, re);
        st(r.even + (i >> 1), im);
    }
    void putMirror(const SplitRow<float*>& r, std::ptrdiff_t ic, V re, V im) const
    {
        st(r.even + r.half + (ic >> 1) - W, rev(re));
        st(r.even + (ic >> 1) - W + 1, rev(im));
    }
    ReIm<V> tw(const float* w, std::ptrdiff_t i) const
    {
        return {ld<V>(w + (i >> 1) - 1), ld<V>(w + h + (i >> 1) - 1)};
    }
};

template <class V, class SI, class SO>
constexpr bool singleContiguous =
    std::is_same_v<V, float>&& std::is_same_v<SI, Stride<1>>&& std::is_same_v<SO, Stride<1>>;

// Runs body(inIO, outIO, i) over the pairs i = 2, 4, ..., ido - 1 of one k:
// eight or four at a time along the row when a single lane has contiguous rows, the
// rest one by one.
template <class V, class SI, class SO, class Body>
inline void forPairs(std::ptrdiff_t ido, SI si, SO so, Body&& body)
{
    std::ptrdiff_t i = 2;
    if constexpr (std::is_same_v<SI, Split> && std::is_same_v<SO, Split>)
    {
        // Input and output are apart, so the last group may overlap the one
        // before it: its pairs are computed again, to the same bits.
        const std::ptrdiff_t h = (ido - 1) / 2, end = 2 * h + 2; // past the last pair
        if (h >= 8)
            for (std::ptrdiff_t g = 0, groups = (h + 7) / 8; g < groups; ++g)
                body(PairIOS<8>{h}, PairIOS<8>{h}, std::min(i + 16 * g, end - 16));
        else if (h >= 4)
            for (std::ptrdiff_t g = 0, groups = (h + 3) / 4; g < groups; ++g)
                body(PairIOS<4>{h}, PairIOS<4>{h}, std::min(i + 8 * g, end - 8));
        else
            for (; i < end; i += 2)
                body(PairIOS<1>{h}, PairIOS<1>{h}, i);
    }
    else
    {
        if constexpr (singleContiguous<V, SI, SO>)
        {
            for (; i + 14 < ido; i += PairIOW<8>::step)
                body(PairIOW<8>{}, PairIOW<8>{}, i);
            if (i + 6 < ido)
            {
                body(PairIOW<4>{}, PairIOW<4>{}, i);
                i += PairIOW<4>::step;
            }
        }
        for (; i < ido; i += 2)
            body(PairIO<V, SI>{si}, PairIO<V, SO>{so}, i);
    }
}

// Transposes of the single-channel transform's lane layout. Where a stage's l1
// is a multiple of 8, a single channel runs as eight lanes: element (r, k) of an
// array whose rows are R floats long and whose index k (0 .. 8 m - 1) counts the
// rows, at r + R k in FFTPACK's layout, sits at (r + R (k / 8)) 8 + k % 8 in the
// lane layout, the layout of an 8-lane transform of stride 8. Per block of eight
// rows (k / 8 fixed) that is a transpose of 8 x R floats into R x 8.
inline void transpose8x8(const float* src, std::ptrdiff_t ss, float* dst, std::ptrdiff_t ds)
{
    typedef int m8 __attribute__((vector_size(32)));
    f8 r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = ld<f8>(src + i * ss);
    f8 t[8];
    for (int i = 0; i < 8; i += 2)
    {
        t[i] = TERVIK_SHUFFLE(m8, r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = TERVIK_SHUFFLE(m8, r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    f8 u[8];
    for (int i = 0; i < 8; i += 4)
        for (int h = 0; h < 2; ++h)
        {
            u[i + h] = TERVIK_SHUFFLE(m8, t[i + h], t[i + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[i + h + 2] = TERVIK_SHUFFLE(m8, t[i + h], t[i + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    // u[0]: column 0 of rows 0..3 and column 4 of rows 0..3 (low / high half),
    // u[4]: the same of rows 4..7; the halves combine across the two.
    const int order[4] = {0, 2, 1, 3};
    for (int j = 0; j < 4; ++j)
    {
        const int a = order[j];
        st(dst + j * ds, TERVIK_SHUFFLE(m8, u[a], u[a + 4], 0, 1, 2, 3, 8, 9, 10, 11));
        st(dst + (j + 4) * ds, TERVIK_SHUFFLE(m8, u[a], u[a + 4], 4, 5, 6, 7, 12, 13, 14, 15));
    }
}

// Eight rows of R floats (row l at rows + l R) and the lane layout (element r
// of row l at lanes[8 r + l]): ToLanes copies the rows into the lanes, else the
// lanes into the rows, in 8 x 8 tiles, a rest of fewer than 8 floats one by
// one. Only the first `count` rows take part: their lanes past it become zero,
// or are not copied back. Rows of 2 .. 5 floats are defined further down
// (rowsAndLanes), with the (de)interleaves.
template <bool ToLanes>
inline void rowsAndLanesTiled(const float* src, std::ptrdiff_t R, float* dst, std::ptrdiff_t count = 8)
{
    std::ptrdiff_t r = 0;
    if (count == 8)
        for (; r + 8 <= R; r += 8)
        {
            if constexpr (ToLanes)
                transpose8x8(src + r, R, dst + 8 * r, 8);
            else
                transpose8x8(src + 8 * r, 8, dst + r, R);
        }
    for (; r < R; ++r)
        for (std::ptrdiff_t l = 0; l < 8; ++l)
            if constexpr (ToLanes)
                dst[8 * r + l] = l < count ? src[r + l * R] : 0.0f;
            else if (l < count)
                dst[r + l * R] = src[8 * r + l];
}

// FFTPACK layout -> lane layout for `blocks` blocks of eight rows R floats long,
// and back.
inline void toLanes(const float* src, float* dst, std::ptrdiff_t R, std::ptrdiff_t blocks)
{
    for (std::ptrdiff_t b = 0; b < blocks; ++b)
        rowsAndLanesTiled<true>(src + 8 * R * b, R, dst + 8 * R * b);
}
inline void fromLanes(const float* src, float* dst, std::ptrdiff_t R, std::ptrdiff_t blocks)
{
    for (std::ptrdiff_t b = 0; b < blocks; ++b)
        rowsAndLanesTiled<false>(src + 8 * R * b, R, dst + 8 * R * b);
}

// Four lanes of compact rows (element e of lane c at 4 e + c) -> eight lanes
// holding two k side by side, the layout of the 8-lane passes with l1 / 2:
// element (r, k) at 8 (r + R (k / 2)) + 4 (k % 2) + c, for `blocks` blocks of
// two rows R elements long. For the first forward stage (ido = 1) and the last
// backward one this is the four lanes' own layout.
inline void toPairs(const float* src, float* dst, std::ptrdiff_t R, std::ptrdiff_t blocks)
{
    for (std::ptrdiff_t b = 0; b < blocks; ++b)
        for (std::ptrdiff_t r = 0; r < R; ++r)
            for (std::ptrdiff_t kl = 0; kl < 2; ++kl)
                st(dst + 8 * (r + R * b) + 4 * kl, ld<f4>(src + 4 * (r + R * (2 * b + kl))));
}

// Lane layout -> split layout (Split, half = n / 2) for rows of even length R
// (ToSplit), and back. Per block of eight rows the even and the odd elements of
// the rows are each a transpose of 8 x R / 2 floats: lane block b at 8 R b, its
// even elements at 8 h b and its odd ones at half + 8 h b (h = R / 2).
template <bool ToSplit>
inline void lanesAndSplit(const float* src, float* dst, std::ptrdiff_t R, std::ptrdiff_t blocks,
                          std::ptrdiff_t half)
{
    const std::ptrdiff_t h = R / 2;
    for (std::ptrdiff_t b = 0; b < blocks; ++b)
    {
        const std::ptrdiff_t lanes = 8 * R * b, split = 8 * h * b;
        std::ptrdiff_t r = 0;
        for (; r + 16 <= R; r += 16)
            for (std::ptrdiff_t odd = 0; odd < 2; ++odd)
            {
                const std::ptrdiff_t at = lanes + 8 * (r + odd), to = split + odd * half + r / 2;
                if constexpr (ToSplit)
                    transpose8x8(src + at, 16, dst + to, h);
                else
                    transpose8x8(src + to, h, dst + at, 16);
            }
        for (; r < R; ++r)
            for (std::ptrdiff_t l = 0; l < 8; ++l)
            {
                const std::ptrdiff_t at = lanes + 8 * r + l, to = split + (r % 2) * half + h * l + r / 2;
                if constexpr (ToSplit)
                    dst[to] = src[at];
                else
                    dst[at] = src[to];
            }
    }
}

// A stage with rows of ido <= kShortRows of a single contiguous channel whose
// l1 is not a multiple of 8 (the ido = 3 stage of 486 points): eight k at a
// time gathered into the lane layout, run as eight lanes, and scattered back
// (a last, partial group with zero lanes). One pair per row would otherwise
// go one element at a time; from ido = 9 on the pair loops do better.
// Shapes and twiddles as FFTPACK's.
constexpr int kShortRows = 3;

// One stage of radix 2 or 4 with even ido on a single channel in the split
// layout, twiddles from the split table (the same row offsets as FFTPACK's).
void forwardStageSplit(int ip, int ido, int l1, std::ptrdiff_t half, const float* cc, float* ch,
                       const float* ws1);
void backwardStageSplit(int ip, int ido, int l1, std::ptrdiff_t half, const float* cc, float* ch,
                        const float* ws1);

// One fixed-radix stage (ip = 2 .. 5) on eight lanes of compact rows (stride 8),
// whatever plan runs it: the single-channel drivers run the stages whose l1 is a
// multiple of 8 in the lane layout with l1 / 8 here. Shapes and twiddles as the
// plans' forward and backward passes (fft.h).
void forwardStage8(int ip, int ido, int l1, const float* cc, float* ch, const float* wa1);
void backwardStage8(int ip, int ido, int l1, const float* cc, float* ch, const float* wa1);

// IP-way interleave of eight-lane vectors: out[IP * l + j] = v[j][l], and its
// inverse v[j][l] = in[IP * l + j]. Each output vector is one permute per
// source plus blends, all with constant masks.
template <int IP, int M> inline f8 interleavedPart(const f8* v)
{
    typedef int m8 __attribute__((vector_size(32)));
    constexpr auto lane = [](int t) { return (8 * M + t) / IP; };
    constexpr auto src = [](int t) { return (8 * M + t) % IP; };
    [[maybe_unused]] constexpr m8 idx{lane(0), lane(1), lane(2), lane(3), lane(4), lane(5), lane(6), lane(7)};
    constexpr m8 sel{src(0), src(1), src(2), src(3), src(4), src(5), src(6), src(7)};
#if defined(__clang__)
    const auto permute = [](f8 x)
    {
        return __builtin_shufflevector(x, x, (8 * M + 0) / IP, (8 * M + 1) / IP, (8 * M + 2) / IP,
                                       (8 * M + 3) / IP, (8 * M + 4) / IP, (8 * M + 5) / IP, (8 * M + 6) / IP,
                                       (8 * M + 7) / IP);
    };
#else
    const auto permute = [idx](f8 x) { return __builtin_shuffle(x, idx); };
#endif
    f8 r = permute(v[0]);
    for (int j = 1; j < IP; ++j)
        r = sel == j ? permute(v[j]) : r;
    return r;
}

template <int IP, int M> inline f8 deinterleavedPart(const f8* u)
{
    typedef int m8 __attribute__((vector_size(32)));
    constexpr auto pos = [](int l) { return (IP * l + M) % 8; };
    constexpr auto src = [](int l) { return (IP * l + M) / 8; };
    [[maybe_unused]] constexpr m8 idx{pos(0), pos(1), pos(2), pos(3), pos(4), pos(5), pos(6), pos(7)};
    constexpr m8 sel{src(0), src(1), src(2), src(3), src(4), src(5), src(6), src(7)};
#if defined(__clang__)
    const auto permute = [](f8 x)
    {
        return __builtin_shufflevector(x, x, (IP * 0 + M) % 8, (IP * 1 + M) % 8, (IP * 2 + M) % 8,
                                       (IP * 3 + M) % 8, (IP * 4 + M) % 8, (IP * 5 + M) % 8, (IP * 6 + M) % 8,
                                       (IP * 7 + M) % 8);
    };
#else
    const auto permute = [idx](f8 x) { return __builtin_shuffle(x, idx); };
#endif
    f8 r = permute(u[0]);
    for (int m = 1; m < IP; ++m)
        r = sel == m ? permute(u[m]) : r;
    return r;
}

template <int IP, class Array> inline void storeInterleaved(float* out, const Array& v)
{
    [&]<int... M>(std::integer_sequence<int, M...>)
    {
        (st(out + 8 * M, interleavedPart<IP, M>(v.data())), ...);
    }
    (std::make_integer_sequence<int, IP>{});
}

template <int IP> inline std::array<f8, IP> loadDeinterleaved(const float* in)
{
    std::array<f8, IP> u;
    for (int m = 0; m < IP; ++m)
        u[m] = ld<f8>(in + 8 * m);
    return [&]<int... M>(std::integer_sequence<int, M...>)
    {
        return std::array<f8, IP>{deinterleavedPart<IP, M>(u.data())...};
    }
    (std::make_integer_sequence<int, IP>{});
}

// rowsAndLanesTiled with the rows of 2 .. 5 floats by an R-way (de)interleave
// in registers.
template <bool ToLanes, int IP> inline void rowsAndLanesAs(const float* src, float* dst)
{
    if constexpr (ToLanes)
    {
        const auto v = loadDeinterleaved<IP>(src);
        for (int r = 0; r < IP; ++r)
            st(dst + 8 * r, v[r]);
    }
    else
    {
        std::array<f8, IP> v;
        for (int r = 0; r < IP; ++r)
            v[r] = ld<f8>(src + 8 * r);
        storeInterleaved<IP>(dst, v);
    }
}
template <bool ToLanes>
inline void rowsAndLanes(const float* src, std::ptrdiff_t R, float* dst, std::ptrdiff_t count = 8)
{
    if (count == 8) switch (R)
        {
        case 2:
            return rowsAndLanesAs<ToLanes, 2>(src, dst);
        case 3:
            return rowsAndLanesAs<ToLanes, 3>(src, dst);
        case 4:
            return rowsAndLanesAs<ToLanes, 4>(src, dst);
        case 5:
            return rowsAndLanesAs<ToLanes, 5>(src, dst);
        default:
            break;
        }
    rowsAndLanesTiled<ToLanes>(src, R, dst, count);
}

// The stage with short rows (see kShortRows): Forward reads (ido, l1, ip), the
// row of j for k at (k + l1 j) ido, and writes (ido, ip, l1), the ip rows of k
// together at k ip ido; backward the other way round.
template <bool Forward>
inline void shortStage(int ip, int ido, int l1, const float* cc, float* ch, const float* wa1)
{
    alignas(32) float in[5 * kShortRows * 8], out[5 * kShortRows * 8];
    const std::ptrdiff_t R = static_cast<std::ptrdiff_t>(ido) * ip;
    for (std::ptrdiff_t k0 = 0; k0 < l1; k0 += 8)
    {
        const std::ptrdiff_t rows = std::min<std::ptrdiff_t>(8, l1 - k0);
        // The side with one row per j and the side with all rows of k together.
        const auto perJ = [&](auto copy)
        {
            for (std::ptrdiff_t j = 0; j < ip; ++j)
                copy(ido * (k0 + l1 * j), 8 * ido * j);
        };
        if constexpr (Forward)
        {
            perJ([&](std::ptrdiff_t at, std::ptrdiff_t lane)
                 { rowsAndLanes<true>(cc + at, ido, in + lane, rows); });
            forwardStage8(ip, ido, 1, in, out, wa1);
            rowsAndLanes<false>(out, R, ch + R * k0, rows);
        }
        else
        {
            rowsAndLanes<true>(cc + R * k0, R, in, rows);
            backwardStage8(ip, ido, 1, in, out, wa1);
            perJ([&](std::ptrdiff_t at, std::ptrdiff_t lane)
                 { rowsAndLanes<false>(out + lane, ido, ch + at, rows); });
        }
    }
}

// The first column of every k of a fixed-radix stage. col maps the IP inputs
// of rows 0 .. IP-1 to the IP outputs of rows 0 .. IP-1; even rows lie in
// column 0, odd rows in column ido - 1. Forward: input (ido, l1, IP), output
// (ido, IP, l1). For a single contiguous channel with ido = 1 the k run along a
// row of the input, so eight k go as one vector and the outputs are interleaved.
template <int IP, class V, class SI, class SO, class Col>
inline void firstColumnsForward(std::ptrdiff_t ido, std::ptrdiff_t l1, const float* cc, float* ch, SI si,
                                SO so, Col&& col)
{
    const Shape3<Stride<1>> CC{ido, l1, {}}, CH{ido, IP, {}}; // element indices
    auto column = [ido](int j) { return j % 2 ? ido - 1 : 0; };
    std::ptrdiff_t k = 0;
    if constexpr (singleContiguous<V, SI, SO>)
        if (ido == 1)
            for (; k + 8 <= l1; k += 8)
            {
                std::array<f8, IP> in;
                for (int j = 0; j < IP; ++j)
                    in[j] = ld<f8>(cc + CC(0, k, j));
                storeInterleaved<IP>(ch + CH(0, 0, k), col(in));
            }
    if constexpr (std::is_same_v<SI, Window>)
    {
        // ido = 1: input row j of k is row k + l1 j. The k where each row
        // enters or leaves the window cut 0 .. l1 into spans in which every row
        // either holds data or is zero throughout.
        std::array<std::ptrdiff_t, 2 * IP + 2> cut{0, l1};
        for (int j = 0; j < IP; ++j)
        {
            cut[2 + 2 * j] = std::clamp<std::ptrdiff_t>(si.lo - l1 * j, 0, l1);
            cut[3 + 2 * j] = std::clamp<std::ptrdiff_t>(si.hi - l1 * j, 0, l1);
        }
        std::sort(cut.begin(), cut.end());
        for (std::size_t c = 0; c + 1 < cut.size(); ++c)
        {
            const std::ptrdiff_t from = cut[c], to = cut[c + 1];
            if (from == to) continue;
            std::array<bool, IP> data;
            for (int j = 0; j < IP; ++j)
                data[j] = from + l1 * j >= si.lo && from + l1 * j < si.hi;
            for (k = from; k < to; ++k)
            {
                std::array<V, IP> in;
                for (int j = 0; j < IP; ++j)
                    in[j] = data[j] ? ld<V>(cc + (k + l1 * j - si.lo) * si.s) : V{};
                const auto out = col(in);
                for (int j = 0; j < IP; ++j)
                    storeElement<V>(ch, so, CH(column(j), j, k), out[j]);
            }
        }
    }
    else
        for (; k < l1; ++k)
        {
            std::array<V, IP> in;
            for (int j = 0; j < IP; ++j)
                in[j] = loadElement<V>(cc, si, CC(0, k, j));
            const auto out = col(in);
            for (int j = 0; j < IP; ++j)
                storeElement<V>(ch, so, CH(column(j), j, k), out[j]);
        }
}

// Backward counterpart: input (ido, IP, l1) with even rows read from column 0
// and odd rows from column ido - 1 (rows of stride si, or bins), output
// (ido, l1, IP) column 0.
template <int IP, class V, class SI, class SO, class Col>
inline void firstColumnsBackward(std::ptrdiff_t ido, std::ptrdiff_t l1, const float* cc, float* ch, SI si,
                                 SO so, Col&& col)
{
    const Shape3<Stride<1>> CC{ido, IP, {}}, CH{ido, l1, {}}; // element indices
    auto column = [ido](int j) { return j % 2 ? ido - 1 : 0; };
    std::ptrdiff_t k = 0;
    if constexpr (singleContiguous<V, SI, SO>)
        if (ido == 1)
            for (; k + 8 <= l1; k += 8)
            {
                const auto out = col(loadDeinterleaved<IP>(cc + CC(0, 0, k)));
                for (int j = 0; j < IP; ++j)
                    st(ch + CH(0, k, j), out[j]);
            }
    for (; k < l1; ++k)
    {
        std::array<V, IP> in;
        for (int j = 0; j < IP; ++j)
            in[j] = loadElement<V>(cc, si, CC(column(j), j, k));
        const auto out = col(in);
        for (int j = 0; j < IP; ++j)
            storeElement<V>(ch, so, CH(0, k, j), out[j]);
    }
}
} // namespace tervik::fftlanes
