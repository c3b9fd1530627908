// The vocabulary of graph edits on a simulated microphone: each call changes
// what it names and rebuilds; a change that fails part-way keeps what it did and
// is rebuilt; a failed rebuild keeps the current input; the document's outputs
// never replace the current input; the figures a device's rate and block give;
// prepared edits, built on the worker and swapped in on the editing thread.
#include "graph/graphedits_juce.h"

#include "engine/microphones_fixture.h"
#include "sanitized.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"

#include "sim/simaudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using fixture::beamformer;
using tervik::GraphEdits;
using tervik::InputSlot;
using tervik::InputState;

// A live graph on microphone 0A1B: the monitor ("Cardioid") and clock 0, at
// 48 kHz with 512-frame blocks.
struct LiveGraph
{
    InputState state;
    InputSlot slot;
    GraphEdits graph{state, slot};

    explicit LiveGraph(const tervik::ConfigFile* config = nullptr)
    {
        fixture::installSimulator("mic=0A1B,0A1C;pace=manual;temp=21;tone=off");
        state.config = config;
        const auto outcome = graph.edit(
            [](InputState& s)
            {
                s.serialNumber = "0A1B";
                s.anyDev = false;
                auto clock = std::make_shared<tervik::ClockState>();
                clock->owner = &s;
                s.clocks = {clock};
                auto monitor = s.makeOutput(tervik::kMonitorSlot);
                monitor->setBeamformer("Cardioid");
                tervik::applyOutputRate(s, *tervik::planOutputRate(48000, 512, 0.5), true);
                s.start = true;
            });
        EXPECT_TRUE(outcome.ok()) << outcome.error();
    }
    ~LiveGraph()
    {
        graph.edit([](InputState& s) { s.serialNumber.clear(); });
    }

    std::shared_ptr<tervik::Output> output(int i) const
    {
        const auto input = slot.load();
        if (!input || std::size_t(i) >= input->outputs.size()) return nullptr;
        return input->outputs[std::size_t(i)];
    }
};
} // namespace

TEST(OutputRate, FiguresOfADeviceAsATable)
{
    struct Case
    {
        double rate;
        int block;
        double spectrumSeconds;
        std::int64_t bufferSize;
        int nIntervalBuffer;
    };
    const Case cases[] = {
        {48000, 512, 0.5, 8192, 47},    // 16 blocks beat rate / 20
        {96000, 192, 0.05, 4800, 25},   // rate / 20 beats 16 blocks
        {44100, 64, 2.0, 2205, 1379},   // playback's 2 s of spectra
        {192000, 4096, 0.5, 65536, 24}, // a large block
    };
    for (const Case& c : cases)
    {
        const auto r = tervik::planOutputRate(c.rate, c.block, c.spectrumSeconds, 2);
        ASSERT_TRUE(r) << c.rate;
        EXPECT_EQ(r->rate, c.rate);
        EXPECT_DOUBLE_EQ(r->procInterval, c.block / c.rate);
        EXPECT_EQ(r->bufferSize, c.bufferSize) << c.rate << " / " << c.block;
        EXPECT_EQ(r->nIntervalBuffer, c.nIntervalBuffer) << c.rate << " / " << c.block;
        EXPECT_DOUBLE_EQ(r->maxDly, static_cast<double>(c.bufferSize) / c.rate);
        EXPECT_EQ(r->oversample, 2);
    }
    // Nothing may divide by a device that reports no rate or block.
    for (double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(tervik::planOutputRate(rate, 512, 0.5)) << rate;
    EXPECT_FALSE(tervik::planOutputRate(48000, 0, 0.5));

    // The clock follows only a live input; output 0 takes ring and oversampling.
    InputState s;
    s.makeOutput(0);
    s.clocks = {std::make_shared<tervik::ClockState>()};
    const auto r = *tervik::planOutputRate(48000, 512, 0.5, 2);
    tervik::applyOutputRate(s, r, false);
    EXPECT_EQ(s.clocks[0]->pnom, tervik::ClockState{}.pnom);
    EXPECT_EQ(s.outputs[0]->bufferSize, 8192);
    EXPECT_EQ(s.outputs[0]->oversample, 2);
    EXPECT_DOUBLE_EQ(s.procInterval, 512.0 / 48000.0);
    tervik::applyOutputRate(s, r, true);
    EXPECT_DOUBLE_EQ(s.clocks[0]->pnom, 512.0 / 48000.0);
    EXPECT_DOUBLE_EQ(s.clocks[0]->maxDly, 8192.0 / 48000.0);
    EXPECT_EQ(s.clocks[0]->T, 10);
    EXPECT_EQ(s.clocks[0]->p, 1e-4);
}

TEST(ViewOutput, OnAndOff)
{
    InputState s;
    tervik::applyViewOutput(s, true);
    ASSERT_GT(s.outputs.size(), std::size_t(tervik::kViewSlot));
    const auto& view = *s.outputs[tervik::kViewSlot];
    EXPECT_EQ(view.beamformer, beamformer("Ambisonics 1st order"));
    EXPECT_EQ(view.LF, 0.0f) << "no low cut in the view";
    EXPECT_EQ(view.bufferSize, 9600);
    EXPECT_EQ(view.presence_f, tervik::OutputState{}.presence_f);
    tervik::applyViewOutput(s, false);
    EXPECT_EQ(s.outputs[tervik::kViewSlot], nullptr);
}

TEST(GraphEdits, EachCallChangesWhatItNamesAndRebuilds)
{
    LiveGraph g;
    ASSERT_TRUE(g.slot.load());
    const auto* input = g.slot.load().get();

    ASSERT_TRUE(g.graph.setViewOutput(true).ok());
    ASSERT_TRUE(g.output(tervik::kViewSlot));
    EXPECT_EQ(g.output(tervik::kViewSlot)->filter->beams, 4);

    // The beamformer keeps the orientation by name, or takes the preferred one.
    ASSERT_TRUE(g.graph.setOrientation("side-address").ok());
    ASSERT_TRUE(g.graph.setBeamformer("Surround 5.1").ok());
    EXPECT_EQ(g.output(0)->beamformer, beamformer("Surround 5.1"));
    EXPECT_EQ(tervik::getConfigFile()->getOrientationName(g.output(0)->beamformer, g.output(0)->orientation),
              "side-address");
    ASSERT_TRUE(g.graph.setBeamformer("Raw array input", "vertical").ok());
    ASSERT_TRUE(g.graph.setBeamformer("Cardioid", "vertical").ok());
    EXPECT_EQ(tervik::getConfigFile()->getOrientationName(g.output(0)->beamformer, g.output(0)->orientation),
              "vertical");

    // The view output follows the orientation.
    ASSERT_TRUE(g.graph.setOrientation("side-address").ok());
    EXPECT_EQ(tervik::getConfigFile()->getOrientationName(g.output(1)->beamformer, g.output(1)->orientation),
              "side-address");

    ASSERT_TRUE(g.graph.setLowCut(160).ok());
    ASSERT_TRUE(g.graph.setPresence(0).ok());
    EXPECT_EQ(g.output(0)->LF, 160.0f);
    EXPECT_EQ(g.output(0)->presence_f, 0.0f);
    EXPECT_EQ(g.slot.load().get(), input) << "the input stays while it matches";

    // Another microphone: a new input; no serial: nothing changes.
    ASSERT_TRUE(g.graph.setMicrophone("0A1C").ok());
    EXPECT_NE(g.slot.load().get(), input);
    EXPECT_EQ(g.state.serialNumber, "0A1C");
    ASSERT_TRUE(g.graph.setMicrophone("").ok());
    EXPECT_EQ(g.state.serialNumber, "0A1C");

    ASSERT_TRUE(g.graph.setRunning(false).ok());
    EXPECT_FALSE(g.state.start);
    ASSERT_TRUE(g.graph.setOutputRate(*tervik::planOutputRate(96000, 192, 0.5), true).ok());
    EXPECT_TRUE(g.state.start) << "a live device's rate starts the stream";
    EXPECT_EQ(g.output(0)->ring.getRowWidth(), 1);

    ASSERT_TRUE(g.graph.setViewOutput(false).ok());
    EXPECT_EQ(g.output(tervik::kViewSlot), nullptr);
}

TEST(GraphEdits, FailedChangeKeepsWhatItDidAndIsRebuilt)
{
    LiveGraph g;
    const auto outcome = g.graph.edit(
        [](InputState& s)
        {
            s.outputs[0]->LF = 40;
            throw std::runtime_error("half done");
        });
    EXPECT_EQ(outcome.changeError, "half done");
    EXPECT_TRUE(outcome.rebuildError.empty());
    EXPECT_EQ(outcome.error(), "half done");
    EXPECT_EQ(g.output(0)->LF, 40.0f) << "what the change did is rebuilt";

    // An unknown name changes nothing and says so.
    const auto unknown = g.graph.setBeamformer("No such beamformer");
    EXPECT_FALSE(unknown.ok());
    EXPECT_FALSE(unknown.changeError.empty());
    EXPECT_EQ(g.output(0)->beamformer, beamformer("Cardioid"));
    EXPECT_FALSE(g.graph.setOrientation("upside down").ok());
}

TEST(GraphEdits, FailedRebuildKeepsTheCurrentInput)
{
    tervik::ConfigFile config;
    fixture::damageFilterSet(config, beamformer("Omnidirectional"));
    LiveGraph g(&config);
    const auto before = g.slot.load();
    const auto monitor = g.output(0);
    ASSERT_TRUE(before && monitor);

    const auto outcome = g.graph.setBeamformer("Omnidirectional");
    EXPECT_TRUE(outcome.changeError.empty());
    EXPECT_FALSE(outcome.rebuildError.empty());
    EXPECT_EQ(outcome.error(), outcome.rebuildError);
    EXPECT_EQ(g.slot.load(), before);
    EXPECT_EQ(g.output(0), monitor) << "the rendered output stays";
    EXPECT_EQ(g.state.outputs[0]->beamformer, beamformer("Omnidirectional")) << "the description keeps it";

    // Both failures at once: the change's reason, then the rebuild's.
    const auto both = g.graph.edit(
        [](InputState& s)
        {
            s.outputs[0]->LF = 20;
            throw std::runtime_error("half done");
        });
    EXPECT_EQ(both.error(), "half done; " + both.rebuildError);
    ASSERT_TRUE(g.state.mutex.try_lock()) << "no edit keeps the mutex";
    g.state.mutex.unlock();
    ASSERT_TRUE(g.graph.setBeamformer("Cardioid").ok());
    EXPECT_EQ(g.output(0)->LF, 20.0f);
}

TEST(GraphEdits, OutputsOfTheCurrentInputNeverReplaceIt)
{
    LiveGraph g;
    const auto input = g.slot.load();
    ASSERT_TRUE(input);

    // The input still matches: it gets the view output.
    ASSERT_TRUE(g.graph.editOutputsOfCurrent([](InputState& s) { tervik::applyViewOutput(s, true); }).ok());
    EXPECT_EQ(g.slot.load(), input);
    ASSERT_TRUE(g.output(tervik::kViewSlot));

    // A description that asks for another input: the one built is dropped and
    // the current one stays current.
    ASSERT_TRUE(g.graph.editOutputsOfCurrent([](InputState& s) { s.serialNumber = "0A1C"; }).ok());
    EXPECT_EQ(g.slot.load(), input);
    EXPECT_EQ(g.graph.locked([](InputState& s) { return s.serialNumber; }), "0A1C");
}

namespace
{
// The editing thread driven by hand: the worker's swaps wait in a queue until
// the test runs them.
struct ManualPost
{
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> queue;

    GraphEdits::Post post()
    {
        return [this](std::function<void()> f)
        {
            // Notified under the lock: the test may destroy this object as
            // soon as it has taken the swap, while a notify outside the lock
            // could still be in the condition variable.
            const std::lock_guard lock(mutex);
            queue.push_back(std::move(f));
            posted.notify_all();
            return true;
        };
    }
    // Waits for the next posted swap (a build takes real time; no time limit
    // short enough to fail on a busy machine) and returns it.
    std::function<void()> next()
    {
        std::unique_lock lock(mutex);
        posted.wait_for(lock, std::chrono::minutes(5), [this] { return !queue.empty(); });
        if (queue.empty()) return {};
        auto f = std::move(queue.front());
        queue.pop_front();
        return f;
    }
    // Runs swaps until the edits have none pending.
    void settle(GraphEdits& graph)
    {
        while (graph.pending())
        {
            auto f = next();
            if (!f) break;
            f();
        }
    }
    // Swaps queued and not run.
    std::deque<std::function<void()>> takeAll()
    {
        std::deque<std::function<void()>> all;
        const std::lock_guard lock(mutex);
        all.swap(queue);
        return all;
    }
};

// A worker that stands still: each post waits until the test opens the gate.
struct GatedPost : ManualPost
{
    std::mutex gateMutex;
    std::condition_variable opened;
    bool closed = true;
    std::atomic<int> waiting{0};

    GraphEdits::Post post()
    {
        return [this, deliver = ManualPost::post()](std::function<void()> f)
        {
            deliver(std::move(f));
            ++waiting;
            std::unique_lock lock(gateMutex);
            opened.wait(lock, [this] { return !closed; });
            --waiting;
            return true;
        };
    }
    void open()
    {
        {
            const std::lock_guard lock(gateMutex);
            closed = false;
        }
        opened.notify_all();
    }
};

double threadCpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

double wallNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `f` on this thread, appending its own CPU time and its wall time.
void timed(const std::function<void()>& f, std::vector<double>& cpu, std::vector<double>& wall)
{
    const double c = threadCpu(), w = wallNow();
    f();
    cpu.push_back(threadCpu() - c);
    wall.push_back(wallNow() - w);
}

struct Spread
{
    double median, worst;
};
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

using tervik::test::kSanitized;
} // namespace

// The editing thread's share of a switch to the largest beamformers, before
// (the whole rebuild on it) and with the build prepared on the worker (the
// swap alone): its own CPU time, which a busy machine does not lengthen, and
// the wall time beside it.
TEST(PreparedEdits, SwitchToTheLargestBeamformerStallsTheEditingThreadOnlyForTheSwap)
{
    struct Case
    {
        const char* name;
        int beams;
    };
    for (const Case c : {Case{"SPS32", 32}, Case{"Surround 22.2", 24}})
    {
        SCOPED_TRACE(c.name);
        LiveGraph g;
        ManualPost manual;
        g.graph.setPost(manual.post());
        ASSERT_TRUE(g.graph.setViewOutput(true).ok());
        std::vector<double> syncCpu, syncWall, swapCpu, swapWall, requestCpu, awayCpu;
        for (int run = 0; run < 5; ++run)
        {
            ASSERT_TRUE(g.graph.setBeamformer("Cardioid").ok());
            double cpu = threadCpu(), wall = wallNow();
            ASSERT_TRUE(g.graph.setBeamformer(c.name).ok());
            syncCpu.push_back(threadCpu() - cpu);
            syncWall.push_back(wallNow() - wall);
            ASSERT_TRUE(g.graph.setBeamformer("Cardioid").ok());

            const auto input = g.slot.load();
            const auto old = g.output(0);
            int calls = 0;
            GraphEdits::Outcome got;
            cpu = threadCpu();
            g.graph.setBeamformer(c.name, {}, [&](const GraphEdits::Outcome& o) { ++calls, got = o; });
            requestCpu.push_back(threadCpu() - cpu);
            ASSERT_TRUE(g.graph.pending());
            auto swap = manual.next();
            ASSERT_TRUE(swap) << "the worker posted its swap";
            // Until the swap the old output plays and the description is unchanged.
            EXPECT_EQ(g.output(0), old);
            EXPECT_EQ(g.state.outputs[0]->beamformer, beamformer("Cardioid"));
            EXPECT_EQ(calls, 0);
            timed(swap, swapCpu, swapWall);
            EXPECT_FALSE(g.graph.pending());
            EXPECT_EQ(calls, 1);
            EXPECT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(g.slot.load(), input) << "the input stays";
            ASSERT_TRUE(g.output(0));
            EXPECT_EQ(g.output(0)->beamformer, beamformer(c.name));
            EXPECT_EQ(g.output(0)->filter->beams, c.beams);
            EXPECT_TRUE(g.state.prepared.empty());

            // And away from it: the replaced output goes without a stall too.
            g.graph.setBeamformer("Cardioid", {}, {});
            auto back = manual.next();
            ASSERT_TRUE(back);
            cpu = threadCpu();
            back();
            awayCpu.push_back(threadCpu() - cpu);
            EXPECT_EQ(g.output(0)->beamformer, beamformer("Cardioid"));
        }
        const auto sc = spread(syncCpu), sw = spread(syncWall), pc = spread(swapCpu), pw = spread(swapWall),
                   rc = spread(requestCpu), ac = spread(awayCpu);
        std::printf("switch to %s on the editing thread, median [worst] of %zu, ms:\n"
                    "  rebuilt there:  cpu %.2f [%.2f]  wall %.2f [%.2f]\n"
                    "  prepared: request cpu %.2f [%.2f]; swap cpu %.2f [%.2f]  wall %.2f [%.2f]; "
                    "swap away cpu %.2f [%.2f]\n",
                    c.name, syncCpu.size(), sc.median * 1e3, sc.worst * 1e3, sw.median * 1e3, sw.worst * 1e3,
                    rc.median * 1e3, rc.worst * 1e3, pc.median * 1e3, pc.worst * 1e3, pw.median * 1e3,
                    pw.worst * 1e3, ac.median * 1e3, ac.worst * 1e3);
        if (kSanitized) continue; // the figures are printed, not judged
        EXPECT_LT(pc.worst, 0.016) << "the swap's own CPU time";
        EXPECT_LT(rc.worst, 0.016) << "the request's own CPU time";
        EXPECT_LT(ac.worst, 0.016) << "the swap away's own CPU time";
    }
    if (kSanitized) GTEST_SKIP() << "sanitized code: the figures are printed, not judged";
}

// Clicks while a build runs: the newest build carries every pending change in
// order, each caller hears the one outcome, and stale swaps do nothing.
TEST(PreparedEditsConcurrency, ASecondRequestSupersedesTheFirstAndKeepsItsChanges)
{
    LiveGraph g;
    ManualPost manual;
    g.graph.setPost(manual.post());
    std::vector<std::string> heard;
    const auto note = [&](const char* who)
    {
        return [&, who](const GraphEdits::Outcome& o)
        { heard.push_back(std::string(who) + (o.ok() ? "" : " " + o.error())); };
    };
    g.graph.setBeamformer("SPS32", {}, note("sps32"));
    g.graph.setOrientation("side-address", note("side"));
    g.graph.setBeamformer("Surround 5.1", {}, note("5.1"));
    g.graph.setLowCut(160, note("lf"));
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(g.state.outputs[0]->beamformer, beamformer("Cardioid")) << "nothing changed before the swap";
    manual.settle(g.graph);
    EXPECT_EQ(heard, (std::vector<std::string>{"sps32", "side", "5.1", "lf"}));
    ASSERT_TRUE(g.output(0));
    EXPECT_EQ(g.output(0)->beamformer, beamformer("Surround 5.1"));
    EXPECT_EQ(tervik::getConfigFile()->getOrientationName(g.output(0)->beamformer, g.output(0)->orientation),
              "side-address");
    EXPECT_EQ(g.output(0)->LF, 160.0f);
    // Swaps still queued (from superseded builds) change nothing.
    const auto monitor = g.output(0);
    for (;;)
    {
        std::function<void()> f;
        {
            const std::lock_guard lock(manual.mutex);
            if (manual.queue.empty()) break;
            f = std::move(manual.queue.front());
            manual.queue.pop_front();
        }
        f();
    }
    EXPECT_EQ(g.output(0), monitor);
    EXPECT_EQ(heard.size(), 4u);

    // A name the pending beamformer lacks does not pull its build onto the
    // editing thread: the swap applies both and reports the failure to both.
    heard.clear();
    g.graph.setBeamformer("SPS32", {}, note("sps32"));
    g.graph.setOrientation("upside down", note("upside"));
    EXPECT_TRUE(g.graph.pending());
    EXPECT_TRUE(heard.empty());
    manual.settle(g.graph);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_NE(heard[0], "sps32") << "the failure is reported";
    EXPECT_EQ(heard[0].substr(heard[0].find(' ')), heard[1].substr(heard[1].find(' ')));
    EXPECT_EQ(g.output(0)->beamformer, beamformer("SPS32"));
}

// What is not worth a worker, or cannot be prepared, is applied at once, with
// the pending changes; failures reach the caller in the outcome as before.
TEST(PreparedEdits, WhatCannotBePreparedIsAppliedAtOnceWithItsFailure)
{
    {
        LiveGraph g;
        ManualPost manual;
        g.graph.setPost(manual.post());
        std::vector<GraphEdits::Outcome> outcomes;
        const auto keep = [&](const GraphEdits::Outcome& o) { outcomes.push_back(o); };

        // An unknown name throws while prepared: applied now, with its reason.
        g.graph.setBeamformer("No such beamformer", {}, keep);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].changeError.empty());
        EXPECT_FALSE(g.graph.pending());

        // Nothing to build (the same low cut): applied now.
        g.graph.setLowCut(g.state.outputs[0]->LF, keep);
        ASSERT_EQ(outcomes.size(), 2u);
        EXPECT_TRUE(outcomes[1].ok());

        // Another input (a microphone) takes a build pending before it along.
        const auto input = g.slot.load();
        g.graph.setBeamformer("SPS32", {}, keep);
        EXPECT_TRUE(g.graph.pending());
        g.graph.editPrepared([](InputState& s) { s.serialNumber = "0A1C"; }, keep);
        EXPECT_FALSE(g.graph.pending());
        ASSERT_EQ(outcomes.size(), 4u);
        EXPECT_TRUE(outcomes[3].ok()) << outcomes[3].error();
        EXPECT_NE(g.slot.load(), input);
        EXPECT_EQ(g.output(0)->beamformer, beamformer("SPS32"));
        manual.settle(g.graph);
    }
    {
        // A filter set that cannot be read: the worker's build fails, the swap
        // tries again on the editing thread and reports the rebuild's failure;
        // the current input and its output stay.
        tervik::ConfigFile config;
        fixture::damageFilterSet(config, beamformer("Omnidirectional"));
        LiveGraph g(&config);
        ManualPost manual;
        g.graph.setPost(manual.post());
        const auto monitor = g.output(0);
        std::vector<GraphEdits::Outcome> outcomes;
        g.graph.setBeamformer("Omnidirectional", {},
                              [&](const GraphEdits::Outcome& o) { outcomes.push_back(o); });
        manual.settle(g.graph);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(outcomes[0].changeError.empty());
        EXPECT_FALSE(outcomes[0].rebuildError.empty());
        EXPECT_EQ(g.output(0), monitor);
    }
}

// The edits go while a build runs: the destructor waits for the worker, the
// callers are not called, and a swap delivered later does nothing.
TEST(PreparedEditsConcurrency, DestroyedWhileABuildRunsDropsIt)
{
    LiveGraph g;
    ManualPost manual;
    int calls = 0;
    const auto monitor = g.output(0);
    {
        GraphEdits edits(g.state, g.slot);
        edits.setPost(manual.post());
        edits.setBeamformer("SPS32", {}, [&](const GraphEdits::Outcome&) { ++calls; });
        EXPECT_TRUE(edits.pending());
    }
    std::deque<std::function<void()>> left;
    {
        const std::lock_guard lock(manual.mutex);
        left.swap(manual.queue);
    }
    for (auto& f : left)
        f();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(g.output(0), monitor);
    EXPECT_EQ(g.state.outputs[0]->beamformer, beamformer("Cardioid"));
}

// A document's outputs, prepared: built on the worker for the input that
// plays, never replacing it; and an edit that must be done when its call
// returns takes the pending ones along, in order.
TEST(PreparedEditsConcurrency, OutputsOfTheCurrentInputAndEditsAfterThePendingOnes)
{
    LiveGraph g;
    ManualPost manual;
    g.graph.setPost(manual.post());
    const auto input = g.slot.load();
    ASSERT_TRUE(input);
    std::vector<std::string> heard;
    const auto note = [&](const char* who)
    {
        return [&, who](const GraphEdits::Outcome& o)
        { heard.push_back(std::string(who) + (o.ok() ? "" : " " + o.error())); };
    };

    // Built on the worker: nothing changes before the swap.
    g.graph.editOutputsPrepared([](InputState& s) { tervik::applyViewOutput(s, true); }, note("view"));
    EXPECT_TRUE(g.graph.pending());
    EXPECT_FALSE(g.output(tervik::kViewSlot));
    manual.settle(g.graph);
    EXPECT_EQ(heard, std::vector<std::string>{"view"});
    EXPECT_EQ(g.slot.load(), input);
    ASSERT_TRUE(g.output(tervik::kViewSlot));
    EXPECT_EQ(g.output(tervik::kViewSlot)->input, input.get());

    // Another input wanted: applied at once, and the current input stays.
    heard.clear();
    g.graph.editOutputsPrepared([](InputState& s) { s.serialNumber = "0A1C"; }, note("serial"));
    EXPECT_FALSE(g.graph.pending());
    EXPECT_EQ(heard, std::vector<std::string>{"serial"});
    EXPECT_EQ(g.slot.load(), input);
    ASSERT_TRUE(g.graph.edit([](InputState& s) { s.serialNumber = "0A1B"; }).ok());
    const auto back = g.slot.load();

    // Outputs pending, then an edit that must be done on return (the view off,
    // as the last document does): both now, in order, so the view stays off
    // and no later swap brings it back.
    heard.clear();
    g.graph.editOutputsPrepared(
        [](InputState& s)
        {
            auto record = s.makeOutput(tervik::kRecordSlot);
            record->LF = 0;
            record->presence_f = 0;
            record->setBeamformer("Raw array input");
        },
        note("record"));
    EXPECT_TRUE(g.graph.pending());
    const auto outcome = g.graph.editAfterPending(
        [](InputState& s)
        {
            tervik::applyViewOutput(s, false);
            s.eraseOutput(tervik::kRecordSlot);
        });
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_FALSE(g.graph.pending());
    EXPECT_EQ(heard, std::vector<std::string>{"record"});
    manual.settle(g.graph);
    std::deque<std::function<void()>> stale;
    {
        const std::lock_guard lock(manual.mutex);
        stale.swap(manual.queue);
    }
    for (auto& f : stale)
        f();
    EXPECT_EQ(g.slot.load(), back);
    EXPECT_FALSE(g.output(tervik::kViewSlot));
    EXPECT_FALSE(g.output(tervik::kRecordSlot));
    EXPECT_EQ(heard.size(), 1u);

    // With nothing pending it is a plain edit, its failure in the outcome.
    const auto failed = g.graph.editAfterPending([](InputState&) { throw std::runtime_error("refused"); });
    EXPECT_EQ(failed.changeError, "refused");
}

namespace
{
// The simulated device of microphone `serial`, or null.
tervik::sim::SimAudioDevice* microphoneDevice(const std::string& serial)
{
    for (const auto& dev : tervik::getDeviceList())
        if (dev->serialNumber() == serial)
            return dynamic_cast<tervik::sim::SimAudioDevice*>(dev->device.get());
    return nullptr;
}

// What an application's device start asks of the graph: the live input at a
// device's rate and block, started.
std::function<void(InputState&)> liveStart(double rate, int block)
{
    return [rate, block](InputState& s)
    {
        tervik::applyOutputRate(s, *tervik::planOutputRate(rate, block, 0.5), true);
        s.start = true;
    };
}

// The document's outputs: the view and the raw array for the recorder.
void addDocumentOutputs(InputState& s)
{
    tervik::applyViewOutput(s, true);
    auto record = s.makeOutput(tervik::kRecordSlot);
    record->LF = 0;
    record->presence_f = 0;
    record->setBeamformer("Raw array input");
}

std::shared_ptr<tervik::DeviceInput> liveOf(const InputSlot& slot)
{
    return std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load());
}
} // namespace

// A device start at a new rate replaces the input and every output (the
// monitor on "SPS32", the view, the raw array): rebuilt on the editing thread
// before; now requested there, built on the worker (after the microphone's
// first block) and swapped in. The editing thread's own CPU time for each,
// with the wall time beside it; the request and the swap fail at 16 ms.
TEST(DeviceStarts, AStartAtANewRateCostsTheEditingThreadOnlyTheRequestAndTheSwap)
{
    LiveGraph g;
    ManualPost manual;
    g.graph.setPost(manual.post());
    ASSERT_TRUE(g.graph.setBeamformer("SPS32").ok());
    ASSERT_TRUE(g.graph.edit(addDocumentOutputs).ok());
    auto* mic = microphoneDevice("0A1B");
    ASSERT_NE(mic, nullptr);
    struct Rate
    {
        double rate;
        int block;
    };
    const Rate rates[] = {{44100, 512}, {48000, 256}, {96000, 1024}, {48000, 512}};
    std::vector<double> syncCpu, syncWall, requestCpu, requestWall, swapCpu, swapWall;
    // Under a sanitizer the figures are not judged: each rate once.
    for (int run = 0; run < tervik::test::roundsOf(2, 1); ++run)
        for (const Rate r : rates)
        {
            SCOPED_TRACE(r.rate);
            // Before: the whole start on the editing thread.
            ASSERT_TRUE(g.graph.edit(liveStart(48000, 128)).ok());
            GraphEdits::Outcome rebuilt;
            timed([&] { rebuilt = g.graph.edit(liveStart(r.rate, r.block)); }, syncCpu, syncWall);
            ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
            ASSERT_TRUE(g.graph.edit(liveStart(48000, 128)).ok());

            const auto before = g.slot.load();
            int calls = 0;
            GraphEdits::Outcome got;
            const auto done = [&](const GraphEdits::Outcome& o) { ++calls, got = o; };
            timed([&] { g.graph.editInputPrepared(liveStart(r.rate, r.block), done, true); }, requestCpu,
                  requestWall);
            EXPECT_TRUE(g.graph.pending());
            EXPECT_EQ(g.slot.load(), before) << "the old input stays until the swap";
            EXPECT_EQ(g.state.procInterval, 128 / 48000.0) << "the description too";
            // The microphone delivers while the worker waits for its first block.
            std::function<void()> swap;
            while (!swap)
            {
                mic->pump(1);
                const std::lock_guard lock(manual.mutex);
                if (!manual.queue.empty())
                {
                    swap = std::move(manual.queue.front());
                    manual.queue.pop_front();
                }
            }
            EXPECT_EQ(calls, 0);
            timed(swap, swapCpu, swapWall);
            EXPECT_FALSE(g.graph.pending());
            ASSERT_EQ(calls, 1);
            EXPECT_TRUE(got.ok()) << got.error();
            const auto live = liveOf(g.slot);
            ASSERT_TRUE(live);
            EXPECT_NE(live, before) << "a new rate, a new input";
            EXPECT_EQ(live->procInterval, r.block / r.rate);
            EXPECT_TRUE(live->holdsStart());
            EXPECT_GT(live->soundDev->ring.loadWriteCount(), 0) << "built after the first block";
            for (int slot : {tervik::kMonitorSlot, tervik::kViewSlot, tervik::kRecordSlot})
            {
                ASSERT_TRUE(g.output(slot)) << slot;
                EXPECT_EQ(g.output(slot)->input, live.get()) << slot;
            }
            EXPECT_EQ(g.output(0)->beamformer, beamformer("SPS32"));
            EXPECT_FALSE(g.state.preparedInput);
        }
    const auto sc = spread(syncCpu), sw = spread(syncWall), rc = spread(requestCpu), rw = spread(requestWall),
               pc = spread(swapCpu), pw = spread(swapWall);
    std::printf(
        "device start at a new rate (SPS32, view, raw array) on the editing thread, median [worst] of "
        "%zu, ms:\n"
        "  rebuilt there: cpu %.2f [%.2f]  wall %.2f [%.2f]\n"
        "  prepared: request cpu %.2f [%.2f]  wall %.2f [%.2f]; swap cpu %.2f [%.2f]  wall %.2f [%.2f]\n",
        syncCpu.size(), sc.median * 1e3, sc.worst * 1e3, sw.median * 1e3, sw.worst * 1e3, rc.median * 1e3,
        rc.worst * 1e3, rw.median * 1e3, rw.worst * 1e3, pc.median * 1e3, pc.worst * 1e3, pw.median * 1e3,
        pw.worst * 1e3);
    if (kSanitized) GTEST_SKIP() << "sanitized code: the figures are printed, not judged";
    EXPECT_LT(rc.worst, 0.016) << "the request's own CPU time";
    EXPECT_LT(pc.worst, 0.016) << "the swap's own CPU time";
}

// While the worker stands still (its swap not delivered), a click and a stop
// return at once and join the start: one swap applies all three in order,
// each caller hears it once, the stale swap does nothing, and the stop leaves
// the microphone without a start. A failed start (no such microphone) reports
// no input as the rebuild does.
TEST(DeviceStartsConcurrency, ClicksAndAStopDuringAStartJoinItsBuild)
{
    GatedPost gated; // outlives the graph's worker, which may still stand in its post
    LiveGraph g;
    g.graph.setPost(gated.post());
    const auto before = liveOf(g.slot);
    ASSERT_TRUE(before);
    ASSERT_TRUE(g.graph.setRunning(false).ok());
    // The microphone runs on its own thread meanwhile.
    std::atomic<bool> pumping{true};
    auto* mic = microphoneDevice("0A1B");
    ASSERT_NE(mic, nullptr);
    std::thread capture(
        [&]
        {
            while (pumping.load())
            {
                mic->pump(1);
                std::this_thread::yield();
            }
        });

    std::vector<std::string> heard;
    const auto note = [&](const char* who)
    {
        return [&, who](const GraphEdits::Outcome& o)
        { heard.push_back(std::string(who) + (o.ok() ? "" : " " + o.error())); };
    };
    g.graph.editInputPrepared(liveStart(44100, 512), note("start"), true);
    // The worker has built the start and stands in its post.
    while (gated.waiting.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double cpu = threadCpu();
    g.graph.setBeamformer("Surround 5.1", {}, note("click"));
    g.graph.editPrepared([](InputState& s) { s.start = false; }, note("stop"));
    const double joined = threadCpu() - cpu;
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(g.slot.load(), before);
    for (auto& stale : gated.takeAll())
        stale(); // the first build's swap, superseded
    EXPECT_TRUE(heard.empty()) << "a superseded swap applies nothing";
    EXPECT_EQ(g.slot.load(), before);
    gated.open();
    gated.settle(g.graph);
    pumping = false;
    capture.join();
    EXPECT_EQ(heard, (std::vector<std::string>{"start", "click", "stop"}));
    const auto live = liveOf(g.slot);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->procInterval, 512 / 44100.0);
    EXPECT_FALSE(live->holdsStart()) << "a stop during a start leaves nothing running";
    EXPECT_EQ(live->soundDev->startCount.load(), 0);
    ASSERT_TRUE(g.output(0));
    EXPECT_EQ(g.output(0)->beamformer, beamformer("Surround 5.1"));
    for (auto& stale : gated.takeAll())
        stale();
    EXPECT_EQ(heard.size(), 3u) << "nothing applied twice";
    if (!kSanitized)
    {
        EXPECT_LT(joined, 0.016) << "a click and a stop during a start: the editing thread's CPU";
    }

    // Started again, then a start on a microphone that is not there: no input,
    // and the one that ran gives its start back.
    heard.clear();
    g.graph.editInputPrepared(liveStart(48000, 512), note("again"), true);
    g.graph.editInputPrepared([](InputState& s) { s.serialNumber = "FFFF"; }, note("absent"), true);
    gated.settle(g.graph);
    EXPECT_EQ(heard, (std::vector<std::string>{"again", "absent"}));
    EXPECT_FALSE(g.slot.load());
    EXPECT_EQ(live->soundDev->startCount.load(), 0);
}
