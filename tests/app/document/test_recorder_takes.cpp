// Takes of the simulated microphone's frame code (code=on: channels 0 to 7 name
// every frame by its capture frame count) through the real recorder, in
// simulated time: every frame of a take once and in order, from the frame of
// its Rec to the frame of its Stop, whatever the message thread does meanwhile.
#include "recorder_fixture.h"

#include "app/code_runs.h"

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

using namespace apptest;
using namespace apptest::rec;

namespace
{
const auto* const environment = ::testing::AddGlobalTestEnvironment(
    new SceneEnvironment("mic=00A1B2;pace=manual;temp=-5;code=on;src=sine:1k@az0,-20dBFS;tone=off"));
} // namespace

// Takes with monitoring on (the device runs on after each Stop), each from the
// bar where the last one ended; during the first `stallTake`'s middle the
// message thread is stalled for `stall` seconds while the devices (and the
// recorder's thread) go on. Every take is one run of codes: its first frame is
// the capture frame of its Rec, it holds every frame once, and its length is
// the time from its Rec to its Stop, to the frame.
TEST(RecorderTakes, EveryFrameOnceFromRecToStop)
{
    struct Case
    {
        const char* name;
        double rate;   // the document's
        int takes;
        double stall;  // seconds the message thread stands still in take 0; 0: none
        double lead = 0.3; // seconds of monitoring before the first Rec
    };
    const Case cases[] = {
        {"5 s stall of the message thread, 48 kHz", 48000.0, 1, 5.0},
        {"5 s stall of the message thread, 44.1 kHz", 44100.0, 1, 5.0},
        {"takes at 48 kHz", 48000.0, 8, 0.0},
        {"takes at 96 kHz", 96000.0, 4, 0.0},
        {"takes at 44.1 kHz", 44100.0, 6, 0.0},
        // Past its tone canceller's first second the record output pauses until
        // a take needs it: the first take resumes it.
        {"first take after 2.5 s of monitoring, 44.1 kHz", 44100.0, 3, 0.0, 2.5},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        App app(c.rate);
        const double ratio = kMicRate / c.rate;
        std::mt19937 random(7);
        ui->call(
            [&]
            {
                app.core->setMonitoring(true, app.doc.get());
                app.doc->stopTimer(); // the test ticks in simulated time
            });
        std::int64_t pausedAt = -1;
        while (app.t < c.lead)
        {
            app.tick();
            if (pausedAt < 0 && app.t >= c.lead - 0.5) pausedAt = app.recordOutput()->ring.loadWriteCount();
        }
        if (c.lead > 2.0)
        {
            EXPECT_EQ(app.recordOutput()->ring.loadWriteCount(), pausedAt)
                << "no take, nothing rendered for the recorder";
        }

        // Advances the devices by `seconds` in steps of a few microphone blocks,
        // without the message thread; the recorder catches up every quarter of
        // a second (well inside its ring) and at the end.
        const auto advance = [&](double seconds)
        {
            const double until = app.t + seconds;
            double synced = app.t;
            while (app.t < until)
            {
                app.t = std::min(until, app.t + kMicPeriod * static_cast<double>(1 + random() % 7));
                app.run(app.t);
                if (app.t - synced >= 0.25)
                {
                    app.doc->model.recorder.sync();
                    synced = app.t;
                }
            }
            app.doc->model.recorder.sync();
        };
        std::vector<std::int64_t> recKeys, stopKeys;
        for (int take = 0; take < c.takes; ++take)
        {
            ui->call(
                [&]
                {
                    recKeys.push_back(app.micFrames());
                    ASSERT_TRUE(app.core->setMode(Mode::record, app.doc.get()));
                    app.doc->stopTimer();
                });
            advance(0.2 + 0.05 * static_cast<double>(random() % 10));
            if (c.stall > 0)
            {
                std::promise<void> release;
                std::future<void> released = release.get_future();
                std::promise<void> stalled;
                juce::MessageManager::callAsync(
                    [&]
                    {
                        stalled.set_value();
                        released.wait();
                    });
                stalled.get_future().wait();
                advance(c.stall);
                release.set_value();
                ui->drain(); // the stall has returned before its promises go
            }
            app.tick();
            advance(0.1 + 0.05 * static_cast<double>(random() % 10));
            ui->call(
                [&]
                {
                    stopKeys.push_back(app.micFrames());
                    ASSERT_TRUE(app.core->setMode(Mode::stop, app.doc.get()));
                });
            advance(0.1);
            ui->call([&] { app.doc->model.recorder.finish(); });
            app.tick();
            advance(0.2 + 0.05 * static_cast<double>(random() % 4));
            app.tick();
        }
        ui->call([&] { EXPECT_TRUE(app.dialogs->shown.empty()) << "no loss, no error"; });

        const juce::File saved = app.files.file("takes.tervik");
        app.saveAs(saved);
        const Read r = readFile(saved.getFullPathName().toStdString());
        ASSERT_EQ(r.info.channels, 84);
        const CodeRuns found = codeRuns(r.samples.data(), r.info.frames, 84, ratio, 0.1 * kMicRate);
        EXPECT_EQ(found.undecodable, 0) << "frames without a code";
        ASSERT_EQ(found.runs.size(), static_cast<std::size_t>(c.takes));
        std::int64_t expectedFrames = 0;
        for (int take = 0; take < c.takes; ++take)
        {
            SCOPED_TRACE(take);
            const CodeRun& run = found.runs[static_cast<std::size_t>(take)];
            const auto frames =
                static_cast<std::int64_t>(std::ceil(static_cast<double>(stopKeys[static_cast<std::size_t>(take)] -
                                                                        recKeys[static_cast<std::size_t>(take)]) /
                                                    ratio));
            EXPECT_EQ(run.firstFrame, expectedFrames) << "each take where the last one ended";
            // (The code reads to a hundredth of a frame this far into the stream.)
            EXPECT_NEAR(run.firstCode, static_cast<double>(recKeys[static_cast<std::size_t>(take)]), 0.01)
                << "the take begins with the frame of its Rec";
            EXPECT_EQ(run.repeated, 0);
            EXPECT_EQ(run.skipped, 0);
            EXPECT_EQ(run.frames, frames) << "the take's length is the time from its Rec to its Stop";
            expectedFrames += frames;
        }
        EXPECT_EQ(r.info.frames, expectedFrames);
    }
}

// The record output built on the graph edits' worker after the Rec (the last
// document closed and a new one opened while monitoring runs, Rec at once):
// the take still begins with the frame of its Rec, rendered late from the
// spectra the input's ring still holds (half a second live); a build later
// than that loses the frames before its first run, written as silence and
// told, and the take keeps its length from Rec to Stop.
TEST(RecorderTakes, ARecordOutputBuiltAfterTheRecKeepsTheTakeFromItsRec)
{
    struct Case
    {
        const char* name;
        double late; // seconds of the devices between the Rec and the swap
        bool lost;   // frames before the record output's first run are gone
    };
    const Case cases[] = {
        {"built a block after the Rec", 0.005, false},
        {"built 0.3 s after the Rec", 0.3, false},
        {"built 1.2 s after the Rec, past the ring of spectra", 1.2, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        App app(48000.0);
        const double ratio = kMicRate / 48000.0;
        ui->call(
            [&]
            {
                app.core->setMonitoring(true, app.doc.get());
                app.doc->stopTimer(); // the test ticks in simulated time
            });
        while (app.t < 0.3)
            app.tick();
        ASSERT_TRUE(app.recordOutput());

        // In one message: the record output goes and is asked for again (built
        // on the worker), then Rec; the message thread then stands still, so the
        // worker's swap waits behind it while the devices run on.
        std::int64_t recKey = -1;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> stalled;
        juce::MessageManager::callAsync(
            [&, released]
            {
                tervik::GraphEdits& graph = app.core->processor.graph;
                EXPECT_TRUE(
                    graph.editAfterPending([](tervik::InputState& s) { s.eraseOutput(tervik::kRecordSlot); })
                        .ok());
                graph.editOutputsPrepared(
                    [](tervik::InputState& s)
                    {
                        auto record = s.makeOutput(tervik::kRecordSlot);
                        record->LF = 0;
                        record->presence_f = 0;
                        record->bufferSize =
                            static_cast<std::int64_t>(std::ceil(RecordPath::kRingSeconds * kMicRate));
                        record->setBeamformer("Raw array input");
                    },
                    [](const tervik::GraphEdits::Outcome& o) { EXPECT_TRUE(o.ok()) << o.error(); });
                recKey = app.micFrames();
                EXPECT_TRUE(app.core->setMode(Mode::record, app.doc.get()));
                app.doc->stopTimer();
                stalled.set_value();
                released.wait();
            });
        stalled.get_future().wait();
        EXPECT_FALSE(app.recordOutput()) << "no record output until the swap";
        app.t += c.late;
        app.run(app.t);
        release.set_value();
        // The swap comes once the worker has built the output (real time).
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!app.recordOutput() && std::chrono::steady_clock::now() < until)
        {
            ui->drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(app.recordOutput());
        for (int i = 0; i < 10; ++i)
            app.tick();
        std::int64_t stopKey = -1;
        ui->call(
            [&]
            {
                stopKey = app.micFrames();
                ASSERT_TRUE(app.core->setMode(Mode::stop, app.doc.get()));
            });
        app.tick();
        ui->call(
            [&]
            {
                app.doc->model.recorder.finish();
                app.doc->timerCallback();
            });
        ui->call(
            [&]
            {
                if (c.lost)
                {
                    ASSERT_EQ(app.dialogs->shown.size(), 1u) << "the loss is told once";
                    EXPECT_TRUE(app.dialogs->shown[0].text.startsWith("Recording lost"))
                        << app.dialogs->shown[0].text;
                }
                else
                    EXPECT_TRUE(app.dialogs->shown.empty()) << "no loss, no error";
            });

        const juce::File saved = app.files.file("late.tervik");
        app.saveAs(saved);
        const Read r = readFile(saved.getFullPathName().toStdString());
        ASSERT_EQ(r.info.channels, 84);
        const auto frames =
            static_cast<std::int64_t>(std::ceil(static_cast<double>(stopKey - recKey) / ratio));
        EXPECT_EQ(r.info.frames, frames) << "the take's length is the time from its Rec to its Stop";
        const CodeRuns found = codeRuns(r.samples.data(), r.info.frames, 84, ratio, 0.1 * kMicRate);
        ASSERT_EQ(found.runs.size(), 1u);
        const CodeRun& run = found.runs[0];
        EXPECT_EQ(run.repeated, 0);
        EXPECT_EQ(run.skipped, 0);
        EXPECT_NEAR(run.lastCode + ratio, static_cast<double>(stopKey), ratio + 0.01)
            << "to the frame of its Stop";
        // The code reads to a tenth of a frame this far into the stream (the
        // scene's microphone has run on through the tests before).
        if (!c.lost)
        {
            EXPECT_EQ(found.undecodable, 0) << "frames without a code";
            EXPECT_EQ(run.firstFrame, 0);
            EXPECT_NEAR(run.firstCode, static_cast<double>(recKey), 0.1) << "the take begins with its Rec";
        }
        else
        {
            // Silence up to the first run the ring still held, then every frame.
            EXPECT_GT(run.firstFrame, 0);
            EXPECT_NEAR(run.firstCode,
                        static_cast<double>(recKey) + ratio * static_cast<double>(run.firstFrame), 0.1)
                << "the silence is exactly the frames lost";
        }
    }
}
