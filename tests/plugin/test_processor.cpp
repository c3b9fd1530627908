// The plug-in's processor in process on the simulated microphone in manual
// pace (plugin_fixture.h): the copy of the rendered channels into the host's
// buses and the gain ramp as tables, silence until the clock locks and sound
// after it, an unplugged microphone, hosts that vary the block length or pass
// empty blocks (test_blocklengths has the patterns), refused preparations, and a
// steady block that allocates nothing.
#include "plugin_fixture.h"

#include "engine/allocationguard.h"
#include "hostcopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace processor_tests
{

namespace
{
using plugintest::kBlock;
using plugintest::kRate;
using plugintest::Session;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string stateWith(const std::string& beamformer, const std::string& orientation = "vertical")
{
    return R"({"LF":80,"beamformer":")" + beamformer + R"(","level":1,"orientation":")" + orientation +
           R"(","presence_f":4000,"serialNumber":""})";
}

// Rendered channel c of frame j holds 1000 (c + 1) + j; the host's channels hold
// 0.5 beforehand, which must never survive.
struct CopyCase
{
    int C, H;
    std::vector<int> source; // per host channel: the rendered channel it receives, -1 = silent
};

TEST(HostCopy, ChannelsReachTheBusByTheCopyRule)
{
    const CopyCase cases[] = {
        {1, 1, {0}},
        {1, 2, {0, 0}},      // mono on a stereo bus: both sides
        {1, 3, {0, -1, -1}}, // only a stereo bus doubles a mono rendering
        {2, 2, {0, 1}},
        {6, 2, {0, 1}},                 // a 5.1 rendering on a stereo bus: its first two
        {2, 6, {0, 1, -1, -1, -1, -1}}, // stereo on a 5.1 bus: the rest silent
        {0, 2, {-1, -1}},               // nothing rendered: silence
    };
    constexpr int N = 8;
    for (const auto& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.C) + " rendered channels on " + std::to_string(k.H) + " host channels");
        std::vector<float> rendered(static_cast<std::size_t>(std::max(k.C, 1) * N));
        for (int j = 0; j < N; ++j)
            for (int c = 0; c < k.C; ++c)
                rendered[std::size_t(j * k.C + c)] = float(1000 * (c + 1) + j);
        std::vector<std::vector<float>> host(std::size_t(k.H), std::vector<float>(N, 0.5f));
        std::vector<float*> pointers;
        for (auto& h : host)
            pointers.push_back(h.data());
        float previous = 2.0f;
        tervik::plugin::copyToHost(rendered.data(), k.C, N, pointers.data(), k.H, previous, 2.0f);
        for (int c = 0; c < k.H; ++c)
            for (int j = 0; j < N; ++j)
            {
                const int s = k.source[std::size_t(c)];
                EXPECT_EQ(host[std::size_t(c)][std::size_t(j)],
                          s < 0 ? 0.0f : 2.0f * float(1000 * (s + 1) + j))
                    << "channel " << c << " frame " << j;
            }
    }
}

TEST(HostCopy, GainRampsFromThePreviousBlockToTheParameter)
{
    struct Case
    {
        const char* what;
        float previous, target;
        std::vector<float> factors; // frame by frame, 4 frames
        float previousAfter;
    };
    const Case cases[] = {
        {"1.0 to 0.5", 1.0f, 0.5f, {1.0f, 0.875f, 0.75f, 0.625f}, 0.5f},
        {"steady 0.5", 0.5f, 0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.5f},
        {"up from 0", 0.0f, 2.0f, {0.0f, 0.5f, 1.0f, 1.5f}, 2.0f},
        {"first block after a preparation: no ramp", kNaN, 0.25f, {0.25f, 0.25f, 0.25f, 0.25f}, 0.25f},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        const std::vector<float> ones(4, 1.0f);
        std::vector<float> out(4, 0.5f);
        float* host[] = {out.data()};
        float previous = k.previous;
        tervik::plugin::copyToHost(ones.data(), 1, 4, host, 1, previous, k.target);
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(out[std::size_t(j)], k.factors[std::size_t(j)]) << "frame " << j;
        EXPECT_EQ(previous, k.previousAfter);
    }
    // Nothing rendered: the gain of the last rendered block stays.
    std::vector<float> out(4, 0.5f);
    float* host[] = {out.data()};
    float previous = 0.75f;
    tervik::plugin::copyToHost(nullptr, 0, 4, host, 1, previous, 0.25f);
    EXPECT_EQ(previous, 0.75f);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));
}

// A block longer than the prepared one goes to the host in pieces: each piece
// lands at its offset, leaves the frames before it alone, and the gain ramps
// across the whole block, piece by piece, as one ramp would.
TEST(HostCopy, PiecesLandAtTheirOffsetsAndShareOneRamp)
{
    constexpr int N = 12, piece = 5;
    const std::vector<float> ones(N, 1.0f);
    std::vector<float> whole(N, 0.5f), pieces(N, 0.5f);
    float* one[] = {whole.data()};
    float* many[] = {pieces.data()};
    float previous = 0.0f;
    tervik::plugin::copyToHost(ones.data(), 1, N, one, 1, previous, 1.2f);
    float piecewise = 0.0f;
    for (int done = 0; done < N; done += piece)
    {
        const int n = std::min(piece, N - done);
        const float to = done + n == N ? 1.2f : 1.2f * float(done + n) / float(N);
        tervik::plugin::copyToHost(ones.data(), 1, n, many, 1, piecewise, to, done);
        for (int j = done + n; j < N; ++j)
            EXPECT_EQ(pieces[std::size_t(j)], 0.5f) << "frame " << j << " before its piece";
    }
    for (int j = 0; j < N; ++j)
        EXPECT_NEAR(pieces[std::size_t(j)], whole[std::size_t(j)], 1e-6f) << "frame " << j;
    EXPECT_EQ(piecewise, 1.2f);
}

// 48 kHz, 512-frame blocks: silence (exact zeros, not the input) until the clock
// locks, then sound in every block, finite throughout.
TEST(Processor, SilentUntilTheClockLocksThenRendersEveryBlock)
{
    Session s;
    s.prepare();
    ASSERT_TRUE(s.live()) << "the simulated microphone was not opened";
    EXPECT_TRUE(std::isnan(s.p->previousGain)) << "the first rendered block starts without a ramp";
    const int first = s.untilSound(20);
    ASSERT_GE(first, 1) << "the first block cannot have a span yet";
    std::printf("figures: first sound in host block %d (48 kHz, 512 frames)\n", first);
    for (int b = 0; b < 200; ++b)
    {
        const auto& out = s.block();
        ASSERT_TRUE(Session::finite(out)) << "block " << b;
        ASSERT_FALSE(Session::silent(out)) << "block " << b;
    }
    // "Long range" is mono: the same signal on both sides of the stereo bus.
    const auto& out = s.block();
    for (int j = 0; j < kBlock; ++j)
        ASSERT_EQ(out.getSample(0, j), out.getSample(1, j));
    EXPECT_GT(Session::rms(out, 0), 0.0);
}

// A microphone that delivers nothing any more gives exact zeros, never the last
// block again; when it delivers again, sound comes back.
TEST(Processor, UnpluggedMicrophoneGivesExactZeros)
{
    Session s;
    s.prepare();
    ASSERT_GE(s.untilSound(20), 0);
    for (int b = 0; b < 50; ++b)
        s.block();
    const juce::AudioBuffer<float> last(s.block());
    int zeros = 0;
    for (int b = 0; b < 40; ++b)
    {
        const auto& out = s.block(kBlock, true);
        bool same = Session::silent(last) == Session::silent(out);
        for (int j = 0; j < kBlock && same; ++j)
            same = out.getSample(0, j) == last.getSample(0, j);
        EXPECT_FALSE(same) << "block " << b << " repeats the last one delivered";
        if (Session::silent(out))
            ++zeros;
        else
            EXPECT_LT(b, 2) << "only the blocks the clock had extrapolated into may still hold sound";
    }
    EXPECT_GE(zeros, 38);
    EXPECT_GE(s.untilSound(100), 0) << "plugged in again";
}

// A host that alternates 512- and 256-frame blocks, with an empty block between:
// no block prepares again (that is prepareToPlay's alone), the empty block
// returns at once, nothing turns non-finite, and once the clock has locked
// every block of either length sounds.
TEST(Processor, AlternatingBlockLengthsNeverPrepareAgain)
{
    Session s;
    s.prepare(kRate, 512);
    const int prepared = s.p->preparations.load();
    const int pattern[] = {512, 256, 512, 0, 256, 256, 512};
    int changes = 0, last = 512, silentAfterSound = 0;
    bool sounded = false;
    for (int round = 0; round < 10; ++round)
        for (const int n : pattern)
        {
            const auto& out = s.block(n);
            ASSERT_TRUE(Session::finite(out));
            if (n > 0 && n != last) ++changes;
            if (n > 0) last = n;
            if (n > 0 && !Session::silent(out))
                sounded = true;
            else if (n > 0 && sounded)
                ++silentAfterSound;
        }
    EXPECT_EQ(s.p->preparations.load() - prepared, 0);
    EXPECT_TRUE(sounded);
    EXPECT_EQ(silentAfterSound, 0);
    std::printf("figures: %d preparations for %d changes of the block length\n",
                s.p->preparations.load() - prepared, changes);
}

// A host whose audio thread stalls (no blocks for a while, the microphone
// running on) and then goes on at its pace, as Ardour's Dummy backend does on a
// busy machine, with its 1024-frame buffers. Whatever the clock does with the
// jump in its observations (keeps its delay and moves later, or restarts and
// locks again), every block it renders after the stall reads rows its output
// has, and it is unlocked, or muted while the transient of the reader's jump
// passes, for a few blocks at most; no block peaks 1 dB above the steady level
// (the frames on either side of the jump, filtered together, gave clicks up to
// 5 dB above it here, and 83 dB above a source at the back in Ardour). A stall of 0.1 s used
// to leave the plug-in silent for seconds (the capture reader gaining 2 % per
// block on the span), one longer than 0.2 s until the end of the run.
TEST(Processor, SoundsAgainAfterTheHostStalls)
{
    constexpr int kHostBlock = 1024;
    // Longer than the capture ring (a second): the frames the clock's delay
    // still points at in the first block after it are gone.
    const struct
    {
        double stall;
        bool lost;
    } cases[] = {{0.05, false}, {0.1, false}, {0.3, false}, {0.8, false}, {1.5, true}};
    for (const auto [stall, lost] : cases)
    {
        SCOPED_TRACE("a stall of " + std::to_string(stall) + " s");
        Session s;
        s.prepare(kRate, kHostBlock);
        ASSERT_GE(s.untilSound(40, kHostBlock), 0);
        float steady = 0;
        for (int b = 0; b < 50; ++b)
            steady = std::max(steady, s.block(kHostBlock).getMagnitude(0, kHostBlock));
        s.tOut += stall;
        float loudest = 0;
        int unlocked = 0, failing = 0; // unlocked, or muted while a jump's transient passes
        constexpr int kAfter = 300;
        for (int b = 0; b < kAfter; ++b)
        {
            const auto& out = s.block(kHostBlock);
            const bool silent = Session::silent(out);
            loudest = std::max(loudest, out.getMagnitude(0, kHostBlock));
            const auto& r = s.p->lastBlock();
            if (!r.span.locked() || r.settling)
                ++unlocked;
            else if (lost && b == 0)
                EXPECT_GT(r.overwritten, 0.0);
            else if (silent || r.missing > 0 || r.overwritten > 0)
            {
                ++failing;
                ADD_FAILURE() << "block " << b
                              << " after the stall: " << (silent ? "silent" : "partly rendered")
                              << ", missing " << r.missing << " rows, overwritten " << r.overwritten;
            }
        }
        std::printf("figures: a host stall of %.2f s: %d blocks unlocked or muted after it\n", stall,
                    unlocked);
        EXPECT_LE(unlocked, 8) << "the clock locks again within a few blocks";
        EXPECT_EQ(failing, 0) << "every locked block renders all its rows";
        std::printf("figures: a host stall of %.2f s: peak after it %.2f dB above the steady one\n", stall,
                    20 * std::log10(loudest / steady));
        EXPECT_LT(loudest, 1.12f * steady)
            << "no click where the reader jumped (steady peak " << steady << ")";
    }
}

// A host 2 % slower than the microphone (the Dummy backend on a busy machine):
// its blocks' span falls behind the capture until the clock's supervision
// restarts it, which admits a delay twice what the output's ring holds at 48 kHz
// (bufferSize frames of the host's rate, rows at the microphone's 96 kHz). The
// span's rows must stay there all that while: 20 s of such blocks, and every
// block the clock renders reads rows its output has. Once it used to read
// overwritten rows from about 12 s on, for good.
TEST(Processor, HostSlowerThanTheMicrophoneKeepsItsRows)
{
    constexpr int kHostBlock = 1024;
    Session s;
    s.prepare(kRate, kHostBlock);
    ASSERT_GE(s.untilSound(40, kHostBlock), 0);
    int unlocked = 0, failing = 0, blocks = 0;
    for (; s.tOut < 20.0; ++blocks)
    {
        s.tOut += 0.02 * kHostBlock / kRate;
        const bool silent = Session::silent(s.block(kHostBlock));
        const auto& r = s.p->lastBlock();
        if (!r.span.locked() || r.settling)
            ++unlocked;
        else if ((silent || r.missing > 0 || r.overwritten > 0) && ++failing <= 5)
            ADD_FAILURE() << "block " << blocks << ": " << (silent ? "silent" : "partly rendered")
                          << ", missing " << r.missing << " rows, overwritten " << r.overwritten;
    }
    std::printf("figures: a host 2 %% slow for 20 s: %d of %d blocks unlocked or muted\n", unlocked, blocks);
    EXPECT_EQ(failing, 0) << "locked blocks that lack rows";
    EXPECT_LT(unlocked, blocks / 50) << "the clock restarts now and then, and locks again at once";
}

TEST(Processor, PreparationWithoutARateOrABlockIsRefused)
{
    const struct
    {
        double rate;
        int block;
    } cases[] = {{0.0, 512},      {-48000.0, 512}, {std::nan(""), 512},
                 {INFINITY, 512}, {48000.0, 0},    {48000.0, -512}};
    for (const auto& k : cases)
    {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.block) + " frames");
        Session s;
        s.p->prepareToPlay(k.rate, k.block);
        EXPECT_EQ(s.p->preparations.load(), 0);
        EXPECT_EQ(s.p->inputState.procInterval, 0.0);
        EXPECT_FALSE(s.p->inputState.start);
        EXPECT_EQ(s.p->currentInput.load(), nullptr);
    }
}

// The bus never selects the beamformer; the rendering is fitted to it.
TEST(Processor, RenderedChannelsAreFittedToTheBus)
{
    struct Case
    {
        const char* beamformer;
        juce::AudioChannelSet bus;
        std::vector<bool> sounding; // per bus channel
        bool firstTwoEqual;
    };
    const Case cases[] = {
        {"Omnidirectional", juce::AudioChannelSet::stereo(), {true, true}, true},
        {"Omnidirectional", juce::AudioChannelSet::createLCR(), {true, false, false}, false},
        {"Surround 5.1", juce::AudioChannelSet::stereo(), {true, true}, false},
        {"X/Y Stereo",
         juce::AudioChannelSet::create5point1(),
         {true, true, false, false, false, false},
         false},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(std::string(k.beamformer) + " on " + k.bus.getDescription().toStdString());
        Session s;
        ASSERT_TRUE(s.setOutput(k.bus));
        s.restore(stateWith(k.beamformer));
        s.prepare();
        ASSERT_GE(s.untilSound(20), 0);
        for (int b = 0; b < 30; ++b)
            s.block();
        const auto& out = s.block();
        ASSERT_EQ(out.getNumChannels(), int(k.sounding.size()));
        for (int c = 0; c < out.getNumChannels(); ++c)
            EXPECT_EQ(Session::rms(out, c) > 0, k.sounding[std::size_t(c)]) << "channel " << c;
        bool equal = true;
        for (int j = 0; j < kBlock; ++j)
            equal = equal && out.getSample(0, j) == out.getSample(1, j);
        EXPECT_EQ(equal, k.firstTwoEqual);
    }
}

// Steady blocks, and the blocks after a host stall, where the reader jumps to
// the clock's span and mutes the rows that mix both sides of the jump.
TEST(Processor, SteadyBlocksAllocateNothing)
{
    for (const double stall : {0.0, 0.3})
    {
        SCOPED_TRACE("a stall of " + std::to_string(stall) + " s before the counted blocks");
        Session s;
        s.prepare();
        ASSERT_GE(s.untilSound(20), 0);
        for (int b = 0; b < 20; ++b)
            s.block();
        s.tOut += stall;
        // The microphone's blocks are pumped outside the count: the simulator renders them.
        long allocations = 0;
        int unsettled = 0;
        for (int b = 0; b < 50; ++b)
        {
            s.tOut += kBlock / kRate;
            s.captureUntil(s.tOut);
            tervik::test::CountAllocations count;
            s.p->processBlock(s.buffer, s.midi);
            allocations += count.count();
            const auto& r = s.p->lastBlock();
            if (!r.span.locked() || r.settling) ++unsettled;
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_FALSE(Session::silent(s.buffer));
        if (stall > 0)
        {
            EXPECT_GT(unsettled, 0) << "the stall took the reader through its jump";
        }
    }
}
} // namespace

namespace
{
// A host's two threads at once: the audio thread renders block after block
// while the message thread restores states (each a rebuild), saves them, and
// opens and closes the editor (which adds and removes the view output and
// renders it from its timer). Every block stays finite; nothing crashes (the
// sanitizer builds check the memory and, by the test's name, the threads).
TEST(ProcessorConcurrency, EditsOnTheMessageThreadWhileBlocksRender)
{
    Session s;
    s.prepare();
    ASSERT_GE(s.untilSound(20), 0);
    std::atomic<bool> done{false};
    std::atomic<int> edits{0};
    std::thread ui(
        [&]
        {
            const char* beamformers[] = {"Cardioid", "Surround 5.1", "Ambisonics 1st order",
                                         "Raw array input"};
            for (int i = 0; !done; ++i)
            {
                s.restore(stateWith(beamformers[i % 4], i % 4 == 3 ? "undefined" : "vertical"));
                (void)s.saved();
                juce::AudioProcessorEditor* editor =
                    plugintest::onMessageThread([&] { return s.p->createEditorIfNeeded(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(40)); // a tick of its timer or two
                plugintest::onMessageThread([&] { delete editor; });
                ++edits;
            }
        });
    int sounding = 0;
    // 400 blocks, or more until the editing thread has done three edits: on a
    // busy machine a rebuild takes longer than the blocks (up to a minute).
    for (int b = 0; edits < 12 && (b < 400 || (edits < 3 && b < 30000)); ++b)
    {
        const auto& out = s.block();
        ASSERT_TRUE(Session::finite(out)) << "block " << b;
        sounding += !Session::silent(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    ui.join();
    EXPECT_GE(edits.load(), 3);
    EXPECT_GT(sounding, 0);
    std::printf("figures: %d edits while %d blocks sounded\n", edits.load(), sounding);
}
} // namespace
} // namespace processor_tests
