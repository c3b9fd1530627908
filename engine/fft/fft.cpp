// FFT plans (factorisation, twiddles, buffers), the drivers that run the passes
// over one lane group, and the multichannel front end.
#include "fft/fft.h"
#include "fft/fft_lanes.h"
#include "fft/fft_rader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace tervik
{
namespace
{
using namespace fftlanes;
using idx = std::ptrdiff_t;

// The passes address elements with the channel stride; keep n * chan in int
// range so every offset and byte count stays well defined.
void checkDimensions(std::size_t n, std::size_t c)
{
    constexpr std::size_t limit = INT_MAX;
    if (n > limit || c > limit || (c != 0 && n > limit / c))
        throw std::length_error("FFT: size times channel count exceeds the 32-bit range");
}

// FFTPACK's rffti factorisation: one leading 2 when the exponent of 2 is odd,
// then the 4s, then the remaining primes ascending.
int factorise(int n, int* ifac)
{
    int nf = 0, m = n;
    auto push = [&](int t)
    {
        if (t == 2 && nf > 0)
        {
            for (int i = nf; i > 0; --i)
                ifac[i] = ifac[i - 1];
            ifac[0] = 2;
        }
        else
        {
            ifac[nf] = t;
        }
        ++nf;
        m /= t;
    };
    for (int t : {4, 2, 3})
        while (m % t == 0)
            push(t);
    // Odd trial divisors; once t * t > m the cofactor is prime (the divisors
    // between would not divide it), so it is appended directly.
    for (int t = 5; m > 1; t += 2)
    {
        if (static_cast<long long>(t) * t > m)
        {
            push(m);
            break;
        }
        while (m % t == 0)
            push(t);
    }
    return nf;
}

// FFTPACK's rffti twiddles in single precision. The sine and cosine of each
// angle are correctly rounded (evaluated in double, rounded once).
void fillTwiddles(int n, const int* ifac, int nf, float* wa)
{
    const float argh = tpi / static_cast<float>(n);
    int off = 0, l1 = 1;
    for (int k = 0; k + 1 < nf; ++k)
    {
        const int ip = ifac[k], l2 = l1 * ip, ido = n / l2;
        if (ido > 2)
            for (int j = 1; j < ip; ++j)
            {
                float* row = wa + off + (j - 1) * ido;
                const float argld = static_cast<float>(j * l1) * argh;
                float fi = 0.0f;
                for (int m = 1; m <= (ido - 1) / 2; ++m)
                {
                    fi += 1.0f;
                    const double arg = fi * argld;
                    row[2 * (m - 1)] = static_cast<float>(std::cos(arg));
                    row[2 * (m - 1) + 1] = static_cast<float>(std::sin(arg));
                }
            }
        off += (ip - 1) * ido;
        l1 = l2;
    }
}

// The twiddle table row by row as the split stages read it: the h = (ido - 1)
// / 2 cosines, then the h sines, where FFTPACK's row holds (cos, sin) pairs.
void splitTwiddles(int n, const int* ifac, int nf, const float* wa, float* ws)
{
    int off = 0, l1 = 1;
    for (int k = 0; k + 1 < nf; ++k)
    {
        const int ip = ifac[k], l2 = l1 * ip, ido = n / l2, h = (ido - 1) / 2;
        if (ido > 2)
            for (int j = 1; j < ip; ++j)
            {
                const float* row = wa + off + (j - 1) * ido;
                float* split = ws + off + (j - 1) * ido;
                for (int m = 0; m < h; ++m)
                {
                    split[m] = row[2 * m];
                    split[h + m] = row[2 * m + 1];
                }
            }
        off += (ip - 1) * ido;
        l1 = l2;
    }
}

template <int N> constexpr int lanesOf(int chan)
{
    return N == 0 ? chan : N;
}

} // namespace

// ---------------------------------------------------------------- plan

template <int N> FFTN<N, float>::FFTN(std::size_t size, std::size_t c)
{
    setSize(size, c);
}

template <int N> FFTN<N, float>::FFTN(const FFTN& other) : FFTN(other.n, other.chan) {}

template <int N> void FFTN<N, float>::release() noexcept
{
    wa.reset();
    ws.reset();
    work.reset();
    work1 = work2 = nullptr;
    ifac.reset();
    nf = 0;
}

template <int N> void FFTN<N, float>::setSize(std::size_t size, std::size_t c)
{
    if (c == 0) c = static_cast<std::size_t>(chan);
    if (size == static_cast<std::size_t>(n) && c == static_cast<std::size_t>(chan)) return;
    checkDimensions(size, c);

    release();
    chan = static_cast<int>(c);
    n = static_cast<int>(size);
    try
    {
        if (n != 0)
        {
            int d = 0;
            while ((std::int64_t{1} << d) < n)
                ++d;
            wa = std::make_unique<float[]>(static_cast<std::size_t>(n) + 32);
            ifac = std::make_unique_for_overwrite<int[]>(static_cast<std::size_t>(d));
            if (n != 1)
            {
                nf = factorise(n, ifac.get());
                fillTwiddles(n, ifac.get(), nf, wa.get());
            }
        }
        if (n != 0 && chan != 0)
        {
            const std::size_t bytes = (static_cast<std::size_t>(n) * chan * sizeof(float) + 31) / 32 * 32;
            const std::size_t gap = (bytes + 4095) / 4096 * 4096 + 2048;
            work.reset(static_cast<float*>(::operator new[](gap + bytes, std::align_val_t{32})));
            work1 = work.get();
            work2 = work1 + gap / sizeof(float);
        }
        if (n > 1 && chan == 1)
        {
            ws = std::make_unique<float[]>(static_cast<std::size_t>(n) + 32);
            splitTwiddles(n, ifac.get(), nf, wa.get(), ws.get());
        }
    }
    catch (...)
    {
        // Never keep a size whose buffers are missing.
        release();
        n = 0;
        throw;
    }
}

// ---------------------------------------------------------------- drivers
//
// A driver transforms the lanes of one plan: channels c0 .. c0 + lanes - 1 of
// the caller's arrays, whose rows hold C values. The passes between the first
// and the last run on the plan's work buffers with its own row stride (its lane
// count for the 1-, 4- and 8-lane plans, so each batch works on compact rows
// that stay in cache); the first forward stage reads the caller's input and the
// last backward stage writes the caller's output where they lie.

template <int N>
const float* FFT::forwardStages(FFTN<N, float>& p, const float* x, std::ptrdiff_t S, float* dst,
                                std::ptrdiff_t lo, std::ptrdiff_t hi, bool* split)
{
    const int n = p.n, lanes = lanesOf<N>(p.chan);
    const idx s = p.chan;
    float* w1 = p.work1;
    float* w2 = p.work2;
    const int* ifac = p.ifac.get();
    const int nf = p.nf;
    const float* wa = p.wa.get();

    // A single contiguous channel runs its leading stages whose l1 is a multiple
    // of 8 as eight lanes (fft_lanes.h): those are the stages with short rows
    // (ido = 1, 3, 12 at 1536 points), which would otherwise run one element at
    // a time. The same operations on every element, so the same bits.
    int laneStages = 0;
    if (S == 1 && s == 1 && hi < 0)
        for (int k1 = 0, l2 = n; k1 < nf; ++k1)
        {
            const int ip = ifac[nf - 1 - k1], l1 = l2 / ip;
            if (ip > 5 || l1 % 8 != 0) break;
            ++laneStages;
            l2 = l1;
        }

    // The stages after those, along the rows, run in the split layout when they
    // all have radix 2 or 4 and rows of even length: their pair loops then load
    // and store whole vectors without deinterleaving (fft_lanes.h).
    bool splitStages = split != nullptr && laneStages > 0 && p.ws != nullptr;
    for (int k1 = 0, l2 = n; splitStages && k1 < nf; ++k1)
    {
        const int ip = ifac[nf - 1 - k1], ido = n / l2;
        if (k1 >= laneStages && ((ip != 2 && ip != 4) || ido % 2 != 0)) splitStages = false;
        l2 /= ip;
    }
    if (split != nullptr) *split = splitStages;
    const idx half = n / 2;

    // Factors from the last to the first; the first stage has ido = 1.
    const float* in = x;
    idx sIn = S;
    int l2 = n, iw = n;
    for (int k1 = 0; k1 < nf; ++k1)
    {
        const int ip = ifac[nf - 1 - k1], l1 = l2 / ip, ido = n / l2;
        iw -= (ip - 1) * ido;
        const float* wa1 = wa + iw - 1;
        float* out = in == w1 ? w2 : w1;
        if (ip <= 5)
        {
            if (dst != nullptr && k1 == nf - 1) out = dst;
            if (k1 == 0 && hi >= 0)
                p.forwardFirstWindowed(ip, l1, in, static_cast<int>(S), static_cast<int>(lo),
                                       static_cast<int>(hi), out, wa1);
            else if (k1 < laneStages)
            {
                forwardStage8(ip, ido, l1 / 8, in, out, wa1);
                if (k1 + 1 == laneStages)
                {
                    // Back to FFTPACK's layout, or the split one, for the stages
                    // along the rows.
                    float* back = out == w1 ? w2 : w1;
                    if (splitStages)
                        lanesAndSplit<true>(out, back, static_cast<idx>(ido) * ip, l1 / 8, half);
                    else
                        fromLanes(out, back, static_cast<idx>(ido) * ip, l1 / 8);
                    out = back;
                }
            }
            else if (splitStages)
                forwardStageSplit(ip, ido, l1, half, in, out, p.ws.get() + iw - 1);
            else if (S == 1 && s == 1 && ido > 1 && ido <= kShortRows && l1 >= 8)
                shortStage<true>(ip, ido, l1, in, out, wa1);
            else
                p.forwardStage(ip, ido, l1, in, static_cast<int>(sIn), out, static_cast<int>(s), wa1);
            in = out;
        }
        else if (k1 == 0)
        {
            // The generic pass uses its input as work space: never the caller's.
            // With ido = 1 its input is in the ch role and its result in cc.
            if (in != w2)
                for (int r = 0; r < n; ++r)
                    std::memcpy(w2 + r * s, in + r * sIn, sizeof(float) * static_cast<std::size_t>(lanes));
            p.dradfg(ido, ip, l1, ido * l1, w1, w1, w1, w2, w2, const_cast<float*>(wa1));
            in = w1;
        }
        else
        {
            // ido > 1: input and result in the cc role.
            float* cur = const_cast<float*>(in);
            p.dradfg(ido, ip, l1, ido * l1, cur, cur, cur, out, out, const_cast<float*>(wa1));
        }
        sIn = s;
        l2 = l1;
    }
    return in;
}

template <int N> void FFT::forwardGroup(FFTN<N, float>& p, float* in, std::complex<float>* out, int c0, int C)
{
    const int n = p.n, lanes = lanesOf<N>(p.chan);
    const idx s = p.chan, S = C;
    const float* x = in + c0;
    float* o = reinterpret_cast<float*>(out + c0); // bin k at o + 2 k S
    const idx os = 2 * S;

    if (n == 1)
    {
        forLaneGroups<N>(lanes, [&]<class V>(int l) { storeComplex<V>(o + 2 * l, ld<V>(x + l), V{}); });
        return;
    }

    // Pack FFTPACK's half-complex order into bins. For one contiguous channel
    // rows 1 .. n - 1 already are (re, im) pairs in bin order; in the split
    // layout bin k is (odd element k - 1, even element k).
    bool split = false;
    const float* h = forwardStages(p, x, S, nullptr, 0, -1, &split);
    if (split)
    {
        const int half = n / 2;
        const float* even = h;
        const float* odd = h + half;
        o[0] = even[0];
        o[1] = 0.0f;
        int k = 1;
        for (; k + 8 <= half; k += 8)
            storeComplex<f8>(o + 2 * k, ld<f8>(odd + k - 1), ld<f8>(even + k));
        for (; k < half; ++k)
        {
            o[2 * k] = odd[k - 1];
            o[2 * k + 1] = even[k];
        }
        o[n] = odd[half - 1];
        o[n + 1] = 0.0f;
        return;
    }
    if (S == 1 && s == 1)
    {
        o[0] = h[0];
        o[1] = 0.0f;
        std::memcpy(o + 2, h + 1, sizeof(float) * static_cast<std::size_t>(n - 1));
        if (n % 2 == 0) o[n + 1] = 0.0f; // Nyquist bin: Re from row n - 1, Im 0
        return;
    }
    forLaneGroups<N>(lanes,
                     [&]<class V>(int l)
                     {
                         storeComplex<V>(o + 2 * l, ld<V>(h + l), V{});
                         for (int k = 1; k <= (n - 1) / 2; ++k)
                             storeComplex<V>(o + k * os + 2 * l, ld<V>(h + (2 * k - 1) * s + l),
                                             ld<V>(h + 2 * k * s + l));
                         if (n % 2 == 0)
                             storeComplex<V>(o + (n / 2) * os + 2 * l, ld<V>(h + (n - 1) * s + l), V{});
                     });
}

template <int N>
void FFT::blockGroup(FFTN<N, float>& p, const float* in, int inChannels, int first, int frames, float* out,
                     int c0)
{
    // The batch plans' rows are compact, and a group of one channel runs on
    // fftn0 of stride 1: rows of the group's width either way.
    const int n = p.n;
    constexpr int fixed = N == 0 ? 1 : N;
    const std::size_t rowBytes = sizeof(float) * fixed;
    float* dst = out + static_cast<idx>(c0) * n;
    const int valid = std::clamp(inChannels - c0, 0, fixed);
    // The rows that hold frames: a .. b - 1.
    const idx a = in != nullptr && valid > 0 ? std::clamp<idx>(first, 0, n) : n;
    const idx b = in != nullptr && valid > 0 ? std::clamp<idx>(static_cast<idx>(first) + frames, a, n) : n;
    const float* src = a < b ? in + (a - first) * static_cast<idx>(inChannels) + c0 : nullptr;
    // Copies rows a .. b - 1 to w at the compact stride, lanes past the input's
    // channels zero.
    const auto stage = [&](float* w)
    {
        const float* from = src;
        if (valid == fixed)
            for (idx r = a; r < b; ++r, from += inChannels)
                std::memcpy(w + (r - a) * fixed, from, rowBytes);
        else
            for (idx r = a; r < b; ++r, from += inChannels)
                for (int l = 0; l < fixed; ++l)
                    w[(r - a) * fixed + l] = l < valid ? from[l] : 0.0f;
    };
    const float* h;
    if (N == 8 && n > 1 && p.ifac[p.nf - 1] <= 5)
    {
        // Eight lanes with a fixed first radix: the first stage reads the rows
        // that hold frames where they are (a whole group from the caller, else
        // from a compact copy) and takes the others as zeros.
        const float* rows = p.work2;
        idx stride = fixed;
        if (valid == fixed && src != nullptr)
        {
            rows = src;
            stride = inChannels;
        }
        else
            stage(p.work2);
        h = forwardStages(p, rows, stride, dst, a, b);
    }
    else
    {
        // Otherwise the whole padded input in work2 (n = 1: in place).
        float* w = n == 1 ? dst : p.work2;
        std::memset(w, 0, rowBytes * static_cast<std::size_t>(n));
        stage(w + a * fixed);
        if (n == 1) return;
        h = forwardStages(p, w, fixed, dst);
    }
    if (h != dst) std::memcpy(dst, h, rowBytes * static_cast<std::size_t>(n));
}

template <int N>
void FFT::backwardGroup(FFTN<N, float>& p, std::complex<float>* in, float* out, int c0, int C)
{
    const int n = p.n, lanes = lanesOf<N>(p.chan);
    const idx s = p.chan, S = C;
    const float* b = reinterpret_cast<const float*>(in + c0); // bin k at b + 2 k S
    const idx bs = 2 * S;
    float* y = out + c0;

    if (n == 1)
    {
        forLaneGroups<N>(lanes,
                         [&]<class V>(int l)
                         {
                             V re, im;
                             loadComplex<V>(b + 2 * l, re, im);
                             st(y + l, re);
                         });
        return;
    }

    float* w1 = p.work1;
    float* w2 = p.work2;
    const int* ifac = p.ifac.get();
    const int nf = p.nf;
    const float* wa = p.wa.get();
    const bool single = S == 1 && s == 1;

    // A single contiguous channel runs its trailing stages whose l1 is a
    // multiple of 8 (the stages with short rows) as eight lanes, as forward,
    // and the stages before them in the split layout when they allow it. Four
    // channels of compact rows (an output of 2 .. 4 channels) likewise run the
    // stages whose l1 is even as eight lanes, two k side by side.
    const bool four = N == 4 && S == 4 && s == 4;
    const int perLanes = single ? 8 : four ? 2 : 0; // k per eight lanes
    int laneStart = nf;
    if (perLanes > 0)
    {
        int l = n;
        for (int k1 = nf - 1; k1 >= 0; --k1)
        {
            l /= ifac[k1]; // l1 of stage k1: the product of the factors before it
            if (ifac[k1] > 5 || l % perLanes != 0) break;
            laneStart = k1;
        }
    }
    bool splitStages = single && laneStart < nf && laneStart > 0 && p.ws != nullptr;
    for (int k1 = 0, l = 1; splitStages && k1 < laneStart; ++k1)
    {
        const int ip = ifac[k1], ido = n / (l * ip);
        if ((ip != 2 && ip != 4) || ido % 2 != 0) splitStages = false;
        l *= ip;
    }
    const idx half = n / 2;

    // A first stage of radix 2 or 4 with even ido reads every pair of
    // half-complex elements as one bin: it reads the caller's bins directly.
    float* cur = w1;
    int l1 = 1, iw = 1, first = 0;
    if (!single && (ifac[0] == 2 || ifac[0] == 4) && (n / ifac[0]) % 2 == 0)
    {
        const int ip = ifac[0], ido = n / ip;
        p.backwardFirstFromBins(ip, ido, b, static_cast<int>(bs), w1, static_cast<int>(s), wa);
        l1 = ip;
        iw += (ip - 1) * ido;
        first = 1;
    }
    // Otherwise unpack the bins into half-complex rows of work1; the imaginary
    // parts of bin 0 and of the Nyquist bin are not read.
    else if (splitStages)
    {
        // Bins into the split layout: Re X_k is odd element k - 1, Im X_k even
        // element k; the imaginary parts of bin 0 and the Nyquist bin unread.
        float* even = w1;
        float* odd = w1 + half;
        even[0] = b[0];
        idx k = 1;
        for (; k + 8 <= half; k += 8)
        {
            f8 re, im;
            loadComplex<f8>(b + 2 * k, re, im);
            st(odd + k - 1, re);
            st(even + k, im);
        }
        for (; k < half; ++k)
        {
            odd[k - 1] = b[2 * k];
            even[k] = b[2 * k + 1];
        }
        odd[half - 1] = b[n];
    }
    else if (single)
    {
        w1[0] = b[0];
        std::memcpy(w1 + 1, b + 2, sizeof(float) * static_cast<std::size_t>(n - 1));
    }
    else
        forLaneGroups<N>(lanes,
                         [&]<class V>(int l)
                         {
                             V re, im;
                             loadComplex<V>(b + 2 * l, re, im);
                             st(w1 + l, re);
                             for (int k = 1; k <= (n - 1) / 2; ++k)
                             {
                                 loadComplex<V>(b + k * bs + 2 * l, re, im);
                                 st(w1 + (2 * k - 1) * s + l, re);
                                 st(w1 + 2 * k * s + l, im);
                             }
                             if (n % 2 == 0)
                             {
                                 loadComplex<V>(b + (n / 2) * bs + 2 * l, re, im);
                                 st(w1 + (n - 1) * s + l, re);
                             }
                         });

    // Factors from the first to the last; the last stage has ido = 1 and, when
    // its radix is fixed, writes the caller's output directly.
    for (int k1 = first; k1 < nf; ++k1)
    {
        const int ip = ifac[k1], l2 = ip * l1, ido = n / l2;
        const float* wa1 = wa + iw - 1;
        float* other = cur == w1 ? w2 : w1;
        const bool last = k1 == nf - 1;
        if (k1 >= laneStart)
        {
            if (k1 == laneStart)
            {
                // Into the lane layout: rows of ido * ip elements, l1 of them.
                if (four)
                    toPairs(cur, other, static_cast<idx>(ido) * ip, l1 / 2);
                else if (splitStages)
                    lanesAndSplit<false>(cur, other, static_cast<idx>(ido) * ip, l1 / 8, half);
                else
                    toLanes(cur, other, static_cast<idx>(ido) * ip, l1 / 8);
                std::swap(cur, other);
            }
            // The lane layout of the last stage's output (ido = 1) is FFTPACK's.
            backwardStage8(ip, ido, l1 / perLanes, cur, last ? y : other, wa1);
            if (last) return;
            cur = other;
        }
        else if (splitStages)
        {
            backwardStageSplit(ip, ido, l1, half, cur, other, p.ws.get() + iw - 1);
            cur = other;
        }
        else if (single && ip <= 5 && ido > 1 && ido <= kShortRows && l1 >= 8)
        {
            shortStage<false>(ip, ido, l1, cur, last ? y : other, wa1);
            if (last) return;
            cur = other;
        }
        else if (ip <= 5)
        {
            if (last)
            {
                p.backwardStage(ip, ido, l1, cur, static_cast<int>(s), y, static_cast<int>(S), wa1);
                return;
            }
            p.backwardStage(ip, ido, l1, cur, static_cast<int>(s), other, static_cast<int>(s), wa1);
            cur = other;
        }
        else
        {
            // Input in the cc role; the result stays there when ido > 1 and
            // moves to the ch role when ido = 1.
            p.dradbg(ido, ip, l1, ido * l1, cur, cur, cur, other, other, const_cast<float*>(wa1));
            if (ido == 1) cur = other;
        }
        iw += (ip - 1) * ido;
        l1 = l2;
    }
    for (int r = 0; r < n; ++r)
        std::memcpy(y + r * S, cur + r * s, sizeof(float) * static_cast<std::size_t>(lanes));
}

// ---------------------------------------------------------------- front end

FFT::FFT(std::size_t n, std::size_t C)
{
    checkDimensions(n, C);
    // The batch plans keep compact work rows of their own lane count.
    fftn1.emplace_back(n, 1);
    fftn4.emplace_back(n, 4);
    fftn8.emplace_back(n, 8);
    fftn0 = std::make_unique<FFTN<0, float>>(n, C);
    if (C > 0 && RaderPlan::applies(static_cast<int>(n)))
        rader = std::make_unique<RaderPlan>(static_cast<int>(n), static_cast<int>(C));
}

FFT::~FFT() = default;

void FFT::replanAll(std::size_t n, std::size_t C)
{
    checkDimensions(n, C);
    auto each = [this](auto&& f)
    {
        f(*fftn0);
        for (auto& p : fftn1)
            f(p);
        for (auto& p : fftn4)
            f(p);
        for (auto& p : fftn8)
            f(p);
    };
    try
    {
        // The batch plans' stride is their lane count; only fftn0 follows C.
        if (rader && (rader->size() != static_cast<int>(n) || rader->channels() != static_cast<int>(C)))
            rader.reset();
        fftn0->setSize(n, C);
        each([n](auto& p) { p.setSize(n, 0); });
        if (!rader && C > 0 && RaderPlan::applies(static_cast<int>(n)))
            rader = std::make_unique<RaderPlan>(static_cast<int>(n), static_cast<int>(C));
    }
    catch (const std::bad_alloc&)
    {
        // Some plans may already hold the new size: empty them all (size 0
        // allocates nothing) so the object stays consistent and transforms
        // nothing until it is re-planned.
        rader.reset();
        fftn0->setSize(0, C);
        each([](auto& p) { p.setSize(0, 0); });
        throw;
    }
}

void FFT::setSize(std::size_t n, std::size_t)
{
    replanAll(n, static_cast<std::size_t>(channels()));
}

void FFT::setChan(std::size_t C)
{
    replanAll(static_cast<std::size_t>(size()), C == 0 ? static_cast<std::size_t>(channels()) : C);
}

void FFT::growPerWorker()
{
    const std::size_t workers = static_cast<std::size_t>(ParallelPool::single.getNworkers());
    if (fftn1.size() >= workers) return;
    // Only when the pool has gained workers since the last transform: fresh
    // plans copied from worker 0's (this allocates, once).
    auto grow = [workers](auto& plans)
    {
        plans.reserve(workers);
        while (plans.size() < workers)
            plans.emplace_back(plans.front());
    };
    grow(fftn1);
    grow(fftn4);
    grow(fftn8);
}

template <class Group> void FFT::forGroups(Group&& group)
{
    const int C = fftn0->chan;
    if (C < 2)
    {
        group(*fftn0, 0);
        return;
    }

    // Batches of 8 channels, then at most one of 4, then single channels. The
    // passes need no alignment, so the split depends on the count only.
    const int d8 = C / 8, d4 = (C % 8) / 4, d1 = C % 4;
    // The job captures one reference, so std::function keeps it without
    // allocating.
    struct Batch
    {
        FFT* self;
        std::remove_reference_t<Group>* run;
        int d8, d4;
    } batch{this, &group, d8, d4};
    ParallelPool::single.run(
        [&batch](int job, int worker)
        {
            FFT& f = *batch.self;
            if (job < batch.d8)
                (*batch.run)(f.fftn8[worker], 8 * job);
            else if (job < batch.d8 + batch.d4)
                (*batch.run)(f.fftn4[worker], 8 * batch.d8 + 4 * (job - batch.d8));
            else
                (*batch.run)(f.fftn1[worker], 8 * batch.d8 + 4 * batch.d4 + (job - batch.d8 - batch.d4));
        },
        d8 + d4 + d1);
}

template <FFT::Direction dir, typename In, typename Out> void FFT::fn(In* in, Out* out)
{
    growPerWorker();
    const int C = fftn0->chan;
    if (fftn0->n == 0 || C == 0) return;
    if (rader)
    {
        if constexpr (dir == Direction::forward)
            rader->forward(in, out);
        else
            rader->backward(in, out);
        return;
    }
    forGroups(
        [&](auto& plan, int c0)
        {
            if constexpr (dir == Direction::forward)
                forwardGroup(plan, in, out, c0, C);
            else
                backwardGroup(plan, in, out, c0, C);
        });
}

void FFT::fft(float* in, std::complex<float>* out, ParallelPool&)
{
    fn<Direction::forward>(in, out);
}

void FFT::ifft(std::complex<float>* in, float* out, ParallelPool&)
{
    fn<Direction::backward>(in, out);
}

void FFT::fftBlock(const float* in, int inChannels, int first, int frames, float* out, ParallelPool&)
{
    growPerWorker();
    if (fftn0->n == 0 || fftn0->chan == 0) return;
    forGroups([&](auto& plan, int c0) { blockGroup(plan, in, inChannels, first, frames, out, c0); });
}

int FFT::laneGroup(int C, int c, int& c0) noexcept
{
    const int eights = C < 2 ? 0 : C / 8 * 8, fours = C < 2 ? 0 : (C % 8) / 4 * 4;
    if (c < eights)
    {
        c0 = c / 8 * 8;
        return 8;
    }
    if (c < eights + fours)
    {
        c0 = eights;
        return 4;
    }
    c0 = c;
    return 1;
}

std::size_t FFT::halfComplexIndex(int n, int C, int e, int c) noexcept
{
    int c0 = 0;
    const int w = laneGroup(C, c, c0);
    return static_cast<std::size_t>(c0) * static_cast<std::size_t>(n) +
           static_cast<std::size_t>(e) * static_cast<std::size_t>(w) + static_cast<std::size_t>(c - c0);
}

int FFT::roundup(int n)
{
    if (n <= 1) return n;
    constexpr std::int64_t largest = 16LL * 129140163LL; // 2^4 * 3^17
    if (n > largest)
        throw std::overflow_error("FFT::roundup: no size of the form 2^a 3^b above n fits an int");
    // The smallest 2^a 3^b >= n over all powers of 3 up to the first above n.
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t p3 = 1;; p3 *= 3)
    {
        std::int64_t m = p3;
        while (m < n)
            m *= 2;
        if (m < best) best = m;
        if (p3 >= n) break;
    }
    return static_cast<int>(best);
}

template class FFTN<0, float>;
template class FFTN<1, float>;
template class FFTN<4, float>;
template class FFTN<8, float>;
} // namespace tervik
