// Takes of the simulated microphone's frame code (code=on: channels 0 to 7 name
// every frame by its capture frame count) through the real recorder, in
// simulated time: every frame of a take once and in order, from the frame of
// its Rec to the frame of its Stop, whatever the message thread does meanwhile.
#include "recorder_fixture.h"

#include "app/code_runs.h"
#include "sanitized.h"

#include <future>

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
    using tervik::test::roundsOf;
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
        // Under a sanitizer two or three takes: the first, and takes that
        // follow one (each later one runs the same path).
        {"takes at 48 kHz", 48000.0, roundsOf(8, 3), 0.0},
        {"takes at 96 kHz", 96000.0, roundsOf(4, 2), 0.0},
        {"takes at 44.1 kHz", 44100.0, roundsOf(6, 3), 0.0},
        // Past its tone canceller's first second the record output pauses until
        // a take needs it: the first take resumes it.
        {"first take after 2.5 s of monitoring, 44.1 kHz", 44100.0, roundsOf(3, 2), 0.0, 2.5},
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
