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
    const int whole = C / 8 * 8;
    const __m256i tail =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(C - whole), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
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
        const __m256 wr = _mm256_set1_ps(w.real()), wi = _mm256_set1_ps(w.imag());
        const __m256 va = _mm256_set1_ps(alpha), vb = _mm256_set1_ps(beta), vg = _mm256_set1_ps(gain);
        const bool learn = freeze == 0;
        float* x = data + std::size_t(t) * std::size_t(C);
        // Per lane the scalar form's operations: xw = x w; a = alpha (a + xw);
        // b = beta (b + xw); x -= gain Re(conj(a) w), where Re(conj(a) w) is
        // ar wr - (-ai) wi, which equals ar wr + ai wi bit for bit.
        for (int c = 0; c < C; c += 8)
        {
            const bool partial = c == whole;
            const __m256 xv = partial ? _mm256_maskload_ps(x + c, tail) : _mm256_loadu_ps(x + c);
            const __m256 xr = _mm256_mul_ps(xv, wr), xi = _mm256_mul_ps(xv, wi);
            __m256 ar = _mm256_loadu_ps(aRe.data() + c), ai = _mm256_loadu_ps(aIm.data() + c);
            if (learn)
            {
                ar = _mm256_mul_ps(va, _mm256_add_ps(ar, xr));
                ai = _mm256_mul_ps(va, _mm256_add_ps(ai, xi));
                _mm256_storeu_ps(aRe.data() + c, ar);
                _mm256_storeu_ps(aIm.data() + c, ai);
            }
            const __m256 br = _mm256_mul_ps(vb, _mm256_add_ps(_mm256_loadu_ps(bRe.data() + c), xr));
            const __m256 bi = _mm256_mul_ps(vb, _mm256_add_ps(_mm256_loadu_ps(bIm.data() + c), xi));
            _mm256_storeu_ps(bRe.data() + c, br);
            _mm256_storeu_ps(bIm.data() + c, bi);
            const __m256 y = _mm256_sub_ps(
                xv, _mm256_mul_ps(vg, _mm256_add_ps(_mm256_mul_ps(ar, wr), _mm256_mul_ps(ai, wi))));
            if (partial)
                _mm256_maskstore_ps(x + c, tail, y);
            else
                _mm256_storeu_ps(x + c, y);
            _mm256_storeu_ps(normA.data() + c, _mm256_add_ps(_mm256_mul_ps(ar, ar), _mm256_mul_ps(ai, ai)));
            _mm256_storeu_ps(normB.data() + c, _mm256_add_ps(_mm256_mul_ps(br, br), _mm256_mul_ps(bi, bi)));
        }
        // The sums over the channels in channel order, as the scalar form adds.
        float SA = 0.0f, SB = 0.0f;
        for (int c = 0; c < C; ++c)
        {
            SA += normA[std::size_t(c)];
            SB += normB[std::size_t(c)];
        }
        if (freeze > 0) --freeze;
        if (countA == N1 && 2.0f * SA < SB * scale * scale) freeze = N2;
        if (++phase == tableSize) phase = 0;
    }
    for (int c = 0; c < C; ++c)
    {
        A[std::size_t(c)] = {aRe[std::size_t(c)], aIm[std::size_t(c)]};
        Bacc[std::size_t(c)] = {bRe[std::size_t(c)], bIm[std::size_t(c)]};
    }
#else
    procScalar(data, frames);
#endif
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
