// Backward (synthesis) passes of the real FFT: FFTPACK's radb2, radb3, radb4,
// radb5 and radbg in single precision, on a group of channel lanes at once.
#include "fft/fft.h"
#include "fft/fft_lanes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik
{
namespace
{
using namespace fftlanes;
using idx = std::ptrdiff_t;

// In every kernel: cc is read through x(i, j, k) with shape (ido, ip, l1), ch is
// written through y(i, k, j, value) with shape (ido, l1, ip); s is the channel
// stride. Pairs (i - 1, i) hold (re, im); ic = ido - i is the mirrored pair.
// The twiddled output of (dr, di) into row j is (w_re dr - w_im di,
// w_re di + w_im dr).

template <class V, class SI, class SO>
void radb2(idx ido, idx l1, const float* __restrict cc, float* __restrict ch, const float* wa1, SI si, SO so)
{
    // Radix 2 is one of the two kernels also run with the Split and Bins mappings, so its shapes
    // index elements and every access goes through si and so instead of a stride folded into the
    // shape.
    const Shape3<Stride<1>> CC{ido, 2, {}}, CH{ido, l1, {}}; // element indices; si, so map them to memory
    auto x = [&](idx i, idx j, idx k) { return loadElement<V>(cc, si, CC(i, j, k)); };
    auto y = [&](idx i, idx k, idx j, V v) { storeElement<V>(ch, so, CH(i, k, j), v); };
    auto X = [&](idx j, idx k) { return rowAt(cc, si, CC(0, j, k)); };  // input row j of k
    auto Y = [&](idx k, idx j) { return rowOut(ch, so, CH(0, k, j)); }; // output row j of k

    // The lambda gets column 0 of each k's input rows and returns the ip outputs of column 0; for
    // radix 2 these are the sum and the difference of its two values. Column 0 takes no twiddle.
    firstColumnsBackward<2, V>(ido, l1, cc, ch, si, so,
                               [](const auto& c) {
                                   return std::array{c[0] + c[1], c[0] - c[1]};
                               });
    // ido = 1 has only column 0, which is done. ido = 2 skips the pair loop and goes straight to
    // its last column.
    if (ido < 2) return;
    if (ido > 2)
    {
        for (idx k = 0; k < l1; ++k)
            forPairs<V>(ido, si, so,
                        [&](auto in, auto out, idx i)
                        {
                            // ic mirrors i about ido, so the pair of input row 1 is read from the
                            // far end. For example, with ido = 6, i = 2 reads pair 4 and i = 4
                            // reads pair 2.
                            const idx ic = ido - i;
                            const auto [r0, i0] = in.get(X(0, k), i);
                            const auto [rc, icv] = in.getMirror(X(1, k), ic);
                            // tr2 and ti2 are the difference term before rotation. Row 0 gets the
                            // plain sum, and only row 1 is rotated by twiddle pair i of wa1.
                            const auto tr2 = r0 - rc, ti2 = i0 + icv;
                            out.put(Y(k, 0), i, r0 + rc, i0 - icv);
                            const auto w = in.tw(wa1, i);
                            out.put(Y(k, 1), i, w.re * tr2 - w.im * ti2, w.re * ti2 + w.im * tr2);
                        });
        // Odd ido ends on a full pair. Even ido leaves column ido - 1 with no partner, and the
        // loop below handles it.
        if (ido % 2 == 1) return;
    }
    for (idx k = 0; k < l1; ++k)
    {
        // The leftover column takes its real part from the last element of row 0 and its imaginary
        // part from the first element of row 1. Doubling each value gives both conjugate halves,
        // and the sign of row 1 holds this column's fixed rotation.
        const V a = x(ido - 1, 0, k), b = x(0, 1, k);
        y(ido - 1, k, 0, a + a);
        y(ido - 1, k, 1, -(b + b));
    }
}

template <class V, class SI, class SO>
void radb3(idx ido, idx l1, const float* __restrict cc, float* __restrict ch, const float* wa1,
           const float* wa2, SI si, SO so)
{
    // Radix 3 and radix 5 are only given plain strides (Stride or idx) in this file, so the stride
    // is folded into the shape and the rows are plain pointers.
    const Shape3<SI> CC{ido, 3, si};
    const Shape3<SO> CH{ido, l1, so};
    auto X = [&](idx j, idx k) { return cc + CC(0, j, k); }; // input row j of k
    auto Y = [&](idx k, idx j) { return ch + CH(0, k, j); }; // output row j of k

    firstColumnsBackward<3, V>(ido, l1, cc, ch, si, so,
                               [](const auto& c)
                               {
                                   // The column-0 input is bin 0's real part and one conjugate
                                   // pair. Doubling the pair's real part adds both halves of the
                                   // pair.
                                   const auto tr2 = c[1] + c[1];
                                   const auto cr2 = c[0] + taur * tr2;
                                   const auto ci3 = sqrt3 * c[2];
                                   return std::array{c[0] + tr2, cr2 - ci3, cr2 + ci3};
                               });
    // Radix 3 has no separate last-column case here. The pair loop is all that follows column 0.
    if (ido == 1) return;
    for (idx k = 0; k < l1; ++k)
        forPairs<V>(ido, si, so,
                    [&](auto in, auto out, idx i)
                    {
                        const idx ic = ido - i;
                        const auto [r0, i0] = in.get(X(0, k), i);
                        const auto [r2, i2] = in.get(X(2, k), i);
                        const auto [r1, i1] = in.getMirror(X(1, k), ic);
                        // Row 2 gives the pair at i and row 1 gives its mirror at ic. The sums
                        // build the real combinations, and the taui terms below build the crossed
                        // (imaginary-axis) parts.
                        const auto tr2 = r2 + r1;
                        const auto cr2 = r0 + taur * tr2;
                        const auto ti2 = i2 - i1;
                        const auto ci2 = i0 + taur * ti2;
                        out.put(Y(k, 0), i, r0 + tr2, i0 + ti2);
                        const auto cr3 = taui * (r2 - r1);
                        const auto ci3 = taui * (i2 + i1);
                        // Rows 1 and 2 differ only in the sign of the cross terms. Each row is
                        // then rotated by its own twiddle row, wa1 or wa2.
                        const auto dr2 = cr2 - ci3, dr3 = cr2 + ci3, di2 = ci2 + cr3, di3 = ci2 - cr3;
                        const auto w1 = in.tw(wa1, i), w2 = in.tw(wa2, i);
                        out.put(Y(k, 1), i, w1.re * dr2 - w1.im * di2, w1.re * di2 + w1.im * dr2);
                        out.put(Y(k, 2), i, w2.re * dr3 - w2.im * di3, w2.re * di3 + w2.im * dr3);
                    });
}

template <class V, class SI, class SO>
void radb4(idx ido, idx l1, const float* __restrict cc, float* __restrict ch, const float* wa1,
           const float* wa2, const float* wa3, SI si, SO so)
{
    // Like radb2, radix 4 also runs under the Split and Bins mappings, so it indexes elements and
    // maps them through si and so.
    const Shape3<Stride<1>> CC{ido, 4, {}}, CH{ido, l1, {}}; // element indices; si, so map them to memory
    auto x = [&](idx i, idx j, idx k) { return loadElement<V>(cc, si, CC(i, j, k)); };
    auto y = [&](idx i, idx k, idx j, V v) { storeElement<V>(ch, so, CH(i, k, j), v); };
    auto X = [&](idx j, idx k) { return rowAt(cc, si, CC(0, j, k)); };  // input row j of k
    auto Y = [&](idx k, idx j) { return rowOut(ch, so, CH(0, k, j)); }; // output row j of k

    firstColumnsBackward<4, V>(ido, l1, cc, ch, si, so,
                               [](const auto& c)
                               {
                                   // Rows 1 and 2 hold one conjugate pair each in column 0. They
                                   // are doubled, as in radix 2, before the four sums and
                                   // differences.
                                   const auto tr1 = c[0] - c[3], tr2 = c[0] + c[3], tr3 = c[1] + c[1],
                                              tr4 = c[2] + c[2];
                                   return std::array{tr2 + tr3, tr1 - tr4, tr2 - tr3, tr1 + tr4};
                               });
    // ido = 1 stops after column 0. ido = 2 has no pairs and only the last-column case below.
    if (ido < 2) return;
    if (ido > 2)
    {
        for (idx k = 0; k < l1; ++k)
            forPairs<V>(ido, si, so,
                        [&](auto in, auto out, idx i)
                        {
                            const idx ic = ido - i;
                            const auto [r0, i0] = in.get(X(0, k), i);
                            const auto [r2, i2] = in.get(X(2, k), i);
                            const auto [r1, i1] = in.getMirror(X(1, k), ic);
                            const auto [r3, i3] = in.getMirror(X(3, k), ic);
                            // ti3 and tr4, and also ti4 and tr3, combine row 2's pair with row 1's
                            // mirrored pair. ti1 and ti2, and tr1 and tr2, do the same for rows 0
                            // and 3.
                            const auto ti1 = i0 + i3, ti2 = i0 - i3, ti3 = i2 - i1, tr4 = i2 + i1;
                            const auto tr1 = r0 - r3, tr2 = r0 + r3, ti4 = r2 - r1, tr3 = r2 + r1;
                            out.put(Y(k, 0), i, tr2 + tr3, ti2 + ti3);
                            const auto cr3 = tr2 - tr3, ci3 = ti2 - ti3;
                            const auto cr2 = tr1 - tr4, cr4 = tr1 + tr4, ci2 = ti1 + ti4, ci4 = ti1 - ti4;
                            // Output row j ≥ 1 is rotated by twiddle row j - 1 (wa1, wa2, wa3).
                            // Row 0 is never rotated.
                            const auto w1 = in.tw(wa1, i), w2 = in.tw(wa2, i), w3 = in.tw(wa3, i);
                            out.put(Y(k, 1), i, w1.re * cr2 - w1.im * ci2, w1.re * ci2 + w1.im * cr2);
                            out.put(Y(k, 2), i, w2.re * cr3 - w2.im * ci3, w2.re * ci3 + w2.im * cr3);
                            out.put(Y(k, 3), i, w3.re * cr4 - w3.im * ci4, w3.re * ci4 + w3.im * cr4);
                        });
        // Odd ido has no unpaired last column. Even ido goes on to the column below.
        if (ido % 2 == 1) return;
    }
    for (idx k = 0; k < l1; ++k)
    {
        // This column reads no twiddle row. Its fixed rotations are applied through the sqrt2
        // factors and the signs of rows 1 and 3.
        const V a1 = x(0, 1, k), a3 = x(0, 3, k), b0 = x(ido - 1, 0, k), b2 = x(ido - 1, 2, k);
        const V ti1 = a1 + a3, ti2 = a3 - a1, tr1 = b0 - b2, tr2 = b0 + b2;
        y(ido - 1, k, 0, tr2 + tr2);
        y(ido - 1, k, 1, sqrt2 * (tr1 - ti1));
        y(ido - 1, k, 2, ti2 + ti2);
        y(ido - 1, k, 3, -sqrt2 * (tr1 + ti1));
    }
}

template <class V, class SI, class SO>
void radb5(idx ido, idx l1, const float* __restrict cc, float* __restrict ch, const float* wa1,
           const float* wa2, const float* wa3, const float* wa4, SI si, SO so)
{
    const Shape3<SI> CC{ido, 5, si};
    const Shape3<SO> CH{ido, l1, so};
    auto X = [&](idx j, idx k) { return cc + CC(0, j, k); }; // input row j of k
    auto Y = [&](idx k, idx j) { return ch + CH(0, k, j); }; // output row j of k

    firstColumnsBackward<5, V>(
        ido, l1, cc, ch, si, so,
        [](const auto& c)
        {
            // Column 0 of radix 5 holds two conjugate pairs in rows 1 to 4. Each part is doubled
            // to add both halves before the tr11/tr12 and ti11/ti12 combinations.
            const auto ti5 = c[2] + c[2], ti4 = c[4] + c[4], tr2 = c[1] + c[1], tr3 = c[3] + c[3];
            const auto cr2 = c[0] + (tr11 * tr2 + tr12 * tr3);
            const auto cr3 = c[0] + (tr12 * tr2 + tr11 * tr3);
            const auto ci5 = ti11 * ti5 + ti12 * ti4;
            const auto ci4 = ti12 * ti5 - ti11 * ti4;
            return std::array{c[0] + (tr2 + tr3), cr2 - ci5, cr3 - ci4, cr3 + ci4, cr2 + ci5};
        });
    if (ido == 1) return;
    for (idx k = 0; k < l1; ++k)
        forPairs<V>(ido, si, so,
                    [&](auto in, auto out, idx i)
                    {
                        const idx ic = ido - i;
                        const auto [r0, i0] = in.get(X(0, k), i);
                        const auto [r2, i2] = in.get(X(2, k), i);
                        const auto [r4, i4] = in.get(X(4, k), i);
                        const auto [r1, i1] = in.getMirror(X(1, k), ic);
                        const auto [r3, i3] = in.getMirror(X(3, k), ic);
                        // Rows 2 and 4 give pairs at i, and rows 1 and 3 give mirrored pairs at
                        // ic. The sums feed the cosine terms and the differences feed the sine
                        // terms.
                        const auto ti5 = i2 + i1, ti2 = i2 - i1, ti4 = i4 + i3, ti3 = i4 - i3;
                        const auto tr5 = r2 - r1, tr2 = r2 + r1, tr4 = r4 - r3, tr3 = r4 + r3;
                        out.put(Y(k, 0), i, r0 + (tr2 + tr3), i0 + (ti2 + ti3));
                        const auto cr2 = r0 + (tr11 * tr2 + tr12 * tr3);
                        const auto ci2 = i0 + (tr11 * ti2 + tr12 * ti3);
                        const auto cr3 = r0 + (tr12 * tr2 + tr11 * tr3);
                        const auto ci3 = i0 + (tr12 * ti2 + tr11 * ti3);
                        const auto cr5 = ti11 * tr5 + ti12 * tr4;
                        const auto ci5 = ti11 * ti5 + ti12 * ti4;
                        const auto cr4 = ti12 * tr5 - ti11 * tr4;
                        const auto ci4 = ti12 * ti5 - ti11 * ti4;
                        // Outputs 2 and 5, like outputs 3 and 4, share their cosine part and
                        // differ in the sign of the crossed sine part.
                        const auto dr3 = cr3 - ci4, dr4 = cr3 + ci4, di3 = ci3 + cr4, di4 = ci3 - cr4;
                        const auto dr5 = cr2 + ci5, dr2 = cr2 - ci5, di5 = ci2 - cr5, di2 = ci2 + cr5;
                        const auto w1 = in.tw(wa1, i), w2 = in.tw(wa2, i), w3 = in.tw(wa3, i),
                                   w4 = in.tw(wa4, i);
                        out.put(Y(k, 1), i, w1.re * dr2 - w1.im * di2, w1.re * di2 + w1.im * dr2);
                        out.put(Y(k, 2), i, w2.re * dr3 - w2.im * di3, w2.re * di3 + w2.im * dr3);
                        out.put(Y(k, 3), i, w3.re * dr4 - w3.im * di4, w3.re * di4 + w3.im * dr4);
                        out.put(Y(k, 4), i, w4.re * dr5 - w4.im * di5, w4.re * di5 + w4.im * dr5);
                    });
}

// Generic odd radix. The cc buffer is seen as cc (ido, ip, l1), c1 (ido, l1, ip)
// and c2 (idl1, ip); the ch buffer as ch (ido, l1, ip) and ch2 (idl1, ip). The
// rotations come from a double-precision recurrence over 2 pi / ip, each rounded
// once to single precision where it is used.
template <class V>
void radbg(idx ido, idx ip, idx l1, idx idl1, float* ccp, float* c1p, float* c2p, float* chp, float* ch2p,
           const float* wa, idx s)
{
    // c2 and ch2 view the c1 and ch buffers with (i, k) merged into ik. The two views line up only
    // when idl1 is ido * l1.
    const Shape3<> CC{ido, ip, s}, C1{ido, l1, s}, CH{ido, l1, s};
    auto cc = [&](idx i, idx j, idx k) { return ccp + CC(i, j, k); };
    auto c1 = [&](idx i, idx k, idx j) { return c1p + C1(i, k, j); };
    auto ch = [&](idx i, idx k, idx j) { return chp + CH(i, k, j); };
    auto c2 = [&](idx ik, idx j) { return c2p + (ik + idl1 * j) * s; };
    auto ch2 = [&](idx ik, idx j) { return ch2p + (ik + idl1 * j) * s; };
    auto L = [](const float* p) { return ld<V>(p); };

    // Conjugate row pairs are (j, ip - j) for j below ipph; for example, ip = 7 gives ipph = 4 and
    // pairs (1,6), (2,5), (3,4).
    const idx ipph = (ip + 1) / 2;
    for (idx k = 0; k < l1; ++k)
        for (idx i = 0; i < ido; ++i)
            st(ch(i, k, 0), L(cc(i, 0, k)));
    // In column 0, bin j's real part sits at the last element of input row 2j - 1 and its
    // imaginary part at the first element of row 2j; both are doubled into rows j and jc.
    for (idx j = 1; j < ipph; ++j)
    {
        const idx jc = ip - j, j2 = 2 * j;
        for (idx k = 0; k < l1; ++k)
        {
            const V a = L(cc(ido - 1, j2 - 1, k)), b = L(cc(0, j2, k));
            st(ch(0, k, j), a + a);
            st(ch(0, k, jc), b + b);
        }
    }
    if (ido > 1)
    {
        // Pairs of row 2j and mirrored pairs of row 2j - 1 are split into sums for row j and
        // differences for row jc. This undoes the forward pass's packing.
        for (idx j = 1; j < ipph; ++j)
        {
            const idx jc = ip - j, j2 = 2 * j;
            for (idx k = 0; k < l1; ++k)
                for (idx i = 2; i < ido; i += 2)
                {
                    const idx ic = ido - i;
                    const V r = L(cc(i - 1, j2, k)), im = L(cc(i, j2, k));
                    const V rc = L(cc(ic - 1, j2 - 1, k)), icv = L(cc(ic, j2 - 1, k));
                    st(ch(i - 1, k, j), r + rc);
                    st(ch(i - 1, k, jc), r - rc);
                    st(ch(i, k, j), im - icv);
                    st(ch(i, k, jc), im + icv);
                }
        }
    }

    // The rotations run in double and are rounded once when used: a single-
    // precision recurrence drifts by ~1e-5 over a prime radix like 199.
    const double arg = 2.0 * std::numbers::pi / static_cast<double>(ip);
    const double dcp = std::cos(arg), dsp = std::sin(arg);
    // Rotation 0 starts at angle 0. The first step in the loop brings it to 2 pi / ip for l = 1,
    // and each later l adds one more step.
    double dr1 = 1.0, di1 = 0.0;
    for (idx l = 1; l < ipph; ++l)
    {
        const idx lc = ip - l;
        const double dr1h = dcp * dr1 - dsp * di1;
        di1 = dcp * di1 + dsp * dr1;
        dr1 = dr1h;
        const float ar1 = static_cast<float>(dr1), ai1 = static_cast<float>(di1);
        for (idx ik = 0; ik < idl1; ++ik)
        {
            // Row l starts as row 0 plus the cosine term of row 1, and row lc starts as the sine
            // term of row ip - 1. This reads ch2 row 0 before the sum below changes it.
            st(c2(ik, l), L(ch2(ik, 0)) + ar1 * L(ch2(ik, 1)));
            st(c2(ik, lc), ai1 * L(ch2(ik, ip - 1)));
        }
        const double dc2 = dr1, ds2 = di1;
        double dr2 = dr1, di2 = di1;
        for (idx j = 2; j < ipph; ++j)
        {
            const idx jc = ip - j;
            // The inner recurrence steps by rotation l, so dr2 and di2 hold the angle j * l * 2 pi
            // / ip. For example, l = 2 and j = 3 gives 6 steps.
            const double dr2h = dc2 * dr2 - ds2 * di2;
            di2 = dc2 * di2 + ds2 * dr2;
            dr2 = dr2h;
            const float ar2 = static_cast<float>(dr2), ai2 = static_cast<float>(di2);
            for (idx ik = 0; ik < idl1; ++ik)
            {
                st(c2(ik, l), L(c2(ik, l)) + ar2 * L(ch2(ik, j)));
                st(c2(ik, lc), L(c2(ik, lc)) + ai2 * L(ch2(ik, jc)));
            }
        }
    }
    // Row 0 gets the sum of all half-rows only after the loop above has read its old value. Doing
    // this earlier would add the sum into every row l.
    for (idx j = 1; j < ipph; ++j)
        for (idx ik = 0; ik < idl1; ++ik)
            st(ch2(ik, 0), L(ch2(ik, 0)) + L(ch2(ik, j)));
    // In column 0, a and b are the cosine and sine sums, and they are combined into rows j and jc
    // without a twiddle.
    for (idx j = 1; j < ipph; ++j)
    {
        const idx jc = ip - j;
        for (idx k = 0; k < l1; ++k)
        {
            const V a = L(c1(0, k, j)), b = L(c1(0, k, jc));
            st(ch(0, k, j), a - b);
            st(ch(0, k, jc), a + b);
        }
    }
    // With ido = 1 the result stays in ch. Larger ido continue and leave the result in cc.
    if (ido == 1) return;

    for (idx j = 1; j < ipph; ++j)
    {
        const idx jc = ip - j;
        for (idx k = 0; k < l1; ++k)
            for (idx i = 2; i < ido; i += 2)
            {
                // The pairs of rows j and jc are crossed: real parts meet the other row's
                // imaginary parts, which finishes each complex rotation by ±i.
                const V rj = L(c1(i - 1, k, j)), ij = L(c1(i, k, j));
                const V rc = L(c1(i - 1, k, jc)), icv = L(c1(i, k, jc));
                st(ch(i - 1, k, j), rj - icv);
                st(ch(i - 1, k, jc), rj + icv);
                st(ch(i, k, j), ij + rc);
                st(ch(i, k, jc), ij - rc);
            }
    }
    // Row 0 and column 0 of every row are copied unrotated into c1, because their twiddle is 1.
    // Only columns 2 and up of rows 1 and up are rotated below.
    for (idx ik = 0; ik < idl1; ++ik)
        st(c2(ik, 0), L(ch2(ik, 0)));
    for (idx j = 1; j < ip; ++j)
        for (idx k = 0; k < l1; ++k)
            st(c1(0, k, j), L(ch(0, k, j)));
    for (idx j = 1; j < ip; ++j)
    {
        // Row j uses twiddle row j - 1. Pair i reads the cosine at w[i - 2] and the sine at w[i -
        // 1]; for example, i = 2 reads w[0] and w[1].
        const float* w = wa + (j - 1) * ido;
        for (idx k = 0; k < l1; ++k)
            for (idx i = 2; i < ido; i += 2)
            {
                const V re = L(ch(i - 1, k, j)), im = L(ch(i, k, j));
                st(c1(i - 1, k, j), w[i - 2] * re - w[i - 1] * im);
                st(c1(i, k, j), w[i - 2] * im + w[i - 1] * re);
            }
    }
}
} // namespace

// Both strides are the compile-time 8 of a compact eight-lane work row. Any ip other than 2, 3 or
// 4 runs radix 5, so callers pass only 2 to 5.
void fftlanes::backwardStage8(int ip, int ido, int l1, const float* cc, float* ch, const float* wa1)
{
    const float* wa2 = wa1 + ido;
    const float* wa3 = wa2 + ido;
    const Stride<8> s{};
    switch (ip)
    {
    case 2:
        radb2<f8>(ido, l1, cc, ch, wa1, s, s);
        break;
    case 3:
        radb3<f8>(ido, l1, cc, ch, wa1, wa2, s, s);
        break;
    case 4:
        radb4<f8>(ido, l1, cc, ch, wa1, wa2, wa3, s, s);
        break;
    default:
        // The fourth twiddle row follows the third, ido floats on, like the others.
        radb5<f8>(ido, l1, cc, ch, wa1, wa2, wa3, wa3 + ido, s, s);
    }
}

void fftlanes::backwardStageSplit(int ip, int ido, int l1, std::ptrdiff_t half, const float* cc, float* ch,
                                  const float* ws1)
{
    // Only radices 2 and 4 run in the Split layout. Any ip other than 2 is taken as 4, and ws1
    // gives twiddle rows ido floats apart.
    const Split s{half};
    if (ip == 2)
        radb2<float>(ido, l1, cc, ch, ws1, s, s);
    else
        radb4<float>(ido, l1, cc, ch, ws1, ws1 + ido, ws1 + 2 * ido, s, s);
}

template <int N> void FFTN<N, float>::dradb2(int ido, int l1, float* cc, float* ch, float* wa1)
{
    // The kernel runs once per lane group that forLaneGroups forms from chan, at lane offset c,
    // with chan as both the input and output stride.
    fftlanes::forLaneGroups<N>(chan, [&]<class V>(int c)
                               { radb2<V>(ido, l1, cc + c, ch + c, wa1, idx{chan}, idx{chan}); });
}

template <int N> void FFTN<N, float>::dradb3(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2)
{
    fftlanes::forLaneGroups<N>(chan, [&]<class V>(int c)
                               { radb3<V>(ido, l1, cc + c, ch + c, wa1, wa2, idx{chan}, idx{chan}); });
}

template <int N>
void FFTN<N, float>::dradb4(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2, float* wa3)
{
    fftlanes::forLaneGroups<N>(chan, [&]<class V>(int c)
                               { radb4<V>(ido, l1, cc + c, ch + c, wa1, wa2, wa3, idx{chan}, idx{chan}); });
}

template <int N>
void FFTN<N, float>::dradb5(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2, float* wa3,
                            float* wa4)
{
    fftlanes::forLaneGroups<N>(
        chan,
        [&]<class V>(int c) { radb5<V>(ido, l1, cc + c, ch + c, wa1, wa2, wa3, wa4, idx{chan}, idx{chan}); });
}

template <int N>
void FFTN<N, float>::dradbg(int ido, int ip, int l1, int idl1, float* cc, float* c1, float* c2, float* ch,
                            float* ch2, float* wa)
{
    // radbg receives the whole twiddle table, not separate rows, and takes chan as its plain
    // runtime stride.
    fftlanes::forLaneGroups<N>(
        chan, [&]<class V>(int c)
        { radbg<V>(ido, ip, l1, idl1, cc + c, c1 + c, c2 + c, ch + c, ch2 + c, wa, chan); });
}

template <int N>
void FFTN<N, float>::backwardStage(int ip, int ido, int l1, const float* cc, int sIn, float* ch, int sOut,
                                   const float* wa1)
{
    // All four rows are computed whatever ip is. Only pointer arithmetic is done here, and the
    // kernel reads just the rows its radix needs.
    const float* wa2 = wa1 + ido;
    const float* wa3 = wa2 + ido;
    const float* wa4 = wa3 + ido;
    // The radix switch is written once, generic over the vector type and the stride types, so both
    // stride paths below share it.
    auto stage = [&]<class V>(int c, auto si, auto so)
    {
        switch (ip)
        {
        case 2:
            radb2<V>(ido, l1, cc + c, ch + c, wa1, si, so);
            break;
        case 3:
            radb3<V>(ido, l1, cc + c, ch + c, wa1, wa2, si, so);
            break;
        case 4:
            radb4<V>(ido, l1, cc + c, ch + c, wa1, wa2, wa3, si, so);
            break;
        default:
            radb5<V>(ido, l1, cc + c, ch + c, wa1, wa2, wa3, wa4, si, so);
        }
    };
    // Between two compact work rows of a batch plan the stride is its lane
    // count, known here at compile time.
    constexpr idx compact = N == 0 ? 1 : N;
    // Only a plan reading and writing its own compact rows gets compile-time strides. The stages
    // that touch the caller's rows of C floats take runtime strides.
    if (sIn == compact && sOut == compact && chan == compact)
        fftlanes::forLaneGroups<N>(
            chan,
            [&]<class V>(int c) { stage.template operator()<V>(c, Stride<compact>{}, Stride<compact>{}); });
    else
        fftlanes::forLaneGroups<N>(chan, [&]<class V>(int c)
                                   { stage.template operator()<V>(c, idx{sIn}, idx{sOut}); });
}

template <int N>
void FFTN<N, float>::backwardFirstFromBins(int ip, int ido, const float* bins, int bs, float* ch, int sOut,
                                           const float* wa1)
{
    const float* wa2 = wa1 + ido;
    const float* wa3 = wa2 + ido;
    // Lane c of the group is complex lane c: 2 c floats into each bin row.
    fftlanes::forLaneGroups<N>(chan,
                               [&]<class V>(int c)
                               {
                                   // The stage has l1 = 1. Radix 2 reads the bins directly, and
                                   // every other ip is run as radix 4.
                                   if (ip == 2)
                                       radb2<V>(ido, 1, bins + 2 * c, ch + c, wa1, Bins{bs}, idx{sOut});
                                   else
                                       radb4<V>(ido, 1, bins + 2 * c, ch + c, wa1, wa2, wa3, Bins{bs},
                                                idx{sOut});
                               });
}

// Explicit instantiations for each lane count the header allows (0, 1, 4, 8), so other files can
// link these member definitions.
#define TERVIK_FFT_BACKWARD_PASSES(N)                                                                        \
    template void FFTN<N, float>::dradb2(int, int, float*, float*, float*);                                  \
    template void FFTN<N, float>::dradb3(int, int, float*, float*, float*, float*);                          \
    template void FFTN<N, float>::dradb4(int, int, float*, float*, float*, float*, float*);                  \
    template void FFTN<N, float>::dradb5(int, int, float*, float*, float*, float*, float*, float*);          \
    template void FFTN<N, float>::dradbg(int, int, int, int, float*, float*, float*, float*, float*,         \
                                         float*);                                                            \
    template void FFTN<N, float>::backwardStage(int, int, int, const float*, int, float*, int,               \
                                                const float*);                                               \
    template void FFTN<N, float>::backwardFirstFromBins(int, int, const float*, int, float*, int,            \
                                                        const float*);
TERVIK_FFT_BACKWARD_PASSES(0)
TERVIK_FFT_BACKWARD_PASSES(1)
TERVIK_FFT_BACKWARD_PASSES(4)
TERVIK_FFT_BACKWARD_PASSES(8)
} // namespace tervik
