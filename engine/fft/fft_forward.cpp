// Forward passes of the real FFT: FFTPACK's radf2, radf3, radf4, radf5 and radfg
// in single precision, on a group of channel lanes at once.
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

// In every kernel: cc is read through x(i, k, j) with shape (ido, l1, ip), ch is
// written through y(i, j, k, value) with shape (ido, ip, l1); s is the channel
// stride. Pairs (i - 1, i) hold (re, im); ic = ido - i is the mirrored pair.

template <class V, class SI, class SO>
void radf2(idx ido, idx l1, const float* __restrict cc, float* __restrict ch, const float* wa1, SI si, SO so)
{
    // Indices stay in elements, not floats. radf2 also runs on the split layout
    // (forwardStageSplit), so loadElement, storeElement, rowAt and rowOut map each index to the
    // position for si and so, whether that is a row stride or a split array.
    const Shape3<Stride<1>> CC{ido, l1, {}}, CH{ido, 2, {}}; // element indices
    auto x = [&](idx i, idx k, idx j) { return loadElement<V>(cc, si, CC(i, k, j)); };
    auto y = [&](idx i, idx j, idx k, V v) { storeElement<V>(ch, so, CH(i, j, k), v); };
    // X and Y give the start of a row in the form the pair accessors of forPairs take: a pointer
    // for strides, a SplitRow for split data.
    auto X = [&](idx k, idx j) { return rowAt(cc, si, CC(0, k, j)); };  // input row j of k
    auto Y = [&](idx j, idx k) { return rowOut(ch, so, CH(0, j, k)); }; // output row j of k

    // Column 0 of every k goes through a plain butterfly. Row 0 column 0 gets c0 + c1 and row 1
    // column ido - 1 gets c0 - c1; with c0 = 3 and c1 = 1 that stores 4 and 2.
    firstColumnsForward<2, V>(ido, l1, cc, ch, si, so,
                              [](const auto& c) {
                                  return std::array{c[0] + c[1], c[0] - c[1]};
                              });
    // With ido = 1 each row is one element, so the first columns are the whole stage.
    if (ido < 2) return;
    // Pairs exist only from ido = 3 on; at ido = 2 only the last-column step below remains.
    if (ido > 2)
    {
        for (idx k = 0; k < l1; ++k)
            forPairs<V>(ido, si, so,
                        [&](auto in, auto out, idx i)
                        {
                            // ic is the mirrored pair: with ido = 7 and i = 2, ic = 5, so row 1
                            // fills from the far end of its row.
                            const idx ic = ido - i;
                            const auto [r1, i1] = in.get(X(k, 1), i);
                            const auto w = in.tw(wa1, i);
                            // Multiplies (r1, i1) by the conjugate of the twiddle (cos, sin) that
                            // tw reads for pair i.
                            const auto tr2 = w.re * r1 + w.im * i1;
                            const auto ti2 = w.re * i1 - w.im * r1;
                            const auto [r0, i0] = in.get(X(k, 0), i);
                            // Row 0 takes the sum at i. Row 1 takes the difference at ic with its
                            // imaginary part negated, the conjugate that the half-complex layout
                            // keeps for mirrored entries.
                            out.put(Y(0, k), i, r0 + tr2, ti2 + i0);
                            out.putMirror(Y(1, k), ic, r0 - tr2, ti2 - i0);
                        });
        // An odd ido leaves no unpaired element after the pairs; an even ido leaves element ido -
        // 1, handled below.
        if (ido % 2 == 1) return;
    }
    for (idx k = 0; k < l1; ++k)
    {
        // At the last element the rotation reduces to a sign, so no twiddle is read. Row 1 column
        // 0 gets the negated input and row 0 column ido - 1 gets it unchanged.
        y(0, 1, k, -x(ido - 1, k, 1));
        y(ido - 1, 0, k, x(ido - 1, k, 0));
    }
}

template <class V, class SI, class SO>
void radf3(idx ido, idx l1, const float* __restrict cc, float* __restrict ch, const float* wa1,
           const float* wa2, SI si, SO so)
{
    // radf3 and radf5 run only with row strides or a Window, so Shape3 folds the stride into each
    // offset and X and Y are plain float pointers; a Window converts to its s here.
    const Shape3<SI> CC{ido, l1, si};
    const Shape3<SO> CH{ido, 3, so};
    auto X = [&](idx k, idx j) { return cc + CC(0, k, j); }; // input row j of k
    auto Y = [&](idx j, idx k) { return ch + CH(0, j, k); }; // output row j of k

    firstColumnsForward<3, V>(ido, l1, cc, ch, si, so,
                              [](const auto& c)
                              {
                                  const auto cr2 = c[1] + c[2];
                                  // Row 0 column 0 gets the sum, row 1 column ido - 1 the real
                                  // part and row 2 column 0 the imaginary part of the next bin.
                                  // With c = {1, 1, 1}, cr2 = 2 and the outputs are 3, 0 and 0, so
                                  // a constant input leaves only the sum.
                                  return std::array{c[0] + cr2, c[0] + taur * cr2, taui * (c[2] - c[1])};
                              });
    // At ido = 1 there are no pairs, and no separate last-column step follows the pair loop here.
    if (ido == 1) return;
    for (idx k = 0; k < l1; ++k)
        forPairs<V>(ido, si, so,
                    [&](auto in, auto out, idx i)
                    {
                        const idx ic = ido - i;
                        const auto [r1, i1] = in.get(X(k, 1), i);
                        const auto [r2, i2] = in.get(X(k, 2), i);
                        const auto w1 = in.tw(wa1, i), w2 = in.tw(wa2, i);
                        // Rows 1 and 2 are rotated by the conjugates of their twiddles before the
                        // three-point butterfly.
                        const auto dr2 = w1.re * r1 + w1.im * i1;
                        const auto di2 = w1.re * i1 - w1.im * r1;
                        const auto dr3 = w2.re * r2 + w2.im * i2;
                        const auto di3 = w2.re * i2 - w2.im * r2;
                        const auto cr2 = dr2 + dr3, ci2 = di2 + di3;
                        const auto [r0, i0] = in.get(X(k, 0), i);
                        out.put(Y(0, k), i, r0 + cr2, i0 + ci2);
                        const auto tr2 = r0 + taur * cr2, ti2 = i0 + taur * ci2;
                        // tr3 and ti3 are the taui-scaled differences that separate the two
                        // outputs built from tr2 and ti2.
                        const auto tr3 = taui * (di2 - di3), ti3 = taui * (dr3 - dr2);
                        out.put(Y(2, k), i, tr2 + tr3, ti2 + ti3);
                        // Row 2 takes the sum at i and row 1 the conjugated difference at the
                        // mirror ic, as in radf2.
                        out.putMirror(Y(1, k), ic, tr2 - tr3, ti3 - ti2);
                    });
}

template <class V, class SI, class SO>
void radf4(idx ido, idx l1, const float* __restrict cc, float* __restrict ch, const float* wa1,
           const float* wa2, const float* wa3, SI si, SO so)
{
    // Element indices are used as in radf2, since radf4 also runs on the split layout.
    const Shape3<Stride<1>> CC{ido, l1, {}}, CH{ido, 4, {}}; // element indices
    auto x = [&](idx i, idx k, idx j) { return loadElement<V>(cc, si, CC(i, k, j)); };
    auto y = [&](idx i, idx j, idx k, V v) { storeElement<V>(ch, so, CH(i, j, k), v); };
    auto X = [&](idx k, idx j) { return rowAt(cc, si, CC(0, k, j)); };  // input row j of k
    auto Y = [&](idx j, idx k) { return rowOut(ch, so, CH(0, j, k)); }; // output row j of k

    // Outputs go to rows 0 and 2 in column 0 and rows 1 and 3 in column ido - 1. An impulse c =
    // {1, 0, 0, 0} gives tr1 = 0, tr2 = 1 and outputs 1, 1, 0, 1.
    firstColumnsForward<4, V>(ido, l1, cc, ch, si, so,
                              [](const auto& c)
                              {
                                  const auto tr1 = c[1] + c[3], tr2 = c[0] + c[2];
                                  return std::array{tr1 + tr2, c[0] - c[2], c[3] - c[1], tr2 - tr1};
                              });
    // Same cut-offs as radf2: the first columns only at ido = 1, no pairs at ido = 2.
    if (ido < 2) return;
    if (ido > 2)
    {
        for (idx k = 0; k < l1; ++k)
            forPairs<V>(ido, si, so,
                        [&](auto in, auto out, idx i)
                        {
                            const idx ic = ido - i;
                            const auto [r1, i1] = in.get(X(k, 1), i);
                            const auto [r2, i2] = in.get(X(k, 2), i);
                            const auto [r3, i3] = in.get(X(k, 3), i);
                            const auto w1 = in.tw(wa1, i), w2 = in.tw(wa2, i), w3 = in.tw(wa3, i);
                            // Rows 1 to 3 are rotated by the conjugates of the wa1, wa2 and wa3
                            // twiddles at pair i.
                            const auto cr2 = w1.re * r1 + w1.im * i1;
                            const auto ci2 = w1.re * i1 - w1.im * r1;
                            const auto cr3 = w2.re * r2 + w2.im * i2;
                            const auto ci3 = w2.re * i2 - w2.im * r2;
                            const auto cr4 = w3.re * r3 + w3.im * i3;
                            const auto ci4 = w3.re * i3 - w3.im * r3;
                            const auto [r0, i0] = in.get(X(k, 0), i);
                            // Rotated rows 1 and 3 fold into sums (tr1, ti1) and differences (tr4,
                            // ti4); row 0 and rotated row 2 fold into tr2, tr3, ti2 and ti3.
                            const auto tr1 = cr2 + cr4, tr4 = cr4 - cr2;
                            const auto ti1 = ci2 + ci4, ti4 = ci2 - ci4;
                            const auto ti2 = i0 + ci3, ti3 = i0 - ci3;
                            const auto tr2 = r0 + cr3, tr3 = r0 - cr3;
                            // Rows 0 and 2 take their outputs at i, rows 3 and 1 the conjugated
                            // ones at the mirror ic.
                            out.put(Y(0, k), i, tr1 + tr2, ti1 + ti2);
                            out.putMirror(Y(3, k), ic, tr2 - tr1, ti1 - ti2);
                            out.put(Y(2, k), i, ti4 + tr3, tr4 + ti3);
                            out.putMirror(Y(1, k), ic, tr3 - ti4, tr4 - ti3);
                        });
        // An odd ido leaves no unpaired element.
        if (ido % 2 == 1) return;
    }
    for (idx k = 0; k < l1; ++k)
    {
        // The unpaired element at ido - 1 of each input row, for even ido only.
        const V c0 = x(ido - 1, k, 0), c1 = x(ido - 1, k, 1), c2 = x(ido - 1, k, 2), c3 = x(ido - 1, k, 3);
        // Rows 1 and 3 meet through hsqt2: with c1 = 1 and c3 = 0, tr1 = hsqt2 and ti1 = -hsqt2.
        const V ti1 = -hsqt2 * (c1 + c3);
        const V tr1 = hsqt2 * (c1 - c3);
        // Rows 0 and 2 get real parts in column ido - 1; rows 1 and 3 get imaginary parts in
        // column 0.
        y(ido - 1, 0, k, tr1 + c0);
        y(ido - 1, 2, k, c0 - tr1);
        y(0, 1, k, ti1 - c2);
        y(0, 3, k, ti1 + c2);
    }
}

template <class V, class SI, class SO>
void radf5(idx ido, idx l1, const float* __restrict cc, float* __restrict ch, const float* wa1,
           const float* wa2, const float* wa3, const float* wa4, SI si, SO so)
{
    // The stride is folded into the offsets as in radf3, so X and Y are plain pointers.
    const Shape3<SI> CC{ido, l1, si};
    const Shape3<SO> CH{ido, 5, so};
    auto X = [&](idx k, idx j) { return cc + CC(0, k, j); }; // input row j of k
    auto Y = [&](idx j, idx k) { return ch + CH(0, j, k); }; // output row j of k

    // Input rows 1 and 4, and rows 2 and 3, fold into sums (cr2, cr3) and differences (ci5, ci4).
    // Rows 0, 1 and 3 take real parts and rows 2 and 4 imaginary ones. With all five inputs at 1
    // the outputs are 5, about 0, 0, about 0, 0, since tr11 + tr12 is about -0.5.
    firstColumnsForward<5, V>(
        ido, l1, cc, ch, si, so,
        [](const auto& c)
        {
            const auto cr2 = c[4] + c[1], ci5 = c[4] - c[1], cr3 = c[3] + c[2], ci4 = c[3] - c[2];
            return std::array{(cr2 + cr3) + c[0], (tr11 * cr2 + tr12 * cr3) + c[0], ti11 * ci5 + ti12 * ci4,
                              (tr12 * cr2 + tr11 * cr3) + c[0], ti12 * ci5 - ti11 * ci4};
        });
    // At ido = 1 there are no pairs.
    if (ido == 1) return;
    for (idx k = 0; k < l1; ++k)
        forPairs<V>(ido, si, so,
                    [&](auto in, auto out, idx i)
                    {
                        const idx ic = ido - i;
                        const auto [r1, i1] = in.get(X(k, 1), i);
                        const auto [r2, i2] = in.get(X(k, 2), i);
                        const auto [r3, i3] = in.get(X(k, 3), i);
                        const auto [r4, i4] = in.get(X(k, 4), i);
                        const auto w1 = in.tw(wa1, i), w2 = in.tw(wa2, i), w3 = in.tw(wa3, i),
                                   w4 = in.tw(wa4, i);
                        // Rows 1 to 4 are rotated by the conjugates of the twiddles of wa1 to wa4
                        // at pair i.
                        const auto dr2 = w1.re * r1 + w1.im * i1;
                        const auto di2 = w1.re * i1 - w1.im * r1;
                        const auto dr3 = w2.re * r2 + w2.im * i2;
                        const auto di3 = w2.re * i2 - w2.im * r2;
                        const auto dr4 = w3.re * r3 + w3.im * i3;
                        const auto di4 = w3.re * i3 - w3.im * r3;
                        const auto dr5 = w4.re * r4 + w4.im * i4;
                        const auto di5 = w4.re * i4 - w4.im * r4;
                        // Rotated rows fold in the same pairs as the first columns: 1 with 4, 2
                        // with 3, as sums and differences of both parts.
                        const auto cr2 = dr2 + dr5, ci5 = dr5 - dr2, cr5 = di2 - di5, ci2 = di2 + di5;
                        const auto cr3 = dr3 + dr4, ci4 = dr4 - dr3, cr4 = di3 - di4, ci3 = di3 + di4;
                        const auto [r0, i0] = in.get(X(k, 0), i);
                        out.put(Y(0, k), i, (cr2 + cr3) + r0, (ci2 + ci3) + i0);
                        // tr2 to ti3 add row 0 to the cosine-weighted sums; tr4 to ti5 weight the
                        // differences by ti11 and ti12.
                        const auto tr2 = (tr11 * cr2 + tr12 * cr3) + r0;
                        const auto ti2 = (tr11 * ci2 + tr12 * ci3) + i0;
                        const auto tr3 = (tr12 * cr2 + tr11 * cr3) + r0;
                        const auto ti3 = (tr12 * ci2 + tr11 * ci3) + i0;
                        const auto tr5 = ti11 * cr5 + ti12 * cr4;
                        const auto ti5 = ti11 * ci5 + ti12 * ci4;
                        const auto tr4 = ti12 * cr5 - ti11 * cr4;
                        const auto ti4 = ti12 * ci5 - ti11 * ci4;
                        // Rows 2 and 4 take their outputs at i, rows 1 and 3 the conjugated ones
                        // at the mirror ic.
                        out.put(Y(2, k), i, tr2 + tr5, ti2 + ti5);
                        out.putMirror(Y(1, k), ic, tr2 - tr5, ti5 - ti2);
                        out.put(Y(4, k), i, tr3 + tr4, ti3 + ti4);
                        out.putMirror(Y(3, k), ic, tr3 - tr4, ti4 - ti3);
                    });
}

// Generic odd radix. The cc buffer is seen as cc (ido, ip, l1), c1 (ido, l1, ip)
// and c2 (idl1, ip); the ch buffer as ch (ido, l1, ip) and ch2 (idl1, ip). The
// rotations come from a double-precision recurrence over 2 pi / ip, each rounded
// once to single precision where it is used.
template <class V>
void radfg(idx ido, idx ip, idx l1, idx idl1, float* ccp, float* c1p, float* c2p, float* chp, float* ch2p,
           const float* wa, idx s)
{
    // Every view scales by the channel stride s. c2 and ch2 flatten (i, k) into one index ik below
    // idl1, so work over a whole j runs as one loop.
    const Shape3<> CC{ido, ip, s}, C1{ido, l1, s}, CH{ido, l1, s};
    auto cc = [&](idx i, idx j, idx k) { return ccp + CC(i, j, k); };
    auto c1 = [&](idx i, idx k, idx j) { return c1p + C1(i, k, j); };
    auto ch = [&](idx i, idx k, idx j) { return chp + CH(i, k, j); };
    auto c2 = [&](idx ik, idx j) { return c2p + (ik + idl1 * j) * s; };
    auto ch2 = [&](idx ik, idx j) { return ch2p + (ik + idl1 * j) * s; };
    auto L = [](const float* p) { return ld<V>(p); };

    // ipph pairs row j with row jc = ip - j: ip = 7 gives ipph = 4, pairing rows 1-6, 2-5 and 3-4.
    const idx ipph = (ip + 1) / 2;
    // For ido > 1 the inputs are first rotated by their twiddles; at ido = 1 each row is one
    // element and nothing is rotated.
    if (ido > 1)
    {
        for (idx ik = 0; ik < idl1; ++ik)
            st(ch2(ik, 0), L(c2(ik, 0)));
        // Column 0 carries no twiddle and is copied unchanged.
        for (idx j = 1; j < ip; ++j)
            for (idx k = 0; k < l1; ++k)
                st(ch(0, k, j), L(c1(0, k, j)));
        for (idx j = 1; j < ip; ++j)
        {
            // wa holds one twiddle row of ido floats for each j = 1 .. ip - 1, read as (cos, sin)
            // at w[i - 2] and w[i - 1].
            const float* w = wa + (j - 1) * ido;
            for (idx k = 0; k < l1; ++k)
                for (idx i = 2; i < ido; i += 2)
                {
                    const V re = L(c1(i - 1, k, j)), im = L(c1(i, k, j));
                    st(ch(i - 1, k, j), w[i - 2] * re + w[i - 1] * im);
                    st(ch(i, k, j), w[i - 2] * im - w[i - 1] * re);
                }
        }
        // Back in c1, rows j and jc become sum and difference of each other, so the cosine and
        // sine parts of the sums below are accumulated apart.
        for (idx j = 1; j < ipph; ++j)
        {
            const idx jc = ip - j;
            for (idx k = 0; k < l1; ++k)
                for (idx i = 2; i < ido; i += 2)
                {
                    const V rj = L(ch(i - 1, k, j)), ij = L(ch(i, k, j));
                    const V rc = L(ch(i - 1, k, jc)), ic = L(ch(i, k, jc));
                    st(c1(i - 1, k, j), rj + rc);
                    st(c1(i - 1, k, jc), ij - ic);
                    st(c1(i, k, j), ij + ic);
                    st(c1(i, k, jc), rc - rj);
                }
        }
    }
    for (idx ik = 0; ik < idl1; ++ik)
        st(c2(ik, 0), L(ch2(ik, 0)));
    // Column 0 is folded the same way: row j gets the sum and row jc the difference b - a.
    for (idx j = 1; j < ipph; ++j)
    {
        const idx jc = ip - j;
        for (idx k = 0; k < l1; ++k)
        {
            const V a = L(ch(0, k, j)), b = L(ch(0, k, jc));
            st(c1(0, k, j), a + b);
            st(c1(0, k, jc), b - a);
        }
    }

    // The rotations run in double and are rounded once when used: a single-
    // precision recurrence drifts by ~1e-5 over a prime radix like 199.
    const double arg = 2.0 * std::numbers::pi / static_cast<double>(ip);
    // (dr1, di1) starts at angle 0 and turns by arg for each l, so at step l it holds the cos and
    // sin of l arg; for ip = 5 and l = 2 that is 144 degrees.
    const double dcp = std::cos(arg), dsp = std::sin(arg);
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
            // Output row l starts from row 0 plus the cosine-weighted row 1; its partner lc starts
            // from the sine-weighted row ip - 1.
            st(ch2(ik, l), L(c2(ik, 0)) + ar1 * L(c2(ik, 1)));
            st(ch2(ik, lc), ai1 * L(c2(ik, ip - 1)));
        }
        // The inner recurrence turns by l arg per j, so term j gets angle j l arg; with ip = 7, l
        // = 2 and j = 3 that is 6 arg.
        const double dc2 = dr1, ds2 = di1;
        double dr2 = dr1, di2 = di1;
        for (idx j = 2; j < ipph; ++j)
        {
            const idx jc = ip - j;
            const double dr2h = dc2 * dr2 - ds2 * di2;
            di2 = dc2 * di2 + ds2 * dr2;
            dr2 = dr2h;
            const float ar2 = static_cast<float>(dr2), ai2 = static_cast<float>(di2);
            for (idx ik = 0; ik < idl1; ++ik)
            {
                st(ch2(ik, l), L(ch2(ik, l)) + ar2 * L(c2(ik, j)));
                st(ch2(ik, lc), L(ch2(ik, lc)) + ai2 * L(c2(ik, jc)));
            }
        }
    }
    // Row 0 gains the folded sum rows j = 1 .. ipph - 1, giving the zero-frequency term.
    for (idx j = 1; j < ipph; ++j)
        for (idx ik = 0; ik < idl1; ++ik)
            st(ch2(ik, 0), L(ch2(ik, 0)) + L(c2(ik, j)));

    // Results go back into cc in half-complex order, shape (ido, ip, l1); row 0 is copied as it
    // is.
    for (idx k = 0; k < l1; ++k)
        for (idx i = 0; i < ido; ++i)
            st(cc(i, 0, k), L(ch(i, k, 0)));
    for (idx j = 1; j < ipph; ++j)
    {
        // Frequency j fills output rows 2j - 1 (real part, column ido - 1) and 2j (imaginary part,
        // column 0): j = 1 fills rows 1 and 2.
        const idx jc = ip - j, j2 = 2 * j;
        for (idx k = 0; k < l1; ++k)
        {
            st(cc(ido - 1, j2 - 1, k), L(ch(0, k, j)));
            st(cc(0, j2, k), L(ch(0, k, jc)));
        }
    }
    // At ido = 1 no pairs remain.
    if (ido == 1) return;
    for (idx j = 1; j < ipph; ++j)
    {
        const idx jc = ip - j, j2 = 2 * j;
        for (idx k = 0; k < l1; ++k)
            for (idx i = 2; i < ido; i += 2)
            {
                const idx ic = ido - i;
                const V rj = L(ch(i - 1, k, j)), ij = L(ch(i, k, j));
                const V rc = L(ch(i - 1, k, jc)), icv = L(ch(i, k, jc));
                // Row 2j takes the sum at i and row 2j - 1 the conjugated difference at the mirror
                // ic, as in the fixed radices.
                st(cc(i - 1, j2, k), rj + rc);
                st(cc(ic - 1, j2 - 1, k), rj - rc);
                st(cc(i, j2, k), ij + icv);
                st(cc(ic, j2 - 1, k), icv - ij);
            }
    }
}
} // namespace

// wa1, wa2, wa3 and the row after are consecutive twiddle rows of ido floats. Stride<8> makes the
// eight-lane row step a compile-time constant. Any ip other than 2, 3 or 4 runs radix 5.
void fftlanes::forwardStage8(int ip, int ido, int l1, const float* cc, float* ch, const float* wa1)
{
    const float* wa2 = wa1 + ido;
    const float* wa3 = wa2 + ido;
    const Stride<8> s{};
    switch (ip)
    {
    case 2:
        radf2<f8>(ido, l1, cc, ch, wa1, s, s);
        break;
    case 3:
        radf3<f8>(ido, l1, cc, ch, wa1, wa2, s, s);
        break;
    case 4:
        radf4<f8>(ido, l1, cc, ch, wa1, wa2, wa3, s, s);
        break;
    default:
        radf5<f8>(ido, l1, cc, ch, wa1, wa2, wa3, wa3 + ido, s, s);
    }
}

// Split on both sides sends forPairs to the split accessors. The twiddle rows lie ido apart in the
// split table. Any ip other than 2 runs radix 4.
void fftlanes::forwardStageSplit(int ip, int ido, int l1, std::ptrdiff_t half, const float* cc, float* ch,
                                 const float* ws1)
{
    const Split s{half};
    if (ip == 2)
        radf2<float>(ido, l1, cc, ch, ws1, s, s);
    else
        radf4<float>(ido, l1, cc, ch, ws1, ws1 + ido, ws1 + 2 * ido, s, s);
}

// forLaneGroups cuts the chan channels into lane groups; each call shifts cc and ch to its first
// lane c and steps rows by chan. With N = 0 and chan = 13 the groups are an f8 at c = 0, an f4 at
// 8 and one float at 12.
template <int N> void FFTN<N, float>::dradf2(int ido, int l1, float* cc, float* ch, float* wa1)
{
    fftlanes::forLaneGroups<N>(chan, [&]<class V>(int c)
                               { radf2<V>(ido, l1, cc + c, ch + c, wa1, idx{chan}, idx{chan}); });
}

template <int N> void FFTN<N, float>::dradf3(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2)
{
    fftlanes::forLaneGroups<N>(chan, [&]<class V>(int c)
                               { radf3<V>(ido, l1, cc + c, ch + c, wa1, wa2, idx{chan}, idx{chan}); });
}

template <int N>
void FFTN<N, float>::dradf4(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2, float* wa3)
{
    fftlanes::forLaneGroups<N>(chan, [&]<class V>(int c)
                               { radf4<V>(ido, l1, cc + c, ch + c, wa1, wa2, wa3, idx{chan}, idx{chan}); });
}

template <int N>
void FFTN<N, float>::dradf5(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2, float* wa3,
                            float* wa4)
{
    fftlanes::forLaneGroups<N>(
        chan,
        [&]<class V>(int c) { radf5<V>(ido, l1, cc + c, ch + c, wa1, wa2, wa3, wa4, idx{chan}, idx{chan}); });
}

// radfg takes the channel count as its stride s.
template <int N>
void FFTN<N, float>::dradfg(int ido, int ip, int l1, int idl1, float* cc, float* c1, float* c2, float* ch,
                            float* ch2, float* wa)
{
    fftlanes::forLaneGroups<N>(
        chan, [&]<class V>(int c)
        { radfg<V>(ido, ip, l1, idl1, cc + c, c1 + c, c2 + c, ch + c, ch2 + c, wa, chan); });
}

// Input and output may have different strides, sIn and sOut; the twiddle rows lie ido apart from
// wa1.
template <int N>
void FFTN<N, float>::forwardStage(int ip, int ido, int l1, const float* cc, int sIn, float* ch, int sOut,
                                  const float* wa1)
{
    const float* wa2 = wa1 + ido;
    const float* wa3 = wa2 + ido;
    const float* wa4 = wa3 + ido;
    // Chooses the radix kernel for one lane group; si and so carry the strides, either as
    // compile-time Stride or as runtime idx.
    auto stage = [&]<class V>(int c, auto si, auto so)
    {
        switch (ip)
        {
        case 2:
            radf2<V>(ido, l1, cc + c, ch + c, wa1, si, so);
            break;
        case 3:
            radf3<V>(ido, l1, cc + c, ch + c, wa1, wa2, si, so);
            break;
        case 4:
            radf4<V>(ido, l1, cc + c, ch + c, wa1, wa2, wa3, si, so);
            break;
        default:
            radf5<V>(ido, l1, cc + c, ch + c, wa1, wa2, wa3, wa4, si, so);
        }
    };
    // Between two compact work rows of a batch plan the stride is its lane
    // count, known here at compile time.
    constexpr idx compact = N == 0 ? 1 : N;
    // For N = 0 this branch means one contiguous channel, so V is float with Stride<1>, which lets
    // forPairs and firstColumnsForward run along the row in vectors.
    if (sIn == compact && sOut == compact && chan == compact)
        fftlanes::forLaneGroups<N>(
            chan,
            [&]<class V>(int c) { stage.template operator()<V>(c, Stride<compact>{}, Stride<compact>{}); });
    else
        fftlanes::forLaneGroups<N>(chan, [&]<class V>(int c)
                                   { stage.template operator()<V>(c, idx{sIn}, idx{sOut}); });
}

// Reads a Window input, whose rows outside lo .. hi - 1 count as zero, and writes compact rows.
template <int N>
void FFTN<N, float>::forwardFirstWindowed(int ip, int l1, const float* cc, int s, int lo, int hi, float* ch,
                                          const float* wa1)
{
    // ido = 1: the stage is its first columns alone, and reads no twiddle.
    const Window w{s, lo, hi};
    constexpr idx compact = N == 0 ? 1 : N;
    fftlanes::forLaneGroups<N>(chan,
                               [&]<class V>(int c)
                               {
                                   // The output is always compact rows of the plan's lane count.
                                   const Stride<compact> so{};
                                   switch (ip)
                                   {
                                   case 2:
                                       radf2<V>(1, l1, cc + c, ch + c, wa1, w, so);
                                       break;
                                   case 3:
                                       radf3<V>(1, l1, cc + c, ch + c, wa1, wa1, w, so);
                                       break;
                                   case 4:
                                       radf4<V>(1, l1, cc + c, ch + c, wa1, wa1, wa1, w, so);
                                       break;
                                   default:
                                       radf5<V>(1, l1, cc + c, ch + c, wa1, wa1, wa1, wa1, w, so);
                                   }
                               });
}

// Explicit instantiations of each forward member defined in this file for lane count N.
#define TERVIK_FFT_FORWARD_PASSES(N)                                                                         \
    template void FFTN<N, float>::dradf2(int, int, float*, float*, float*);                                  \
    template void FFTN<N, float>::dradf3(int, int, float*, float*, float*, float*);                          \
    template void FFTN<N, float>::dradf4(int, int, float*, float*, float*, float*, float*);                  \
    template void FFTN<N, float>::dradf5(int, int, float*, float*, float*, float*, float*, float*);          \
    template void FFTN<N, float>::dradfg(int, int, int, int, float*, float*, float*, float*, float*,         \
                                         float*);                                                            \
    template void FFTN<N, float>::forwardStage(int, int, int, const float*, int, float*, int, const float*); \
    template void FFTN<N, float>::forwardFirstWindowed(int, int, const float*, int, int, int, float*,        \
                                                       const float*);
// The lane counts built: 0 (every chan lane, in groups), 1, 4 and 8.
TERVIK_FFT_FORWARD_PASSES(0)
TERVIK_FFT_FORWARD_PASSES(1)
TERVIK_FFT_FORWARD_PASSES(4)
TERVIK_FFT_FORWARD_PASSES(8)
} // namespace tervik
