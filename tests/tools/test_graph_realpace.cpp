// The whole engine, headless, at real pace: the simulated microphone (its own
// clock 50 ppm fast) captured through its audio device, the graph built by edit
// tokens, the monitor outputs rendered on the simulated output device's audio
// thread at 48 kHz in 512-frame blocks and re-timed by the clock-drift
// estimator; the raw array recorded meanwhile as a document's recorder does and
// played back through a file input.
//
// Timing-sensitive and a minute long: it runs alone and not under the sanitizers.
#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "formats/metadata.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"
#include "graph/output.h"
#include "recording/diskaudio.h"

#include "simaudio.h"
#include "simhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using tervik::InputSlot;
using tervik::InputState;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeviceRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kInterval = kBlock / kDeviceRate;
constexpr double kMicRate = 96000.0;
constexpr double kRunSeconds = 60.0; // of continuous output after the lock
constexpr double kSteady = 1500.0;   // Hz: the steady source, straight ahead
constexpr double kMoving = 1000.0;   // Hz: the source that moves
constexpr double kDwell = 4.0;       // s at each place
// The places of the moving source, in turn: front, left, back, above, right.
struct Place
{
    double az, el;
};
constexpr Place kRoute[] = {{0, 0}, {90, 0}, {180, 0}, {0, 90}, {-90, 0}};

// The recorded stretch, in seconds of the run, and the document's recorder tick.
constexpr double kRecordFrom = 20.0, kRecordSeconds = 6.0;
constexpr auto kTick = 33ms;

const char* scene()
{
    return "mic=00A1B2;ppm=50;jitter=0.2ms;temp=20;"
           "src=sine:1500@az0,-20dBFS;src=sine:1000@az0,-20dBFS>az90>az180>el90>az-90,el0;dwell=4s";
}

std::shared_ptr<tervik::OutputState> output(InputState& s, int slot, const char* beamformer,
                                            std::int64_t ring)
{
    auto o = s.makeOutput(slot);
    o->setBeamformer(beamformer);
    o->bufferSize = ring;
    return o;
}

// Complex amplitude of the sinusoid at hz over n samples of channel c, by a
// direct DFT in double.
std::complex<double> amplitude(const float* x, int channels, int c, int n, double hz, double rate)
{
    std::complex<double> sum = 0;
    for (int i = 0; i < n; ++i)
        sum += double(x[std::size_t(i) * std::size_t(channels) + std::size_t(c)]) *
               std::polar(1.0, -2 * kPi * hz * i / rate);
    return 2.0 * sum / double(n);
}

double dB(double v)
{
    return 20 * std::log10(v);
}

// Copies the rows [from, to) of an output's ring into dst (rows x width, from
// ring row `origin` on); rows the ring no longer holds are counted.
std::int64_t copyRows(const tervik::Output& out, std::int64_t from, std::int64_t to, std::int64_t origin,
                      std::vector<float>& dst)
{
    const std::size_t width = std::size_t(out.ring.getRowWidth());
    std::int64_t lost = 0;
    std::int64_t position = from, cursor = from - origin; // cursor: dst row of the next run
    out.ring.extractProcess(
        int(to - from),
        [&](int count, float* rows)
        {
            if (count <= 0) return;
            if (rows)
                std::copy(rows, rows + std::size_t(count) * width,
                          dst.begin() + std::ptrdiff_t(cursor * std::int64_t(width)));
            else
                lost += count;
            cursor += count;
        },
        position);
    return lost;
}

TEST(LiveEndToEnd, MonitorLocksRunsContinuouslyAndFollowsTheSource)
{
    const std::string tmp = std::filesystem::temp_directory_path().string() + "/tervik-e2e-XXXXXX";
    std::string tmpDir = tmp;
    ASSERT_NE(mkdtemp(tmpDir.data()), nullptr);
    tervik::DiskAudio::tmpDir = tmpDir;
    setenv("TERVIK_SIMULATOR", scene(), 1);
    tervik::sim::installSimulator();
    ASSERT_EQ(tervik::getDeviceList().size(), 1u);

    // The application's live description: one clock, the microphone started.
    InputState s;
    InputSlot slot;
    {
        InputState::Token token(s.mutex, slot, s);
        s.procInterval = kInterval;
        s.nIntervalBuffer = int(std::ceil(0.5 / kInterval));
        s.anyDev = true;
        s.start = true;
        auto clock = std::make_shared<tervik::ClockState>();
        clock->owner = &s;
        clock->pnom = kInterval;
        clock->T = 10;
        clock->p = 1e-4;
        clock->maxDly = 8192 / kDeviceRate;
        s.clocks = {clock};
        token.release();
    }
    auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load());
    ASSERT_TRUE(live);
    // The outputs are set up at the temperature the microphone reports: wait for it.
    for (int i = 0; i < 100 && live->getTemp() != 20.0f; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(live->getTemp(), 20.0f);

    // Monitor outputs 0 and 1 (rings of half a second, so that the test's timer
    // can copy what they render) and the document's raw record output 2.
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
    // The recorder renders on its own thread: its first rendering comes before
    // the audio thread's first block, which aligns every output.
    raw->proc(tervik::ParallelPool::single);

    // The output device at 48 kHz, 512-frame blocks, on its own clock.
    tervik::sim::SimAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device(
        type.createDevice(tervik::sim::SimAudioDeviceType::outputName, {}));
    ASSERT_TRUE(device);
    juce::BigInteger channels;
    channels.setRange(0, 5, true);
    ASSERT_EQ(device->open({}, channels, kDeviceRate, kBlock), "");
    const std::int64_t tapFrames = std::int64_t((kRunSeconds + 4) * kDeviceRate);
    tervik::sim::LiveMonitor monitor(slot, {0, 1}, kBlock, 4, tapFrames, 5);
    device->start(&monitor);
    while (monitor.callbacks.load() == 0)
        std::this_thread::sleep_for(1ms);

    // The document timer: every 33 ms the record output renders, and during the
    // recorded stretch its new rows are written to the recording with the
    // metadata bits, as the recorder does (at the microphone's rate, so without
    // resampling). The monitor outputs' rows of the same stretch are kept.
    tervik::MetaDiskAudio recording(sfile_info{0, 3, 84, float(kMicRate)});
    const std::int64_t span = std::int64_t((kRecordSeconds + 0.5) * kMicRate);
    std::vector<float> liveCardioid(static_cast<std::size_t>(span)),
        liveAmbi(static_cast<std::size_t>(span) * 4);
    std::vector<float> block;
    block.reserve(std::size_t(kMicRate) * 84);
    std::int64_t recordStart = -1, recordEnd = -1, liveOrigin = 0, liveCopied = 0, lost = 0;
    std::int64_t cardioidEnd = 0, ambiEnd = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto elapsed = [&]
    { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    while (monitor.firstLocked.load() < 0 ||
           monitor.callbacks.load() - monitor.firstLocked.load() < std::int64_t(kRunSeconds / kInterval) + 50)
    {
        std::this_thread::sleep_for(kTick);
        tervik::releaseRetired();
        raw->proc(tervik::ParallelPool::single);
        const std::int64_t count = raw->ring.loadWriteCount();
        const double t = elapsed();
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
        ASSERT_LT(elapsed(), kRunSeconds + 30) << "the monitor never ran long enough";
    }
    device->stop();
    device->close();
    const double wall = elapsed();
    ASSERT_GE(recordStart, 0);
    EXPECT_EQ(lost, 0) << "the timer fell more than a ring behind";

    // The blocks from the lock on. The estimator yields its first interval a few
    // blocks after the start (a window of a few observations with spread gives its
    // lines).
    const std::int64_t lock = monitor.firstLocked.load();
    ASSERT_GE(lock, 0) << "never locked";
    const double lockSeconds = double(lock) * kInterval;
    EXPECT_LT(lockSeconds, 0.5);
    using Block = tervik::sim::LiveMonitor::Block;
    const std::vector<Block>& blocks = monitor.blocks;
    const std::int64_t last = lock + std::int64_t(kRunSeconds / kInterval);
    ASSERT_LE(last + 2, monitor.blocksTapped.load());

    // The devices' timing, from what the clock saw: a capture callback more than
    // a block plus the clock's 1 ms margin late (the extrapolated capture position
    // passes the ring's count by more than 96 frames), a microphone that had not
    // yet delivered the frames of the block's interval (its thread was held up and
    // is catching up), a capture that did not move at all, or an output callback
    // 2 ms late. The estimator cannot hold its latency through such a stall: it
    // notices it one block late, drops its delay and restarts from what its
    // window then holds, for as long as the stall's observations stay in the
    // window (T, 10 s); and after a long stall the input stage needs a while to
    // catch up (it takes at most 2 % more than a block per block).
    const auto stalled = [&](std::int64_t k)
    {
        const Block& b = blocks[std::size_t(k)];
        return b.capturePos - b.captureCount > 96 || double(b.captureCount) < b.end * kMicRate ||
               (b.start == 0 && b.end == 0) || b.wall - blocks[std::size_t(k - 1)].wall > kInterval + 0.002;
    };
    // Disturbed blocks: not rendered, an interval that does not join the previous
    // one (the estimator dropped its delay), or one the output had not rendered
    // yet. Every episode of them (runs less than a second apart) must come within
    // the estimator's window after a stall: the engine never breaks the stream of
    // its own accord.
    const std::int64_t window = std::int64_t(10.0 / kInterval), second = std::int64_t(1.0 / kInterval);
    std::vector<bool> disturbed(blocks.size(), false);
    int stalls = 0, episodes = 0, unexplained = 0;
    std::int64_t lastStall = -window - 1, lastDisturbed = -second - 1, disturbedBlocks = 0;
    for (std::int64_t k = lock + 1; k <= last + 1; ++k)
    {
        const Block &b = blocks[std::size_t(k)], &before = blocks[std::size_t(k - 1)];
        if (stalled(k)) ++stalls, lastStall = k;
        const bool joined = std::abs(b.start - before.end) <= 1e-9;
        if (b.rendered && joined && b.missing == 0 && !(b.start == 0 && b.end == 0)) continue;
        disturbed[std::size_t(k)] = true;
        ++disturbedBlocks;
        if (k - lastDisturbed > second)
        {
            ++episodes;
            if (k - lastStall > window)
            {
                ++unexplained;
                ADD_FAILURE() << "block " << k << " (" << double(k) * kInterval
                              << " s) breaks the stream with no device stall before it: interval " << b.start
                              << " .. " << b.end << ", previous end " << before.end << ", " << b.missing
                              << " rows not rendered yet";
            }
        }
        lastDisturbed = k;
    }
    const double disturbedSeconds = double(disturbedBlocks) * kInterval;

    // Continuity: every rendered block must be the microphone's signal at exactly
    // the stretch of microphone time the clock gave it. Frame j of block k is read
    // at microphone time start + j (end - start) / N (plus the resampler's and the
    // filters' constant delay), so the steady sine demodulated with that phase
    // (a Hann window keeps the moving source out) leaves a residual phase that is
    // the same in every block and a constant magnitude. A dropped or repeated frame
    // moves the residual by at least 0.098 rad at 1.5 kHz, a drop-out the
    // magnitude. Only blocks whose interval the output had not rendered yet (after
    // a stall) are left out; the half second after the lock lets the filters settle.
    const double hannSum = kBlock / 2.0;
    const auto residual = [&](const Block& b, int channel)
    {
        const float* x = monitor.tap.data() + b.tapFrame * 5;
        const double dt = (b.end - b.start) / kBlock;
        std::complex<double> sum = 0;
        for (int j = 0; j < kBlock; ++j)
        {
            const double w = 0.5 - 0.5 * std::cos(2 * kPi * (j + 0.5) / kBlock);
            sum += w * double(x[std::size_t(j) * 5 + std::size_t(channel)]) *
                   std::polar(1.0, -2 * kPi * kSteady * (b.start + j * dt));
        }
        return 2.0 * sum / hannSum;
    };
    double worstPhase = 0, worstLevel = 0;
    for (int channel : {0, 1}) // the cardioid and the omnidirectional W
    {
        std::vector<std::complex<double>> r;
        for (std::int64_t k = lock + std::int64_t(0.5 / kInterval); k <= last; ++k)
        {
            const Block& b = blocks[std::size_t(k)];
            if (b.rendered && b.missing == 0 && b.end > b.start) r.push_back(residual(b, channel));
        }
        ASSERT_FALSE(r.empty());
        // The median phase and magnitude; every block against them.
        std::vector<double> phases, mags;
        for (const auto& v : r)
            phases.push_back(std::arg(v * std::conj(r.front()))), mags.push_back(std::abs(v));
        std::nth_element(phases.begin(), phases.begin() + std::ptrdiff_t(phases.size() / 2), phases.end());
        std::nth_element(mags.begin(), mags.begin() + std::ptrdiff_t(mags.size() / 2), mags.end());
        const std::complex<double> centre =
            std::polar(1.0, phases[phases.size() / 2]) * r.front() / std::abs(r.front());
        const double median = mags[mags.size() / 2];
        for (const auto& v : r)
        {
            worstPhase = std::max(worstPhase, std::abs(std::arg(v * std::conj(centre))));
            worstLevel = std::max(worstLevel, std::abs(dB(std::abs(v) / median)));
        }
    }
    EXPECT_LT(worstPhase, 0.01) << "a block not at the clock's position: frames dropped or repeated";
    EXPECT_LT(worstLevel, 0.1) << "a drop-out";

    // The moving source: per dwell, its level in every channel against the
    // pattern, measured on the blocks rendered in full whose microphone time lies well inside
    // it. Per block: the cardioid's and W's magnitudes, and the other Ambisonics
    // channels as signed ratios to W (the clock's drift turns the phase from block
    // to block, the ratios stay).
    const int hop = 480; // of each block: whole periods of both sines
    const int dwells = int((kRunSeconds - 2) / kDwell);
    double frontCardioid = 0, frontW = 0, worstPattern = 0;
    for (int d = 0; d < dwells; ++d)
    {
        double cardioidLevel = 0, wLevel = 0;
        std::complex<double> ratio[4] = {};
        int used = 0;
        for (std::int64_t k = lock; k <= last; ++k)
        {
            const Block& b = blocks[std::size_t(k)];
            if (!(b.start >= d * kDwell + 0.5 && b.start + kInterval <= (d + 1) * kDwell - 0.2)) continue;
            if (!b.rendered || b.missing > 0) continue;
            // The block's first 480 frames: whole periods of both sines.
            const float* x = monitor.tap.data() + b.tapFrame * 5;
            std::complex<double> A[5];
            for (int c = 0; c < 5; ++c)
                A[c] = amplitude(x, 5, c, hop, kMoving, kDeviceRate);
            cardioidLevel += std::abs(A[0]);
            wLevel += std::abs(A[1]);
            for (int c = 1; c < 4; ++c)
                ratio[c] += A[1 + c] / A[1];
            ++used;
        }
        ASSERT_GT(used, 50) << "dwell " << d;
        cardioidLevel /= used;
        wLevel /= used;
        if (d == 0) frontCardioid = cardioidLevel, frontW = wLevel;
        const Place place = kRoute[d % 5];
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
        "[ figures  ] live monitor, microphone 50 ppm fast: lock after %.3f s (%lld blocks); %.0f s of "
        "output: %d device stalls, %d disturbed episodes (%d without a stall), %.2f s disturbed; blocks "
        "rendered in full against the clock's positions: worst phase %.4f rad, worst level %.3f dB; worst "
        "pattern error "
        "%.2f dB; %.1f s wall\n",
        lockSeconds, static_cast<long long>(lock), kRunSeconds, stalls, episodes, unexplained,
        disturbedSeconds, worstPhase, worstLevel, worstPattern, wall);
    std::printf(
        "[ figures  ] raw recording of %.1f s played back: worst difference to the live outputs %.1f dB\n",
        double(recorded) / kMicRate, worstDiff);

    if (disturbedSeconds > 10.0)
        GTEST_SKIP() << "the machine stalled the devices " << stalls << " times, disturbing "
                     << disturbedSeconds << " s of the minute: too little left to judge the continuity";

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
