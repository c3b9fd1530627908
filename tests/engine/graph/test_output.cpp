#include "graph/output.h"

#include "core/errorcodes.h"
#include "dsp/bandlimit.h"
#include "dsp/resample.h"
#include "engine/allocationguard.h"
#include "engine/filterset_fixture.h"
#include "engine/input_fixture.h"
#include "formats/configfile.h"
#include "graph/inputstate.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <system_error>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace
{
constexpr double kPi = std::numbers::pi;

// Amplitude of the sinusoid at `freq` (cycles per frame) in channel c of the
// frames [from, to), by a direct DFT in double over that span.
double toneAmplitude(const std::vector<float>& x, int channels, int c, double freq, int from, int to)
{
    std::complex<double> acc = 0.0;
    for (int t = from; t < to; ++t)
        acc += double(x[std::size_t(t) * std::size_t(channels) + std::size_t(c)]) *
               std::polar(1.0, -2.0 * kPi * freq * t);
    return 2.0 * std::abs(acc) / double(to - from);
}

TEST(Notch, CancelsTheSteadyToneAndLeavesOtherSounds)
{
    struct Case
    {
        float fs;
        int U;
    };
    for (const Case row : {Case{96000.0f, 1}, Case{48000.0f, 2}, Case{44100.0f, 1}})
    {
        const int rate = int(row.fs) * row.U;
        const int frames = 2 * rate; // two seconds
        const int C = 3;
        const double tone = 136.0 / 1625.0; // cycles per output frame
        const double khz = 1000.0 / rate;
        // Channel 0: the tone with noise; 1: a 1 kHz tone; 2: both.
        std::mt19937 gen(7);
        std::normal_distribution<double> noise(0.0, 0.003);
        std::vector<float> x(std::size_t(frames) * C);
        for (int t = 0; t < frames; ++t)
        {
            const double a = 0.5 * std::cos(2 * kPi * tone * t + 0.3);
            const double b = 0.25 * std::sin(2 * kPi * khz * t);
            x[std::size_t(t) * C + 0] = float(a + noise(gen));
            x[std::size_t(t) * C + 1] = float(b);
            x[std::size_t(t) * C + 2] = float(a + b);
        }
        const std::vector<float> in = x;
        tervik::Notch notch(C, row.fs, row.U);
        ASSERT_EQ(notch.N1, rate);
        ASSERT_EQ(notch.N2, rate / 10);
        for (int t = 0; t < frames; t += 1045)
            notch.proc(x.data() + std::size_t(t) * C, std::min(1045, frames - t));

        // The last half second of the two.
        const int from = frames - rate / 2, to = frames;
        for (int c : {0, 2})
        {
            const double before = toneAmplitude(in, C, c, tone, from, to);
            const double after = toneAmplitude(x, C, c, tone, from, to);
            EXPECT_GT(20 * std::log10(before / after), 30.0) << row.fs << " x" << row.U << " channel " << c;
        }
        for (int c : {1, 2})
        {
            const double before = toneAmplitude(in, C, c, khz, from, to);
            const double after = toneAmplitude(x, C, c, khz, from, to);
            EXPECT_NEAR(20 * std::log10(after / before), 0.0, 0.5)
                << row.fs << " x" << row.U << " channel " << c;
        }
    }
}

// An output that pauses (the record output between takes) skips the frames it
// did not render: the tone went on meanwhile, and the learned estimate must
// meet it in phase again, or the canceller adds the tone back at the resume.
TEST(Notch, SkippedFramesKeepTheToneInPhase)
{
    const int C = 2, rate = 96000;
    const double tone = 136.0 / 1625.0;
    const auto toneAt = [&](std::int64_t t0, int n)
    {
        std::vector<float> b(std::size_t(n) * C);
        for (int t = 0; t < n; ++t)
            for (int c = 0; c < C; ++c)
                b[std::size_t(t) * C + c] = float(0.5 * std::cos(2 * kPi * tone * double(t0 + t) + 0.3 * c));
        return b;
    };
    // Frames skipped: a few, more than a table period, seconds and not a whole
    // number of periods; and rows rendered again (negative).
    for (const std::int64_t gap :
         {std::int64_t{1}, std::int64_t{1700}, std::int64_t{3} * rate + 17, std::int64_t{-700}})
    {
        tervik::Notch skipped(C, float(rate), 1), unskipped(C, float(rate), 1);
        for (tervik::Notch* n : {&skipped, &unskipped})
            for (int t = 0; t < 2 * rate; t += 1024)
            {
                std::vector<float> b = toneAt(t, std::min(1024, 2 * rate - t));
                n->proc(b.data(), int(b.size() / C));
            }
        ASSERT_FALSE(skipped.learning());
        skipped.skip(gap);

        const int n = rate / 10;
        const std::vector<float> in = toneAt(2 * rate + gap, n);
        std::vector<float> a = in, b = in;
        skipped.proc(a.data(), n);
        unskipped.proc(b.data(), n);
        for (int c = 0; c < C; ++c)
        {
            const double before = toneAmplitude(in, C, c, tone, 0, n);
            EXPECT_GT(20 * std::log10(before / toneAmplitude(a, C, c, tone, 0, n)), 30.0)
                << "gap " << gap << ", channel " << c;
            // The check bites: without the skip the tone comes back.
            EXPECT_LT(20 * std::log10(before / toneAmplitude(b, C, c, tone, 0, n)), 10.0)
                << "gap " << gap << ", channel " << c;
        }
    }
}

TEST(Notch, BurstAfterQuietFreezesTheLongTermEstimate)
{
    const int C = 2;
    tervik::Notch notch(C, 96000.0f, 1);
    std::vector<float> quiet(std::size_t(96000) * C, 0.0f);
    notch.proc(quiet.data(), 96000);
    EXPECT_EQ(notch.countA, notch.N1);
    EXPECT_EQ(notch.freeze, 0);

    // A burst at the tone's frequency: the short-term estimate jumps far above the
    // long-term one on the first frame.
    const auto burst = [&](int t0, int n)
    {
        std::vector<float> b(std::size_t(n) * C);
        for (int t = 0; t < n; ++t)
            for (int c = 0; c < C; ++c)
                b[std::size_t(t) * C + c] = float(0.5 * std::cos(2 * kPi * 136.0 / 1625.0 * (t0 + t)));
        return b;
    };
    std::vector<float> first = burst(96000, 1);
    notch.proc(first.data(), 1);
    ASSERT_EQ(notch.freeze, notch.N2);
    const std::vector<std::complex<float>> frozen = notch.A;
    const std::vector<std::complex<float>> shortTerm = notch.Bacc;

    std::vector<float> more = burst(96001, notch.N2);
    notch.proc(more.data(), notch.N2 - 1);
    EXPECT_EQ(notch.A, frozen) << "the long-term estimate learns during the freeze";
    EXPECT_NE(notch.Bacc, shortTerm);
    // The freeze is renewed while the burst is still far above the frozen estimate.
    EXPECT_GT(notch.freeze, 0);
}

// Eight channels at a time gives the bits of channel after channel: outputs,
// both estimates and the freeze, through learning, the steady state and a
// freezing burst, for channel counts with and without whole groups of eight.
TEST(Notch, ChannelsAtOnceMatchChannelByChannel)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.1f);
    for (int C : {1, 3, 5, 6, 7, 8, 12, 16, 33})
    {
        tervik::Notch vector(C, 9600.0f, 1), plain(C, 9600.0f, 1);
        bool froze = false;
        for (int block = 0; block < 12; ++block)
        {
            const int frames = 1000 + 13 * block;
            std::vector<float> x(std::size_t(frames) * std::size_t(C));
            for (int t = 0; t < frames; ++t)
                for (int c = 0; c < C; ++c)
                {
                    // A steady tone, then a burst at its frequency in blocks 9 and 10.
                    const float tone = float((block >= 9 && block <= 10 ? 2.0 : 0.05) *
                                             std::cos(2 * kPi * 136.0 / 1625.0 * (block * 1100 + t) + c));
                    x[std::size_t(t) * std::size_t(C) + std::size_t(c)] = tone + g(rng);
                }
            std::vector<float> y = x;
            vector.proc(x.data(), frames);
            plain.procScalar(y.data(), frames);
            ASSERT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0) << C << " " << block;
            ASSERT_EQ(vector.A, plain.A);
            ASSERT_EQ(vector.Bacc, plain.Bacc);
            ASSERT_EQ(vector.freeze, plain.freeze);
            froze = froze || vector.freeze > 0;
        }
        EXPECT_EQ(vector.countA, vector.N1);
        EXPECT_TRUE(froze) << "the burst did not freeze the long-term estimate";
    }
}

// The freeze test right at its threshold: with the short-term estimate a few
// units in the last place either side of 2 SA = SB scale^2, eight channels at a
// time decide as channel after channel does, for every step across it.
TEST(Notch, FreezeAtItsThresholdMatchesChannelByChannel)
{
    for (int C : {1, 5, 33})
    {
        tervik::Notch probe(C, 9600.0f, 1);
        const float alpha = float(probe.N1) / float(probe.N1 + 1);
        const float beta = float(probe.N2) / float(probe.N2 + 1);
        const float scale = float(probe.N1) / float(probe.N2);
        // b = f a puts SB scale^2 at 2 SA after one silent frame.
        const double f = std::sqrt(2.0) * alpha / (beta * scale);
        std::mt19937 rng(static_cast<unsigned>(C));
        std::uniform_real_distribution<float> u(0.5f, 1.0f);
        std::vector<std::complex<float>> a(static_cast<std::size_t>(C)), b(a.size());
        for (std::size_t c = 0; c < a.size(); ++c)
        {
            a[c] = {u(rng), u(rng)};
            b[c] = {float(f * a[c].real()), float(f * a[c].imag())};
        }
        int frozen = 0, steps = 0;
        for (int m = -48; m <= 48; ++m, ++steps)
        {
            tervik::Notch vector(C, 9600.0f, 1), plain(C, 9600.0f, 1);
            for (tervik::Notch* n : {&vector, &plain})
            {
                n->A = a;
                n->Bacc = b;
                float v = b[0].real();
                for (int i = 0; i < std::abs(m); ++i)
                    v = std::nextafter(v, m < 0 ? 0.0f : 2.0f);
                n->Bacc[0] = {v, b[0].imag()};
                n->countA = n->N1;
                n->countB = n->N2;
            }
            std::vector<float> x(static_cast<std::size_t>(C), 0.0f), y = x;
            vector.proc(x.data(), 1);
            plain.procScalar(y.data(), 1);
            ASSERT_EQ(vector.freeze, plain.freeze) << C << " channels, " << m << " ulps";
            ASSERT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0);
            frozen += plain.freeze > 0;
        }
        // The scan crossed the threshold.
        EXPECT_GT(frozen, 0) << C;
        EXPECT_LT(frozen, steps) << C;
    }
}

TEST(Notch, RateWithoutFramesSwitchesItOff)
{
    tervik::Notch notch(2, 0.0f, 1);
    EXPECT_EQ(notch.N1, 0);
    float x[4] = {1, 2, 3, 4};
    notch.proc(x, 2);
    EXPECT_EQ(x[3], 4.0f);
    EXPECT_EQ(notch.countA, 0);
}

constexpr float kFs = 96000.0f;
constexpr int kBlock = 1045; // the live block at 96 kHz

tervik::OutputState settingsFor(const std::string& name, float LF = 80.0f,
                                std::int64_t ringFrames = 8 * kBlock)
{
    tervik::OutputState s;
    s.beamformer = helpers::beamformerIndex(name);
    s.LF = LF;
    s.bufferSize = ringFrames;
    return s;
}

std::vector<float> readRing(const tervik::Output& out)
{
    const std::int64_t n = out.ring.loadWriteCount();
    std::vector<float> v(std::size_t(n) * out.ring.getRowWidth());
    tervik::CyclicalBufferReader<float> reader(const_cast<tervik::CyclicalBufferWriter<float>*>(&out.ring),
                                               0);
    reader.extractZero(int(n), v.data());
    return v;
}

// The same sum of sines on every capsule through two outputs of one input,
// `frames` frames in live blocks; the two rings' contents.
template <std::size_t K>
std::pair<std::vector<float>, std::vector<float>> renderTones(fixture::TestInput& input, tervik::Output& a,
                                                              tervik::Output& b, const double (&freqs)[K],
                                                              int frames)
{
    std::vector<float> x(std::size_t(frames) * 84);
    for (int t = 0; t < frames; ++t)
    {
        double v = 0;
        for (double f : freqs)
            v += std::sin(2 * kPi * f * t / kFs);
        for (int c = 0; c < 84; ++c)
            x[std::size_t(t) * 84 + std::size_t(c)] = float(0.05 * v);
    }
    for (int t = 0; t < frames; t += kBlock)
    {
        input.feed(x.data() + std::size_t(t) * 84, kBlock);
        a.proc(tervik::ParallelPool::single);
        b.proc(tervik::ParallelPool::single);
    }
    return {readRing(a), readRing(b)};
}

std::vector<float> noise(int frames, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(std::size_t(frames) * 84);
    for (float& x : v)
        x = d(gen);
    return v;
}

TEST(Output, MutedForTheFirstKernelLengthThenPrimedWithoutTransient)
{
    // A constant input: the omni's convolution output is constant after T frames;
    // the LFE beam of 5.1 (the omni times the crossover's low-pass at -10 dB)
    // must then hold that constant from the first frame it sounds.
    fixture::TestInput input(kFs, kBlock, 4, *tervik::getConfigFile());
    ASSERT_EQ(input.filterIn->T, 476);
    tervik::OutputState s51 = settingsFor("Surround 5.1", 0.0f);
    tervik::Output surround(input, s51, false);
    tervik::Output omni(input, settingsFor("Omnidirectional", 0.0f), false);
    ASSERT_EQ(surround.filter->beams, 6);
    ASSERT_TRUE(surround.filter->lfe[3]);
    EXPECT_EQ(surround.filter->LFE_f, 80.0f);
    EXPECT_TRUE(omni.filter->sos.empty() || omni.filter->sos[0].sections.empty());

    const std::vector<float> dc(std::size_t(kBlock) * 84, 0.01f);
    for (int block = 0; block < 6; ++block)
    {
        input.feed(dc.data(), kBlock);
        surround.proc(tervik::ParallelPool::single);
        omni.proc(tervik::ParallelPool::single);
        EXPECT_EQ(surround.filter->muteCounter, block == 0 ? kBlock : -1);
    }
    const std::vector<float> s = readRing(surround), o = readRing(omni);
    ASSERT_EQ(s.size(), std::size_t(6 * kBlock * 6));
    for (int t = 0; t < kBlock; ++t)
        for (int b = 0; b < 6; ++b)
            ASSERT_EQ(s[std::size_t(t) * 6 + b], 0.0f) << "frame " << t << " beam " << b;
    const float steady = o[std::size_t(6 * kBlock - 1)];
    ASSERT_GT(std::abs(steady), 1e-3f);
    for (int t = kBlock; t < 6 * kBlock; ++t)
    {
        ASSERT_NEAR(o[std::size_t(t)], steady, 1e-5f * std::abs(steady)) << t;
        ASSERT_NEAR(s[std::size_t(t) * 6 + 3], 0.31622776f * steady, 1e-3f * std::abs(steady)) << t;
        // The high-passed beams hold the high-pass's steady output for DC: none.
        ASSERT_NEAR(s[std::size_t(t) * 6 + 0], 0.0f, 1e-4f * std::abs(steady)) << t;
    }
}

TEST(Output, KernelSizeFollowsTheTemperatureAtSetUp)
{
    // 199 taps at 40202 Hz (25 C) stretched to 96 kHz: N0 = 476 taps, N = 486;
    // at 0 C the filters run at about 38480 Hz: N0 = 497, N = 512.
    struct Case
    {
        float celsius, fsEff;
        int N;
    };
    for (const Case row : {Case{25.0f, 40202.0f, 486}, Case{0.0f, 38480.0f, 512}})
    {
        fixture::TestInput input(kFs, kBlock, 4, *tervik::getConfigFile(), row.celsius);
        tervik::Output out(input, settingsFor("Omnidirectional"), false);
        EXPECT_NEAR(out.filter->fsEff, row.fsEff, 1.0f) << row.celsius;
        EXPECT_EQ(out.filter->kernelSize, row.N) << row.celsius;
        EXPECT_EQ(out.filter->taps, 199);
        EXPECT_EQ(out.filter->refreshSpectrum.size(), std::size_t(row.N / 2 + 1));
    }
}

// LF 0: no beam is compacted, so a refreshed kernel must equal a fresh set-up
// bit for bit. (Compaction divides the taps by a high-pass designed on the
// filter grid of the set-up temperature; a set-up at another temperature
// compacts with a corner moved by the same ratio as the grid, see below.)
TEST(Output, KernelRefreshFollowsTheTemperatureOneKernelPerCall)
{
    fixture::TestInput input(kFs, kBlock, 4, *tervik::getConfigFile(), 25.0f);
    tervik::Output a(input, settingsFor("Ambisonics 1st order", 0.0f), false);
    const int kernels = a.filter->beams * 84;
    ASSERT_EQ(kernels, 336);
    ASSERT_EQ(a.filter->kernelSize, 486);
    std::vector<std::vector<std::complex<float>>> setUp;
    for (const auto& c : a.filter->composers)
        setUp.emplace_back(c.composed(), c.composed() + c.bins());

    // No rows waiting: nothing is rendered, yet every call refreshes one kernel.
    // At the set-up temperature a whole pass reproduces every kernel exactly.
    for (int i = 0; i < kernels; ++i)
        a.proc(tervik::ParallelPool::single);
    EXPECT_FALSE(a.fresh);
    EXPECT_EQ(a.ring.loadWriteCount(), 0);
    EXPECT_EQ(a.filter->muteCounter, 0);
    EXPECT_EQ(a.filter->refreshIndex, 0);
    for (int i = 0; i < kernels; ++i)
        ASSERT_TRUE(std::equal(setUp[std::size_t(i)].begin(), setUp[std::size_t(i)].end(),
                               a.filter->composers[std::size_t(i)].composed()))
            << "kernel " << i;

    // A small step: the kernels stretch, yet the truncation window of a fresh
    // set-up stays where it was, so whole kernels and renders can be compared.
    input.metadata.temperature = 25.2f;
    a.proc(tervik::ParallelPool::single);
    EXPECT_FALSE(std::equal(setUp[0].begin(), setUp[0].end(), a.filter->composers[0].composed()));
    for (int i = 1; i < kernels; ++i)
        ASSERT_TRUE(std::equal(setUp[std::size_t(i)].begin(), setUp[std::size_t(i)].end(),
                               a.filter->composers[std::size_t(i)].composed()))
            << "kernel " << i;
    for (int i = 1; i < kernels; ++i)
        a.proc(tervik::ParallelPool::single);

    // A fresh set-up at the new temperature: the same store.
    tervik::Output b(input, settingsFor("Ambisonics 1st order", 0.0f), false);
    ASSERT_EQ(b.filter->kernelSize, a.filter->kernelSize);
    ASSERT_EQ(b.filter->shift, a.filter->shift);
    EXPECT_EQ(b.filter->fsEff, a.filter->fsEff);
    for (int i = 0; i < kernels; ++i)
    {
        const auto& ca = a.filter->composers[std::size_t(i)];
        const auto& cb = b.filter->composers[std::size_t(i)];
        ASSERT_TRUE(std::equal(ca.composed(), ca.composed() + ca.bins(), cb.composed())) << "kernel " << i;
    }
    const std::vector<float> x = noise(3 * kBlock, 3);
    for (int block = 0; block < 3; ++block)
    {
        input.feed(x.data() + std::size_t(block) * kBlock * 84, kBlock);
        a.proc(tervik::ParallelPool::single);
        b.proc(tervik::ParallelPool::single);
    }
    const std::vector<float> ra = readRing(a), rb = readRing(b);
    ASSERT_EQ(ra.size(), std::size_t(3 * kBlock * 4));
    EXPECT_EQ(ra, rb);
    float peak = 0;
    for (float v : ra)
        peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 1e-3f);
}

// With compaction the refreshed kernels keep the set-up temperature's
// compaction corner; they stay within a hair of a fresh set-up. The two
// set-ups may keep different windows of the N taps: the stretch moves the
// kernels' centroid by about a frame per 2 degrees, and their ends hold only
// rounding noise (some 100 dB under the peak), so either cut loses nothing.
// The comparison takes a's kernels to b's advance.
TEST(Output, CompactedKernelRefreshStaysCloseToAFreshSetUp)
{
    fixture::TestInput input(kFs, kBlock, 4, *tervik::getConfigFile(), 25.0f);
    tervik::Output a(input, settingsFor("Ambisonics 1st order", 80.0f), false);
    const int kernels = a.filter->beams * 84;
    input.metadata.temperature = 27.0f;
    for (int i = 0; i < kernels; ++i)
        a.proc(tervik::ParallelPool::single);
    tervik::Output b(input, settingsFor("Ambisonics 1st order", 80.0f), false);
    const int N = a.filter->kernelSize;
    ASSERT_EQ(b.filter->kernelSize, N);
    const int moved = b.filter->shift - a.filter->shift;
    double err = 0, ref = 0;
    for (int i = 0; i < kernels; ++i)
    {
        const auto& ca = a.filter->composers[std::size_t(i)];
        const auto& cb = b.filter->composers[std::size_t(i)];
        for (std::size_t k = 0; k < ca.bins(); ++k)
        {
            const std::complex<double> advanced =
                std::complex<double>(ca.composed()[k]) * std::polar(1.0, 2 * kPi * double(k) * moved / N);
            err += std::norm(advanced - std::complex<double>(cb.composed()[k]));
            ref += std::norm(std::complex<double>(cb.composed()[k]));
        }
    }
    std::printf("[ figures  ] compacted refresh vs fresh set-up at 27 C: relative RMS %.3g (windows %d "
                "frames apart)\n",
                std::sqrt(err / ref), moved);
    EXPECT_LT(std::sqrt(err / ref), 1e-2);
}

TEST(Output, RawArrayHasDiagonalKernelsAndNoRefresh)
{
    fixture::TestInput input(kFs, kBlock, 4, *tervik::getConfigFile());
    tervik::OutputState s = settingsFor("Raw array input");
    s.oversample = 2;
    tervik::Output raw(input, s, true);
    EXPECT_EQ(raw.filter->beams, 84);
    EXPECT_EQ(raw.filter->taps, 0);
    EXPECT_TRUE(raw.filter->conv.diagonal);
    EXPECT_TRUE(raw.filter->sos.empty());
    EXPECT_EQ(raw.filter->composers.size(), 84u);
    ASSERT_TRUE(raw.notch);
    EXPECT_EQ(raw.notch->N1, 192000);
    const std::vector<float> x = noise(2 * kBlock, 4);
    input.feed(x.data(), 2 * kBlock);
    raw.proc(tervik::ParallelPool::single);
    EXPECT_EQ(raw.filter->refreshIndex, 0);
    EXPECT_EQ(raw.ring.loadWriteCount(), 2 * 2 * kBlock);
    // The display resampler re-times by the input's rate, not the ring's.
    std::vector<float> a(50 * 84), b(50 * 84);
    tervik::quickResample(raw, 24000.0f, 50, a.data(), 0);
    tervik::quickResampleRing(raw.ring, kFs, 24000.0f, 50, b.data());
    EXPECT_EQ(a, b);
}

// Sines of `hz` on every capsule (0.05 each), `frames` frames in live blocks,
// through every output of `input`; their rings.
std::vector<std::vector<float>> renderSines(fixture::TestInput& input,
                                            const std::vector<tervik::Output*>& outs,
                                            const std::vector<double>& hz, int frames)
{
    std::vector<float> x(std::size_t(frames) * 84);
    for (int t = 0; t < frames; ++t)
    {
        double v = 0;
        for (double f : hz)
            v += std::sin(2 * kPi * f * t / kFs + f * 1e-3);
        for (int c = 0; c < 84; ++c)
            x[std::size_t(t) * 84 + std::size_t(c)] = float(0.05 * v);
    }
    for (int t = 0; t < frames; t += kBlock)
    {
        input.feed(x.data() + std::size_t(t) * 84, kBlock);
        for (tervik::Output* o : outs)
            o->proc(tervik::ParallelPool::single);
    }
    std::vector<std::vector<float>> rings;
    for (tervik::Output* o : outs)
        rings.push_back(readRing(*o));
    return rings;
}

// Complex amplitude of hz in channel c over `span` frames ending 2000 frames
// before the end, the span and the time origin `delay` frames later (a copy
// delayed by `delay` gives the same amplitude over the same part of the signal).
std::complex<double> phasor(const std::vector<float>& x, int channels, int c, double hz, int span,
                            int delay = 0)
{
    const int frames = int(x.size() / std::size_t(channels));
    const int from = frames - span - 2000 + delay;
    std::complex<double> acc = 0.0;
    for (int t = from; t < from + span; ++t)
        acc += double(x[std::size_t(t) * std::size_t(channels) + std::size_t(c)]) *
               std::polar(1.0, -2.0 * kPi * hz * (t - delay) / kFs);
    return 2.0 * acc / double(span);
}

// The band limit by the reader's rate, on an input with the graph's room: a 96 and
// a 48 kHz reader get the same kernels (the filter sets end near 20 kHz); a 44.1
// kHz reader's stop at 22.05 kHz. Every beam takes the delay of half the room,
// band limit or not. Below 20 kHz all three equal, in amplitude and phase, the
// kernels without a band limit (readerRate 0), and those equal the kernels of
// an input without room delayed by that half room; above the stop band nothing
// is left of a 30 and a 40 kHz sine, where the kernels without a band limit
// keep the filter sets' top bin. The product stops at the band's last bin, and
// rendering allocates nothing.
TEST(Output, BandLimitByTheReaderKeepsThePassbandAndOneDelay)
{
    const int room = tervik::bandLimitRoom(kFs);
    fixture::TestInput bare(kFs, kBlock, 4, *tervik::getConfigFile());
    tervik::Output old(bare, settingsFor("Cardioid", 80.0f, 40 * kBlock), false);
    fixture::TestInput input(kFs, kBlock, 4, *tervik::getConfigFile(), 25.0f, 84, room);
    std::vector<std::unique_ptr<tervik::Output>> outs;
    for (float reader : {0.0f, 96000.0f, 48000.0f, 44100.0f})
    {
        tervik::OutputState s = settingsFor("Cardioid", 80.0f, 40 * kBlock);
        s.readerRate = reader;
        outs.push_back(std::make_unique<tervik::Output>(input, s, false));
    }
    const tervik::MetaFilterOut& plain = *outs[0]->filter;
    EXPECT_FALSE(plain.band);
    EXPECT_EQ(plain.bandDelay, room / 2);
    EXPECT_EQ(plain.conv.getKmax(), input.filterIn->conv->L / 2);
    for (std::size_t i = 1; i < outs.size(); ++i)
    {
        const tervik::MetaFilterOut& f = *outs[i]->filter;
        ASSERT_TRUE(f.band) << i;
        EXPECT_EQ(f.bandDelay, room / 2) << i;
        EXPECT_EQ(f.shift, plain.shift) << i;
        EXPECT_EQ(f.conv.getKmax(), f.band.topBin(input.filterIn->conv->L, kFs)) << i;
        EXPECT_LE(f.conv.getKmax() * kFs / input.filterIn->conv->L, 24000.0) << i;
    }
    EXPECT_EQ(outs[2]->filter->band.stop, 24000.0);
    EXPECT_EQ(outs[3]->filter->band.stop, 22050.0);

    const std::vector<double> audible{100, 1000, 5000, 12000, 19000}, ultrasonic{30000, 40000};
    std::vector<double> all = audible;
    all.insert(all.end(), ultrasonic.begin(), ultrasonic.end());
    std::vector<tervik::Output*> raw;
    for (auto& o : outs)
        raw.push_back(o.get());
    const auto rings = renderSines(input, raw, all, 30 * kBlock);
    const auto withoutRoom = renderSines(bare, {&old}, all, 30 * kBlock);
    EXPECT_EQ(rings[1], rings[2]) << "96 and 48 kHz readers";

    const int span = 9600;
    const double ref = std::abs(phasor(rings[0], 1, 0, 1000, span));
    ASSERT_GT(ref, 1e-3);
    for (double hz : audible)
    {
        const std::complex<double> want = phasor(rings[0], 1, 0, hz, span);
        EXPECT_LT(
            std::abs(phasor(withoutRoom[0], 1, 0, hz, span) - phasor(rings[0], 1, 0, hz, span, room / 2)),
            1e-4 * ref)
            << hz << " Hz, without room";
        for (std::size_t i = 1; i < rings.size(); ++i)
            EXPECT_LT(std::abs(phasor(rings[i], 1, 0, hz, span) - want), 1e-4 * ref)
                << hz << " Hz, output " << i;
    }
    for (double hz : ultrasonic)
    {
        const double before = std::abs(phasor(rings[0], 1, 0, hz, span)) / ref;
        std::printf("[ figures  ] %5.0f Hz: %.1f dB re 1 kHz without the band limit", hz,
                    helpers::dB(before));
        for (std::size_t i = 1; i < rings.size(); ++i)
        {
            const double level = std::abs(phasor(rings[i], 1, 0, hz, span)) / ref;
            std::printf(", %.1f dB", helpers::dB(level));
            EXPECT_LT(helpers::dB(level), -120.0) << hz << " Hz, output " << i;
        }
        std::printf("\n");
    }

    // The refresh with the band limit allocates nothing either.
    const std::vector<float> x = noise(kBlock, 6);
    tervik::test::CountAllocations guard;
    input.feed(x.data(), kBlock);
    input.metadata.temperature = 31.0f;
    for (auto& o : outs)
        o->proc(tervik::ParallelPool::single);
    EXPECT_EQ(guard.count(), 0);
}

// The raw array keeps the capsules untouched for a reader at the capsules' rate
// (the recorder's; the room changes nothing), and below it keeps their delay:
// the low-pass is centred on the kernel's impulse.
TEST(Output, RawArrayKeepsItsDelayUnderTheBandLimit)
{
    fixture::TestInput bare(kFs, kBlock, 4, *tervik::getConfigFile());
    fixture::TestInput roomy(kFs, kBlock, 4, *tervik::getConfigFile(), 25.0f, 84, tervik::bandLimitRoom(kFs));
    tervik::OutputState s = settingsFor("Raw array input", 0.0f, 30 * kBlock);
    s.presence_f = 0.0f;
    tervik::Output old(bare, s, false), same(roomy, s, false);
    s.readerRate = 96000.0f;
    tervik::Output full(roomy, s, false);
    s.readerRate = 48000.0f;
    tervik::Output limited(roomy, s, false);
    EXPECT_FALSE(full.filter->band);
    ASSERT_TRUE(limited.filter->band);
    EXPECT_EQ(limited.filter->bandDelay, 0);

    const std::vector<double> hz{200, 3000, 17000, 33000};
    const auto a = renderSines(bare, {&old}, hz, 20 * kBlock);
    const auto b = renderSines(roomy, {&same, &full, &limited}, hz, 20 * kBlock);
    ASSERT_EQ(a[0].size(), b[0].size());
    for (std::size_t i = 0; i < a[0].size(); ++i)
    {
        EXPECT_NEAR(b[0][i], a[0][i], 1e-6f) << i;
        EXPECT_NEAR(b[1][i], a[0][i], 1e-6f) << i;
    }
    const int span = 9600;
    for (int c : {0, 41, 83})
    {
        const double ref = std::abs(phasor(a[0], 84, c, 3000, span));
        for (double f : {200.0, 3000.0, 17000.0})
            EXPECT_LT(std::abs(phasor(b[2], 84, c, f, span) - phasor(a[0], 84, c, f, span)), 1e-4 * ref)
                << f << " Hz, capsule " << c;
        EXPECT_GT(std::abs(phasor(a[0], 84, c, 33000, span)), 0.5 * ref);
        EXPECT_LT(helpers::dB(std::abs(phasor(b[2], 84, c, 33000, span)) / ref), -120.0) << c;
    }
}

TEST(Output, RenderingAllocatesNothing)
{
    fixture::TestInput input(kFs, kBlock, 4, *tervik::getConfigFile());
    tervik::Output toa(input, settingsFor("Ambisonics 3rd order"), true);
    tervik::Output raw(input, settingsFor("Raw array input"), true);
    const std::vector<float> x = noise(4 * kBlock, 5);
    tervik::test::CountAllocations guard;
    for (int block = 0; block < 4; ++block)
    {
        input.feed(x.data() + std::size_t(block) * kBlock * 84, kBlock);
        input.metadata.temperature = 25.0f + float(block);
        toa.proc(tervik::ParallelPool::single);
        raw.proc(tervik::ParallelPool::single);
    }
    EXPECT_EQ(guard.count(), 0);
    EXPECT_EQ(toa.ring.loadWriteCount(), 4 * kBlock);
}

// A configuration whose beamformer 0 has a real-sized filter set (so that the
// input half has its kernel length), 1 an orientation without beams, 2 a beam
// naming a channel the file lacks.
fixture::FakeConfig smallConfig()
{
    fixture::FakeConfig f;
    f.json = R"({"nchin":84,"beamformers":[
        {"name":"One","orientations":[{"name":"o","beams":[{"filename":"one.wav"}]}]},
        {"name":"Empty","orientations":[{"name":"o","beams":[]}]},
        {"name":"Bad","orientations":[{"name":"o","beams":[{"filename":"one.wav","channel":1}]}]}]})";
    std::vector<float> taps(199 * 84, 0.0f);
    for (int c = 0; c < 84; ++c)
        taps[std::size_t(99) * 84 + std::size_t(c)] = 1.0f / 84;
    f.files["one.wav"] = fixture::floatWave(199, 84, 40202, taps);
    return f;
}

TEST(Output, OrientationWithoutBeamsConsumesTheRowsAndRendersNothing)
{
    const fixture::FakeConfig f = smallConfig();
    const tervik::ConfigFile config = f.config();
    fixture::TestInput input(kFs, kBlock, 4, config);
    tervik::OutputState s;
    s.beamformer = 1;
    s.bufferSize = 4 * kBlock;
    tervik::Output empty(input, s, true, &config);
    EXPECT_EQ(empty.filter->beams, 0);
    const std::vector<float> x = noise(2 * kBlock, 6);
    input.feed(x.data(), 2 * kBlock);
    EXPECT_EQ(empty.filter->conv.getNframes(), 2 * kBlock);
    empty.proc(tervik::ParallelPool::single);
    EXPECT_EQ(empty.filter->conv.getNframes(), 0);
    EXPECT_EQ(empty.ring.loadWriteCount(), 0);

    s.beamformer = 2;
    try
    {
        tervik::Output bad(input, s, false, &config);
        ADD_FAILURE() << "no error";
    }
    catch (const std::error_code& e)
    {
        EXPECT_EQ(e, std::error_code(9, VelmoraErrorCategory::instance));
    }
}
TEST(Output, PresencePeakReachesItsGainAtItsFrequency)
{
    // Two outputs of one beam (the capsules' mean, a pure delay) on one input,
    // with and without the peak: their ratio is the peak's analytic response.
    const fixture::FakeConfig f = smallConfig();
    const tervik::ConfigFile config = f.config();
    fixture::TestInput input(kFs, kBlock, 4, config);
    const int frames = 24 * kBlock; // 0.2 s to measure after the start
    tervik::OutputState plain;
    plain.LF = 0.0f;
    plain.bufferSize = frames;
    plain.presence_f = 0.0f;
    tervik::OutputState peaked = plain;
    peaked.presence_f = 4000.0f;
    peaked.presence_boost = 6.0f;
    peaked.presence_Q = 2.0f;
    tervik::Output a(input, plain, false, &config), b(input, peaked, false, &config);
    ASSERT_EQ(a.filter->shift, b.filter->shift);

    const double freqs[] = {500.0, 2000.0, 4000.0, 8000.0};
    const auto [ra, rb] = renderTones(input, a, b, freqs, frames);
    const double g = std::pow(10.0, 6.0 / 20);
    for (double f : freqs)
    {
        // 0.2 s ending at the last frame: whole cycles of every frequency.
        const std::complex<double> h =
            std::complex<double>(1.0) + (g - 1) / std::complex<double>(1.0, 2.0 * (f / 4000.0 - 4000.0 / f));
        const double ratio = toneAmplitude(rb, 1, 0, f / kFs, frames - 19200, frames) /
                             toneAmplitude(ra, 1, 0, f / kFs, frames - 19200, frames);
        EXPECT_NEAR(20 * std::log10(ratio), 20 * std::log10(std::abs(h)), 0.05) << f << " Hz";
    }
}

TEST(Output, IntegratingBeamsMoveTheirLowEndIntoTheCascade)
{
    // Beam 0: a decaying odd step across the filter's centre (a leaky integrator,
    // its slope measure far above its energy); beam 1: a pure delay. Every
    // capsule weighs 1/84 in both.
    fixture::FakeConfig f;
    f.json = R"({"nchin":84,"beamformers":[{"name":"Two","orientations":[{"name":"o","beams":[
        {"filename":"two.wav","channel":0},{"filename":"two.wav","channel":1}]}]}]})";
    std::vector<float> taps(std::size_t(199) * 168, 0.0f);
    for (int t = 0; t < 199; ++t)
        for (int c = 0; c < 84; ++c)
        {
            const float step = t == 99 ? 0.0f : (t < 99 ? -0.01f : 0.01f) / 84;
            taps[std::size_t(t) * 168 + std::size_t(c)] = step * std::exp(-std::abs(t - 99) / 60.0f);
            taps[std::size_t(t) * 168 + 84 + std::size_t(c)] = t == 99 ? 1.0f / 84 : 0.0f;
        }
    f.files["two.wav"] = fixture::floatWave(199, 168, 40202, taps);
    const tervik::ConfigFile config = f.config();
    fixture::TestInput input(kFs, kBlock, 4, config);
    const int frames = 24 * kBlock;
    tervik::OutputState cut;
    cut.LF = 80.0f;
    cut.presence_f = 0.0f;
    cut.bufferSize = frames;
    tervik::OutputState flat = cut;
    flat.LF = 0.0f;
    tervik::Output a(input, cut, false, &config), b(input, flat, false, &config);

    // Compacted: the cascade holds the high-pass and the de-emphasis, whose pole
    // at z = 1 cancels one of the high-pass zeros; the delay keeps the high-pass.
    const float fsOut = kFs;
    const auto coefficients = [](const tervik::SOSFilter& f)
    {
        std::vector<double> v;
        for (const auto& s : f.sections)
        {
            v.insert(v.end(), s.b.begin(), s.b.end());
            v.insert(v.end(), s.a.begin(), s.a.end());
        }
        return v;
    };
    EXPECT_EQ(coefficients(a.filter->sos[0]), tervik::Deemphasis(80, 0, 4, false, 1000, fsOut).getSOS());
    EXPECT_EQ(coefficients(a.filter->sos[1]), tervik::Deemphasis(80, 0, 4, false, 0, fsOut).getSOS());
    EXPECT_TRUE(b.filter->sos[0].sections.empty()); // LF 0: nothing compacts, no cascade

    // Well above the low cut the compacted beam keeps the response it had uncut,
    // but for the de-emphasis taken out on the filters' grid and put back on the
    // output's (+0.4 dB at 4 kHz). Lower down the two differ by design: the
    // cascade's integrator goes on where the filter's truncated tails stopped.
    const double freqs[] = {1000.0, 2500.0, 4000.0};
    const auto [ra, rb] = renderTones(input, a, b, freqs, frames);
    for (double hz : freqs)
        for (int beam = 0; beam < 2; ++beam)
        {
            const double ratio = toneAmplitude(ra, 2, beam, hz / kFs, frames - 19200, frames) /
                                 toneAmplitude(rb, 2, beam, hz / kFs, frames - 19200, frames);
            const double hp = std::abs(
                tervik::Deemphasis(80, 0, 4, false, 0, fsOut).eval(std::polar(1.0, 2 * kPi * hz / kFs)));
            EXPECT_NEAR(20 * std::log10(ratio), 20 * std::log10(hp), 0.5) << hz << " Hz, beam " << beam;
        }
}
} // namespace
