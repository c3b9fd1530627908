#include "output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{
constexpr double kPi = 3.14159265358979323846;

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

TEST(Notch, RateWithoutFramesSwitchesItOff)
{
    tervik::Notch notch(2, 0.0f, 1);
    EXPECT_EQ(notch.N1, 0);
    float x[4] = {1, 2, 3, 4};
    notch.proc(x, 2);
    EXPECT_EQ(x[3], 4.0f);
    EXPECT_EQ(notch.countA, 0);
}
} // namespace
