#include "graph/output.h"

#include "dsp/resample.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"

#include <algorithm>
#include <stdexcept>

#include <cmath>
#include <numbers>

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
    const float rate = fs * float(oversample);
    // A rate that is not a usable count leaves the canceller switched off.
    N1 = rate >= 1.0f && rate < 2.0e9f ? std::int32_t(rate) : 0;
    N2 = N1 / 10;
}

void Notch::proc(float* data, int frames) noexcept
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
      oversample(s.oversample), input(&in)
{
    if (!in.filterIn) throw std::invalid_argument("output on an input without filter");
    filter = std::make_unique<MetaFilterOut>(in.filterIn, config);
    filter->setBeamformer(beamformer, orientation, LF, LFE_f, LFE_n, presence_f, presence_boost, presence_Q,
                          oversample);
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
