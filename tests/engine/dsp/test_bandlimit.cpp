// The outputs' band limits: which reader gets which low-pass, and the low-pass
// against its own transform computed here in double (passband ripple, stop band,
// delay, the bins response() leaves at zero).
#include "dsp/bandlimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace bandlimit_tests
{

namespace
{
constexpr double kPi = std::numbers::pi;

// The low-pass's transform at f Hz, taps centred on the middle one (zero phase).
double gainAt(const tervik::BandLimit& b, double f, double fs)
{
    const int centre = int(b.lowPass.size() / 2);
    double sum = 0;
    for (std::size_t t = 0; t < b.lowPass.size(); ++t)
        sum += b.lowPass[t] * std::cos(2 * kPi * f / fs * (double(t) - centre));
    return sum;
}

double dB(double v)
{
    return 20 * std::log10(std::max(std::fabs(v), 1e-300));
}

TEST(BandLimit, RoomHoldsTheSharpestStandardReader)
{
    // 20 to 22.05 kHz at 100 dB: Kaiser's length at 96 and 48 kHz.
    EXPECT_EQ(tervik::bandLimitRoom(96000.0), 302);
    EXPECT_EQ(tervik::bandLimitRoom(48000.0), 152);
    for (double fs : {0.0, -96000.0, std::nan("")})
        EXPECT_EQ(tervik::bandLimitRoom(fs), 0) << fs;
    for (double fs : {96000.0, 48000.0, 88200.0})
    {
        const int room = tervik::bandLimitRoom(fs);
        const tervik::BandLimit b = tervik::bandLimitFor(fs, 1, 44100.0, false, room);
        ASSERT_TRUE(b) << fs;
        EXPECT_EQ(b.pass, tervik::kBandPass) << fs;
        EXPECT_EQ(b.stop, tervik::kBandSharpestStop) << fs;
        EXPECT_GE(b.attenuation, tervik::kBandAttenuation - 1e-9) << fs;
        EXPECT_LE(b.lowPass.size(), std::size_t(room) + 1) << fs;
        EXPECT_EQ(room % 2, 0) << fs;
    }
}

// Which stop band each reader gets, for the beams and for the raw array, at 96 kHz.
TEST(BandLimit, StopBandFollowsTheReader)
{
    const int room = tervik::bandLimitRoom(96000.0);
    struct Case
    {
        double reader;
        bool raw;
        double stop; // 0: no band limit
        double pass;
    };
    const Case cases[] = {
        // Beams: the filter sets' band ends near 20 kHz: every reader's stop band
        // starts at 24 kHz at most. A reader that has not said its rate (the
        // view's, the recorder's) gets the kernels as they were.
        {0, false, 0, 0},
        {-1, false, 0, 0},
        {96000, false, 24000, 20000},
        {192000, false, 24000, 20000},
        {48000, false, 24000, 20000},
        {44100, false, 22050, 20000},
        // Below 44.1 kHz the transition keeps the width the room allows.
        {32000, false, 16000, 0},
        {22050, false, 11025, 0},
        // The raw array: untouched at or above the capsules' rate.
        {0, true, 0, 0},
        {96000, true, 0, 0},
        {192000, true, 0, 0},
        {88200, true, 44100, 20000},
        {48000, true, 24000, 20000},
        {44100, true, 22050, 20000},
    };
    double transition = 0; // of the readers below 44.1 kHz, the same for each
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "reader " << c.reader << (c.raw ? " raw" : " beams"));
        const tervik::BandLimit b = tervik::bandLimitFor(96000.0, 1, c.reader, c.raw, room);
        if (c.stop == 0)
        {
            EXPECT_FALSE(b);
            continue;
        }
        ASSERT_TRUE(b);
        EXPECT_EQ(b.stop, c.stop);
        if (c.pass > 0)
            EXPECT_EQ(b.pass, c.pass);
        else
        {
            if (transition == 0) transition = b.stop - b.pass;
            EXPECT_NEAR(b.stop - b.pass, transition, 1e-6);
            EXPECT_LT(transition, 2050.0);
            EXPECT_NEAR(b.attenuation, tervik::kBandAttenuation, 1e-9);
        }
        EXPECT_LE(b.attenuation, tervik::kBandMaxAttenuation);
        EXPECT_EQ(b.lowPass.size() % 2, 1u);
    }
    // Oversampled output of a 48 kHz input read at 96 kHz: its kernels end at
    // their own Nyquist frequency, the raw array's are untouched.
    const tervik::BandLimit b48 =
        tervik::bandLimitFor(48000.0, 2, 96000.0, false, tervik::bandLimitRoom(48000.0));
    ASSERT_TRUE(b48);
    EXPECT_EQ(b48.stop, 24000.0);
    EXPECT_FALSE(tervik::bandLimitFor(48000.0, 2, 96000.0, true, tervik::bandLimitRoom(48000.0)));
    // No room: no band limit.
    EXPECT_FALSE(tervik::bandLimitFor(96000.0, 1, 44100.0, false, 0));
    EXPECT_FALSE(tervik::bandLimitFor(96000.0, 1, 44100.0, false, 1));
}

// The low-pass meets its design on a grid of 25 Hz: unit gain at DC, within
// 10^(-A/20) of 1 up to pass, at least A - 1 dB down from stop to fs / 2 (Kaiser's
// estimates are close, not exact). Symmetric taps: zero phase about the centre.
TEST(BandLimit, LowPassMeetsItsDesign)
{
    const double fs = 96000.0;
    const int room = tervik::bandLimitRoom(fs);
    for (double reader : {96000.0, 44100.0, 32000.0})
    {
        const tervik::BandLimit b = tervik::bandLimitFor(fs, 1, reader, false, room);
        ASSERT_TRUE(b) << reader;
        const std::size_t M = b.lowPass.size();
        for (std::size_t t = 0; t < M / 2; ++t)
            EXPECT_EQ(b.lowPass[t], b.lowPass[M - 1 - t]) << reader << " tap " << t;
        EXPECT_NEAR(gainAt(b, 0.0, fs), 1.0, 1e-12);
        double ripple = 0, stopBand = 0;
        for (double f = 0; f <= fs / 2; f += 25)
        {
            const double g = gainAt(b, f, fs);
            if (f <= b.pass) ripple = std::max(ripple, std::fabs(g - 1));
            if (f >= b.stop) stopBand = std::max(stopBand, std::fabs(g));
        }
        std::printf("[ figures  ] reader %5.0f Hz: %zu taps, pass %.0f Hz ripple %.1f dB, stop %.0f Hz from "
                    "%.1f dB (design %.1f)\n",
                    reader, M, b.pass, dB(ripple), b.stop, dB(stopBand), -b.attenuation);
        EXPECT_LE(dB(ripple), -b.attenuation + 1) << reader;
        EXPECT_LE(dB(stopBand), -b.attenuation + 1) << reader;
    }
}

// response(): the transform of the delayed taps on the bins below stop, zero
// from stop on; topBin() names the last bin left.
TEST(BandLimit, ResponseIsTheDelayedLowPassBelowTheStopBand)
{
    const double fs = 96000.0;
    const tervik::BandLimit b = tervik::bandLimitFor(fs, 1, 48000.0, false, tervik::bandLimitRoom(fs));
    ASSERT_TRUE(b);
    for (int L : {1728, 1944})
        for (int delay : {0, 151})
        {
            SCOPED_TRACE(testing::Message() << "L " << L << " delay " << delay);
            const std::vector<std::complex<float>> H = b.response(L, fs, delay);
            ASSERT_EQ(H.size(), std::size_t(L / 2 + 1));
            const int top = b.topBin(L, fs);
            EXPECT_LT(top * fs / L, b.stop);
            EXPECT_GE((top + 1) * fs / L, b.stop);
            const int centre = int(b.lowPass.size() / 2);
            for (int k = 0; k <= L / 2; k += 7)
            {
                std::complex<double> want = 0;
                for (std::size_t t = 0; t < b.lowPass.size(); ++t)
                    want += b.lowPass[t] * std::polar(1.0, -2 * kPi * k * (double(t) - centre + delay) / L);
                if (k > top)
                    EXPECT_EQ(H[std::size_t(k)], std::complex<float>(0.0f)) << k;
                else
                    EXPECT_LT(std::abs(std::complex<double>(H[std::size_t(k)]) - want), 1e-6) << k;
            }
        }
    // No low-pass: the delay alone, on the whole band.
    const tervik::BandLimit none;
    const std::vector<std::complex<float>> delayOnly = none.response(16, fs, 3);
    ASSERT_EQ(delayOnly.size(), 9u);
    for (int k = 0; k <= 8; ++k)
        EXPECT_LT(std::abs(std::complex<double>(delayOnly[std::size_t(k)]) -
                           std::polar(1.0, -2 * kPi * k * 3 / 16)),
                  1e-6)
            << k;
    EXPECT_EQ(none.topBin(16, fs), 8);
}
} // namespace
} // namespace bandlimit_tests
