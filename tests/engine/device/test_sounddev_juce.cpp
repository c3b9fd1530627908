#include "device/sounddev_juce.h"
#include "device/sounddev_list_juce.h"

#include "core/errorcodes.h"
#include "engine/allocationguard.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using tervik::SoundDev;

namespace
{
constexpr int kCh = SoundDev::kChannels;
constexpr float kLsb = 1.0f / 8388608.0f; // 2^-23: one step of the 24-bit grid

// The five words a block carries in its sample bits.
struct Words
{
    std::uint16_t product, temperature, x, y, z;
    std::uint16_t operator[](int w) const
    {
        const std::uint16_t all[5] = {product, temperature, x, y, z};
        return all[w];
    }
};

int wordBit(const Words& w, int channel)
{
    return channel < 80 ? (w[channel / 16] >> (channel % 16)) & 1 : 0;
}

// A device block made by hand: channel-major integer sample values on the 24-bit
// grid whose lowest bit is the word bit of their channel, and the float samples
// that the device would hand the callback.
struct Block
{
    int frames;
    std::vector<std::vector<std::int32_t>> value; // [channel][frame]
    std::vector<std::vector<float>> samples;      // [channel][frame]
    std::vector<const float*> pointers;

    Block(int channels, int frames, const Words& words, std::int32_t firstFrame = 0)
        : frames(frames), value(channels), samples(channels), pointers(channels)
    {
        for (int c = 0; c < channels; ++c)
        {
            for (int f = 0; f < frames; ++f)
            {
                // Distinct, signed, both parities before the bit is set.
                const std::int32_t base = ((firstFrame + f) * 977 + c * 131) % 400000 - 200000;
                const std::int32_t v = (base & ~1) | wordBit(words, c);
                value[c].push_back(v);
                samples[c].push_back(static_cast<float>(v) * kLsb);
            }
            pointers[c] = samples[c].data();
        }
    }

    // The ring's value for this sample: the bit cleared (towards minus infinity),
    // then scaled by sqrt(4000) at the resolution of the grid.
    float expected(int c, int f) const
    {
        const std::int32_t v = value[c][f];
        return static_cast<float>(v - (v & 1)) * (tervik::kMetadataGain / 8388608.0f);
    }

    void deliver(SoundDev& dev, int channels = -1)
    {
        dev.audioDeviceIOCallbackWithContext(pointers.data(), channels < 0 ? int(pointers.size()) : channels,
                                             nullptr, 0, frames, {});
    }
};

// Words of a microphone at 21.5 C, upright: product 2, temperature 0x1580, acc (0, 1, 0) g.
constexpr Words kUpright{2, 0x1580, 0x0000, 0x0100, 0x0000};

class Capture : public ::testing::Test
{
protected:
    SoundDev dev{nullptr, "00A1B2"};

    void SetUp() override
    {
        dev.ring.setRowWidth(kCh);
        dev.ring.resize(1024);
    }

    // Rows [first, first + n) of the ring, frame-major.
    std::vector<float> rows(std::int64_t first, int n)
    {
        std::vector<float> out(static_cast<std::size_t>(n) * kCh);
        tervik::CyclicalBufferReader<float> reader(&dev.ring, first);
        reader.extractZero(n, out.data());
        return out;
    }
};
} // namespace

TEST(MicrophoneName, TableOfNames)
{
    struct Case
    {
        const char* name;
        bool matches;
        const char* serial;
    };
    const Case cases[] = {
        {"Velmora 00A1B2", true, "00A1B2"},
        {"velmora 00a1b2", true, "00a1b2"}, // another key than the upper-case one
        {"Velmora 0123456789abcdefABCDEF", true, "0123456789abcdefABCDEF"},
        {"Velmora ", true, ""}, // the long name and one blank: an empty serial number
        {"Velmora", false, ""},
        {"Velmora 00A1B2 ", false, ""}, // a trailing blank
        {"Velmora 00G1B2", false, ""},  // not a hexadecimal digit
        {"VELMORA 00A1B2", false, ""},
        {"Velmora  00A1B2", false, ""},
        {" Velmora 00A1B2", false, ""},
        {"My Velmora 00A1B2", false, ""},
        {"Velmora 00A1B2\n", false, ""},
        {"Built-in Microphone", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases)
    {
        const auto serial = tervik::microphoneSerial(c.name);
        EXPECT_EQ(serial.has_value(), c.matches) << '"' << c.name << '"';
        if (serial)
        {
            EXPECT_EQ(*serial, c.serial) << '"' << c.name << '"';
        }
    }
}

TEST(SoundDevice, NewCaptureObjectKeepsSixteenCharactersOfTheSerial)
{
    const SoundDev dev(nullptr, "0123456789ABCDEF0123");
    EXPECT_EQ(dev.serialNumber(), "0123456789ABCDEF");
    EXPECT_EQ(dev.channels, 84);
    EXPECT_EQ(dev.bits, 24);
    EXPECT_FLOAT_EQ(dev.gain, 63.245552f);
    EXPECT_EQ(dev.deviceRate, 96000.0f);
    EXPECT_EQ(dev.openCount.load(), 0);
    EXPECT_EQ(dev.startCount.load(), 0);
    EXPECT_EQ(SoundDev(nullptr, "").serialNumber(), "");
}

TEST(SoundDevice, OpeningWithoutDeviceFailsWithErrorOneAndCanBeRetried)
{
    SoundDev dev(nullptr, "1A");
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        try
        {
            dev.open(100);
            ADD_FAILURE() << "open succeeded without a device";
        }
        catch (const std::error_code& e)
        {
            EXPECT_EQ(e.value(), 1);
            EXPECT_EQ(e.message(), "Unable to open device");
        }
        EXPECT_EQ(dev.errorText(), "No device");
        EXPECT_EQ(dev.openCount.load(), 0);
    }
    dev.shutdown();
    EXPECT_THROW(dev.open(100), std::error_code);
    EXPECT_EQ(dev.errorText(), "Device closed");
}

TEST_F(Capture, BlockBecomesStrippedScaledFramesAndDecodedWords)
{
    Block first(kCh, 192, kUpright, 0);
    Block second(kCh, 192, kUpright, 192);
    const auto before = std::chrono::steady_clock::now();
    first.deliver(dev);
    second.deliver(dev);
    const auto after = std::chrono::steady_clock::now();

    EXPECT_EQ(dev.capturedFrames(), 384);
    EXPECT_GE(dev.lastCallback, before);
    EXPECT_LE(dev.lastCallback, after);
    const auto got = rows(0, 384);
    for (int f = 0; f < 384; ++f)
        for (int c = 0; c < kCh; ++c)
        {
            const Block& b = f < 192 ? first : second;
            ASSERT_EQ(got[static_cast<std::size_t>(f) * kCh + c], b.expected(c, f % 192))
                << "frame " << f << " channel " << c;
        }
    EXPECT_EQ(dev.product.load(), 2);
    EXPECT_EQ(dev.temperature.load(), 21.5f);
    EXPECT_EQ(dev.acc[0].load(), 0.0f);
    EXPECT_EQ(dev.acc[1].load(), 1.0f);
    EXPECT_EQ(dev.acc[2].load(), 0.0f);
}

// Blocks of any length, not only whole groups of eight frames, and crossing the
// ring's end: every sample lands in its frame and channel.
TEST_F(Capture, BlocksOfAnyLengthLandFrameByFrame)
{
    std::int32_t frame = 0;
    for (int frames : {1, 7, 9, 100, 301, 700})
    {
        Block b(kCh, frames, kUpright, frame);
        b.deliver(dev);
        const auto got = rows(frame, frames);
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < kCh; ++c)
                ASSERT_EQ(got[static_cast<std::size_t>(f) * kCh + c], b.expected(c, f))
                    << frames << " frames: frame " << f << " channel " << c;
        frame += frames;
    }
}

TEST_F(Capture, NegativeWordsDecodeAsSignedFixedPoint)
{
    // -0.5 C and acc (-1, 0.25, -0.00390625).
    Block b(kCh, 48, Words{1, 0xFF80, 0xFF00, 0x0040, 0xFFFF});
    b.deliver(dev);
    EXPECT_EQ(dev.product.load(), 1);
    EXPECT_EQ(dev.temperature.load(), -0.5f);
    EXPECT_EQ(dev.acc[0].load(), -1.0f);
    EXPECT_EQ(dev.acc[1].load(), 0.25f);
    EXPECT_EQ(dev.acc[2].load(), -0.00390625f);
}

TEST_F(Capture, MissingAndNullChannelsReadAsSilence)
{
    Block b(kCh, 64, kUpright);
    b.pointers[1] = nullptr;  // carries bit 1 of the product code
    b.pointers[40] = nullptr; // a word bit that is 0 anyway
    b.deliver(dev, 82);       // channels 82 and 83 are not delivered at all
    const auto got = rows(0, 64);
    for (int f = 0; f < 64; ++f)
        for (int c = 0; c < kCh; ++c)
        {
            const bool silent = c == 1 || c == 40 || c >= 82;
            ASSERT_EQ(got[static_cast<std::size_t>(f) * kCh + c], silent ? 0.0f : b.expected(c, f))
                << "frame " << f << " channel " << c;
        }
    EXPECT_EQ(dev.product.load(), 0); // its one set bit came from the null channel
    EXPECT_EQ(dev.temperature.load(), 21.5f);

    // No channel array at all: a block of silence that still counts its frames.
    dev.audioDeviceIOCallbackWithContext(nullptr, 84, nullptr, 0, 16, {});
    EXPECT_EQ(dev.capturedFrames(), 80);
    const auto silent = rows(64, 16);
    for (float x : silent)
        ASSERT_EQ(x, 0.0f);
}

TEST_F(Capture, ChannelsPastTheRowAreIgnored)
{
    Block b(90, 32, kUpright);
    b.deliver(dev);
    const auto got = rows(0, 32);
    for (int f = 0; f < 32; ++f)
        for (int c = 0; c < kCh; ++c)
            ASSERT_EQ(got[static_cast<std::size_t>(f) * kCh + c], b.expected(c, f));
    EXPECT_EQ(dev.capturedFrames(), 32);
}

TEST_F(Capture, BlockLongerThanTheRingKeepsItsLastFrames)
{
    dev.ring.resize(100);
    Block b(kCh, 250, kUpright);
    b.deliver(dev);
    EXPECT_EQ(dev.capturedFrames(), 250);
    const auto got = rows(150, 100);
    for (int f = 0; f < 100; ++f)
        for (int c = 0; c < kCh; ++c)
            ASSERT_EQ(got[static_cast<std::size_t>(f) * kCh + c], b.expected(c, 150 + f))
                << "frame " << 150 + f << " channel " << c;
    // The skipped frames are gone: a reader at frame 0 gets zeros for them.
    const auto lost = rows(0, 150);
    for (float x : lost)
        ASSERT_EQ(x, 0.0f);
    EXPECT_EQ(dev.temperature.load(), 21.5f);
}

TEST_F(Capture, EmptyBlockChangesNothing)
{
    Block b(kCh, 8, kUpright);
    b.deliver(dev);
    const auto stamp = dev.lastCallback;
    dev.audioDeviceIOCallbackWithContext(b.pointers.data(), kCh, nullptr, 0, 0, {});
    EXPECT_EQ(dev.capturedFrames(), 8);
    EXPECT_EQ(dev.lastCallback, stamp);
    EXPECT_EQ(dev.product.load(), 2);
}

TEST_F(Capture, CallbackDoesNotAllocate)
{
    Block b(kCh, 192, kUpright);
    b.deliver(dev); // first use of anything lazily made
    tervik::test::CountAllocations counter;
    for (int i = 0; i < 50; ++i)
        b.deliver(dev);
    EXPECT_EQ(counter.count(), 0);
}

TEST_F(Capture, DeviceErrorIsKept)
{
    EXPECT_TRUE(dev.errorText().isEmpty());
    dev.audioDeviceError("Device was unplugged");
    EXPECT_EQ(dev.errorText(), "Device was unplugged");
}

// The callback on one thread, a clock-style reader of (time, count) and a ring
// reader on another, error reports on a third: every row read whole, counts and
// stamps never going back.
TEST_F(Capture, ConcurrentCallbackReadersAndErrors)
{
    constexpr int kBlocks = 3000, kFrames = 64;
    // Channels 80..83 carry no word bits: they hold the frame number, so a torn row shows.
    std::vector<std::vector<float>> samples(kCh, std::vector<float>(kFrames));
    std::vector<const float*> pointers(kCh);
    for (int c = 0; c < kCh; ++c)
        pointers[c] = samples[c].data();

    dev.ring.resize(65536);
    std::atomic<bool> done{false};
    std::thread writer(
        [&]
        {
            for (int block = 0; block < kBlocks; ++block)
            {
                for (int f = 0; f < kFrames; ++f)
                {
                    const float v = static_cast<float>(2 * ((block * kFrames + f) % 4000000)) * kLsb;
                    for (int c = 80; c < kCh; ++c)
                        samples[c][f] = v;
                }
                dev.audioDeviceIOCallbackWithContext(pointers.data(), kCh, nullptr, 0, kFrames, {});
                if (block % 100 == 0) dev.audioDeviceError("report " + juce::String(block));
            }
            done = true;
        });

    std::int64_t lastCount = 0;
    tervik::SteadyTime lastStamp{};
    tervik::CyclicalBufferReader<float> reader(&dev.ring, 0);
    std::vector<float> row(kCh);
    long rowsChecked = 0;
    while (!done.load())
    {
        std::int64_t count;
        tervik::SteadyTime stamp;
        {
            std::lock_guard lock(dev.callbackMutex);
            count = dev.capturedFrames();
            stamp = dev.lastCallback;
        }
        ASSERT_GE(count, lastCount);
        ASSERT_GE(stamp, lastStamp);
        lastCount = count;
        lastStamp = stamp;
        // Stay well inside the ring so the writer never rewrites the row being read.
        if (count - reader.loadReadPosition() > 512) reader.storeReadPosition(count - 64);
        while (reader.loadReadPosition() < count)
        {
            reader.extractZero(1, row.data());
            ++rowsChecked;
            ASSERT_EQ(row[80], row[81]);
            ASSERT_EQ(row[80], row[83]);
        }
        (void)dev.errorText();
    }
    writer.join();
    EXPECT_EQ(dev.capturedFrames(), std::int64_t(kBlocks) * kFrames);
    EXPECT_GT(rowsChecked, 0);
    EXPECT_TRUE(dev.errorText().startsWith("report "));
}
