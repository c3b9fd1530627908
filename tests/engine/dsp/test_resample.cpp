#include "dsp/resample.h"

#include "dsp/interp6.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace resample_tests
{

namespace
{
using Ring = tervik::CyclicalBufferWriter<float>;
using Reader = tervik::CyclicalBufferReader<float>;

constexpr double kPi = std::numbers::pi;

// A ring of `width` floats per row and `capacity` rows.
void shape(Ring& ring, int width, int capacity)
{
    ring.setRowWidth(static_cast<std::uint64_t>(width));
    ring.resize(static_cast<std::uint64_t>(capacity));
}

// Rows written to a ring, kept beside it as the reference: rows[r] is row r.
std::vector<std::vector<float>> fillRandom(Ring& ring, int width, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<std::vector<float>> rows(static_cast<size_t>(count), std::vector<float>(width));
    for (auto& row : rows)
    {
        for (auto& v : row)
            v = u(rng);
        ring.insert(1, row.data());
    }
    return rows;
}

// The six-tap sum at position p over the rows the test knows to be held.
std::vector<float> expectedAt(const std::vector<std::vector<float>>& rows, double p, long firstHeld,
                              long endHeld, int width)
{
    const double at = p + 0.5;
    const long f = static_cast<long>(std::floor(at));
    float w[6];
    tervik::interp6Weights(static_cast<float>(at - std::floor(at)) - 0.5f, w);
    std::vector<float> out(static_cast<size_t>(width), 0.0f);
    for (int i = 0; i < 6; ++i)
    {
        const long r = f - 3 + i;
        if (r >= firstHeld && r < endHeld)
            for (int c = 0; c < width; ++c)
                out[c] += w[i] * rows[static_cast<size_t>(r)][c];
    }
    return out;
}

// The band-limited reader's weights, computed here in double from their
// definition: a sinc windowed by a Kaiser window of beta 11.8 over +-8 taps,
// normalised to sum 1, for rows floor(q) - 7 .. floor(q) + 8 at q = p - 0.5.
std::vector<float> bandLimitedAt(const std::vector<std::vector<float>>& rows, double p, long firstHeld,
                                 long endHeld, int width)
{
    const auto i0 = [](double x)
    {
        double sum = 1, term = 1;
        for (int k = 1; k < 100; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
        }
        return sum;
    };
    const double q = p - 0.5;
    const long f = static_cast<long>(std::floor(q));
    double w[16], sum = 0;
    for (int i = 0; i < 16; ++i)
    {
        const double x = double(f - 7 + i) - q;
        const double sinc = x == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        const double r = x / 8;
        w[i] = std::fabs(r) < 1 ? sinc * i0(11.8 * std::sqrt(1 - r * r)) / i0(11.8) : 0.0;
        sum += w[i];
    }
    std::vector<float> out(static_cast<size_t>(width), 0.0f);
    for (int i = 0; i < 16; ++i)
    {
        const long r = f - 7 + i;
        if (r >= firstHeld && r < endHeld)
            for (int c = 0; c < width; ++c)
                out[c] += static_cast<float>(w[i] / sum) * rows[static_cast<size_t>(r)][c];
    }
    return out;
}

// The two readers of a ring: the rows their windows reach past the point, the
// sum they make over the rows the test knows to be held, and whether that sum
// is the same arithmetic (the six-tap weights are the engine's own).
struct Interpolator
{
    const char* name;
    void (*read)(Reader&, float*, double, double, int, int) noexcept;
    int reach;
    std::vector<float> (*expected)(const std::vector<std::vector<float>>&, double, long, long, int);
    bool sameArithmetic;
};
const Interpolator kInterpolators[] = {
    {"six-tap", tervik::resample, tervik::kResampleReach, expectedAt, true},
    {"band-limited", tervik::resampleBandLimited, tervik::kBandLimitedReach, bandLimitedAt, false}};

TEST(Resample, StepOneAtHalfFractionReturnsTheRows)
{
    for (const Interpolator& in : kInterpolators)
    {
        SCOPED_TRACE(in.name);
        Ring ring;
        shape(ring, 3, 64);
        const auto rows = fillRandom(ring, 3, 50, 1);
        Reader reader(&ring, 0);
        std::vector<float> out(30 * 3);
        in.read(reader, out.data(), 10.5, 1.0, 30, 3);
        for (int j = 0; j < 30; ++j)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(out[j * 3 + c], rows[10 + j][c], 2e-5f) << j << " " << c;
        // The reader stands its reach past the last interpolation point (row 40):
        // 43 for the six-tap read.
        EXPECT_EQ(reader.loadReadPosition(), 40 + in.reach);

        // A negative start is read from position 0.
        std::vector<float> fromZero(20 * 3), fromNegative(20 * 3);
        in.read(reader, fromZero.data(), 0.0, 0.75, 20, 3);
        in.read(reader, fromNegative.data(), -4.7, 0.75, 20, 3);
        EXPECT_EQ(fromZero, fromNegative);
    }
}

// Rows outside the ring (overwritten, not yet written, or below row 0) add nothing; the
// rows that remain keep their own weights.
TEST(Resample, RowsOutsideTheRingAddNothing)
{
    struct Case
    {
        const char* name;
        int capacity, written;
        double pos;
    };
    // The six-tap read's taps and the band-limited read's rows at the first point.
    const Case cases[] = {
        {"two taps overwritten", 32, 100, 69.2},       // taps 66..71, rows 61..76; ring holds 68..99
        {"all taps overwritten", 32, 100, 20.0},       // taps 17..22, rows 12..27
        {"two taps not yet written", 32, 100, 98.7},   // taps 96..101, rows 91..106
        {"taps below row 0", 100, 20, 0.0},            // taps -3..2; -3..-1 would alias 13..15
        {"first tap below row 0", 100, 20, 2.3},       // taps -1..4, rows -6..9
        {"start before row 0 clamped", 100, 20, -3.0}, // read at 0
        {"mid ring", 200, 150, 77.31},
    };
    for (const Interpolator& in : kInterpolators)
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << in.name << ", " << c.name);
            Ring ring;
            shape(ring, 2, c.capacity);
            const auto rows = fillRandom(ring, 2, c.written, 5);
            const long firstHeld = std::max(0, c.written - c.capacity);
            Reader reader(&ring, 0);
            float out[3 * 2];
            in.read(reader, out, c.pos, 0.25, 3, 2);
            for (int j = 0; j < 3; ++j)
            {
                const auto want = in.expected(rows, std::max(c.pos, 0.0) + 0.25 * j, firstHeld, c.written, 2);
                for (int ch = 0; ch < 2; ++ch)
                    if (in.sameArithmetic)
                        EXPECT_FLOAT_EQ(out[j * 2 + ch], want[std::size_t(ch)]) << j;
                    else
                        EXPECT_NEAR(out[j * 2 + ch], want[std::size_t(ch)], 2e-6f) << j;
            }
        }

    // A counter moved below zero holds no row at all.
    for (const Interpolator& in : kInterpolators)
    {
        Ring ring;
        shape(ring, 1, 50);
        fillRandom(ring, 1, 40, 9);
        ring.storeWriteCount(-30);
        ring.insert(10, std::vector<float>(10, 0.5f).data());
        Reader reader(&ring, 0);
        float out[4] = {1, 1, 1, 1};
        in.read(reader, out, 0.0, 1.0, 4, 1);
        for (float v : out)
            EXPECT_EQ(v, 0.0f) << in.name;
    }
}

TEST(Resample, ChannelsBeyondTheRowAndUnusablePositionsStayZero)
{
    for (const Interpolator& in : kInterpolators)
    {
        SCOPED_TRACE(in.name);
        Ring ring;
        shape(ring, 2, 64);
        const auto rows = fillRandom(ring, 2, 64, 3);
        Reader reader(&ring, 0);
        std::vector<float> out(4 * 3, 7.0f);
        in.read(reader, out.data(), 10.5, 1.0, 4, 3);
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_NEAR(out[j * 3], rows[10 + j][0], 2e-5f);
            EXPECT_EQ(out[j * 3 + 2], 0.0f);
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (double pos : {nan, 1e300})
        {
            std::fill(out.begin(), out.end(), 7.0f);
            in.read(reader, out.data(), pos, 1.0, 4, 3);
            for (float v : out)
                EXPECT_EQ(v, 0.0f) << pos;
        }
    }
}

// A sine held in the ring at one rate, read at another, against the exact sine at the
// interpolated position (less the half-frame delay). Error in dB relative to the signal.
// The weights are an optimised design whose gain ripples by about 1e-4 with the
// fraction, which sets a floor near -75 dB; above it the error grows with frequency.
TEST(Resample, SineAccuracyAcrossRates)
{
    struct Case
    {
        double ringRate, outRate;
        double freq;
        double maxErrorDb;
    };
    const Case cases[] = {
        {96000, 48000, 100, -70},   {96000, 48000, 1000, -70},  {96000, 48000, 5000, -70},
        {96000, 48000, 10000, -70}, {96000, 48000, 20000, -48}, {96000, 44100, 100, -70},
        {96000, 44100, 1000, -70},  {96000, 44100, 5000, -70},  {96000, 44100, 10000, -70},
        {96000, 44100, 20000, -48}, {48000, 96000, 1000, -70},  {48000, 96000, 5000, -70},
        {48000, 96000, 10000, -48}, {44100, 96000, 1000, -70},  {44100, 96000, 5000, -70},
        {44100, 96000, 10000, -40},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.ringRate << " -> " << c.outRate << " Hz, sine " << c.freq);
        // Channel 0 a sine, channel 1 the cosine of the same tone.
        const int held = 6000;
        Ring ring;
        shape(ring, 2, 8192);
        const double w = 2 * kPi * c.freq / c.ringRate;
        for (int r = 0; r < held; ++r)
        {
            const float row[2] = {static_cast<float>(std::sin(w * r + 0.3)),
                                  static_cast<float>(std::cos(w * r + 0.3))};
            ring.insert(1, row);
        }
        // Step 2 would keep one fraction for all frames: average over eight start fractions.
        const double step = c.ringRate / c.outRate;
        double err = 0, sig = 0;
        for (int k = 0; k < 8; ++k)
        {
            const double pos = 40 + k / 8.0 + 0.03;
            const int frames = static_cast<int>((held - 50 - pos) / step);
            std::vector<float> out(static_cast<size_t>(frames) * 2);
            Reader reader(&ring, 0);
            tervik::resample(reader, out.data(), pos, step, frames, 2);
            for (int j = 0; j < frames; ++j)
            {
                const double t = pos + j * step - 0.5;
                const double ref[2] = {std::sin(w * t + 0.3), std::cos(w * t + 0.3)};
                for (int ch = 0; ch < 2; ++ch)
                {
                    err += (out[j * 2 + ch] - ref[ch]) * (out[j * 2 + ch] - ref[ch]);
                    sig += ref[ch] * ref[ch];
                }
            }
        }
        const double db = 10 * std::log10(err / sig);
        std::printf("[ figures  ] ring %5.0f Hz read at %5.0f Hz, sine %5.0f Hz: error %7.1f dB\n",
                    c.ringRate, c.outRate, c.freq, db);
        EXPECT_LT(db, c.maxErrorDb);
    }
}

// A sine held in the ring at 96 kHz, read at the rates of the devices and
// exports, against the exact sine at each position (less the half frame): the
// error holds the passband error and every image that lands at the reader's
// rate. Up to a quarter of the ring's rate (24 kHz, where band-limited outputs
// end) it stays below -100 dB at every position, where the six-tap read reaches
// -48 dB at 20 kHz. Step 2 at whole rows keeps the fraction 0.5 for every frame
// (an export at 48 kHz); the others pass every fraction.
TEST(ResampleBandLimited, SineAccuracyUpToAQuarterOfTheRate)
{
    struct Case
    {
        double step, firstFraction;
    };
    const Case steps[] = {
        {2.0, 0.0}, {2.0 * (1 + 5e-5), 0.3}, {96000.0 / 44100.0, 0.1}, {96000.0 / 88200.0, 0.7},
        {0.5, 0.2}, {1.0 - 3e-5, 0.45}};
    for (double hz : {20.0, 1000.0, 9700.0, 15000.0, 20000.0, 22050.0, 24000.0})
        for (const Case& c : steps)
        {
            SCOPED_TRACE(testing::Message() << hz << " Hz, step " << c.step);
            const int held = 8000;
            Ring ring;
            shape(ring, 2, 8192);
            const double w = 2 * kPi * hz / 96000.0;
            for (int r = 0; r < held; ++r)
            {
                const float row[2] = {static_cast<float>(std::sin(w * r + 0.3)),
                                      static_cast<float>(std::cos(w * r + 0.3))};
                ring.insert(1, row);
            }
            const double pos = 40 + c.firstFraction;
            const int frames = static_cast<int>((held - 60 - pos) / c.step);
            std::vector<float> out(static_cast<size_t>(frames) * 2);
            Reader reader(&ring, 0);
            tervik::resampleBandLimited(reader, out.data(), pos, c.step, frames, 2);
            double worst = 0;
            for (int j = 0; j < frames; ++j)
            {
                const double t = pos + j * c.step - 0.5;
                worst = std::max({worst, std::fabs(out[j * 2] - std::sin(w * t + 0.3)),
                                  std::fabs(out[j * 2 + 1] - std::cos(w * t + 0.3))});
            }
            EXPECT_LT(20 * std::log10(worst), -100.0);
        }
}

// Rows hold their own index in channel 0 and its negative in channel 1.
void fillIndexed(Ring& ring, int capacity, long count)
{
    shape(ring, 2, capacity);
    for (long r = 0; r < count; ++r)
    {
        const float row[2] = {static_cast<float>(r), -static_cast<float>(r)};
        ring.insert(1, row);
    }
}

TEST(QuickResample, RatioFourTakesEveryFourthOfTheNewestFrames)
{
    Ring ring;
    fillIndexed(ring, 1000, 700);
    std::vector<float> out(50 * 2, -1.0f);
    tervik::quickResampleRing(ring, 96000, 24000, 50, out.data());
    for (int j = 0; j < 50; ++j)
    {
        EXPECT_EQ(out[j * 2], 500 + 4 * j) << j;
        EXPECT_EQ(out[j * 2 + 1], -(500 + 4 * j)) << j;
    }
    // Ratio 1 copies the newest n frames.
    tervik::quickResampleRing(ring, 24000, 24000, 50, out.data());
    for (int j = 0; j < 50; ++j)
        EXPECT_EQ(out[j * 2], 650 + j) << j;
}

TEST(QuickResample, NearestEarlierFrameAtOtherRatios)
{
    struct Case
    {
        float inputFs, rate;
        int n;
    };
    const Case cases[] = {{96000, 44100, 300}, {96000, 25000, 200}, {44100, 24000, 800}, {48000, 96000, 300}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.inputFs << " -> " << c.rate);
        Ring ring;
        fillIndexed(ring, 4096, 3000);
        std::vector<float> out(static_cast<size_t>(c.n) * 2);
        tervik::quickResampleRing(ring, c.inputFs, c.rate, c.n, out.data());
        const double ratio = static_cast<float>(c.inputFs / c.rate);
        const double oldest = 3000 - std::ceil(c.n * ratio);
        for (int j = 0; j < c.n; ++j)
        {
            // The newest ceil(n * ratio) frames, re-timed: frame j shows the frame at or
            // just before j * ratio frames after the oldest of them (the walk is summed
            // in single precision, a few hundredths of a frame off at most).
            const double row = out[j * 2];
            EXPECT_LE(row - oldest, std::floor(j * ratio + 0.05)) << j;
            EXPECT_GE(row - oldest, std::floor(j * ratio - 0.05)) << j;
            EXPECT_EQ(out[j * 2 + 1], -row);
        }
    }
}

// Every output frame is written, with zeros where the ring has no row.
TEST(QuickResample, EveryFrameIsWritten)
{
    struct Case
    {
        const char* name;
        int capacity;
        long written;
        float inputFs, rate;
        int n;
    };
    const Case cases[] = {
        {"fewer rows than the walk", 4096, 199, 96000, 24000, 50},
        {"no rows at all", 64, 0, 96000, 24000, 10},
        {"ratio 1, oldest rows overwritten", 30, 100, 24000, 24000, 50},
        {"ratio 4, oldest rows overwritten", 100, 1000, 96000, 24000, 50},
        {"rounding walks past the newest row", 90000, 90000, 96000, 30000, 25377},
        {"rate 0", 64, 64, 96000, 0, 10},
        {"rate NaN", 64, 64, 96000, std::numeric_limits<float>::quiet_NaN(), 10},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Ring ring;
        fillIndexed(ring, c.capacity, c.written);
        std::vector<float> out(static_cast<size_t>(c.n) * 2, std::numeric_limits<float>::quiet_NaN());
        tervik::quickResampleRing(ring, c.inputFs, c.rate, c.n, out.data());
        const long oldestHeld = std::max(0L, c.written - c.capacity);
        for (int j = 0; j < c.n; ++j)
        {
            const float v = out[j * 2];
            ASSERT_FALSE(std::isnan(v)) << "frame " << j << " not written";
            // Either a held row or silence.
            if (v != 0)
                EXPECT_TRUE(v >= oldestHeld && v < c.written) << j;
            else
                EXPECT_EQ(out[j * 2 + 1], 0.0f) << j;
        }
    }
    // Fewer rows than ceil(n * ratio): silence throughout.
    Ring ring;
    fillIndexed(ring, 4096, 199);
    std::vector<float> out(100, 5.0f);
    tervik::quickResampleRing(ring, 96000, 24000, 50, out.data());
    for (float v : out)
        EXPECT_EQ(v, 0.0f);
}
} // namespace
} // namespace resample_tests
