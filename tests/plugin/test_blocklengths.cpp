// Hosts that vary the block length, in process on the simulated microphone in
// manual pace (plugin_fixture.h). Every pattern of block lengths sounds from
// the time a host with fixed 512-frame blocks does, with no silent block after
// the first sound, at the same level in every channel of "Surround 5.1", with
// no click, and the audio thread allocates nothing. The same patterns then run
// on an audio thread of their own while the message thread is stalled and
// another thread edits the state; what the audio thread let go of waits for
// the processor's timer, which frees it once the message thread runs again.
#include "plugin_fixture.h"

#include "engine/allocationguard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace blocklengths_tests
{

namespace
{
using plugintest::kRate;
using plugintest::Session;

std::string stateWith(const std::string& beamformer, const std::string& serial = "")
{
    return R"({"LF":80,"beamformer":")" + beamformer +
           R"(","level":1,"orientation":"vertical",)"
           R"("presence_f":4000,"serialNumber":")" +
           serial + R"("})";
}

// A host's block lengths: `lengths` in turn, or (none given) uniformly random
// from 1 to `longest` by a fixed seed. `longest` is what the host announces in
// prepareToPlay.
struct Pattern
{
    std::string name;
    int longest;
    std::vector<int> lengths;
};

const std::vector<Pattern>& patterns()
{
    static const std::vector<Pattern> all = []
    {
        std::vector<int> ones(4800, 1); // 0.1 s of 1-frame blocks, then the longest
        ones.push_back(1024);
        return std::vector<Pattern>{{"fixed 512", 512, {512}},
                                    {"512 and 480 in turn", 512, {512, 480}},
                                    {"64, 512, 1000", 1000, {64, 512, 1000}},
                                    {"random 1 to 1024", 1024, {}},
                                    {"1024 after 4800 blocks of 1 frame", 1024, ones}};
    }();
    return all;
}

class Lengths
{
public:
    explicit Lengths(const Pattern& p) : pattern(p) {}
    int next()
    {
        if (pattern.lengths.empty())
        {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return 1 + static_cast<int>((state >> 33) % static_cast<std::uint64_t>(pattern.longest));
        }
        return pattern.lengths[k++ % pattern.lengths.size()];
    }

private:
    const Pattern& pattern;
    std::size_t k = 0;
    std::uint64_t state = 12345;
};

// Runs blocks of the pattern until `seconds` of audio have passed; the
// microphone's blocks due before each host block are delivered first.
// `each(n)` runs after every block. Returns the allocations processBlock made.
template <class Each> long runPattern(Session& s, const Pattern& pattern, double seconds, Each&& each)
{
    const int channels = std::max(s.p->getTotalNumInputChannels(), s.p->getTotalNumOutputChannels());
    s.buffer.setSize(channels, pattern.longest, false, true, false);
    Lengths lengths(pattern);
    long allocations = 0;
    for (std::int64_t frames = 0; frames < static_cast<std::int64_t>(seconds * kRate);)
    {
        const int n = lengths.next();
        s.tOut += n / kRate;
        s.captureUntil(s.tOut);
        s.buffer.setSize(channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill(s.buffer.getWritePointer(c), 0.5f, n);
        {
            tervik::test::CountThreadAllocations count;
            s.p->processBlock(s.buffer, s.midi);
            allocations += count.count();
        }
        each(n);
        frames += n;
    }
    return allocations;
}

// What a pattern gave, from 1.5 s of audio.
struct Result
{
    std::int64_t firstSoundFrame = -1; // frames before the first block with sound
    int firstSoundBlock = -1;
    int silentAfterSound = 0;
    long nonFinite = 0, allocations = 0;
    std::vector<std::vector<float>> out; // per bus channel, every frame
};

constexpr double kSeconds = 2.0;

Result render(const Pattern& pattern)
{
    Result r;
    Session s;
    EXPECT_TRUE(s.setOutput(juce::AudioChannelSet::create5point1()));
    s.restore(stateWith("Surround 5.1"));
    s.prepare(kRate, pattern.longest);
    EXPECT_TRUE(s.live()) << "the simulated microphone was not opened";
    const int H = s.p->getTotalNumOutputChannels();
    r.out.assign(std::size_t(H), {});
    for (auto& c : r.out)
        c.reserve(std::size_t(kSeconds * kRate) + 1024);
    std::int64_t frames = 0;
    int block = 0;
    r.allocations = runPattern(s, pattern, kSeconds,
                               [&](int n)
                               {
                                   bool silent = true;
                                   for (int c = 0; c < H; ++c)
                                   {
                                       const float* x = s.buffer.getReadPointer(c);
                                       r.out[std::size_t(c)].insert(r.out[std::size_t(c)].end(), x, x + n);
                                       for (int j = 0; j < n; ++j)
                                       {
                                           silent = silent && x[j] == 0.0f;
                                           r.nonFinite += !std::isfinite(x[j]);
                                       }
                                   }
                                   if (!silent && r.firstSoundFrame < 0)
                                   {
                                       r.firstSoundFrame = frames;
                                       r.firstSoundBlock = block;
                                   }
                                   else if (silent && r.firstSoundFrame >= 0)
                                       ++r.silentAfterSound;
                                   frames += n;
                                   ++block;
                               });
    return r;
}

// Amplitude of the 1 kHz sine in x over frames [a, b), by a direct DFT in double
// with a Hann window.
double amplitude(const std::vector<float>& x, std::size_t a, std::size_t b)
{
    std::complex<double> sum = 0;
    double weight = 0;
    for (std::size_t i = a; i < b; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - a + 0.5) / double(b - a));
        sum += w * double(x[i]) * std::polar(1.0, -2 * std::numbers::pi * 1000.0 * double(i) / kRate);
        weight += w;
    }
    return 2.0 * std::abs(sum) / weight;
}

// The worst 10 ms window of x over [a, b): what remains after the best-fitting
// 1 kHz sine of the window (ten whole periods) is taken out, relative to the
// sine, in dB. A skipped or repeated frame, or a dropout, stands out by tens of dB.
double worstResidualDb(const std::vector<float>& x, std::size_t a, std::size_t b)
{
    constexpr std::size_t W = 480;
    double worst = -300;
    for (std::size_t from = a; from + W <= b; from += W)
    {
        double cs = 0, sn = 0;
        for (std::size_t i = 0; i < W; ++i)
        {
            const double ph = 2 * std::numbers::pi * 1000.0 * double(i) / kRate;
            cs += double(x[from + i]) * std::cos(ph);
            sn += double(x[from + i]) * std::sin(ph);
        }
        cs *= 2.0 / W, sn *= 2.0 / W;
        double rest = 0;
        for (std::size_t i = 0; i < W; ++i)
        {
            const double ph = 2 * std::numbers::pi * 1000.0 * double(i) / kRate;
            const double e = double(x[from + i]) - cs * std::cos(ph) - sn * std::sin(ph);
            rest += e * e;
        }
        const double sine = (cs * cs + sn * sn) / 2;
        worst = std::max(worst, 10 * std::log10(std::max(rest / W, 1e-30) / std::max(sine, 1e-30)));
    }
    return worst;
}

// Every pattern against the fixed 512-frame run, in simulated time.
TEST(BlockLengths, EveryPatternSoundsLikeTheFixedRun)
{
    // The process's first input on the microphone builds its outputs before the
    // microphone has reported its temperature, recomposes their kernels for
    // about a second and then renders 0.19 dB below later inputs: a first run
    // takes that, so that every run compared starts alike.
    (void)render(patterns()[0]);
    const Result fixed = render(patterns()[0]);
    ASSERT_GE(fixed.firstSoundFrame, 0) << "the fixed run never sounded";
    const std::size_t from = std::size_t(1.0 * kRate), to = std::size_t(kSeconds * kRate);
    const std::size_t H = fixed.out.size();
    ASSERT_EQ(H, 6u);
    std::vector<double> reference(H);
    double loudest = 0;
    for (std::size_t c = 0; c < H; ++c)
        loudest = std::max(loudest, reference[c] = amplitude(fixed.out[c], from, to));
    ASSERT_GT(loudest, 1e-3);

    for (const Pattern& pattern : patterns())
    {
        SCOPED_TRACE(pattern.name);
        const Result r = pattern.name == patterns()[0].name ? fixed : render(pattern);
        EXPECT_EQ(r.nonFinite, 0);
        EXPECT_EQ(r.allocations, 0) << "processBlock allocated";
        ASSERT_GE(r.firstSoundFrame, 0) << "never sounded";
        // The clock locks after the same number of observations, one per nominal
        // period (the longest block announced): sound comes within a nominal
        // period of the fixed run's, counted in its own periods.
        const double fixedPeriods = double(fixed.firstSoundFrame) / patterns()[0].longest;
        EXPECT_LE(double(r.firstSoundFrame) / pattern.longest, fixedPeriods + 1.0)
            << "first sound after " << r.firstSoundFrame << " frames; the fixed run after "
            << fixed.firstSoundFrame;
        EXPECT_EQ(r.silentAfterSound, 0) << "silent blocks after the first sound";
        for (std::size_t c = 0; c < H; ++c)
        {
            const double level = amplitude(r.out[c], from, to);
            // Channels far below the loudest (the LFE at 1 kHz) only need to stay there.
            if (reference[c] < loudest * 0.03)
            {
                EXPECT_LT(level, loudest * 0.03) << "channel " << c;
                continue;
            }
            EXPECT_NEAR(20 * std::log10(level / reference[c]), 0.0, 0.1) << "channel " << c;
            EXPECT_LT(worstResidualDb(r.out[c], from, to), -40.0) << "channel " << c << ": a click";
        }
        std::printf("figures: %-36s first sound after %6lld frames (block %5d), worst residual %.1f dB, "
                    "level %+.3f dB\n",
                    pattern.name.c_str(), static_cast<long long>(r.firstSoundFrame), r.firstSoundBlock,
                    worstResidualDb(r.out[0], from, to),
                    20 * std::log10(amplitude(r.out[0], from, to) / reference[0]));
    }
}
// A block longer than the prepared one (VST3 does not allow it; a host may
// still send one): rendered in pieces of the prepared length, with no new
// preparation and no allocation. The first long block comes before the delay
// has room for it and may lose a stretch; after a few the clock has learnt, and
// every block sounds from its first frame to its last.
TEST(BlockLengths, LongerBlocksThanPreparedRenderInPieces)
{
    Session s;
    s.prepare(kRate, 512);
    ASSERT_GE(s.untilSound(20), 0);
    const int prepared = s.p->preparations.load();
    const Pattern longer{"1536 after 512", 512, {512, 1536}};
    int block = 0, silentEnds = 0, inputLeft = 0;
    const long allocations = runPattern(s, longer, 2.0,
                                        [&](int n)
                                        {
                                            ASSERT_TRUE(Session::finite(s.buffer));
                                            // The input's 0.5 never survives, in any piece.
                                            for (int j = 0; j < n; ++j)
                                                inputLeft += s.buffer.getSample(0, j) == 0.5f;
                                            // From the 20th block on: the last frames of each piece sound.
                                            if (++block > 20)
                                                for (int end = std::min(n, 512); end <= n; end += 512)
                                                    silentEnds += s.buffer.getSample(0, end - 1) == 0.0f &&
                                                                  s.buffer.getSample(0, end - 2) == 0.0f;
                                        });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(s.p->preparations.load(), prepared);
    EXPECT_EQ(silentEnds, 0);
    EXPECT_EQ(inputLeft, 0);
}
} // namespace

namespace
{
// The patterns on a host's audio thread while the message thread is stalled:
// nothing the audio thread does waits for the message thread or allocates, and
// another thread's edits (rebuilds) meanwhile leave every block finite. Then
// the audio thread holds the last reference to an input the editing thread
// replaces (held inside its block through the clock source), the block parks it
// and raises the flag; it stays parked while the message thread is stalled and
// is freed by the processor's timer once the message thread runs again.
TEST(BlockLengthsConcurrency, PatternsWithAStalledMessageThreadAndEditsOnAnother)
{
    Session s;
    ASSERT_TRUE(s.setOutput(juce::AudioChannelSet::create5point1()));
    s.restore(stateWith("Surround 5.1"));
    // Nothing may wait in the list before the run.
    plugintest::onMessageThread([] { tervik::releaseRetired(); });

    std::mutex m;
    std::condition_variable changed;
    bool stalled = false, release = false;
    std::thread stall(
        [&]
        {
            plugintest::onMessageThread(
                [&]
                {
                    std::unique_lock lock(m);
                    stalled = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return release; });
                });
        });
    {
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return stalled; });
    }

    for (const Pattern& pattern : patterns())
    {
        SCOPED_TRACE(pattern.name);
        s.prepare(kRate, pattern.longest); // the host, between runs
        std::atomic<bool> done{false};
        long allocations = 0, nonFinite = 0;
        std::thread audio(
            [&]
            {
                allocations = runPattern(s, pattern, 0.4,
                                         [&](int n)
                                         {
                                             for (int c = 0; c < s.buffer.getNumChannels(); ++c)
                                                 for (int j = 0; j < n; ++j)
                                                     nonFinite += !std::isfinite(s.buffer.getSample(c, j));
                                         });
                done = true;
            });
        const char* beamformers[] = {"Cardioid", "Ambisonics 1st order", "Surround 5.1"};
        for (int i = 0; !done; ++i)
        {
            s.restore(stateWith(beamformers[i % 3]));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        audio.join();
        EXPECT_EQ(allocations, 0) << "the audio thread allocated";
        EXPECT_EQ(nonFinite, 0);
    }

    // The input dropped while a block holds it: that block parks it.
    s.prepare(kRate, 512);
    std::atomic<int> phase{0}; // 1: armed; 2: a block holds the input; 3: it was dropped
    s.p->clockSource = [&]
    {
        int armed = 1;
        if (phase.compare_exchange_strong(armed, 2))
        {
            phase.notify_all();
            phase.wait(2);
        }
        return s.at(s.tOut);
    };
    s.block();
    tervik::releaseRetired(); // what the runs above parked
    s.p->retiredWaiting = false;
    auto held = s.p->currentInput.load();
    phase = 1;
    std::thread audio([&] { s.block(); });
    phase.wait(1);
    {
        // A new input (another processing interval, as a preparation makes) while
        // the block holds the old one.
        tervik::InputState::Token token(s.p->inputState.mutex, s.p->currentInput, s.p->inputState);
        s.p->inputState.procInterval = 480 / kRate;
        token.release();
    }
    EXPECT_NE(s.p->currentInput.load(), held);
    std::weak_ptr<tervik::InputBase> old = held;
    held.reset();
    phase = 3;
    phase.notify_all();
    audio.join();
    EXPECT_TRUE(s.p->retiredWaiting.load()) << "the block parked the input and raised the flag";
    EXPECT_TRUE(old.expired()) << "parked: no reference left";
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(s.p->retiredWaiting.load()) << "nobody frees while the message thread is stalled";

    {
        std::lock_guard lock(m);
        release = true;
    }
    changed.notify_all();
    stall.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.p->retiredWaiting.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(s.p->retiredWaiting.load()) << "the timer took the flag";
    EXPECT_EQ(plugintest::onMessageThread([] { return tervik::releaseRetired(); }), 0)
        << "the message thread freed what was parked";
}
} // namespace
} // namespace blocklengths_tests
