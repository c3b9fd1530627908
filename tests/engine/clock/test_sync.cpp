#include "clock/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

// Allocation guard: counts global allocations while armed.
#include "engine/allocationguard.h"

namespace
{
using namespace std::chrono;
using tervik::Clock;
using tervik::ClockState;
using tervik::Sync2;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A microphone's capture object and its live input, with a ring counter we set by hand.
struct SimCapture : tervik::CaptureClock, tervik::ClockInput
{
    int64_t frames = 0;
    bool present = true;
    int64_t capturedFrames() const noexcept override { return frames; }
    tervik::CaptureClock* captureClock() noexcept override { return present ? this : nullptr; }
    SimCapture()
    {
        framesPerMicrosecond = 0.096;
        blockFrames = 192;
        deviceRate = 96000;
    }
};

// Simulated time in seconds on the steady clock.
tervik::SteadyTime at(double seconds)
{
    return tervik::SteadyTime{} + hours(1) + nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

// A microphone whose crystal runs `ppm` fast against the host's steady clock, delivering
// 192-frame blocks; each capture callback comes late by an exponential delay (callback
// jitter, capped), never out of order. Output callbacks come every period, with
// Gaussian jitter of their own.
struct DriftSim
{
    SimCapture mic;
    double micRate;
    std::mt19937_64 rng{20240611};
    std::exponential_distribution<double> micDelay;
    std::normal_distribution<double> outJitter;
    double micLag = 0;         // s: constant shift of the capture callbacks
    int64_t block = 0;         // next capture block
    double lastStamp = -1e9;   // s: time of the latest capture callback
    double pendingStamp = NaN; // s: time at which the next block will be delivered

    DriftSim(double ppm, double micJitterMean, double outJitterSd)
        : micRate(96000 * (1 + ppm * 1e-6)), micDelay(1 / micJitterMean), outJitter(0, outJitterSd)
    {
    }

    // Delivers every capture callback due by time t.
    void captureUntil(double t)
    {
        for (;;)
        {
            if (std::isnan(pendingStamp))
            {
                const double due = static_cast<double>((block + 1) * 192) / micRate + micLag;
                pendingStamp = std::max(lastStamp, due + std::min(micDelay(rng), 1.5e-3));
            }
            if (pendingStamp > t) return;
            lastStamp = pendingStamp;
            pendingStamp = NaN;
            mic.lastCallback = at(lastStamp);
            mic.frames += 192;
            ++block;
        }
    }

    double outputTime(int64_t j, double period) { return static_cast<double>(j) * period + outJitter(rng); }
};

struct StepRecord
{
    double start, end, x, delay;
};

ClockState settings(double pnom)
{
    ClockState s; // the hosts' slot: T 10, maxDly 0.1, maxRate 9e-5, margin 1 ms, p 1e-4
    s.pnom = pnom;
    return s;
}

constexpr double kPeriod = 512.0 / 48000; // output callback period, s
// Capture callbacks come late by an exponential delay of this mean (capped at 1.5 ms);
// output callbacks jitter with this standard deviation. Seconds.
constexpr double kCaptureJitter = 50e-6, kOutputJitter = 60e-6;

// Runs a clock against a drifting microphone for `steps` output callbacks.
std::vector<StepRecord> runDrift(DriftSim& sim, Clock& clock, int64_t firstStep, int64_t steps,
                                 double timeOffset = 0)
{
    std::vector<StepRecord> out;
    out.reserve(static_cast<size_t>(steps));
    for (int64_t j = firstStep; j < firstStep + steps; ++j)
    {
        const double t = sim.outputTime(j, kPeriod) + timeOffset;
        sim.captureUntil(t);
        clock.advance(at(t));
        out.push_back(
            {clock.start, clock.end, static_cast<double>(sim.mic.captureCount) / 96000, clock.sync->delay()});
    }
    return out;
}

// Checks the locked stretch [from, to): contiguous, slewed, never past the capture.
void expectTracking(const std::vector<StepRecord>& r, size_t from, size_t to, double slew)
{
    for (size_t j = from; j < to; ++j)
    {
        ASSERT_TRUE(std::isfinite(r[j].start)) << "unlocked at step " << j;
        EXPECT_LE(r[j].end, r[j].x) << "interval passes the captured signal at step " << j;
        if (j > from)
        {
            EXPECT_NEAR(r[j].start, r[j - 1].end, 1e-9) << j;
            EXPECT_LE(std::fabs(r[j].end - r[j].start - kPeriod), slew * (1 + 1e-6) + 1e-12) << j;
        }
    }
}

TEST(Clock, LocksOnDriftingMicrophoneAndFollowsTheDrift)
{
    for (const double drift : {30.0, -30.0})
    {
        SCOPED_TRACE(testing::Message() << drift << " ppm");
        DriftSim sim(drift, kCaptureJitter, kOutputJitter);
        Clock clock(settings(kPeriod), &sim.mic);
        EXPECT_EQ(clock.sync->capacity(), 938);
        const auto r = runDrift(sim, clock, 0, static_cast<int64_t>(80 / kPeriod));

        size_t lock = 0;
        while (lock < r.size() && !std::isfinite(r[lock].start))
            ++lock;
        ASSERT_LT(lock, r.size()) << "never locked";
        // The first interval ever starts one period before its end.
        EXPECT_NEAR(r[lock].end - r[lock].start, kPeriod, 1e-12);
        expectTracking(r, lock, r.size(), clock.sync->slew());

        // Once the window is full (20 s) the intervals advance at the microphone's rate:
        // least-squares slope of the delay against the output time.
        const size_t from = static_cast<size_t>(20 / kPeriod);
        double st = 0, sd = 0, stt = 0, std = 0, cnt = 0;
        for (size_t j = from; j < r.size(); ++j)
        {
            const double t = static_cast<double>(j) * kPeriod, d = r[j].delay;
            st += t, sd += d, stt += t * t, std += t * d, cnt += 1;
        }
        const double ppm = 1e6 * (cnt * std - st * sd) / (cnt * stt - st * st);
        EXPECT_NEAR(ppm, drift, 2);

        // How far each block's end stays behind the captured signal.
        std::vector<double> headroom;
        for (size_t j = lock; j < r.size(); ++j)
            headroom.push_back(r[j].x - r[j].end);
        std::sort(headroom.begin(), headroom.end());
        std::printf("[ figures  ] %+.0f ppm with callback jitter: first interval at step %zu (%.1f ms); "
                    "drift measured from 20 s on %+.2f ppm; block end behind the capture: min %.3f ms, "
                    "median %.3f ms\n",
                    drift, lock + 1, (lock + 1) * kPeriod * 1e3, ppm, headroom.front() * 1e3,
                    headroom[headroom.size() / 2] * 1e3);
    }
}

// Locking, a full window, a window reset by a jump and its refill: no allocation.
TEST(Clock, StepNeverAllocates)
{
    DriftSim sim(-30, kCaptureJitter, kOutputJitter);
    Clock clock(settings(kPeriod), &sim.mic);
    bool full = false, reset = false;
    long allocations = 0;
    {
        tervik::test::CountAllocations counter;
        for (int64_t j = 0; j < static_cast<int64_t>(45 / kPeriod); ++j)
        {
            const double t = sim.outputTime(j, kPeriod) + (j * kPeriod > 25 ? 0.5 : 0);
            sim.captureUntil(t);
            clock.advance(at(t));
            full = full || clock.sync->windowSize() == 938;
            reset = reset || (full && clock.sync->windowSize() < 5);
        }
        allocations = counter.count();
    }
    EXPECT_TRUE(full && reset);
    EXPECT_TRUE(std::isfinite(clock.start));
    EXPECT_EQ(allocations, 0);
}

// A 0.5 s jump of the observations once the window is full: the window restarts, the
// clock goes unlocked, re-locks, and the first interval of the re-lock starts afresh.
TEST(Clock, HalfSecondJumpResetsAndRelocks)
{
    for (const bool stall : {true, false})
    {
        SCOPED_TRACE(stall ? "output device stalls 0.5 s" : "capture skips 0.5 s ahead");
        DriftSim sim(30, kCaptureJitter, kOutputJitter);
        Clock clock(settings(kPeriod), &sim.mic);
        const int64_t before = static_cast<int64_t>(25 / kPeriod);
        auto r = runDrift(sim, clock, 0, before);
        ASSERT_TRUE(std::isfinite(r.back().start));
        ASSERT_EQ(clock.sync->windowSize(), 938);

        double offset = 0;
        if (stall)
            offset = 0.5; // the host's time moves on, the callback count does not
        else
            sim.micLag = -0.5, sim.pendingStamp = NaN; // half a second of frames arrives at once
        const auto after = runDrift(sim, clock, before, static_cast<int64_t>(10 / kPeriod), offset);

        size_t unlocked = 0;
        while (unlocked < after.size() && std::isfinite(after[unlocked].start))
            ++unlocked;
        ASSERT_LT(unlocked, 3u) << "the jump did not unlock the clock";
        size_t relock = unlocked;
        while (relock < after.size() && !std::isfinite(after[relock].start))
            ++relock;
        ASSERT_LT(relock, after.size()) << "never re-locked";
        // The re-lock starts like a first lock: no catching up inside one block.
        EXPECT_NEAR(after[relock].end - after[relock].start, kPeriod, 1e-12);
        expectTracking(after, relock, after.size(), clock.sync->slew());
        std::printf(
            "[ figures  ] %s: unlocked %zu steps after the jump, re-locked after %zu more (%.1f ms)\n",
            stall ? "0.5 s output stall" : "0.5 s capture skip", unlocked, relock - unlocked,
            (relock - unlocked) * kPeriod * 1e3);
    }
}

// Settings and devices that give the estimator nothing to lock on.
TEST(Clock, DegenerateSettingsNeverLock)
{
    struct Case
    {
        const char* name;
        double pnom, T;
        double framesPerMicrosecond, blockFrames, rate;
    };
    const Case cases[] = {
        {"period 0", 0, 10, 0.096, 192, 96000},
        {"device reporting block 0 at rate 0", 0.0 / 0.0, 10, 0.096, 192, 96000},
        {"negative period", -kPeriod, 10, 0.096, 192, 96000},
        {"no window", kPeriod, 0, 0.096, 192, 96000},
        {"infinite window", kPeriod, 1.0 / 0.0, 0.096, 192, 96000},
        {"capture constants not set, rate 0", 0.0 / 0.0, 10, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DriftSim sim(30, kCaptureJitter, kOutputJitter);
        sim.mic.framesPerMicrosecond = c.framesPerMicrosecond;
        sim.mic.blockFrames = c.blockFrames;
        sim.mic.deviceRate = static_cast<float>(c.rate);
        ClockState s = settings(c.pnom);
        s.T = c.T;
        Clock clock(s, &sim.mic);
        EXPECT_EQ(clock.sync->capacity(), 0);
        for (int64_t j = 0; j < 2000; ++j)
        {
            const double t = sim.outputTime(j, kPeriod);
            sim.captureUntil(t);
            clock.advance(at(t));
            // Unlocked, or the zero interval of a capture that has not moved.
            const bool zero = clock.start == 0 && clock.end == 0;
            ASSERT_TRUE(zero || (std::isnan(clock.start) && std::isnan(clock.end))) << j;
        }
        EXPECT_EQ(clock.sync->windowSize(), 0);
    }
}

TEST(Clock, WindowEqualToPeriodFollowsTheCaptureWithoutEstimation)
{
    DriftSim sim(30, kCaptureJitter, kOutputJitter);
    ClockState s = settings(kPeriod);
    s.T = kPeriod;
    Clock clock(s, &sim.mic);
    for (int64_t j = 0; j < 500; ++j)
    {
        const double t = sim.outputTime(j, kPeriod);
        sim.captureUntil(t);
        clock.advance(at(t));
        const double x = static_cast<double>(sim.mic.frames) / 96000;
        ASSERT_EQ(clock.end, x) << j;
        ASSERT_EQ(clock.start, x - kPeriod) << j;
    }
    EXPECT_EQ(clock.sync->windowSize(), 0);
}

TEST(Clock, StalledCaptureGivesTheZeroInterval)
{
    DriftSim sim(30, kCaptureJitter, kOutputJitter);
    Clock clock(settings(kPeriod), &sim.mic);
    runDrift(sim, clock, 0, static_cast<int64_t>(12 / kPeriod));
    ASSERT_TRUE(std::isfinite(clock.start));
    // The capture callback stops; the extrapolation saturates two blocks ahead, after
    // which the position no longer moves.
    const int64_t j0 = clock.callbacks;
    const double t0 = sim.outputTime(j0, kPeriod);
    int zeros = 0;
    for (int64_t j = j0; j < j0 + 50; ++j)
    {
        clock.advance(at(t0 + (j - j0) * kPeriod));
        if (j > j0 + 1)
        {
            EXPECT_EQ(clock.start, 0) << j;
            EXPECT_EQ(clock.end, 0) << j;
            ++zeros;
        }
        EXPECT_EQ(clock.callbacks, j + 1);
    }
    EXPECT_EQ(zeros, 48);
    EXPECT_EQ(sim.mic.capturePos, sim.mic.frames + 2 * 192);
    EXPECT_EQ(sim.mic.captureCount, sim.mic.frames);
}

// A host whose blocks vary in length, at 48 kHz against a microphone 30 ppm
// fast: the clock's nominal period is the longest block and its output rate the
// host's, each step counts its own frames. For each pattern of block lengths:
// one clock locks as soon (in nominal periods) as with fixed blocks of the
// longest length, every interval then starts where the previous ended, lasts
// its block's length (give or take the slew of maxRate per second), ends behind
// the captured signal, the window keeps about T seconds of observations, the
// drift is measured, and nothing allocates.
TEST(Clock, VaryingBlockLengthsFeedOneClock)
{
    constexpr double kRate = 48000;
    struct Pattern
    {
        const char* name;
        int longest;
        std::vector<int> lengths; // in turn; empty: random from 1 to longest
    };
    std::vector<int> ones(4800, 1);
    ones.push_back(1024);
    const Pattern patterns[] = {{"fixed 1024", 1024, {1024}},
                                {"512 and 480 in turn", 512, {512, 480}},
                                {"64, 512, 1000", 1000, {64, 512, 1000}},
                                {"random 1 to 1024", 1024, {}},
                                {"1024 after 4800 blocks of 1 frame", 1024, ones}};
    double fixedLockPeriods = -1;
    for (const auto& p : patterns)
    {
        SCOPED_TRACE(p.name);
        DriftSim sim(30, kCaptureJitter, kOutputJitter);
        ClockState s = settings(p.longest / kRate);
        s.outputRate = kRate;
        Clock clock(s, &sim.mic);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> anyLength(1, p.longest);
        std::int64_t frames = 0, lockFrame = -1;
        double lastEnd = NaN, worstHeadroom = 1;
        double sy = 0, sd = 0, syy = 0, syd = 0, count = 0; // the delay against the output time, from 20 s on
        std::size_t k = 0;
        long allocations = 0;
        while (frames < static_cast<std::int64_t>(80 * kRate))
        {
            const int n = p.lengths.empty() ? anyLength(random) : p.lengths[k++ % p.lengths.size()];
            // The block's start, when a host calls for it.
            const double t = static_cast<double>(frames) / kRate + sim.outJitter(sim.rng);
            sim.captureUntil(t);
            {
                tervik::test::CountAllocations count;
                clock.advance(at(t), n);
                allocations += count.count();
            }
            // Before the capture's first callback its position stands still: [0, 0].
            const bool standstill = clock.start == 0 && clock.end == 0;
            if (standstill)
                ASSERT_LT(lockFrame, 0) << "a standstill after the lock, frame " << frames;
            else if (std::isfinite(clock.start))
            {
                if (lockFrame < 0) lockFrame = frames;
                if (std::isfinite(lastEnd))
                {
                    ASSERT_NEAR(clock.start, lastEnd, 1e-9) << "frame " << frames;
                }
                ASSERT_NEAR(clock.end - clock.start, n / kRate, s.maxRate * n / kRate * (1 + 1e-6) + 1e-12)
                    << "frame " << frames;
                const double x = static_cast<double>(sim.mic.captureCount) / 96000;
                ASSERT_LE(clock.end, x) << "the interval passes the captured signal at frame " << frames;
                worstHeadroom = std::min(worstHeadroom, x - clock.end);
                lastEnd = clock.end;
                if (frames >= static_cast<std::int64_t>(20 * kRate))
                {
                    const double y = static_cast<double>(frames) / kRate, d = clock.sync->delay();
                    sy += y, sd += d, syy += y * y, syd += y * d, count += 1;
                }
            }
            else
                ASSERT_LT(lockFrame, 0) << "unlocked again at frame " << frames;
            frames += n;
        }
        EXPECT_EQ(allocations, 0);
        ASSERT_GE(lockFrame, 0) << "never locked";
        const double lockPeriods = static_cast<double>(lockFrame) / p.longest;
        if (fixedLockPeriods < 0) fixedLockPeriods = lockPeriods;
        EXPECT_LE(lockPeriods, fixedLockPeriods + 1);
        EXPECT_EQ(clock.outputFrames, frames);
        // One observation per nominal period: the window spans about T seconds.
        EXPECT_NEAR(clock.sync->windowSize() * s.pnom, s.T, 0.05 * s.T);
        const double ppm = 1e6 * (count * syd - sy * sd) / (count * syy - sy * sy);
        EXPECT_NEAR(ppm, 30, 2);
        std::printf("[ figures  ] %-34s first interval after %.1f nominal periods; drift from 20 s on %+.2f "
                    "ppm; block end behind the capture: min %.3f ms\n",
                    p.name, lockPeriods, ppm, worstHeadroom * 1e3);
    }
}

// Steps at one moment see the same capture position. A host's block split in
// two (at a loop point), run back to back, is no standstill while the capture's
// callbacks come: each part renders the next stretch. Callbacks of their own that
// outrun the time by a nominal period (an output catching up after a stall)
// would outrun the capture: those stand still ([0, 0]); the pieces of one long
// block, marked as its continuation, do not. Once the capture's callbacks stop
// and its extrapolation runs out, everything stands still.
TEST(Clock, BlocksBackToBackAreNoStandstillUpToANominalPeriod)
{
    DriftSim sim(0, kCaptureJitter, kOutputJitter);
    ClockState s = settings(kPeriod);
    s.outputRate = 48000;
    Clock clock(s, &sim.mic);
    double t = 0;
    // Steady 512-frame blocks up to time `until`, each at its own moment.
    const auto steady = [&](double until)
    {
        for (; t < until; t += kPeriod)
        {
            sim.captureUntil(t);
            clock.advance(at(t), 512);
        }
    };
    const auto standsStill = [&] { return clock.start == 0 && clock.end == 0; };
    for (const bool continues : {false, true})
    {
        SCOPED_TRACE(continues ? "the third, a piece of the second" : "the third, a callback of its own");
        steady(t + 20);
        ASSERT_TRUE(std::isfinite(clock.start));
        sim.captureUntil(t);
        clock.advance(at(t), 256);
        const double end = clock.end;
        const int64_t pos = sim.mic.capturePos;
        clock.advance(at(t), 256); // the rest of a split block, at once
        EXPECT_EQ(sim.mic.capturePos, pos) << "the same moment, the same position";
        EXPECT_NEAR(clock.start, end, 1e-12) << "the next stretch";
        EXPECT_NEAR(clock.end - clock.start, 256 / 48000.0, 1e-7);
        clock.advance(at(t), 512, continues);
        EXPECT_EQ(standsStill(), !continues);
        t += 2 * kPeriod; // the three callbacks' time
    }
    // The capture's callbacks stop.
    steady(t + 1);
    t += 10 * kPeriod;
    clock.advance(at(t), 512);
    clock.advance(at(t), 512, true);
    EXPECT_TRUE(standsStill()) << "a piece, once the extrapolation has run out";
}

TEST(Clock, InputWithoutCaptureObjectIsUnlocked)
{
    SimCapture mic;
    mic.present = false;
    Clock clock(settings(kPeriod), &mic);
    clock.advance(at(1));
    EXPECT_TRUE(std::isnan(clock.start) && std::isnan(clock.end));
    EXPECT_EQ(clock.callbacks, 1);
}

// Observations without spread: both slopes stay 0 and nothing locks.
TEST(Sync2, ConstantObservationsNeverLock)
{
    // Through the clock: microphone and output share one crystal, and every step comes
    // exactly 1 us after a capture callback, so every observation is the same.
    SimCapture mic;
    ClockState s = settings(192.0 / 96000);
    Clock clock(s, &mic);
    for (int k = 0; k < 12000; ++k)
    {
        mic.frames += 192;
        mic.lastCallback = at(k * s.pnom);
        clock.advance(at(k * s.pnom) + microseconds(1));
        ASSERT_TRUE(std::isnan(clock.start)) << k;
    }
    EXPECT_EQ(clock.sync->lowSlope(), 0);
    EXPECT_EQ(clock.sync->highSlope(), 0);

    // And on the estimator alone, across the size at which the plausibility test resets.
    Sync2 sync(0.01, 10, 0.1, 9e-5, 1e-4, 0.001);
    for (int k = 0; k < 3000; ++k)
    {
        sync.setTimes(0.02 + k * 0.01, k * 0.01);
        const auto out = sync.step(0.005);
        ASSERT_TRUE(std::isnan(out.start)) << k;
    }
}

// Brute-force reference for the window: the newest ceil(w/2) observations since the last
// reset (all n once that many exist), sorted, at plotting positions (k + 0.5) / size.
struct ReferenceWindow
{
    size_t n;
    std::vector<double> sinceReset;

    std::vector<double> sorted() const
    {
        const size_t size = std::min(n, (sinceReset.size() + 1) / 2);
        std::vector<double> v(sinceReset.end() - static_cast<std::ptrdiff_t>(size), sinceReset.end());
        std::sort(v.begin(), v.end());
        return v;
    }
    static double quantile(const std::vector<double>& v, double P)
    {
        const int size = static_cast<int>(v.size());
        int k = std::min(static_cast<int>(std::floor(P * size)), size - 1);
        double f = P * size - k - 0.5;
        int a = k, b = k + 1;
        if ((f < 0 && k > 0) || b == size)
        {
            a = std::max(k - 1, 0);
            b = k;
            f += 1;
        }
        return v[a] + f * (v[b] - v[a]);
    }
};

TEST(Sync2, NineQuantilesMatchASortedReference)
{
    struct Case
    {
        double pnom, T; // window of ceil(T / pnom)
        int distinct;   // values drawn from this many levels (many duplicates); 0 = continuous
        double resetRate;
    };
    const Case cases[] = {{0.01, 0.37, 5, 0.01}, {0.01, 0.37, 0, 0.01}, {0.01, 5, 3, 0.002},
                          {0.01, 5, 40, 0.002},  {0.01, 5, 0, 0.001},   {0.01, 0.01, 2, 0.05}};
    std::mt19937_64 rng(7);
    for (const auto& c : cases)
    {
        Sync2 sync(c.pnom, c.T, 0.1, 9e-5, 1e-4, 0.001);
        const int n = sync.capacity();
        SCOPED_TRACE(testing::Message() << "n " << n << ", levels " << c.distinct);
        ReferenceWindow ref{static_cast<size_t>(n), {}};
        std::uniform_int_distribution<int> level(0, std::max(c.distinct - 1, 0));
        std::normal_distribution<double> gauss(0, 1e-4);
        std::bernoulli_distribution reset(c.resetRate);
        for (int step = 0; step < 6000; ++step)
        {
            if (reset(rng))
            {
                sync.resetWindow();
                ref.sinceReset.clear();
                EXPECT_TRUE(std::isnan(sync.quantile(4)));
            }
            const double v = c.distinct ? 1e-5 * level(rng) : gauss(rng);
            sync.insert(v);
            ref.sinceReset.push_back(v);
            const auto sorted = ref.sorted();
            ASSERT_EQ(sync.windowSize(), static_cast<int>(sorted.size())) << step;
            for (int i = 0; i < Sync2::nQuantiles; ++i)
                ASSERT_EQ(sync.quantile(i), ReferenceWindow::quantile(sorted, sync.probability(i)))
                    << "quantile " << i << " at step " << step;
        }
    }
}

TEST(Sync2, NonFiniteObservationsNeverEnterTheWindow)
{
    Sync2 sync(0.01, 1, 0.1, 9e-5, 1e-4, 0.001);
    for (double v : {0.001, 0.002, 0.0015})
        sync.observe(v);
    const int size = sync.windowSize();
    const int64_t written = sync.writtenSinceReset();
    for (double v : {NaN, 1.0 / 0.0, -1.0 / 0.0})
    {
        sync.observe(v);
        sync.setTimes(1, 0.99);
        sync.step(v);
    }
    EXPECT_EQ(sync.windowSize(), size);
    EXPECT_EQ(sync.writtenSinceReset(), written);
    for (int i = 0; i < Sync2::nQuantiles; ++i)
        EXPECT_TRUE(std::isfinite(sync.quantile(i)));
}

TEST(Sync2, NormalScoresAndProbabilities)
{
    // The approximation stays within 2e-3 of the inverse error function (by bisection).
    for (double v : {-0.999999, -0.99, -0.7, -0.2, 0.0, 0.3, 0.95, 0.9999})
    {
        double lo = -6, hi = 6;
        for (int k = 0; k < 200; ++k)
            (std::erf((lo + hi) / 2) < v ? lo : hi) = (lo + hi) / 2;
        EXPECT_NEAR(Sync2::inverseErf(v), lo, 2e-3 * std::max(1.0, std::fabs(lo))) << v;
    }
    Sync2 sync(0.01, 1, 0.1, 9e-5, 1e-4, 0.001);
    for (int i = 0; i < Sync2::nQuantiles; ++i)
    {
        const double z = -2 + 0.5 * i;
        EXPECT_NEAR(sync.probability(i), 0.5 * std::erfc(-z), 1e-15);
        EXPECT_NEAR(sync.normalScore(i), z, 2e-3);
    }
}

// A far-off estimate for four steps in a row: the fourth takes the estimate at once.
// The next block must not join the old delay (that would squeeze the whole change into
// one block); it starts one period before its end.
TEST(Sync2, FarOffEstimateJumpsAndStartsAfresh)
{
    const double pnom = 0.01;
    Sync2 sync(pnom, 100, 0.1, 9e-5, 1e-4, 0.001); // window never half full: no plausibility test
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> wide(-0.01, 0.01);
    std::normal_distribution<double> narrow(0, 1e-5);
    int k = 0;
    auto step = [&](double r)
    {
        sync.setTimes(k * pnom + 0.005, k * pnom); // the capture leads the output by 5 ms
        ++k;
        return sync.step(r);
    };
    Sync2::Interval prev{NaN, NaN};
    for (int j = 0; j < 40; ++j)
        prev = step(wide(rng));
    ASSERT_TRUE(std::isfinite(prev.start));
    const double early = sync.delay();
    int jumps = 0;
    for (int j = 0; j < 400; ++j)
    {
        const int badBefore = sync.farOffSteps();
        const double dBefore = sync.delay();
        const auto out = step(narrow(rng));
        if (badBefore == 3)
        {
            // Fourth far-off step: this block still uses the slewed delay...
            EXPECT_NEAR(out.start, prev.end, 1e-12);
            EXPECT_LE(std::fabs(out.end - out.start - pnom), sync.slew() * (1 + 1e-9));
            EXPECT_GT(sync.delay() - dBefore, 60 * 9e-5);
            // ...and the next one starts at the new delay.
            const auto next = step(narrow(rng));
            EXPECT_NEAR(next.end - next.start, pnom, 1e-12);
            EXPECT_GT(next.start - out.end, 60 * 9e-5);
            ++jumps;
            break;
        }
        prev = out;
    }
    EXPECT_EQ(jumps, 1);
    EXPECT_LT(early, -60 * 9e-5);
}
// The capture callback on its own thread stamps the time and advances the ring under
// its mutex while the output thread steps the clock: the pair is read consistently.
struct ThreadedCapture : tervik::CaptureClock, tervik::ClockInput
{
    std::atomic<int64_t> frames{0};
    int64_t capturedFrames() const noexcept override { return frames.load(std::memory_order_acquire); }
    tervik::CaptureClock* captureClock() noexcept override { return this; }
};

TEST(ClockConcurrency, CaptureAndOutputThreads)
{
    ThreadedCapture mic;
    {
        std::lock_guard<std::mutex> lock(mic.callbackMutex);
        mic.framesPerMicrosecond = 0.096;
        mic.blockFrames = 192;
        mic.deviceRate = 96000;
    }
    Clock clock(settings(0.002), &mic);
    std::atomic<bool> stop{false};
    std::thread capture(
        [&]
        {
            while (!stop.load())
            {
                {
                    std::lock_guard<std::mutex> lock(mic.callbackMutex);
                    mic.lastCallback = std::chrono::steady_clock::now();
                    mic.frames.fetch_add(192, std::memory_order_release);
                }
                std::this_thread::sleep_for(microseconds(500));
            }
        });
    int64_t lastCount = 0;
    for (int j = 0; j < 300; ++j)
    {
        clock.advance(std::chrono::steady_clock::now());
        EXPECT_GE(mic.captureCount, lastCount);
        EXPECT_LE(mic.capturePos, mic.captureCount + 2 * 192);
        lastCount = mic.captureCount;
        std::this_thread::sleep_for(microseconds(300));
    }
    stop = true;
    capture.join();
    EXPECT_GT(lastCount, 0);
}
} // namespace
