// Takes of the simulated microphone's frame code (code=on: channels 0 to 7 name
// every frame by its capture frame count) through the real recorder, in
// simulated time: every frame of a take once and in order, from the frame of
// its Rec to the frame of its Stop, whatever the message thread or the output
// device does meanwhile; and what the monitor plays after the output device
// stalled or while it runs 2 % off the microphone's rate.
#include "recorder_fixture.h"

#include "app/code_runs.h"
#include "sanitized.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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
        // Seconds the output device stalls just before the first Rec, which
        // then comes while the input catches up (several rows per block).
        double outputStall = 0;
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
        {"first take after 2.6 s of monitoring, during the catch-up after a 0.3 s output stall, 48 kHz",
         48000.0, 2, 0.0, 2.6, 0.3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        App app(c.rate);
        const double ratio = kMicRate / c.rate;
        std::mt19937 random(7);
        app.startMonitoring();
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

        const auto advance = [&](double seconds) { app.advance(seconds, random); };
        std::vector<std::int64_t> recKeys, stopKeys;
        if (c.outputStall > 0)
        {
            app.tOut += c.outputStall;
            advance(c.outputStall + 0.02);
            ASSERT_GT(app.core->processor.lastBlock().rows, 1) << "the Rec comes during the catch-up";
        }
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

// The output device's thread held up (no blocks for a while, the microphone
// running on), or an output device 2 % slower or faster than the microphone,
// with monitoring on and, in some cases, a take running. What the monitor does
// is told by the live path's report of every block: unlocked, lacking rows its
// output has not rendered yet, or reading rows its ring no longer holds. The
// capture reader never skips a frame here (the recorder renders from the same
// input): after a stall it feeds several input blocks per callback until it
// is back within a block of the clock's span. Every take holds every frame
// once and uncorrupted (the microphone's frame code), from its Rec to its Stop.
// Each case is a test of its own, so that CTest runs them side by side.
namespace
{
struct DeviceCase
{
    double rate;  // the output device's (and the document's)
    double stall; // seconds without output blocks; 0: none
    double pace;  // the output device's period over its nominal one (1.02: 2 % slower)
    bool take;
    double seconds; // observed after the stall, or the run at that pace
};

// "a 0.30 s stall, recording, 48.0 kHz output"
std::string describe(const DeviceCase& c)
{
    char what[32], name[96];
    if (c.stall > 0)
        std::snprintf(what, sizeof what, "a %.2f s stall", c.stall);
    else
        std::snprintf(what, sizeof what, "2 %% %s", c.pace > 1 ? "slow" : "fast");
    std::snprintf(name, sizeof name, "%s, %s, %.1f kHz output", what, c.take ? "recording" : "monitoring",
                  c.rate / 1000);
    return name;
}

void PrintTo(const DeviceCase& c, std::ostream* out)
{
    *out << describe(c);
}

// Under a sanitizer the runs at another pace last 8 s instead of 20: the
// same path (the clock's supervision and the monitor ring), for less time.
const double kPaceSeconds = tervik::test::kSanitized ? 8.0 : 20.0;
const DeviceCase kDeviceCases[] = {
    {48000.0, 0.05, 1.0, false, 3.0},         {48000.0, 0.1, 1.0, false, 3.0},
    {48000.0, 0.3, 1.0, false, 3.0},          {48000.0, 0.8, 1.0, false, 3.0},
    {48000.0, 1.5, 1.0, false, 3.0},          {48000.0, 0.05, 1.0, true, 3.0},
    {48000.0, 0.1, 1.0, true, 3.0},           {48000.0, 0.3, 1.0, true, 3.0},
    {48000.0, 0.8, 1.0, true, 3.0},           {48000.0, 1.5, 1.0, true, 3.0},
    {48000.0, 0.0, 1.02, true, kPaceSeconds}, {48000.0, 0.0, 1 / 1.02, true, kPaceSeconds},
    {44100.0, 0.0, 1.02, true, kPaceSeconds}, {44100.0, 0.0, 1 / 1.02, true, kPaceSeconds},
};

class OutputDeviceStallsAndRateOffsets : public ::testing::TestWithParam<DeviceCase>
{
};
} // namespace

TEST_P(OutputDeviceStallsAndRateOffsets, KeepTheMonitorAndTheTake)
{
    const DeviceCase& c = GetParam();
    const std::string described = describe(c);
    const char* const name = described.c_str();
    SCOPED_TRACE(name);
    App app(c.rate);
    const double ratio = kMicRate / c.rate;
    std::mt19937 random(7);
    app.startMonitoring();
    while (app.t < 0.3)
        app.tick();
    std::int64_t recKey = -1, stopKey = -1;
    if (c.take)
        ui->call(
            [&]
            {
                recKey = app.micFrames();
                ASSERT_TRUE(app.core->setMode(Mode::record, app.doc.get()));
                app.doc->stopTimer();
            });
    app.advance(1.0, random); // the clock locks and settles

    const int B = app.live()->filterIn->conv->B;
    // The callbacks' CPU time, those that fed one input block or less and
    // those that caught up (figures only: the machine may be busy).
    std::vector<double> steadyCpu, catchUpCpu;
    int blocks = 0, unlocked = 0, lacking = 0, beyondCapture = 0, overwritten = 0;
    double soundFrom = 0; // the output time from which every block sounded
    app.afterOutputBlock = [&]
    {
        const tervik::LivePath::Report& r = app.core->processor.lastBlock();
        ++blocks;
        (r.consumed > B ? catchUpCpu : steadyCpu).push_back(app.blockSeconds);
        const bool locked = r.span.locked() && r.span.end > r.span.start;
        if (!locked)
            ++unlocked;
        else if (r.missing > 0)
            // The reader left captured frames unread, or the clock's span
            // ran past the frames captured (the clock's supervision acts a
            // block late on an output device 2 % fast).
            ++(app.live()->reader->loadReadPosition() < app.micFrames() ? lacking : beyondCapture);
        else if (r.overwritten > 0)
            ++overwritten;
        if (!locked || r.missing > 0 || r.overwritten > 0) soundFrom = app.tOut + app.outPeriod;
    };
    const double nominal = app.outPeriod;
    app.outPeriod = nominal * c.pace;
    app.tOut += c.stall;
    const double from = app.tOut; // the first block after the stall
    soundFrom = from;
    app.advance(c.stall + c.seconds, random);
    app.afterOutputBlock = nullptr;
    const double soundAgain = soundFrom - from;
    std::printf(
        "figures: %s: %d blocks: %d unlocked, %d lacking rows the reader left unread, %d lacking "
        "rows not captured yet, %d reading overwritten rows; sounding throughout from %.3f s after "
        "the stall%s\n",
        name, blocks, unlocked, lacking, beyondCapture, overwritten, soundAgain,
        soundFrom >= app.tOut - app.outPeriod ? " (not within the run)" : "");
    const auto cpu = [](std::vector<double>& v, const char* what)
    {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        std::printf("figures:   callbacks %s: %zu, CPU median %.2f ms, worst %.2f ms\n", what, v.size(),
                    1e3 * v[v.size() / 2], 1e3 * v.back());
    };
    cpu(steadyCpu, "feeding one input block or less");
    cpu(catchUpCpu, "catching up");
    if (c.stall > 0)
    {
        // A block of the catch-up may lack rows; sound comes back within
        // the catch-up's reach (several input blocks per callback) and the
        // clock's re-lock.
        EXPECT_LT(soundAgain, 0.15 + c.stall / 2) << "time to sound again";
        EXPECT_EQ(overwritten, 0);
    }
    else
    {
        EXPECT_EQ(lacking, 0) << "locked blocks lacking rows the reader left unread";
        EXPECT_EQ(overwritten, 0) << "locked blocks reading overwritten rows";
        EXPECT_LT(unlocked, blocks / 20) << "the clock restarts now and then, and locks again soon";
    }
    if (!c.take) return;

    ui->call(
        [&]
        {
            stopKey = app.micFrames();
            ASSERT_TRUE(app.core->setMode(Mode::stop, app.doc.get()));
        });
    app.advance(0.1, random);
    ui->call([&] { app.doc->model.recorder.finish(); });
    app.tick();
    std::size_t told = 0;
    ui->call([&] { told = app.dialogs->shown.size(); });
    const juce::File saved = app.files.file("take.tervik");
    app.saveAs(saved);
    const Read r = readFile(saved.getFullPathName().toStdString());
    ASSERT_EQ(r.info.channels, 84);
    const CodeRuns found = codeRuns(r.samples.data(), r.info.frames, 84, ratio, 0.1 * kMicRate);
    const auto frames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(stopKey - recKey) / ratio));
    std::int64_t skipped = 0, repeated = 0;
    for (const CodeRun& run : found.runs)
        skipped += run.skipped, repeated += run.repeated;
    std::printf("figures: %s: take of %lld frames: %zu runs of codes, %lld frames without a code, "
                "%lld skipped, %lld repeated, %zu messages\n",
                name, static_cast<long long>(r.info.frames), found.runs.size(),
                static_cast<long long>(found.undecodable), static_cast<long long>(skipped),
                static_cast<long long>(repeated), told);
    EXPECT_EQ(told, 0u) << "no loss told";
    EXPECT_EQ(found.undecodable, 0) << "frames without a code (lost or corrupted)";
    EXPECT_EQ(found.runs.size(), 1u);
    if (!found.runs.empty())
    {
        EXPECT_NEAR(found.runs[0].firstCode, static_cast<double>(recKey), 0.01);
    }
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(r.info.frames, frames) << "the take's length is the time from its Rec to its Stop";
}

INSTANTIATE_TEST_SUITE_P(RecorderTakes, OutputDeviceStallsAndRateOffsets, ::testing::ValuesIn(kDeviceCases),
                         [](const ::testing::TestParamInfo<DeviceCase>& info)
                         {
                             std::string name;
                             for (const char ch : describe(info.param))
                                 if (std::isalnum(static_cast<unsigned char>(ch)))
                                     name += ch;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             while (!name.empty() && name.back() == '_')
                                 name.pop_back();
                             return name;
                         });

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
