// The live monitor at real pace: the simulated microphone (its clock 50 ppm
// fast) and the simulated output device (48 kHz, 512-frame blocks) on their own
// threads, as audio devices run, with the monitor outputs rendered on the output
// device's thread by the engine's live path. What only real pace shows: the
// devices' own threads, the lock, and an unbroken stream while neither thread is
// held up. Everything about patterns, levels and recordings is checked exactly in
// simulated time (test_graph_e2e).
//
// The test judges only what it measured: a block near a measured stall of either
// device is left out, and a run with too few undisturbed blocks is skipped with
// the measured reason. Timing-sensitive: it runs alone and not under the
// sanitizers.
#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"
#include "graph/output.h"

#include "live_fixture.h"
#include "sim/simaudio.h"
#include "simhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using namespace live;
using tervik::InputSlot;
using tervik::InputState;

constexpr double kRunSeconds = 20.0; // of output after the lock
constexpr double kSteady = 1500.0;   // Hz: the source, straight ahead

TEST(LiveEndToEnd, RealPaceMonitorLocksAndRunsUnbrokenWhileNothingStalls)
{
    setenv("TERVIK_SIMULATOR", "mic=00A1B2;ppm=50;jitter=0.2ms;temp=20;src=sine:1500@az0,-20dBFS", 1);
    tervik::sim::installSimulator();
    ASSERT_EQ(tervik::getDeviceList().size(), 1u);

    InputState s;
    InputSlot slot;
    {
        InputState::Token token(s.mutex, slot, s);
        describeLive(s);
        token.release();
    }
    auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load());
    ASSERT_TRUE(live);
    // Whatever the end of the test (a skip included): the microphone stopped and closed.
    struct Cleanup
    {
        InputState& s;
        InputSlot& slot;
        ~Cleanup()
        {
            {
                InputState::Token token(s.mutex, slot, s);
                s.start = false;
            }
            slot.store(nullptr);
            tervik::releaseRetired();
            tervik::closeAllMicrophones();
        }
    } cleanup{s, slot};
    // The outputs are set up at the temperature the microphone reports: wait for it.
    const auto waitStart = std::chrono::steady_clock::now();
    while (live->getTemp() != 20.0f && std::chrono::steady_clock::now() - waitStart < 30s)
        std::this_thread::sleep_for(10ms);
    if (live->getTemp() != 20.0f) GTEST_SKIP() << "the microphone's thread delivered no metadata within 30 s";
    {
        InputState::Token token(s.mutex, slot, s);
        output(s, 0, "Cardioid", 8192);
        output(s, 1, "Ambisonics 1st order", 8192);
        token.release();
    }
    ASSERT_EQ(slot.load(), live) << "new outputs keep the input";

    tervik::sim::SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device(
        type.createDevice(tervik::sim::SimAudioDeviceType::outputName, {}));
    ASSERT_TRUE(device);
    juce::BigInteger channels;
    channels.setRange(0, kTapChannels, true);
    ASSERT_EQ(device->open({}, channels, kDeviceRate, kBlock), "");
    const std::int64_t tapFrames = std::int64_t((kRunSeconds + 4) * kDeviceRate);
    tervik::sim::LiveMonitor monitor(slot, {0, 1}, kBlock, 4, tapFrames, kTapChannels);
    device->start(&monitor);
    const std::int64_t wanted = std::int64_t(kRunSeconds / kInterval) + 50;
    const auto t0 = std::chrono::steady_clock::now();
    const auto elapsed = [&]
    { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    // Wall time is the machine's: a loaded machine may deliver fewer blocks, which
    // the judgement below then reports.
    while (
        (monitor.firstLocked.load() < 0 || monitor.callbacks.load() - monitor.firstLocked.load() < wanted) &&
        elapsed() < kRunSeconds * 3)
    {
        std::this_thread::sleep_for(33ms);
        tervik::releaseRetired();
    }
    device->stop();
    device->close();
    const double wall = elapsed();

    using Block = tervik::sim::LiveMonitor::Block;
    const std::vector<Block>& blocks = monitor.blocks;
    const std::int64_t count = monitor.blocksTapped.load();
    const std::int64_t lock = monitor.firstLocked.load();

    // The devices' timing, from what the clock saw: a capture callback more than a
    // block plus the clock's 1 ms margin late (the extrapolated capture position
    // passes the ring's count by more than 96 frames), a microphone that had not yet
    // delivered the frames of the block's interval, a capture that did not move,
    // or an output callback 1 ms late.
    const auto stalled = [&](std::int64_t k)
    {
        const Block& b = blocks[std::size_t(k)];
        if (k == 0) return false;
        return b.capturePos - b.captureCount > 96 ||
               (std::isfinite(b.end) && double(b.captureCount) < b.end * kMicRate) ||
               (b.start == 0 && b.end == 0) || b.wall - blocks[std::size_t(k - 1)].wall > kInterval + 0.001;
    };
    std::vector<std::int64_t> stalls;
    for (std::int64_t k = 1; k < count; ++k)
        if (stalled(k)) stalls.push_back(k);
    const auto describe = [&]
    {
        return std::to_string(stalls.size()) + " device stalls measured in " + std::to_string(count) +
               " blocks over " + std::to_string(wall) + " s";
    };

    // The lock: within half a second of blocks, unless a stall came first.
    if (lock < 0)
    {
        if (stalls.empty()) FAIL() << "never locked, with no device stall: " << describe();
        GTEST_SKIP() << "never locked: " << describe();
    }
    const bool stallBeforeLock = !stalls.empty() && stalls.front() <= lock;
    if (!stallBeforeLock)
    {
        EXPECT_LT(double(lock) * kInterval, 0.5) << "lock after " << lock << " blocks";
    }

    // Disturbed blocks: not rendered, an interval that does not join the previous
    // one, or one the output had not rendered yet or no longer held. The clock's
    // estimator notices a stall one block late and may restart from what its
    // window (T, 10 s) holds for as long as the stall's observations stay in it, so
    // a break within that window after a measured stall is the machine's doing;
    // one with no stall before it is the engine's.
    const std::int64_t window = std::int64_t(10.0 / kInterval);
    const auto afterStall = [&](std::int64_t k)
    {
        const auto it = std::upper_bound(stalls.begin(), stalls.end(), k);
        return it != stalls.begin() && k - *(it - 1) <= window;
    };
    const auto whole = [&](std::int64_t k)
    {
        const Block &b = blocks[std::size_t(k)], &before = blocks[std::size_t(k - 1)];
        return b.rendered && std::abs(b.start - before.end) <= 1e-9 && b.missing == 0 && b.overwritten == 0 &&
               b.end > b.start;
    };
    int breaks = 0;
    for (std::int64_t k = lock + 1; k < count; ++k)
    {
        if (whole(k)) continue;
        ++breaks;
        if (afterStall(k)) continue;
        ADD_FAILURE() << "block " << k << " (" << double(k) * kInterval
                      << " s) breaks the stream with no device stall before it: interval "
                      << blocks[std::size_t(k)].start << " .. " << blocks[std::size_t(k)].end
                      << ", previous end " << blocks[std::size_t(k - 1)].end << "; " << describe();
    }

    // Continuity within blocks: the whole blocks away from any stall (two blocks
    // either side) hold the microphone's signal at exactly the clock's positions:
    // one residual phase and level (see test_graph_e2e). The half second after the
    // lock lets the filters settle.
    const auto nearStall = [&](std::int64_t k)
    {
        const auto it = std::lower_bound(stalls.begin(), stalls.end(), k - 2);
        return it != stalls.end() && *it <= k + 2;
    };
    std::vector<std::int64_t> usable;
    for (std::int64_t k = lock + std::int64_t(0.5 / kInterval); k < count; ++k)
        if (whole(k) && !nearStall(k)) usable.push_back(k);
    const std::size_t needed = std::size_t(5.0 / kInterval);
    if (usable.size() < needed)
        GTEST_SKIP() << "only " << double(usable.size()) * kInterval << " s of undisturbed blocks ("
                     << needed * kInterval << " s needed): " << describe() << ", " << breaks
                     << " disturbed blocks";
    Spread worst;
    for (int channel : {0, 1}) // the cardioid and the omnidirectional W
    {
        std::vector<std::complex<double>> r;
        for (std::int64_t k : usable)
            r.push_back(residual(monitor, blocks[std::size_t(k)], channel, kSteady));
        const Spread sp = spread(r);
        worst.phase = std::max(worst.phase, sp.phase);
        worst.level = std::max(worst.level, sp.level);
    }
    EXPECT_LT(worst.phase, 0.01) << "a block not at the clock's position: frames dropped or repeated";
    EXPECT_LT(worst.level, 0.1) << "a drop-out";

    std::printf(
        "[ figures  ] live monitor at real pace, microphone 50 ppm fast: lock after %.3f s (%lld blocks); "
        "%s; %d disturbed blocks; %.1f s of undisturbed blocks against the clock's positions: worst phase "
        "%.4f rad, worst level %.3f dB\n",
        double(lock) * kInterval, static_cast<long long>(lock), describe().c_str(), breaks,
        double(usable.size()) * kInterval, worst.phase, worst.level);
}
} // namespace
