// The device-free pieces of the application's audio callback: the gain ramp,
// the copy of a rendered block into the device's channels, the playback feed
// and the sizes a device start sets up.
#include "audio/audioblock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

TEST(GainRamp, FirstBlockWithoutRampThenLinearAcrossTheNextBlock)
{
    constexpr int N = 4, C = 2;
    struct Case
    {
        float target;
        float expected[N]; // the factor of frame i (same for both channels)
    };
    // Block after block on one ramp: first at 2 (no ramp after a start), the same
    // again, then to 4 (the last frame one step short), to 0, and a NaN-free hold.
    const Case cases[] = {
        {2.0f, {2, 2, 2, 2}}, {2.0f, {2, 2, 2, 2}}, {4.0f, {2, 2.5f, 3, 3.5f}},
        {0.0f, {4, 3, 2, 1}}, {0.0f, {0, 0, 0, 0}},
    };
    tervik::GainRamp ramp;
    EXPECT_TRUE(std::isnan(ramp.previousGain()));
    for (const Case& c : cases)
    {
        std::vector<float> block(N * C, 1.0f);
        for (int i = 0; i < N; ++i)
            block[i * C + 1] = -1.0f;
        ramp.apply(block.data(), N, C, c.target);
        for (int i = 0; i < N; ++i)
        {
            EXPECT_FLOAT_EQ(block[i * C], c.expected[i]) << "target " << c.target << " frame " << i;
            EXPECT_FLOAT_EQ(block[i * C + 1], -c.expected[i]) << "target " << c.target << " frame " << i;
        }
        EXPECT_EQ(ramp.previousGain(), c.target);
    }
    // A device start: the next block starts at its target again.
    ramp.reset();
    std::vector<float> block(N * C, 1.0f);
    ramp.apply(block.data(), N, C, 3.0f);
    for (float x : block)
        EXPECT_EQ(x, 3.0f);
    // An empty block only moves the previous gain.
    ramp.apply(nullptr, 0, C, 5.0f);
    EXPECT_EQ(ramp.previousGain(), 5.0f);
}

TEST(CopyToDevice, ChannelRuleAsATable)
{
    constexpr int N = 3;
    struct Case
    {
        int rendered;            // R
        int device;              // H
        std::vector<int> source; // per device channel: rendered channel, -1 = silence
    };
    const Case cases[] = {
        {1, 2, {0, 0}},      // mono on a stereo device plays on both
        {1, 1, {0}},         // mono device
        {1, 3, {0, -1, -1}}, // three or more channels: only the first
        {2, 2, {0, 1}},
        {4, 2, {0, 1}}, // more rendered than the device has: dropped
        {2, 4, {0, 1, -1, -1}},
        {0, 2, {-1, -1}}, // nothing rendered: silence
        {84, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases)
    {
        std::vector<float> rendered(static_cast<std::size_t>(N * std::max(c.rendered, 1)));
        for (int i = 0; i < N; ++i)
            for (int r = 0; r < c.rendered; ++r)
                rendered[static_cast<std::size_t>(i * c.rendered + r)] = static_cast<float>(100 * r + i + 1);
        std::vector<std::vector<float>> device(static_cast<std::size_t>(c.device),
                                               std::vector<float>(N, 7.0f));
        std::vector<float*> pointers;
        for (auto& d : device)
            pointers.push_back(d.data());
        tervik::copyToDevice(rendered.data(), c.rendered, pointers.data(), c.device, N);
        for (int h = 0; h < c.device; ++h)
            for (int i = 0; i < N; ++i)
            {
                const int r = c.source[static_cast<std::size_t>(h)];
                const float expected = r < 0 ? 0.0f : static_cast<float>(100 * r + i + 1);
                EXPECT_EQ(device[static_cast<std::size_t>(h)][static_cast<std::size_t>(i)], expected)
                    << "R " << c.rendered << " H " << c.device << " channel " << h << " frame " << i;
            }
    }
    // A null device channel is left alone.
    std::vector<float> a(N, 7.0f), rendered(N, 1.0f);
    float* pointers[] = {nullptr, a.data()};
    tervik::copyToDevice(rendered.data(), 1, pointers, 2, N);
    EXPECT_EQ(a[0], 1.0f);
}

TEST(PlaybackFeed, FractionalFramesAccumulateWithoutDrift)
{
    struct Case
    {
        double procInterval; // seconds per device block
        float fs;            // the file's rate
        std::int64_t start;
    };
    const Case cases[] = {
        {512.0 / 48000.0, 44100.0f, 0}, // 470.4 file frames per block
        {512.0 / 48000.0, 96000.0f, 1000},
        {441.0 / 44100.0, 48000.0f, 12345}, // 480 exactly
        {64.0 / 44100.0, 48000.0f, 7},      // 69.66 frames per block
    };
    for (const Case& c : cases)
    {
        PlaybackFeed feed;
        feed.seek(static_cast<double>(c.start));
        EXPECT_EQ(feed.fetchedTo.load(), c.start);
        const double perBlock = static_cast<double>(static_cast<float>(c.procInterval) * c.fs);
        // The first block feeds floor(start + perBlock + 6) - start.
        const PlaybackFeed::Step first = feed.next(c.procInterval, c.fs);
        EXPECT_EQ(first.frames, static_cast<std::int64_t>(c.start + perBlock + 6.0) - c.start);
        std::int64_t fed = 0;
        constexpr int blocks = 100000;
        for (int b = 0; b < blocks; ++b)
        {
            const PlaybackFeed::Step s = feed.next(c.procInterval, c.fs);
            EXPECT_EQ(s.frames, s.want - feed.fetchedTo.load());
            EXPECT_GE(s.frames, static_cast<std::int64_t>(perBlock) - 1);
            EXPECT_LE(s.frames, static_cast<std::int64_t>(perBlock) + 7);
            fed += s.frames;
            feed.commit(s);
            if (HasFailure()) return;
        }
        // Every frame up to 6 ahead of the play position was fed, once.
        const double position = feed.playPos.load();
        EXPECT_EQ(c.start + fed, static_cast<std::int64_t>(position + 6.0));
        EXPECT_NEAR(position, static_cast<double>(c.start) + blocks * perBlock, 1e-6 * blocks);
    }
}

TEST(DeviceStart, SizesAndOversamplingAsATable)
{
    struct Case
    {
        double rate;
        int block;
        bool live;
        float recordingRate;
        std::int64_t bufferSize;
        int nIntervalBuffer;
        int oversample;
    };
    const Case cases[] = {
        {48000, 512, true, 48000, 8192, 47, 1},   // 16 blocks; half a second of 512-frame blocks
        {48000, 512, false, 48000, 8192, 188, 1}, // two seconds for playback
        {48000, 64, true, 48000, 2400, 375, 1},   // rate / 20 wins over 16 small blocks
        {48000, 512, false, 44100, 8192, 188, 2}, // 44.1 kHz on a 48 kHz device
        {48000, 512, false, 96000, 8192, 188, 1}, // 96 kHz on any device
        {44100, 441, false, 48000, 7056, 200, 2}, {96000, 1024, false, 96000, 16384, 188, 1},
        {44100, 512, false, 44100, 8192, 173, 1}, // the recording's own rate
    };
    for (const Case& c : cases)
    {
        const auto p = planDeviceStart(c.rate, c.block, c.live, c.recordingRate);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->bufferSize, c.bufferSize) << c.rate << " / " << c.block;
        EXPECT_DOUBLE_EQ(p->procInterval, c.block / c.rate);
        EXPECT_EQ(p->nIntervalBuffer, c.nIntervalBuffer) << c.rate << " / " << c.block;
        EXPECT_EQ(p->oversample, c.live ? 1 : c.oversample) << c.rate << " / " << c.recordingRate;
        EXPECT_DOUBLE_EQ(p->pnom, c.block / c.rate);
        EXPECT_DOUBLE_EQ(p->maxDly, static_cast<double>(c.bufferSize) / c.rate);
    }
    EXPECT_DOUBLE_EQ(planDeviceStart(48000, 512, true, 0)->maxDly, 8192.0 / 48000.0);
    // A device that reports no usable rate or block length: nothing divides by it.
    for (double rate :
         {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(planDeviceStart(rate, 512, true, 48000)) << rate;
    EXPECT_FALSE(planDeviceStart(48000, 0, true, 48000));
    EXPECT_FALSE(planDeviceStart(48000, -64, false, 48000));
}
