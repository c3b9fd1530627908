// The export window's content headless, its timer called by hand: the status,
// progress and level while the worker runs and once it is done ("OK", a full
// bar, failures with their reasons); the documents released when the worker is
// done; a panel destroyed while its worker runs cancels and joins it; a
// recording with unusable samples.
#include "export/exportwindow.h"
#include "export_fixture.h"
#include "app/files_fixture.h"

#include "formats/configfile.h"
#include "graph/inputstate.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace
{
namespace fs = std::filesystem;

struct Folder
{
    Folder()
    {
        std::string t = (fs::temp_directory_path() / "tervik-exportwin-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~Folder() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

ExportJob jobFor(exporttest::Recording& r, const std::string& target)
{
    ExportJob j;
    j.recording = &r.file;
    j.recordingMutex = &r.mutex;
    j.seconds = r.seconds();
    j.target = target;
    return j;
}

struct Fixture : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI gui;
    tervik::InputState state;
    Fixture() { state.makeOutput(0)->setBeamformer("Surround 5.1"); }
};

// The worker held after its tenth block (0.1 s written) until the test lets
// it go.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool held = false, open = false;
    int blocks = 0; // the worker's only
    void operator()(int, std::int64_t)
    {
        if (++blocks < 10) return;
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void waitHeld()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return held; });
    }
    void release()
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST_F(Fixture, RunningThenDone)
{
    Folder folder;
    exporttest::writeRecording(folder / "a.wav", 48000.0f, 0.4);
    exporttest::writeRecording(folder / "b.wav", 48000.0f, 0.4);
    exporttest::Recording a(folder / "a.wav"), b(folder / "b.wav");
    Gate gate;
    auto keep = std::make_shared<int>(1);
    auto run = std::make_unique<ExportRun>(
        state, std::vector<ExportJob>{jobFor(a, folder / "a-out.wav"), jobFor(b, folder / "missing/b.wav")},
        48000.0f, [&gate](int job, std::int64_t frames) { gate(job, frames); });
    ExportPanel panel(std::move(run), {keep});
    gate.waitHeld();
    panel.timerCallback();
    EXPECT_EQ(panel.button.getButtonText(), "Cancel");
    EXPECT_EQ(panel.statusLabel.getText(), "Exporting a-out.wav (1 of 2)");
    EXPECT_GT(panel.progress, 0.0);
    EXPECT_LT(panel.progress, 0.5);
    EXPECT_TRUE(panel.levelLabel.getText().startsWith("Max level: "));
    EXPECT_TRUE(panel.reads(&a.file));
    EXPECT_EQ(keep.use_count(), 2);

    // The gate opens for good; the worker writes the first file and fails on the
    // second (its folder does not exist).
    gate.release();
    while (!panel.run().finished())
        std::this_thread::yield();
    panel.timerCallback();
    EXPECT_EQ(panel.button.getButtonText(), "OK");
    EXPECT_EQ(panel.progress, 1.0);
    EXPECT_EQ(panel.statusLabel.getText(),
              juce::String("b.wav: Unable to create " + (folder / "missing/b.wav") +
                           ": No such file or directory"));
    EXPECT_FALSE(panel.isTimerRunning());
    EXPECT_FALSE(panel.reads(&a.file));
    // The documents are released on this thread once the worker is done.
    EXPECT_EQ(keep.use_count(), 1);
    EXPECT_TRUE(fs::exists(folder / "a-out.wav"));
}

TEST_F(Fixture, GainZeroLeavesTheLevelEmpty)
{
    Folder folder;
    exporttest::writeRecording(folder / "a.wav", 48000.0f, 0.2);
    exporttest::Recording a(folder / "a.wav");
    ExportJob job = jobFor(a, folder / "a-out.wav");
    job.gain = 0.0f;
    ExportPanel panel(std::make_unique<ExportRun>(state, std::vector<ExportJob>{job}, 48000.0f),
                      std::vector<std::shared_ptr<void>>{});
    while (!panel.run().finished())
        std::this_thread::yield();
    panel.timerCallback();
    EXPECT_EQ(panel.button.getButtonText(), "OK");
    EXPECT_EQ(panel.statusLabel.getText(), "Exported a-out.wav");
    EXPECT_EQ(panel.levelLabel.getText(), "");
}

// A recording with unusable samples (NaN, infinities) exports them as
// silence: the file holds only finite samples and the tone around them, and
// the window says so once per recording (a second export of it, or of one
// whose document told the user already, says nothing more).
TEST_F(Fixture, UnusableSamplesAreExportedAsSilenceAndToldOnce)
{
    Folder folder;
    const juce::File source(juce::String(folder / "invalid.wav"));
    ASSERT_GT(apptest::writeInvalidFloatFile(source, 48000.0, 0.3, 1000.0, 0.01f, 101), 0);
    exporttest::writeRecording(folder / "good.wav", 48000.0f, 0.3);
    exporttest::Recording invalid(folder / "invalid.wav"), good(folder / "good.wav");
    const auto exportAll = [&](const std::string& suffix)
    {
        ExportPanel panel(
            std::make_unique<ExportRun>(state,
                                        std::vector<ExportJob>{jobFor(invalid, folder / ("a" + suffix + ".wav")),
                                                               jobFor(good, folder / ("b" + suffix + ".wav"))},
                                        48000.0f),
            std::vector<std::shared_ptr<void>>{});
        while (!panel.run().finished())
            std::this_thread::yield();
        panel.timerCallback();
        return panel.statusLabel.getText();
    };
    EXPECT_EQ(exportAll("1"), "Exported 2 files\na1.wav: the recording holds invalid samples, written as silence");
    EXPECT_EQ(exportAll("2"), "Exported 2 files") << "told once per recording";

    const apptest::Sound written = apptest::readSound(juce::File(juce::String(folder / "a1.wav")));
    ASSERT_GT(written.samples.getNumSamples(), 0);
    int nonFinite = 0;
    float loudest = 0.0f;
    for (int c = 0; c < written.samples.getNumChannels(); ++c)
        for (int i = 0; i < written.samples.getNumSamples(); ++i)
        {
            const float x = written.samples.getSample(c, i);
            nonFinite += !std::isfinite(x);
            if (std::isfinite(x)) loudest = std::max(loudest, std::fabs(x));
        }
    EXPECT_EQ(nonFinite, 0);
    EXPECT_GT(loudest, 0.0f) << "the tone around them is exported";
}

TEST_F(Fixture, DestroyedWhileRunningCancels)
{
    Folder folder;
    exporttest::writeRecording(folder / "a.wav", 48000.0f, 0.5);
    exporttest::Recording a(folder / "a.wav");
    Gate gate;
    auto keep = std::make_shared<int>(1);
    std::thread opener;
    {
        ExportPanel panel(
            std::make_unique<ExportRun>(state, std::vector<ExportJob>{jobFor(a, folder / "x.wav")}, 48000.0f,
                                        [&gate](int job, std::int64_t frames) { gate(job, frames); }),
            {keep});
        gate.waitHeld();
        // The worker is let go once the destructor has cancelled it.
        ExportRun* run = &panel.run();
        opener = std::thread(
            [&gate, run]
            {
                while (!run->cancelled())
                    std::this_thread::yield();
                gate.release();
            });
    }
    opener.join();
    EXPECT_EQ(keep.use_count(), 1);
    EXPECT_FALSE(fs::exists(folder / "x.wav"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator{}), 1);
}
} // namespace
