#include "graph/output.h"

#include "dsp/resample.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"

#include <algorithm>
#include <complex>
#include <stdexcept>

#include <cmath>
#include <numbers>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tervik
{
namespace
{
constexpr int kTableSize = 1625; // entries of the phasor table
} // namespace

Notch::Notch(int nChannels, float fs, int oversample)
    : table(std::size_t(kTableSize)), A(std::size_t(nChannels > 0 ? nChannels : 0)),
      Bacc(std::size_t(nChannels > 0 ? nChannels : 0)), channels(nChannels > 0 ? nChannels : 0)
{
    for (int i = 0; i < tableSize; ++i)
    {
        const float theta = float(2.0 * std::numbers::pi * double(turns * i) / double(tableSize));
        table[std::size_t(i)] = {std::cos(theta), std::sin(theta)};
    }
    const std::size_t lanes = (std::size_t(channels) + 7) / 8 * 8;
    for (auto* v : {&aRe, &aIm, &bRe, &bIm, &normA, &normB})
        v->assign(lanes, 0.0f);
    const float rate = fs * float(oversample);
    // A rate that is not a usable count leaves the canceller switched off.
    N1 = rate >= 1.0f && rate < 2.0e9f ? std::int32_t(rate) : 0;
    N2 = N1 / 10;
}

#if defined(__AVX2__)
namespace
{
// The eight lanes of v added in some order.
inline float laneSum(__m256 v) noexcept
{
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// The last n (1 .. 7) channels of a frame, lanes from n on zero, and back. A
// masked store is slow on some cores: four lanes go as one 128-bit store, the
// others one by one.
inline __m256 loadPart(const float* p, int n) noexcept
{
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    if (n < 4) return _mm256_zextps128_ps256(_mm_maskload_ps(p, _mm_cmpgt_epi32(_mm_set1_epi32(n), lane)));
    if (n == 4) return _mm256_zextps128_ps256(_mm_loadu_ps(p));
    const __m128 hi = _mm_maskload_ps(p + 4, _mm_cmpgt_epi32(_mm_set1_epi32(n - 4), lane));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), hi, 1);
}
inline void storePart(float* p, int n, __m256 v) noexcept
{
    __m128 part = _mm256_castps256_ps128(v);
    if (n >= 4)
    {
        _mm_storeu_ps(p, part);
        if (n == 4) return;
        part = _mm256_extractf128_ps(v, 1);
        p += 4;
        n -= 4;
    }
    alignas(16) float t[4];
    _mm_store_ps(t, part);
    for (int l = 0; l < n; ++l)
        p[l] = t[l];
}
} // namespace
#endif

void Notch::proc(float* data, int frames) noexcept
{
#if defined(__AVX2__)
    if (N1 == 0 || channels == 0 || frames <= 0) return;
    const int C = channels;
    for (int c = 0; c < C; ++c)
    {
        aRe[std::size_t(c)] = A[std::size_t(c)].real();
        aIm[std::size_t(c)] = A[std::size_t(c)].imag();
        bRe[std::size_t(c)] = Bacc[std::size_t(c)].real();
        bIm[std::size_t(c)] = Bacc[std::size_t(c)].imag();
    }
    const float ratioA = float(N1) / float(N1 + 1);
    const float ratioB = float(N2) / float(N2 + 1);
    const float scale = float(N1) / float(N2);
    const int whole = C / 8 * 8, rest = C - whole;
    // The freeze test compares 2 SA with SB scale^2, SA and SB summed in channel
    // order as the plain form adds. The lanes' sums in another order decide it
    // unless the two sides are closer than the orders can differ: C non-negative
    // terms added in any order lie within (C - 1) u of their exact sum (u = 2^-24),
    // and SB scale scale rounds twice more, so a margin of (2 C + 8) u covers both
    // sides. Closer than that (or not finite), the channel-order sums decide.
    const double margin = double(2 * C + 8) * 0x1p-24;
    const double k = double(scale) * double(scale); // exact: two floats
    const auto burst = [&](__m256 sumA, __m256 sumB)
    {
        const double x = 2.0 * double(laneSum(sumA)), y = double(laneSum(sumB)) * k;
        if (x < 1e37 && y < 1e37)
        {
            if (x * (1.0 + margin) < y * (1.0 - margin)) return true;
            if (x * (1.0 - margin) > y * (1.0 + margin)) return false;
        }
        float SA = 0.0f, SB = 0.0f;
        for (int c = 0; c < C; ++c)
        {
            SA += normA[std::size_t(c)];
            SB += normB[std::size_t(c)];
        }
        return 2.0f * SA < SB * scale * scale;
    };
    // One frame of eight channels: the estimates of those lanes updated in s,
    // x overwritten; the lanes' norms stored and added to the sums.
    struct Lanes
    {
        __m256 ar, ai, br, bi;
    };
    const auto channels8 = [&](float* x, int c, Lanes& s, __m256 wr, __m256 wi, __m256 va, __m256 vb,
                               __m256 vg, bool learn, __m256& sumA, __m256& sumB)
    {
        // Per lane the scalar form's operations: xw = x w; a = alpha (a + xw);
        // b = beta (b + xw); x -= gain Re(conj(a) w), where Re(conj(a) w) is
        // ar wr - (-ai) wi, which equals ar wr + ai wi bit for bit.
        const bool partial = c == whole;
        const __m256 xv = partial ? loadPart(x + c, rest) : _mm256_loadu_ps(x + c);
        const __m256 xr = _mm256_mul_ps(xv, wr), xi = _mm256_mul_ps(xv, wi);
        if (learn)
        {
            s.ar = _mm256_mul_ps(va, _mm256_add_ps(s.ar, xr));
            s.ai = _mm256_mul_ps(va, _mm256_add_ps(s.ai, xi));
        }
        s.br = _mm256_mul_ps(vb, _mm256_add_ps(s.br, xr));
        s.bi = _mm256_mul_ps(vb, _mm256_add_ps(s.bi, xi));
        const __m256 y = _mm256_sub_ps(
            xv, _mm256_mul_ps(vg, _mm256_add_ps(_mm256_mul_ps(s.ar, wr), _mm256_mul_ps(s.ai, wi))));
        if (partial)
            storePart(x + c, rest, y);
        else
            _mm256_storeu_ps(x + c, y);
        // Lanes past C hold zeros in every estimate: their norms add nothing.
        const __m256 nA = _mm256_add_ps(_mm256_mul_ps(s.ar, s.ar), _mm256_mul_ps(s.ai, s.ai));
        const __m256 nB = _mm256_add_ps(_mm256_mul_ps(s.br, s.br), _mm256_mul_ps(s.bi, s.bi));
        _mm256_storeu_ps(normA.data() + c, nA);
        _mm256_storeu_ps(normB.data() + c, nB);
        sumA = _mm256_add_ps(sumA, nA);
        sumB = _mm256_add_ps(sumB, nB);
    };
    const auto load = [&](int c)
    {
        return Lanes{_mm256_loadu_ps(aRe.data() + c), _mm256_loadu_ps(aIm.data() + c),
                     _mm256_loadu_ps(bRe.data() + c), _mm256_loadu_ps(bIm.data() + c)};
    };
    const auto store = [&](int c, const Lanes& s)
    {
        _mm256_storeu_ps(aRe.data() + c, s.ar);
        _mm256_storeu_ps(aIm.data() + c, s.ai);
        _mm256_storeu_ps(bRe.data() + c, s.br);
        _mm256_storeu_ps(bIm.data() + c, s.bi);
    };
    // Up to eight channels keep their estimates in registers for the whole
    // call; more go through the arrays group by group.
    Lanes one = load(0);
    float gain = 0.0f;
    std::int32_t gainCount = -1;
    for (int t = 0; t < frames; ++t)
    {
        float alpha = ratioA, beta = ratioB;
        if (countA < N1)
        {
            ++countA;
            alpha = 1.0f;
        }
        if (countB < N2)
        {
            ++countB;
            beta = 1.0f;
        }
        if (countA != gainCount)
        {
            gain = 2.0f / float(countA);
            gainCount = countA;
        }
        const std::complex<float> w = table[std::size_t(phase)];
        const __m256 wr = _mm256_set1_ps(w.real()), wi = _mm256_set1_ps(w.imag());
        const __m256 va = _mm256_set1_ps(alpha), vb = _mm256_set1_ps(beta), vg = _mm256_set1_ps(gain);
        const bool learn = freeze == 0;
        float* x = data + std::size_t(t) * std::size_t(C);
        __m256 sumA = _mm256_setzero_ps(), sumB = sumA;
        if (C <= 8)
            channels8(x, 0, one, wr, wi, va, vb, vg, learn, sumA, sumB);
        else
            for (int c = 0; c < C; c += 8)
            {
                Lanes s = load(c);
                channels8(x, c, s, wr, wi, va, vb, vg, learn, sumA, sumB);
                store(c, s);
            }
        if (freeze > 0) --freeze;
        if (countA == N1 && burst(sumA, sumB)) freeze = N2;
        if (++phase == tableSize) phase = 0;
    }
    if (C <= 8) store(0, one);
    for (int c = 0; c < C; ++c)
    {
        A[std::size_t(c)] = {aRe[std::size_t(c)], aIm[std::size_t(c)]};
        Bacc[std::size_t(c)] = {bRe[std::size_t(c)], bIm[std::size_t(c)]};
    }
#else
    procScalar(data, frames);
#endif
}

void Notch::skip(std::int64_t frames) noexcept
{
    if (tableSize <= 0) return;
    const std::int64_t t = (static_cast<std::int64_t>(phase) + frames % tableSize + tableSize) % tableSize;
    phase = static_cast<std::int32_t>(t);
}

void Notch::procScalar(float* data, int frames) noexcept
{
    if (N1 == 0 || channels == 0) return;
    const float ratioA = float(N1) / float(N1 + 1);
    const float ratioB = float(N2) / float(N2 + 1);
    const float scale = float(N1) / float(N2);
    for (int t = 0; t < frames; ++t)
    {
        float alpha = ratioA, beta = ratioB;
        if (countA < N1)
        {
            ++countA;
            alpha = 1.0f;
        }
        if (countB < N2)
        {
            ++countB;
            beta = 1.0f;
        }
        const std::complex<float> w = table[std::size_t(phase)];
        const float gain = 2.0f / float(countA);
        float SA = 0.0f, SB = 0.0f;
        float* x = data + std::size_t(t) * std::size_t(channels);
        for (int c = 0; c < channels; ++c)
        {
            const std::complex<float> xw = x[c] * w;
            std::complex<float>& a = A[std::size_t(c)];
            std::complex<float>& b = Bacc[std::size_t(c)];
            if (freeze == 0) a = alpha * (a + xw);
            b = beta * (b + xw);
            x[c] -= gain * (std::conj(a) * w).real();
            SA += std::norm(a);
            SB += std::norm(b);
        }
        if (freeze > 0) --freeze;
        if (countA == N1 && 2.0f * SA < SB * scale * scale) freeze = N2;
        if (++phase == tableSize) phase = 0;
    }
}
} // namespace tervik

namespace tervik
{
Output::Output(InputBase& in, const OutputState& s, bool toneCanceller, const ConfigFile* config)
    : beamformer(s.beamformer), orientation(s.orientation), LF(s.LF), LFE_f(s.LFE_f), LFE_n(s.LFE_n),
      presence_f(s.presence_f), presence_boost(s.presence_boost), presence_Q(s.presence_Q),
      oversample(s.oversample), readerRate(s.readerRate), input(&in)
{
    if (!in.filterIn) throw std::invalid_argument("output on an input without filter");
    filter = std::make_unique<MetaFilterOut>(in.filterIn, config);
    filter->setBeamformer(beamformer, orientation, LF, LFE_f, LFE_n, presence_f, presence_boost, presence_Q,
                          oversample, readerRate);
    const int beams = filter->beams;
    ring.setRowWidth(std::uint64_t(beams));
    ring.resize(std::uint64_t(std::max<std::int64_t>(s.bufferSize, 0)));
    const ConvMtxIn& conv = *in.filterIn->conv;
    scratch.assign(
        std::size_t(conv.n) * conv.ring.getCapacity() * std::size_t(oversample) * std::size_t(beams), 0.0f);
    if (toneCanceller) notch = std::make_unique<Notch>(beams, in.getFs(), oversample);
}

Output::~Output() = default;

void Output::proc(ParallelPool& pool)
{
    fresh = false;
    MetaFilterOut& f = *filter;
    const int U = f.oversample;
    const int beams = f.beams;
    // At most what the ring of block spectra holds, which scratch is sized for.
    const int F = f.conv.getNframes();
    const std::size_t frames = std::size_t(U) * std::size_t(F);
    const std::size_t samples = std::min(frames * std::size_t(beams), scratch.size());
    const int rendered = beams > 0 ? int(samples / std::size_t(beams) / std::size_t(U)) : F;

    f.refresh(effectiveFilterRate(f.temperature->load(std::memory_order_relaxed), f.k));
    f.conv.proc(beams > 0 ? scratch.data() : nullptr, rendered, pool);
    if (samples == 0) return;
    const int outFrames = U * rendered;
    f.cascade(scratch.data(), outFrames, rendered, pool);
    if (notch) notch->proc(scratch.data(), outFrames);
    ring.insert(outFrames, scratch.data());
}

void quickResample(Output& output, float rate, int n, float* dst, int) noexcept
{
    quickResampleRing(output.ring, output.input->getFs(), rate, n, dst);
}
} // namespace tervik
