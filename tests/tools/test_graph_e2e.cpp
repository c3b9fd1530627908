// The whole engine, headless, in simulated time: the simulated microphone (its
// clock 50 ppm fast) and the simulated output device (48 kHz, 512-frame blocks,
// its clock 30 ppm slow) in manual pace, driven in the interleaving of a real run:
// each device's callbacks come at their own rate, each up to a jitter late, and
// while a device's thread is held up its blocks come afterwards one after the
// other. The graph is built by edit tokens; the monitor outputs are rendered on
// the output device's callback by the engine's live path; the raw array is
// recorded meanwhile as a document's recorder does and played back through a file
// input. The same samples and the same timing on every machine, so every check is
// exact; it also runs under the sanitizers.
#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "formats/metadata.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"
#include "graph/output.h"
#include "recording/diskaudio.h"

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
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace live;
using tervik::InputSlot;
using tervik::InputState;

constexpr double kSteady = 1500.0; // Hz: the steady source, straight ahead
constexpr double kMoving = 1000.0; // Hz: the source that moves
constexpr double kDwell = 2.0;     // s at each place
// The places of the moving source, in turn: front, left, back, above, right.
struct Place
{
    double az, el;
};
constexpr Place kRoute[] = {{0, 0}, {90, 0}, {180, 0}, {0, 90}, {-90, 0}};
constexpr double kOutputPpm = -30;

// Seconds of simulated time: the devices run with jitter alone until kCalm, then
// their threads are held up now and then; the run ends at kEnd.
constexpr double kCalm = 11.5, kEnd = 28.0;
// The recorded stretch and the document's timer tick.
constexpr double kRecordFrom = 3.0, kRecordSeconds = 4.0, kTick = 0.033;

const char* scene()
{
    return "mic=00A1B2;pace=manual;ppm=50;temp=20;"
           "src=sine:1500@az0,-20dBFS;src=sine:1000@az0,-20dBFS>az90>az180>el90>az-90,el0;dwell=2s";
}

// When a device's callbacks come, in seconds of simulated time: block k is due
// at k periods, up to `jitter` late; while the device's thread is held up (a
// stall), every block due comes at the stall's end, one after the other.
class Timing
{
public:
    struct Stall
    {
        double at, length;
    };
    Timing(double period, double jitter, std::vector<Stall> stalls, unsigned seed)
        : period(period), jitter(jitter), stalls(std::move(stalls)), gen(seed)
    {
    }
    double next()
    {
        double t = double(k++) * period + jitter * uniform(gen);
        for (const Stall& s : stalls)
            if (t >= s.at && t < s.at + s.length) t = s.at + s.length;
        return t;
    }
    const double period, jitter;
    const std::vector<Stall> stalls;

private:
    std::int64_t k = 0;
    std::mt19937 gen;
    std::uniform_real_distribution<double> uniform{0.0, 1.0};
};

TEST(LiveEndToEnd, SimulatedTimeMonitorLocksFollowsTheSourceAndRecoversFromStalls)
{
    const std::string tmp = std::filesystem::temp_directory_path().string() + "/tervik-e2e-XXXXXX";
    std::string tmpDir = tmp;
    ASSERT_NE(mkdtemp(tmpDir.data()), nullptr);
    tervik::DiskAudio::tmpDir = tmpDir;
    setenv("TERVIK_SIMULATOR", scene(), 1);
    tervik::sim::installSimulator();
    ASSERT_EQ(tervik::getDeviceList().size(), 1u);

    const auto epoch = tervik::SteadyTime{} + std::chrono::hours(1);
    const auto at = [&](double seconds)
    {
        return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    };

    InputState s;
    InputSlot slot;
    {
        InputState::Token token(s.mutex, slot, s);
        describeLive(s);
        token.release();
    }
    auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load());
    ASSERT_TRUE(live);
    tervik::SoundDev& mic = *live->soundDev;
    auto* micDevice = dynamic_cast<tervik::sim::SimAudioDevice*>(mic.device.get());
    ASSERT_NE(micDevice, nullptr);

    // The microphone's thread, stalled twice (15 ms, and 8 ms together with the output).
    Timing micTiming(tervik::sim::SimAudioDevice::kMicrophoneBlock / (kMicRate * (1 + 50e-6)), 0.2e-3,
                     {{12.0, 0.015}, {14.0, 0.008}}, 1);
    // A capture block: the device's callback, stamped at its simulated time.
    const auto capture = [&](double t)
    {
        ASSERT_EQ(micDevice->pump(1), 1);
        std::lock_guard lock(mic.callbackMutex);
        mic.lastCallback = at(t);
    };
    double tMic = micTiming.next();
    // The outputs are set up at the temperature the microphone reports.
    while (tMic < 0.05)
    {
        capture(tMic);
        tMic = micTiming.next();
    }
    ASSERT_EQ(live->getTemp(), 20.0f);

    // Monitor outputs 0 and 1 (rings of half a second, so that the timer can copy
    // what they render) and the document's raw record output 2.
    {
        InputState::Token token(s.mutex, slot, s);
        output(s, 0, "Cardioid", 48000);
        output(s, 1, "Ambisonics 1st order", 48000);
        auto record = output(s, 2, "Raw array input", 48000);
        record->LF = 0;
        record->presence_f = 0;
        token.release();
    }
    ASSERT_EQ(slot.load(), live) << "new outputs keep the input";
    const auto cardioid = live->outputs[0], ambi = live->outputs[1], raw = live->outputs[2];

    // The output device, its thread held up for 25 ms, 8 ms, and 1.3 s: longer
    // than the capture ring (1 s), which the input then catches up.
    tervik::sim::SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device(
        type.createDevice(tervik::sim::SimAudioDeviceType::outputName, {}));
    ASSERT_TRUE(device);
    juce::BigInteger channels;
    channels.setRange(0, kTapChannels, true);
    ASSERT_EQ(device->open({}, channels, kDeviceRate, kBlock), "");
    auto* outDevice = dynamic_cast<tervik::sim::SimAudioDevice*>(device.get());
    ASSERT_NE(outDevice, nullptr);
    const std::int64_t tapFrames = std::int64_t((kEnd + 1) * kDeviceRate);
    tervik::sim::LiveMonitor monitor(slot, {0, 1}, kBlock, 4, tapFrames, kTapChannels);
    monitor.manualTime = true;
    device->start(&monitor);
    Timing outTiming(kInterval / (1 + kOutputPpm * 1e-6), 0.5e-3, {{13.0, 0.025}, {14.0, 0.008}, {15.0, 1.3}},
                     2);
    const double outStart = tMic;
    double tOut = outStart + outTiming.next(), tTimer = outStart + kTick;

    // The document timer: every 33 ms the record output renders, and during the
    // recorded stretch its new rows are written to the recording with the
    // metadata bits, as the recorder does. The monitor outputs' rows of the same
    // stretch are kept.
    tervik::MetaDiskAudio recording(sfile_info{0, 3, 84, float(kMicRate)});
    const std::int64_t span = std::int64_t((kRecordSeconds + 0.5) * kMicRate);
    std::vector<float> liveCardioid(static_cast<std::size_t>(span)),
        liveAmbi(static_cast<std::size_t>(span) * 4);
    std::vector<float> block;
    block.reserve(std::size_t(kMicRate) * 84);
    std::int64_t recordStart = -1, recordEnd = -1, liveOrigin = 0, liveCopied = 0, lost = 0;
    std::int64_t cardioidEnd = 0, ambiEnd = 0;
    const auto timer = [&](double t)
    {
        tervik::releaseRetired();
        raw->proc(tervik::ParallelPool::single);
        const std::int64_t count = raw->ring.loadWriteCount();
        if (recordStart < 0 && t >= kRecordFrom)
        {
            recordStart = recordEnd = count;
            liveOrigin = count - 8192; // room for the raw output's delay
            cardioidEnd = ambiEnd = liveOrigin;
        }
        else if (recordStart >= 0 && recordEnd < recordStart + std::int64_t(kRecordSeconds * kMicRate))
        {
            const int n = int(count - recordEnd);
            block.resize(std::size_t(n) * 84);
            tervik::CyclicalBufferReader<float> reader(&raw->ring, recordEnd);
            reader.extractZero(n, block.data());
            tervik::embedMetadata(block.data(), n, 84, tervik::metadataWords(*live->getMetadata()),
                                  recording.writeBits, recording.writeScale);
            recording.record(block.data(), std::int64_t(block.size()));
            recording.resetFrom(*live->getMetadata(), 84);
            recordEnd = count;
        }
        if (recordStart >= 0 && liveCopied < span)
        {
            const std::int64_t top = std::min(liveOrigin + span, cardioid->ring.loadWriteCount());
            lost += copyRows(*cardioid, cardioidEnd, top, liveOrigin, liveCardioid);
            cardioidEnd = top;
            const std::int64_t topAmbi = std::min(liveOrigin + span, ambi->ring.loadWriteCount());
            lost += copyRows(*ambi, ambiEnd, topAmbi, liveOrigin, liveAmbi);
            ambiEnd = topAmbi;
            liveCopied = std::min(cardioidEnd, ambiEnd) - liveOrigin;
        }
    };

    // The run: every event in the order of its simulated time.
    std::vector<double> outTimes; // simulated time of each output block
    while (tOut < kEnd)
    {
        if (tMic <= tOut && tMic <= tTimer)
        {
            capture(tMic);
            tMic = micTiming.next();
        }
        else if (tOut <= tTimer)
        {
            monitor.now = at(tOut);
            ASSERT_EQ(outDevice->pump(1), 1);
            outTimes.push_back(tOut);
            tOut = outStart + outTiming.next();
        }
        else
        {
            timer(tTimer);
            tTimer += kTick;
        }
    }
    device->stop();
    device->close();
    ASSERT_GE(recordStart, 0);
    EXPECT_EQ(lost, 0) << "the timer fell more than a ring behind";

    using Block = tervik::sim::LiveMonitor::Block;
    const std::vector<Block>& blocks = monitor.blocks;
    const std::int64_t count = monitor.blocksTapped.load();
    ASSERT_EQ(count, std::int64_t(outTimes.size()));
    const std::int64_t lock = monitor.firstLocked.load();
    ASSERT_GE(lock, 0) << "never locked";
    const double lockSeconds = outTimes[std::size_t(lock)] - outStart;
    EXPECT_LT(lockSeconds, 0.1);

    // A stall of either device, as the schedules hold them: the blocks from its
    // start on may break the stream for as long as the estimator's window (T,
    // 10 s) holds its observations, and the input needs a while to catch up after
    // a long one.
    std::vector<double> stallTimes;
    for (const auto& st : micTiming.stalls)
        stallTimes.push_back(st.at);
    for (const auto& st : outTiming.stalls)
        stallTimes.push_back(outStart + st.at);
    const auto afterStall = [&](double t)
    {
        for (double st : stallTimes)
            if (t >= st && t < st + 10.0) return true;
        return false;
    };
    // Disturbed blocks: not rendered, an interval that does not join the previous
    // one, or one the output had not rendered yet or no longer held. None before the first stall;
    // every one within the window after a stall.
    int disturbed = 0, disturbedCalm = 0, unexplained = 0;
    std::int64_t caughtUp = -1;
    for (std::int64_t k = lock + 1; k < count; ++k)
    {
        const Block &b = blocks[std::size_t(k)], &before = blocks[std::size_t(k - 1)];
        if (b.caughtUp && caughtUp < 0) caughtUp = k;
        const bool joined = std::abs(b.start - before.end) <= 1e-9;
        if (b.rendered && joined && b.missing == 0 && b.overwritten == 0 && !(b.start == 0 && b.end == 0))
            continue;
        ++disturbed;
        const double t = outTimes[std::size_t(k)];
        if (t < kCalm) ++disturbedCalm;
        if (!afterStall(t))
        {
            ++unexplained;
            ADD_FAILURE() << "block " << k << " (" << t
                          << " s) breaks the stream with no stall before it: interval " << b.start << " .. "
                          << b.end << ", previous end " << before.end << ", " << b.missing
                          << " rows not rendered yet";
        }
    }
    EXPECT_EQ(disturbedCalm, 0) << "the stream broke while the devices ran with jitter alone";
    ASSERT_GE(caughtUp, 0) << "the 1.3 s stall of the output must make the input catch up";
    EXPECT_GE(outTimes[std::size_t(caughtUp)], outStart + 15.0 + 1.3);
    // The last second is whole again.
    for (std::int64_t k = count - std::int64_t(1.0 / kInterval); k < count; ++k)
    {
        const Block& b = blocks[std::size_t(k)];
        EXPECT_TRUE(b.rendered && b.missing == 0 && b.overwritten == 0 &&
                    std::abs(b.start - blocks[std::size_t(k - 1)].end) <= 1e-9)
            << "block " << k << " at " << outTimes[std::size_t(k)] << " s: the stream has not recovered";
    }

    // Continuity: every rendered block, whatever the stalls, holds the
    // microphone's signal at exactly the stretch of microphone time the clock gave
    // it. A dropped or repeated frame moves the residual phase of the steady sine by
    // at least 0.098 rad at 1.5 kHz, a drop-out its magnitude. Only blocks whose
    // interval the output had not rendered yet, or no longer held, are left out; the half second after
    // the lock lets the filters settle. W (output 1) until the catch-up: a catch-up
    // realigns only the first output (the monitor), the others keep their numbering.
    Spread worst;
    for (int channel : {0, 1}) // the cardioid and the omnidirectional W
    {
        std::vector<std::complex<double>> r;
        const std::int64_t to = channel == 0 ? count : caughtUp;
        for (std::int64_t k = lock + std::int64_t(0.5 / kInterval); k < to; ++k)
        {
            const Block& b = blocks[std::size_t(k)];
            if (b.rendered && b.missing == 0 && b.overwritten == 0 && b.end > b.start)
                r.push_back(residual(monitor, b, channel, kSteady));
        }
        ASSERT_GT(r.size(), std::size_t(10.0 / kInterval)) << "channel " << channel;
        const Spread sp = spread(r);
        worst.phase = std::max(worst.phase, sp.phase);
        worst.level = std::max(worst.level, sp.level);
    }
    EXPECT_LT(worst.phase, 0.01) << "a block not at the clock's position: frames dropped or repeated";
    EXPECT_LT(worst.level, 0.1) << "a drop-out";

    // The moving source: per dwell, its level in every channel against the
    // pattern, measured on the blocks rendered in full whose microphone time lies
    // well inside it. Per block: the cardioid's and W's magnitudes, and the other
    // Ambisonics channels as signed ratios to W (the clock's drift turns the phase
    // from block to block, the ratios stay).
    const int hop = 480; // of each block: whole periods of both sines
    double frontCardioid = 0, frontW = 0, worstPattern = 0;
    for (int d = 0; d < int(std::size(kRoute)); ++d)
    {
        double cardioidLevel = 0, wLevel = 0;
        std::complex<double> ratio[4] = {};
        int used = 0;
        for (std::int64_t k = lock; k < count; ++k)
        {
            const Block& b = blocks[std::size_t(k)];
            if (!(b.start >= d * kDwell + 0.5 && b.start + kInterval <= (d + 1) * kDwell - 0.2)) continue;
            if (!b.rendered || b.missing > 0 || b.overwritten > 0) continue;
            const float* x = monitor.tap.data() + b.tapFrame * kTapChannels;
            std::complex<double> A[kTapChannels];
            for (int c = 0; c < kTapChannels; ++c)
                A[c] = amplitude(x, kTapChannels, c, hop, kMoving, kDeviceRate);
            cardioidLevel += std::abs(A[0]);
            wLevel += std::abs(A[1]);
            for (int c = 1; c < 4; ++c)
                ratio[c] += A[1 + c] / A[1];
            ++used;
        }
        ASSERT_GT(used, 100) << "dwell " << d;
        cardioidLevel /= used;
        wLevel /= used;
        if (d == 0) frontCardioid = cardioidLevel, frontW = wLevel;
        const Place place = kRoute[d];
        const double az = place.az * kPi / 180, el = place.el * kPi / 180;
        // A cardioid: (1 + cos of the angle off the front) / 2.
        const double expected = (1 + std::cos(az) * std::cos(el)) / 2;
        if (expected > 0.25)
        {
            const double err = dB(cardioidLevel / frontCardioid) - dB(expected);
            worstPattern = std::max(worstPattern, std::abs(err));
            EXPECT_NEAR(err, 0.0, 1.0) << "cardioid, dwell " << d;
        }
        else
            EXPECT_LT(dB(cardioidLevel / frontCardioid), -15.0) << "cardioid at the back, dwell " << d;
        // First-order Ambisonics (AmbiX: W, Y, Z, X): W the same everywhere; the
        // other channels in phase with W (or opposite) by the direction's component.
        EXPECT_NEAR(dB(wLevel / frontW), 0.0, 1.0) << "W, dwell " << d;
        worstPattern = std::max(worstPattern, std::abs(dB(wLevel / frontW)));
        const double component[4] = {1, std::sin(az) * std::cos(el), std::sin(el),
                                     std::cos(az) * std::cos(el)};
        for (int c = 1; c < 4; ++c)
        {
            const std::complex<double> r = ratio[c] / double(used);
            if (std::abs(component[c]) > 0.5)
            {
                EXPECT_GT(r.real() * component[c], 0.0) << "channel " << c << ", dwell " << d;
                const double err = dB(std::abs(r.real())) - dB(std::abs(component[c]));
                worstPattern = std::max(worstPattern, std::abs(err));
                EXPECT_NEAR(err, 0.0, 1.0) << "channel " << c << ", dwell " << d;
            }
            else
                EXPECT_NEAR(r.real(), component[c], 0.11) << "channel " << c << ", dwell " << d;
        }
    }

    // Playback of the recording through a file input, output by output.
    const auto delayOf = [](const tervik::Output& o)
    { return (o.filter->kernelSize - o.filter->shift) % o.filter->kernelSize; };
    const int rawDelay = delayOf(*raw);
    const std::int64_t recorded = recordEnd - recordStart;
    InputState p;
    p.procInterval = 0.01;
    p.nIntervalBuffer = 4;
    p.anyDev = false;
    p.recording = &recording;
    p.fileBufferSeconds = 1.0f;
    output(p, 0, "Cardioid", recorded + 8192);
    output(p, 1, "Ambisonics 1st order", recorded + 8192);
    recording.pos = 0;
    const auto played = p.update(nullptr);
    auto* file = dynamic_cast<tervik::FileInput*>(played.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getTemp(), 20.0f) << "the recording carries the microphone's metadata";
    while (file->reader.loadReadPosition() < recorded)
    {
        file->readFromFile(0.0f);
        file->proc(unsigned(file->filterIn->conv->B), tervik::ParallelPool::single);
        played->outputs[0]->proc(tervik::ParallelPool::single);
        played->outputs[1]->proc(tervik::ParallelPool::single);
    }
    // Playback frame k is recorded frame k, which the raw output delayed:
    // capture frame recordStart + k - rawDelay, the live outputs' row of that index.
    double worstDiff = -1e9;
    const std::int64_t from = std::int64_t(1.0 * kMicRate), to = recorded - 4096;
    for (int o = 0; o < 2; ++o)
    {
        const tervik::Output& out = *played->outputs[std::size_t(o)];
        const int C = out.filter->beams;
        const std::vector<float>& reference = o == 0 ? liveCardioid : liveAmbi;
        tervik::CyclicalBufferReader<float> reader(
            const_cast<tervik::CyclicalBufferWriter<float>*>(&out.ring), from);
        std::vector<float> rows(std::size_t(to - from) * std::size_t(C));
        reader.extractZero(int(to - from), rows.data());
        // Against the output's power per channel (a channel that the source hardly
        // reaches, such as Z for a source on the horizon, has nothing to compare).
        double power = 0;
        std::vector<double> err(std::size_t(C), 0.0);
        for (std::int64_t k = from; k < to; ++k)
            for (int c = 0; c < C; ++c)
            {
                const double want = reference[std::size_t((recordStart + k - rawDelay - liveOrigin) * C + c)];
                const double got = rows[std::size_t((k - from) * C + c)];
                err[std::size_t(c)] += (got - want) * (got - want);
                power += want * want / C;
            }
        for (int c = 0; c < C; ++c)
        {
            const double diff = 10 * std::log10(err[std::size_t(c)] / power);
            worstDiff = std::max(worstDiff, diff);
            EXPECT_LT(diff, -60.0) << "output " << o << " channel " << c;
        }
    }

    std::printf(
        "[ figures  ] live monitor in simulated time, microphone +50 ppm, output %+.0f ppm: lock after "
        "%.3f s (%lld blocks); %zu stalls, %d disturbed blocks (%d without a stall), catch-up at %.2f s; "
        "rendered blocks against the clock's positions: worst phase %.4f rad, worst level %.3f dB; worst "
        "pattern error %.2f dB; raw recording of %.1f s played back: worst difference to the live outputs "
        "%.1f dB\n",
        kOutputPpm, lockSeconds, static_cast<long long>(lock), stallTimes.size(), disturbed, unexplained,
        outTimes[std::size_t(caughtUp)] - outStart, worst.phase, worst.level, worstPattern,
        double(recorded) / kMicRate, worstDiff);

    {
        InputState::Token token(s.mutex, slot, s);
        s.start = false;
        token.release();
    }
    slot.store(nullptr);
    live.reset();
    tervik::releaseRetired();
    tervik::closeAllMicrophones();
    std::filesystem::remove_all(tmpDir);
}
} // namespace
