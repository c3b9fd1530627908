// In-band metadata: bit layout, extraction, the recorder's embedding rule, and a
// round trip through the sound-file layer's integer quantisation.
#include "formats/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

using namespace tervik;

namespace
{
constexpr int kChannels = 84;

// What the sound-file layer does to a float sample written to, then read from, a
// WAVE file of `bits`-bit integers: trunc(x * 2^(bits-1)) in single precision,
// clamped to the integer range, and divided by 2^(bits-1) when read.
float throughIntegerFile(float x, int bits)
{
    const float q = std::ldexp(1.0f, bits - 1);
    const float t = std::clamp(std::trunc(x * q), -q, q - 1.0f);
    return t / q;
}

// The sample the microphone sends: integer value n with its lowest bit replaced.
float micSample(std::int32_t n, int bit, int bits = 24)
{
    return static_cast<float>((n & ~1) | bit) / std::ldexp(1.0f, bits - 1);
}

MetadataWords randomWords(std::mt19937& rng)
{
    std::uniform_int_distribution<int> w(0, 0xFFFF);
    MetadataWords words{};
    for (auto& v : words)
        v = static_cast<std::uint16_t>(w(rng));
    return words;
}

// A block whose samples carry `words`, every frame alike.
std::vector<float> micBlock(const MetadataWords& words, int frames, std::mt19937& rng,
                            int channels = kChannels)
{
    std::uniform_int_distribution<std::int32_t> n(-(1 << 23), (1 << 23) - 1);
    std::vector<float> block(static_cast<std::size_t>(frames * channels));
    for (int f = 0; f < frames; ++f)
        for (int j = 0; j < channels; ++j)
            block[static_cast<std::size_t>(f * channels + j)] = micSample(
                n(rng), j < 80 ? (words[static_cast<std::size_t>(j / 16)] >> (j % 16)) & 1 : n(rng) & 1);
    return block;
}

MetadataWords decoded(const Metadata& m)
{
    return metadataWords(m);
}
} // namespace

TEST(Metadata, GainIsSqrt4000)
{
    EXPECT_EQ(kMetadataGain, std::sqrt(4000.0f));
    EXPECT_FLOAT_EQ(kMetadataGain, 63.245552f);
    EXPECT_NEAR(20.0 * std::log10(kMetadataGain), 36.02, 0.005);
    EXPECT_FLOAT_EQ(kMetadataWriteScale, 0.015811387f);
    const MetadataExtractor e(kChannels);
    EXPECT_EQ(e.bits, 24);
    EXPECT_EQ(e.gain, kMetadataGain);
}

TEST(Metadata, FixedPointWords)
{
    struct Case
    {
        float value;
        std::uint16_t word;
        float back;
    } cases[] = {
        {-0.5f, 0xFF80, -0.5f},
        {-5.0f, 0xFB00, -5.0f},
        {25.0f, 0x1900, 25.0f},
        {0.0f, 0x0000, 0.0f},
        {1.5f / 256, 0x0001, 1.0f / 256},   // truncated toward zero
        {-1.5f / 256, 0xFFFF, -1.0f / 256}, // ... on both sides
        {200.0f, 0x7FFF, 32767.0f / 256},   // saturated
        {-200.0f, 0x8000, -128.0f},
        {std::numeric_limits<float>::infinity(), 0x7FFF, 32767.0f / 256},
        {std::numeric_limits<float>::quiet_NaN(), 0x0000, 0.0f},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(toFixed88(c.value), c.word) << c.value;
        EXPECT_EQ(fromFixed88(c.word), c.back) << c.value;
    }
}

TEST(Metadata, ExtractsWordsAndStripsBitsAtMicrophoneResolution)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial)
    {
        const MetadataWords words = randomWords(rng);
        const int frames = 1 + trial * 13;
        std::vector<float> block = micBlock(words, frames, rng);
        const std::vector<float> sent = block;
        MetadataExtractor e(kChannels);
        e.extract(block.data(), frames);
        EXPECT_EQ(decoded(e), words);
        EXPECT_EQ(e.temperature.load(), static_cast<std::int16_t>(words[1]) / 256.0f);
        for (std::size_t i = 0; i < block.size(); ++i)
        {
            // Independent integer arithmetic: clear the lowest bit toward minus infinity.
            const auto n = static_cast<std::int32_t>(std::floor(static_cast<double>(sent[i]) * 8388608.0));
            const double expect = static_cast<double>(n & ~1) / 8388608.0 * std::sqrt(4000.0);
            ASSERT_NEAR(block[i], expect, 1e-6 * std::max(1.0, std::fabs(expect))) << i;
        }
    }
}

TEST(Metadata, SampleLevelCases)
{
    const float g = kMetadataGain;
    struct Case
    {
        std::int32_t n;      // integer value at 24 bits
        int bit;             // the bit it carries
        std::int32_t result; // integer value once the bit is cleared
    } cases[] = {
        {8388607, 1, 8388606}, {-3, 1, -4}, {-8388608, 0, -8388608}, {6, 0, 6}, {1, 1, 0}, {-1, 1, -2},
    };
    for (const Case& c : cases)
    {
        MetadataExtractor e(1);
        float x = static_cast<float>(c.n) / 8388608.0f;
        e.extract(&x, 1);
        EXPECT_EQ(x, (static_cast<float>(c.result) / 8388608.0f) * g) << c.n;
        EXPECT_EQ(e.product.load(), c.bit) << c.n;
    }

    // At 16 bits, as for a recording of that width.
    MetadataExtractor e16(1);
    e16.bits = 16;
    float x = -3.0f / 32768.0f;
    e16.extract(&x, 1);
    EXPECT_EQ(e16.product.load(), 1);
    EXPECT_EQ(x, -4.0f / 32768.0f * g);
}

TEST(Metadata, DecodesEachWordFromTheLastFrame)
{
    std::mt19937 rng(5);
    MetadataWords words{2, toFixed88(23.5f), toFixed88(0.25f), toFixed88(-1.0f), toFixed88(0.5f)};
    const int frames = 192;

    // One corrupted frame in the middle of a block (a sign bit of the temperature
    // flipped) must not move the decoded values.
    std::vector<float> block = micBlock(words, frames, rng);
    float& s = block[static_cast<std::size_t>(100 * kChannels + 31)];
    s = micSample(static_cast<std::int32_t>(std::floor(s * 8388608.0f)), 0);
    MetadataExtractor e(kChannels);
    e.extract(block.data(), frames);
    EXPECT_EQ(decoded(e), words);
    EXPECT_EQ(e.temperature.load(), 23.5f);

    // Frames whose words change inside one call: the last frame's words win.
    const MetadataWords later{1, toFixed88(-7.25f), toFixed88(1.0f), toFixed88(0.0f), toFixed88(-0.5f)};
    std::vector<float> changing = micBlock(words, frames / 2, rng);
    const std::vector<float> tail = micBlock(later, frames / 2, rng);
    changing.insert(changing.end(), tail.begin(), tail.end());
    e.extract(changing.data(), frames);
    EXPECT_EQ(decoded(e), later);
    EXPECT_EQ(e.temperature.load(), -7.25f);
}

TEST(Metadata, FewerThanEightyChannelsFillOnlyTheirBits)
{
    std::mt19937 rng(3);
    const MetadataWords words{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    const int channels = 40;
    std::vector<float> block = micBlock(words, 4, rng, channels);
    MetadataExtractor e(channels);
    e.extract(block.data(), 4);
    EXPECT_EQ(decoded(e), (MetadataWords{0xFFFF, 0xFFFF, 0x00FF, 0, 0}));

    // Embedding into such a block touches only the channels that exist.
    std::vector<float> rec(static_cast<std::size_t>(3 * channels), 0.1f);
    embedMetadata(rec.data(), 3, channels, words, 24, kMetadataWriteScale);
    MetadataExtractor back(channels);
    back.gain = 1.0f / kMetadataWriteScale;
    back.extract(rec.data(), 3);
    EXPECT_EQ(decoded(back), (MetadataWords{0xFFFF, 0xFFFF, 0x00FF, 0, 0}));
}

TEST(Metadata, ZeroFramesChangeNothing)
{
    MetadataExtractor e(kChannels);
    e.temperature = 12.5f;
    e.product = 2;
    e.acc[1] = -0.75f;
    float sample = 0.123f;
    for (int frames : {0, -5})
    {
        e.extract(&sample, frames);
        EXPECT_EQ(sample, 0.123f);
        EXPECT_EQ(e.temperature.load(), 12.5f);
        EXPECT_EQ(e.product.load(), 2);
        EXPECT_EQ(e.acc[1].load(), -0.75f);
    }
    e.channels = 0;
    e.extract(&sample, 1);
    EXPECT_EQ(sample, 0.123f);
}

TEST(Metadata, SamplesOutsideTheIntegerRangeCarryBitZero)
{
    // Huge, infinite and NaN samples (a damaged float file) read as bit 0 without
    // undefined conversions; at 64-bit resolution every sample above 2^-32 does.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> frame(kChannels, 0.0f);
    frame[0] = std::numeric_limits<float>::quiet_NaN();
    frame[1] = inf;
    frame[2] = -inf;
    frame[3] = 1e30f;
    frame[4] = -1e30f;
    frame[5] = micSample(5, 1);
    MetadataExtractor e(kChannels);
    e.extract(frame.data(), 1);
    EXPECT_EQ(e.product.load(), 1u << 5);
    EXPECT_TRUE(std::isnan(frame[0]));
    EXPECT_EQ(frame[1], inf);

    MetadataExtractor e64(kChannels);
    e64.bits = 64;
    std::vector<float> wide(kChannels, 0.75f);
    e64.extract(wide.data(), 1);
    EXPECT_EQ(decoded(e64), (MetadataWords{}));
    EXPECT_EQ(wide[0], 0.75f * kMetadataGain);
}

// Every sample, in whichever stretch of a block (the runs of eight and the
// remainder take different code), is stripped by the one rule: the lowest bit of
// floor(x 2^(bits-1)), 0 outside 32 bits or for NaN, then the gain.
TEST(Metadata, EverySampleOfABlockIsStrippedAlike)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[] = {std::numeric_limits<float>::quiet_NaN(),
                           inf,
                           -inf,
                           1e30f,
                           -1e30f,
                           255.99998f,
                           -256.0f,
                           -255.99998f,
                           1e-30f,
                           -1e-30f,
                           0.0f,
                           -0.0f};
    std::mt19937 rng(9);
    std::uniform_int_distribution<std::int32_t> n24(-8388608, 8388607);
    for (int bits : {24, 16, 32})
        for (int channels : {84, 85, 3})
        {
            const int frames = 9;
            std::vector<float> x(std::size_t(frames) * std::size_t(channels));
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = i % 7 == 3 ? edges[(i / 7) % std::size(edges)] : float(n24(rng)) / 8388608.0f;
            const std::vector<float> in = x;
            MetadataExtractor e(channels);
            e.bits = bits;
            e.extract(x.data(), frames);
            const float c = std::ldexp(1.0f, bits - 1), k = e.gain / c;
            for (std::size_t i = 0; i < x.size(); ++i)
            {
                const float v = in[i] * c;
                const double fl = std::floor(double(v));
                const int bit = fl >= -2147483648.0 && fl < 2147483648.0 ? int(std::int64_t(fl) & 1) : 0;
                const float want = (v - float(bit)) * k;
                if (std::isnan(want))
                    ASSERT_TRUE(std::isnan(x[i])) << bits << " bits, sample " << i;
                else
                    ASSERT_EQ(x[i], want) << bits << " bits, sample " << i << " = " << in[i];
            }
        }
}

TEST(Metadata, KnownProducts)
{
    struct Case
    {
        std::uint16_t code;
        bool known;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {0x8001, false}, {0xFFFF, false}};
    for (const Case& c : cases)
    {
        Metadata m(kChannels);
        m.product = c.code;
        EXPECT_EQ(m.knownProduct(), c.known) << c.code;
        EXPECT_EQ(Metadata::isKnownProduct(c.code), c.known) << c.code;
    }
    // A product code decoded from the samples themselves.
    std::mt19937 rng(1);
    for (std::uint16_t code : {1, 2, 5})
    {
        std::vector<float> block = micBlock({code, 0, 0, 0, 0}, 2, rng);
        MetadataExtractor e(kChannels);
        e.extract(block.data(), 2);
        EXPECT_EQ(e.knownProduct(), code == 1 || code == 2) << code;
    }
}

TEST(Metadata, RecordHelpers)
{
    Metadata m(kChannels);
    m.setSerialNumber("00A1B2");
    EXPECT_EQ(m.serialNumber(), "00A1B2");
    m.setSerialNumber("0123456789ABCDEF0123");
    EXPECT_EQ(m.serialNumber(), "0123456789ABCDEF"); // all 16 used, no terminator
    m.temperature = -3.5f;
    m.acc[2] = 0.5f;
    m.product = 2;

    const Metadata copy = m;
    EXPECT_EQ(copy.serialNumber(), "0123456789ABCDEF");
    EXPECT_EQ(copy.temperature.load(), -3.5f);
    EXPECT_EQ(copy.channels, kChannels);

    Metadata rec(2);
    rec.setSerialNumber("FF");
    rec.resetFrom(m, 84);
    EXPECT_EQ(rec.serialNumber(), "");
    EXPECT_EQ(rec.channels, 84);
    EXPECT_EQ(rec.temperature.load(), -3.5f);
    EXPECT_EQ(rec.acc[2].load(), 0.5f);
    EXPECT_EQ(rec.product.load(), 2);

    rec.reset(80);
    EXPECT_EQ(decoded(rec), (MetadataWords{}));
    EXPECT_EQ(rec.channels, 80);
}

// ---- Embedding --------------------------------------------------------------------

TEST(Embedding, RoundTripThroughIntegerFiles)
{
    // Random words (negative temperatures included) embedded into rendered blocks
    // with a quarter of the samples beyond full scale, written to and read from an
    // integer file, then extracted: the words come back exactly, and every sample
    // of channels 0 to 79 within range reads at most 2/(c*s) below its original.
    std::mt19937 rng(2024);
    const float s = kMetadataWriteScale, g = kMetadataGain;
    for (int bits : {24, 16})
        for (int trial = 0; trial < 25; ++trial)
        {
            SCOPED_TRACE(::testing::Message() << bits << " bits, trial " << trial);
            Metadata live(kChannels);
            std::uniform_real_distribution<float> temp(-40.0f, 85.0f), acc(-2.0f, 2.0f);
            live.temperature = trial == 0 ? -0.5f : temp(rng);
            for (auto& a : live.acc)
                a = acc(rng);
            live.product = static_cast<std::uint16_t>(1 + trial % 2);
            const MetadataWords words = metadataWords(live);

            const int frames = 64;
            std::uniform_real_distribution<float> level(-1.5f * g, 1.5f * g);
            std::vector<float> block(static_cast<std::size_t>(frames * kChannels));
            for (float& x : block)
                x = level(rng);
            const std::vector<float> rendered = block;

            embedMetadata(block.data(), frames, kChannels, words, bits, s);
            for (float& x : block)
                x = throughIntegerFile(x, bits);

            MetadataExtractor reader(kChannels);
            reader.bits = bits;
            reader.gain = 1.0f / s;
            reader.extract(block.data(), frames);
            EXPECT_EQ(decoded(reader), words);
            EXPECT_EQ(reader.temperature.load(), fromFixed88(words[1]));

            const double c = std::ldexp(1.0, bits - 1), step = 2.0 / (c * s);
            for (int f = 0; f < frames; ++f)
                for (int j = 0; j < kChannels; ++j)
                {
                    const std::size_t i = static_cast<std::size_t>(f * kChannels + j);
                    const double x = rendered[i], y = block[i];
                    const double full = 1.0 / s;
                    // The original clipped to the file's range.
                    const double xc = std::clamp(x, -full, full);
                    // Channels 80 and up are truncated toward zero by the file, then
                    // stripped like every sample: within one step either way.
                    const double above = j < 80 ? 0.0 : 0.5 * step;
                    ASSERT_LE(y, xc + above + 1e-6 * full) << j;
                    ASSERT_GE(y, xc - step - 1e-6 * full) << j;
                }
        }
}

TEST(Embedding, ClippedBlocksKeepTheirWords)
{
    // Every sample far beyond full scale, both polarities: the clamp comes before
    // the bit, so the file's own clipping never overwrites it.
    const MetadataWords words{2, toFixed88(-12.75f), 0xAAAA, 0x5555, 0x8001};
    for (float level : {3.0f, -3.0f, std::numeric_limits<float>::infinity()})
    {
        std::vector<float> block(static_cast<std::size_t>(8 * kChannels), level * kMetadataGain);
        embedMetadata(block.data(), 8, kChannels, words, 24, kMetadataWriteScale);
        for (std::size_t i = 0; i < block.size(); ++i)
        {
            if (i % kChannels < 80)
            {
                ASSERT_LE(std::fabs(block[i]), 1.0f);
            }
            block[i] = throughIntegerFile(block[i], 24);
        }
        MetadataExtractor reader(kChannels);
        reader.extract(block.data(), 8);
        EXPECT_EQ(decoded(reader), words) << level;
    }
}

TEST(Embedding, LayoutOfBitsAndUnmarkedChannels)
{
    const MetadataWords words{0x0001, 0xFF80, 0x8000, 0x0000, 0x0003};
    for (int j = 0; j < 90; ++j)
    {
        const int expect = j == 0 || j == 16 + 7 || (j >= 16 + 8 && j < 32) || j == 47 || j == 64 || j == 65;
        EXPECT_EQ(metadataBit(words, j), expect) << j;
    }
    EXPECT_EQ(metadataBit(words, -1), 0);

    // A NaN sample is written as silence plus its bit; channels 80 and above are only scaled.
    std::vector<float> frame(kChannels, 0.5f);
    frame[0] = std::numeric_limits<float>::quiet_NaN();
    frame[82] = 0.3f;
    embedMetadata(frame.data(), 1, kChannels, words, 24, kMetadataWriteScale);
    EXPECT_EQ(frame[0], 1.0f / 8388608.0f);
    EXPECT_EQ(frame[82], 0.3f * kMetadataWriteScale);
    EXPECT_EQ(frame[83], 0.5f * kMetadataWriteScale);
}

TEST(Metadata, ConcurrentReadersSeeWholeValues)
{
    // The capture thread publishes while other threads read without a lock; every
    // value read is one of those written.
    MetadataExtractor e(kChannels);
    std::mt19937 rng(9);
    const MetadataWords a{1, toFixed88(-20.0f), toFixed88(1.0f), 0, 0},
        b{2, toFixed88(30.5f), toFixed88(-1.0f), 0, 0};
    const std::vector<float> blockA = micBlock(a, 4, rng), blockB = micBlock(b, 4, rng);
    std::atomic<bool> done{false};
    std::thread writer(
        [&]
        {
            std::vector<float> scratch;
            for (int i = 0; i < 4000; ++i)
            {
                scratch = (i & 1) ? blockB : blockA;
                e.extract(scratch.data(), 4);
            }
            done = true;
        });
    int reads = 0;
    // At least one read, even when the writer is done before this thread runs.
    do
    {
        const float t = e.temperature.load(std::memory_order_relaxed);
        const std::uint16_t p = e.product.load(std::memory_order_relaxed);
        ASSERT_TRUE(t == 0.0f || t == -20.0f || t == 30.5f) << t;
        ASSERT_TRUE(p == 0 || p == 1 || p == 2) << p;
        ++reads;
    } while (!done.load());
    writer.join();
    EXPECT_GT(reads, 0);
}
