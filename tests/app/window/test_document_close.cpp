// Closing a document while the output device's own thread plays it.
//
// The audio callback reads the current document in every block (the position
// bar's dragging flag, the recording's rate through its file input). Documents
// here are opened, played on the simulated output device at its own pace (a
// real audio thread, blocks of 256 frames) and destroyed while it runs, closed
// first or destroyed outright, again and again. Under AddressSanitizer any read
// of a destroyed document is a reported use after free: the destructor must take
// the file input out of the graph and wait until no callback is in flight.
// A document closed while its device start is still being built leaves that
// build to the graph edits' worker.
#include "app/app_fixture.h"
#include "sanitized.h"
#include "window/document.h"

#include "sim/simaudio.h"
#include "system/stallwatch.h"
#include "widgets/widget_fixture.h"

#include "graph/graphedits_juce.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace apptest;
using tervik::test::onUi;

namespace
{
// Waits until the callback has seen `more` blocks beyond `from`; false when that
// takes longer than the time given (a stalled machine: the test then has
// nothing to judge).
bool waitForBlocks(const AppProcessor& p, std::int64_t from, std::int64_t more, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (p.callbacks.load() < from + more)
    {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The simulated microphone at its own pace, `recording` (1 s at 48 kHz) and an
// application of type App started on settings in `tmp` (48 kHz, blocks of 256
// frames, `beamformer`); none, with the failure reported, when either the
// recording or the output device could not be had.
template <class App>
std::unique_ptr<App> startedOnTheSimulator(const TempFolder& tmp, const juce::File& recording,
                                           const char* beamformer)
{
    setenv("TERVIK_SIMULATOR", "mic=00A1B2;pace=real", 1);
    tervik::sim::installSimulator();
    if (!writeArrayFile(recording, 48000.0, 1.0, 440.0, 0.01f))
    {
        ADD_FAILURE() << "cannot write " << recording.getFullPathName();
        return nullptr;
    }
    std::unique_ptr<App> app;
    onUi(
        [&]
        {
            writeSettings(tmp.file("Tervik.settings"), 48000.0, 256, beamformer);
            app = std::make_unique<App>();
            app->startUp(tmp.file("Tervik.settings"));
            if (app->deviceManager.getCurrentAudioDevice() != nullptr) return;
            ADD_FAILURE() << "no output device";
            app->shutDown();
            app.reset();
        });
    return app;
}
} // namespace

TEST(DocumentClose, ADocumentPlayedByTheDeviceThreadDiesOnlyAfterItsLastCallback)
{
    TempFolder tmp;
    const juce::File recording = tmp.file("take.wav");
    std::unique_ptr<AppCore> core = startedOnTheSimulator<AppCore>(tmp, recording, "Omnidirectional");
    ASSERT_TRUE(core);

    // Ten rounds meet every pair of block count and ending (closed or destroyed)
    // once; the Release run repeats them four times.
    constexpr int rounds = tervik::test::roundsOf(40, 10);
    int played = 0;
    for (int round = 0; round < rounds; ++round)
    {
        std::unique_ptr<Document> doc;
        onUi(
            [&]
            {
                doc = std::make_unique<Document>(core.get());
                ASSERT_TRUE(doc->open(recording.getFullPathName().toStdString()));
                ASSERT_TRUE(core->setMode(Mode::play, doc.get()));
                EXPECT_EQ(core->currentDocument(), doc.get());
            });
        ASSERT_TRUE(doc);
        // Let the device thread play it a little (a varying number of blocks, so
        // that the end falls at different places of a callback).
        if (waitForBlocks(core->processor, core->processor.callbacks.load(), 2 + round % 5,
                          std::chrono::seconds(10)))
            ++played;
        onUi(
            [&]
            {
                // Closed first, or destroyed outright as at shut-down.
                if (round % 2 == 0) doc->close(false, false);
                doc.reset();
                EXPECT_EQ(core->currentDocument(), nullptr);
                EXPECT_EQ(core->liveDocuments, 0);
            });
    }
    if (played == 0) GTEST_SKIP() << "the simulated device delivered no blocks within 10 s per round";
    onUi(
        [&]
        {
            std::lock_guard lock(core->processor.inputState.mutex);
            EXPECT_EQ(core->processor.inputState.recording, nullptr)
                << "no input refers to a closed recording";
        });
    onUi(
        [&]
        {
            core->shutDown();
            core.reset();
        });
    std::printf("figures: %d of %d documents played by the device thread before they were closed\n", played,
                rounds);
}

namespace
{
// An application whose documents have no window but are released as a closed
// window's are (AppCore::releaseLater), and the message thread's CPU clock.
struct ClosingApp : AppCore
{
    ~ClosingApp() override { documents.clear(); }
    Document* cmd_new() override
    {
        documents.push_back(std::make_shared<Document>(this));
        return documents.back().get();
    }
    bool releaseWindowOf(Document* d) override
    {
        const auto it = std::find_if(documents.begin(), documents.end(),
                                     [d](const auto& held) { return held.get() == d; });
        if (it == documents.end()) return false;
        releaseLater(*it, d);
        documents.erase(it);
        return true;
    }
    std::vector<std::shared_ptr<Document>> documents;
};

// The CPU time the message thread has used so far, seconds. First called on
// another thread.
double messageThreadCpu()
{
    static const clockid_t id = cpuClockOf([](auto f) { onUi(f); });
    return cpuSeconds(id);
}

std::pair<double, double> medianAndWorstMs(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {1e3 * v[v.size() / 2], 1e3 * v.back()};
}
} // namespace

// A document closed while the device start it asked for (monitoring on with
// the largest monitor beamformer, or Play of its recording) is being built on
// the graph edits' worker: the close only asks. The document is gone for the
// user at once; it leaves the graph in an edit that joins the start's build on
// the worker and is destroyed after the swap, so no build runs on the message
// thread and the worker never reads a recording that was freed (AddressSanitizer).
// The message thread's own CPU time in the close, in the messages after it and
// in each swap is judged (16 ms, as for the device starts).
TEST(DocumentClose, ACloseDuringADeviceStartLeavesItsBuildToTheWorker)
{
    TempFolder tmp;
    const juce::File recording = tmp.file("take.wav");
    std::unique_ptr<ClosingApp> app = startedOnTheSimulator<ClosingApp>(tmp, recording, "SPS32");
    ASSERT_TRUE(app);
    std::mutex swapsMutex;
    std::vector<double> swaps; // the message thread's CPU in each swap, seconds
    onUi([&] { app->processor.graph.setPost(timedSwaps(cpuClockOf([](auto f) { f(); }), swapsMutex, swaps)); });
    messageThreadCpu();

    struct Case
    {
        const char* name;
        bool play; // Play of the recording, else monitoring on
    };
    const Case cases[] = {{"Play", true}, {"monitoring on", false}};
    const int rounds = tervik::test::roundsOf(4, 2);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<double> request, after, swap;
        for (int round = 0; round < rounds; ++round)
        {
            {
                const std::lock_guard lock(swapsMutex);
                swaps.clear();
            }
            double cpu0 = 0, cpu1 = 0;
            Document* doc = onUi([&] { return app->cmd_new(); });
            ASSERT_TRUE(onUi([&] { return doc->open(recording.getFullPathName().toStdString()); }));
            // Every message from the start's request on is timed by its own
            // CPU time (the request, the close, the device's stop, the leave,
            // the swaps, the release).
            double longestMs = 0;
            tervik::StallWatch watch([](std::function<void()> f)
                                     { return juce::MessageManager::callAsync(std::move(f)); },
                                     [&](const tervik::StallWatch::Stall& stall)
                                     {
                                         const std::lock_guard lock(swapsMutex);
                                         longestMs = std::max(longestMs, stall.runningMs);
                                     },
                                     1.0, 2);
            watch.start();
            // Its first ping only finds the thread.
            while (watch.pings() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            onUi(
                [&]
                {
                    if (c.play)
                        ASSERT_TRUE(app->setMode(Mode::play, doc));
                    else
                        app->setMonitoring(true, doc);
                    ASSERT_TRUE(app->processor.startPending());
                    cpu0 = messageThreadCpu();
                    doc->close(true, false);
                    cpu1 = messageThreadCpu();
                    EXPECT_TRUE(app->documents.empty()) << "the document is gone for the user at once";
                    EXPECT_EQ(app->currentDocument(), nullptr);
                });
            // Settled: the start's build swapped in, the document destroyed.
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            bool settled = false;
            while (!settled && std::chrono::steady_clock::now() < until)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                settled = onUi([&] { return app->liveDocuments == 0 && app->processor.graph.idle(); });
            }
            ASSERT_TRUE(tervik::test::ui().drain());
            watch.stop();
            ASSERT_TRUE(settled) << "the closed document was released";
            double longest = 0;
            {
                const std::lock_guard lock(swapsMutex);
                for (const double s : swaps)
                    longest = std::max(longest, s);
                after.push_back(1e-3 * longestMs);
            }
            request.push_back(cpu1 - cpu0);
            swap.push_back(longest);
            onUi(
                [&]
                {
                    std::lock_guard lock(app->processor.inputState.mutex);
                    EXPECT_EQ(app->processor.inputState.recording, nullptr)
                        << "no input refers to a closed recording";
                    const auto& outputs = app->processor.inputState.outputs;
                    EXPECT_FALSE(outputs.size() > tervik::kRecordSlot &&
                                 outputs[tervik::kRecordSlot] != nullptr)
                        << "the last document took the record output with it";
                });
        }
        const auto [rm, rw] = medianAndWorstMs(request);
        const auto [am, aw] = medianAndWorstMs(after);
        const auto [sm, sw] = medianAndWorstMs(swap);
        std::printf(
            "figures: %s, closed during the start, the message thread's CPU, median / worst of %zu: "
            "close %.2f / %.2f ms, the longest message from the start on %.2f / %.2f ms, longest swap %.2f / "
            "%.2f ms\n",
            c.name, request.size(), rm, rw, am, aw, sm, sw);
        if (!tervik::test::kJudgeComputingStalls) continue; // sanitized code: printed, not judged
        EXPECT_LT(rw, 16.0) << "the close's own CPU time on the message thread, ms";
        EXPECT_LT(aw, 16.0)
            << "the longest message from the start on (request, close, stop, leave, swap, release), ms";
        EXPECT_LT(sw, 16.0) << "a swap's own CPU time on the message thread, ms";
    }
    onUi(
        [&]
        {
            app->shutDown();
            app.reset();
        });
}
