// Lane vectors for the FFT passes (internal to the fft_*.cpp files).
//
// A pass kernel is written once as a template over its lane type V: float for
// one lane, or a GCC vector of 4 or 8 floats for adjacent channels. Every
// operator on V acts lane by lane with the same IEEE single-precision rounding as
// the scalar form (the build disables FMA contraction), so a channel's result
// does not depend on the width it was computed at. On the baseline x86-64 build
// the compiler splits 8-float vectors into two SSE halves.
#pragma once

#include <cstddef>
#include <type_traits>

#pragma GCC diagnostic ignored "-Wpsabi"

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
constexpr float tpi = 6.2831855f;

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

} // namespace tervik::fftlanes
