// Export end to end, with windows (run under Xvfb; skipped without a display):
// an application on the simulated output device at 48 kHz with "Surround 5.1"
// as its monitor, three document windows with recordings at 48, 96 and
// 44.1 kHz, "Export all..." through its directory chooser and overwrite
// question (the boxes and choosers answered by a script), and each file read
// back with libsndfile. Also the batch checks that refuse (a document without a
// name, the recordings' own folder), a document's "Export..." and its chooser
// answered after the document closed.
//
// With TERVIK_SHOTS set to a folder, it writes the export window's pictures
// there: export-running.png (the worker held in the middle of a recording) and
// export-finished.png.
#include "app/app_fixture.h"
#include "export/exportwindow.h"
#include "export_fixture.h"
#include "window/document.h"
#include "window/documentwindow.h"

#include "device/sounddev_list_juce.h"
#include "message_thread.h"
#include "sim/simaudio.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <dlfcn.h>

using namespace apptest;

namespace
{
namespace fs = std::filesystem;

std::unique_ptr<tervik::test::MessageThread> ui;

// Answers every chooser with `choice` and every question with `answer`, each
// on a later message, as the real boxes do; keeps what was shown.
struct ScriptedDialogs : Dialogs
{
    void message(Icon, const juce::String&, const juce::String& text, juce::Component*) override
    {
        messages.add(text);
    }
    void ask(const juce::String&, const juce::String& text, const juce::StringArray& buttons,
             juce::Component*, std::function<void(int)> reply) override
    {
        questions.add(text);
        questionButtons = buttons;
        juce::MessageManager::callAsync([reply, a = answer] { reply(a); });
    }
    void choose(const juce::String& title, const juce::File& initial, const juce::String& pattern, int flags,
                std::function<void(const juce::Array<juce::File>&)> chosen) override
    {
        choosers.add(title + " | " + initial.getFileName() + " | " + pattern);
        chooserFlags = flags;
        juce::MessageManager::callAsync([chosen, c = choice] { chosen(c); });
    }
    juce::StringArray messages, questions, questionButtons, choosers;
    int chooserFlags = 0;
    juce::Array<juce::File> choice;
    int answer = 1;
};

struct Sound
{
    int channels = 0, format = 0;
    double rate = 0;
    std::int64_t frames = 0;
};
Sound readBack(const std::string& path)
{
    Sound s;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return s;
    s = {info.channels, info.format, static_cast<double>(info.samplerate), info.frames};
    sf_close(f);
    return s;
}

// A fresh display without a window manager lacks the window-manager atoms,
// which JUCE looks up without creating them and then passes on as 0 when it
// makes a window (the server's BadAtom ends the program). Interned here, as a
// window manager does, on a connection kept open for the program's life: a
// server that loses its last client resets and forgets its atoms.
void internWindowManagerAtoms()
{
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return;
    using Open = void* (*)(const char*);
    using Intern = unsigned long (*)(void*, const char*, int);
    auto open = reinterpret_cast<Open>(dlsym(x11, "XOpenDisplay"));
    auto intern = reinterpret_cast<Intern>(dlsym(x11, "XInternAtom"));
    static void* display = nullptr;
    if (display != nullptr || open == nullptr || intern == nullptr) return;
    display = open(nullptr);
    if (display != nullptr)
    {
        for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                 "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                 "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL", "_MOTIF_WM_HINTS",
                                 "_NET_WM_ALLOWED_ACTIONS", "_NET_FRAME_EXTENTS", "_NET_WORKAREA"})
            intern(display, name, 0);
    }
}

// <name>.png and <name>@2x.png of the component, when TERVIK_SHOTS names a
// folder.
void savePicture(juce::Component& c, const std::string& name)
{
    const char* folder = std::getenv("TERVIK_SHOTS");
    if (folder == nullptr || *folder == 0) return;
    for (const float scale : {1.0f, 2.0f})
    {
        const juce::Image image = c.createComponentSnapshot(c.getLocalBounds(), true, scale);
        juce::File file(juce::String(folder) + "/" + juce::String(name) +
                        (scale > 1.0f ? "@2x.png" : ".png"));
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat png;
        ASSERT_TRUE(out.openedOk() && png.writeImageToStream(image, out)) << name;
    }
}

// Holds the export's worker after its fifth block (of 480 frames) until the
// run, once the test has named it, is cancelled.
struct HeldAfterFifthBlock
{
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    std::atomic<ExportRun*> run{nullptr};

    std::function<void(int, std::int64_t)> gate()
    {
        return [this](int, std::int64_t frames)
        {
            if (frames < 5 * 480) return;
            {
                std::lock_guard lock(m);
                held = true;
                cv.notify_all();
            }
            ExportRun* r = nullptr;
            while ((r = run.load()) == nullptr || !r->cancelled())
                std::this_thread::yield();
        };
    }
    // Until the worker is held.
    void wait()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
};

class ExportUnderXvfb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (Xvfb)";
        internWindowManagerAtoms();
        setenv("TERVIK_SIMULATOR", "mic=00A1B2;pace=manual;temp=20", 1);
        tervik::sim::installSimulator();
        ui = std::make_unique<tervik::test::MessageThread>();
        ui->call(
            [&]
            {
                writeSettings(folder.file("Tervik.settings"), 48000, 512, "Surround 5.1");
                core = std::make_unique<AppCore>();
                core->startUp(folder.file("Tervik.settings"));
                auto scripted = std::make_unique<ScriptedDialogs>();
                dialogs = scripted.get();
                core->dialogs = std::move(scripted);
            });
    }
    void TearDown() override
    {
        if (!ui) return;
        ui->call(
            [&]
            {
                core->shutDown();
                core.reset();
                tervik::closeAllMicrophones();
            });
        ui.reset();
    }
    // Waits until the first export window is done (false after `seconds`).
    bool awaitExport(double seconds)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until)
        {
            if (ui->call(
                    [&] {
                        return !core->exportWindows.empty() &&
                               core->exportWindows.front()->panel().finished();
                    }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TempFolder folder;
    std::unique_ptr<AppCore> core;
    ScriptedDialogs* dialogs = nullptr;
};

TEST_F(ExportUnderXvfb, ExportAllThreeRatesAtA48kDevice)
{
    const std::string in = folder.file("in").getFullPathName().toStdString();
    const std::string out = folder.file("out").getFullPathName().toStdString();
    fs::create_directories(in);
    fs::create_directories(out);
    const float rates[] = {48000.0f, 96000.0f, 44100.0f};
    const char* names[] = {"take48", "take96", "take44"};
    for (int i = 0; i < 3; ++i)
        exporttest::writeRecording(in + "/" + names[i] + ".tervik", rates[i], 1.0);

    ui->call(
        [&]
        {
            ASSERT_EQ(core->deviceRate(), 48000.0);
            for (int i = 0; i < 3; ++i)
            {
                Document* d = core->cmd_new();
                ASSERT_TRUE(d->open(in + "/" + names[i] + ".tervik"));
            }
            // An untitled document refuses the batch before anything is asked.
            Document* untitled = core->cmd_new();
            core->exportAll({});
            ASSERT_EQ(dialogs->messages.size(), 1);
            EXPECT_EQ(dialogs->messages[0],
                      "This file has no name. Please save or close it before batch exporting.");
            EXPECT_TRUE(dialogs->choosers.isEmpty());
            untitled->close(true, false);
        });
    ui->drain();

    // Two targets already exist: the question names both.
    std::ofstream(out + "/take48.wav") << "earlier";
    std::ofstream(out + "/take44.wav") << "earlier";
    ui->call(
        [&]
        {
            dialogs->choice = {juce::File(juce::String(out))};
            core->exportAll({});
        });
    ASSERT_TRUE(ui->drain());
    ASSERT_TRUE(ui->drain());
    ui->call(
        [&]
        {
            ASSERT_EQ(dialogs->choosers.size(), 1);
            EXPECT_EQ(dialogs->choosers[0], "Select directory to export all open documents to |  | *.tervik");
            EXPECT_TRUE(dialogs->chooserFlags & juce::FileBrowserComponent::canSelectDirectories);
            ASSERT_EQ(dialogs->questions.size(), 1);
            EXPECT_EQ(dialogs->questions[0],
                      "These files already exist:\ntake48.wav\ntake44.wav\nDo you want to overwrite them?");
            EXPECT_EQ(dialogs->questionButtons, juce::StringArray({"OK", "Cancel"}));
        });
    ASSERT_TRUE(awaitExport(120)) << "the export did not finish within 120 s";
    ui->call(
        [&]
        {
            ASSERT_EQ(core->exportWindows.size(), 1u);
            ExportWindow& w = *core->exportWindows.front();
            EXPECT_EQ(w.getName(), "Export");
            EXPECT_EQ(w.panel().button.getButtonText(), "OK");
            EXPECT_EQ(w.panel().statusLabel.getText(), "Exported 3 files");
            EXPECT_TRUE(w.panel().levelLabel.getText().startsWith("Max level: "));
            // It cannot be dragged smaller than its controls (the framework's
            // default minimum is 128 x 128).
            const auto* limits = w.getConstrainer();
            ASSERT_NE(limits, nullptr);
            const auto border = w.getContentComponentBorder();
            for (auto* control : w.panel().getChildren())
            {
                EXPECT_GE(limits->getMinimumWidth(), control->getRight() + border.getLeftAndRight());
                EXPECT_GE(limits->getMinimumHeight(), control->getBottom() + border.getTopAndBottom());
            }
        });
    // The progress bar glides to its value on its own timer: half a second, for
    // the picture only.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ui->call(
        [&]
        {
            ExportWindow& w = *core->exportWindows.front();
            savePicture(w, "export-finished");
            // OK closes the window (on the next message).
            w.panel().button.triggerClick();
        });
    ui->drain();
    ui->drain();
    EXPECT_TRUE(ui->call([&] { return core->exportWindows.empty(); }));

    for (int i = 0; i < 3; ++i)
    {
        const Sound s = readBack(out + "/" + names[i] + ".wav");
        EXPECT_EQ(s.channels, 6) << names[i];
        EXPECT_EQ(s.rate, 48000.0) << names[i];
        EXPECT_EQ(s.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << names[i];
        EXPECT_NEAR(static_cast<double>(s.frames), 48000.0, 480 + 8) << names[i];
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"take44.wav", "take48.wav", "take96.wav"}));
}

TEST_F(ExportUnderXvfb, RefusedTargetsAndTheSingleExport)
{
    const std::string in = folder.file("in").getFullPathName().toStdString();
    fs::create_directories(in);
    // Recordings saved as .wav: a batch into their own folder would write over
    // them; two documents named alike would write one target twice.
    exporttest::writeRecording(in + "/a.wav", 48000.0f, 0.3);
    fs::create_directories(in + "/other");
    exporttest::writeRecording(in + "/other/a.tervik", 48000.0f, 0.3);
    ui->call(
        [&]
        {
            ASSERT_TRUE(core->cmd_new()->open(in + "/a.wav"));
            ASSERT_TRUE(core->cmd_new()->open(in + "/other/a.tervik"));
            dialogs->choice = {juce::File(juce::String(in))};
            core->exportAll({});
        });
    ui->drain();
    ui->drain();
    ui->call(
        [&]
        {
            ASSERT_EQ(dialogs->messages.size(), 1);
            EXPECT_EQ(dialogs->messages[0],
                      "These documents would be exported to the same file:\na.wav\nPlease "
                      "rename one of them before exporting.");
            EXPECT_TRUE(dialogs->questions.isEmpty());
            EXPECT_TRUE(core->exportWindows.empty());
            // The first document alone, into its own file: refused.
            Document* first = core->windows.front()->document();
            dialogs->choice = {juce::File(juce::String(in + "/a.wav"))};
            first->export_();
        });
    ui->drain();
    ui->drain();
    ui->call(
        [&]
        {
            ASSERT_EQ(dialogs->choosers.size(), 2);
            // Proposed: the recording's name with the output's, not the recording.
            EXPECT_EQ(dialogs->choosers[1], "Tervik export | a Surround 5.1.wav | *.wav");
            ASSERT_EQ(dialogs->messages.size(), 2);
            EXPECT_EQ(dialogs->messages[1],
                      "Cannot export to a.wav: it is the recording of an open document. "
                      "Please choose another file or folder.");
            EXPECT_TRUE(core->exportWindows.empty());
            // Into another file: exported.
            Document* first = core->windows.front()->document();
            dialogs->choice = {juce::File(juce::String(in + "/a-export.wav"))};
            first->export_();
        });
    ui->drain();
    ui->drain();
    ASSERT_TRUE(awaitExport(60));
    EXPECT_EQ(readBack(in + "/a-export.wav").channels, 6);
    // Closing a document whose export is finished closes nothing else.
    ui->call(
        [&]
        {
            core->windows.front()->document()->close(true, false);
            EXPECT_EQ(core->exportWindows.size(), 1u);
        });
}

// A document closed while its "Export..." chooser is open, and another opened
// at once (it may take the closed one's place in memory): the chooser's answer
// exports neither.
TEST_F(ExportUnderXvfb, AChooserAnsweredAfterItsDocumentClosedExportsNothing)
{
    const std::string in = folder.file("in").getFullPathName().toStdString();
    fs::create_directories(in);
    exporttest::writeRecording(in + "/a.tervik", 48000.0f, 0.2);
    exporttest::writeRecording(in + "/b.tervik", 48000.0f, 0.2);
    bool samePlace = false;
    ui->call(
        [&]
        {
            Document* a = core->cmd_new();
            ASSERT_TRUE(a->open(in + "/a.tervik"));
            dialogs->choice = {juce::File(juce::String(in + "/a.wav"))};
            a->export_(); // answered on a later message
            a->close(true, false);
            Document* b = core->cmd_new();
            ASSERT_TRUE(b->open(in + "/b.tervik"));
            samePlace = b == a;
        });
    ui->drain();
    ui->drain();
    std::printf("figures: the document opened after the close %s the closed one's address\n",
                samePlace ? "took" : "did not take");
    ui->call(
        [&]
        {
            EXPECT_EQ(dialogs->choosers.size(), 1);
            EXPECT_TRUE(core->exportWindows.empty());
            EXPECT_EQ(core->windows.size(), 1u);
        });
    EXPECT_FALSE(fs::exists(in + "/a.wav"));
}

// Closing a document, saving it or opening another file into it while its
// export runs cancels and joins the export first.
TEST_F(ExportUnderXvfb, ClosingSavingOrReopeningTheDocumentCancelsItsExport)
{
    const std::string in = folder.file("in").getFullPathName().toStdString();
    fs::create_directories(in);
    exporttest::writeRecording(in + "/long.tervik", 96000.0f, 1.0);
    exporttest::writeRecording(in + "/other.tervik", 48000.0f, 0.1);
    const std::function<void(Document&)> actions[] = {
        [](Document& d) { d.close(true, false); },
        [](Document& d) { d.save("", false, false); },
        [&in](Document& d) { d.open(in + "/other.tervik"); },
    };
    for (const auto& action : actions)
    {
        // The worker is held after its fifth block until the action has cancelled it.
        HeldAfterFifthBlock hold;
        Document* d = nullptr;
        ui->call(
            [&]
            {
                core->exportAfterBlock = hold.gate();
                d = core->cmd_new();
                ASSERT_TRUE(d->open(in + "/long.tervik"));
                dialogs->choice = {juce::File(juce::String(in + "/long.wav"))};
                d->export_();
            });
        ui->drain();
        ui->call([&] { hold.run = &core->exportWindows.front()->panel().run(); });
        hold.wait();
        ui->call(
            [&]
            {
                action(*d);
                // Cancelled, joined and gone before the document's files changed.
                EXPECT_TRUE(core->exportWindows.empty());
                core->exportAfterBlock = nullptr;
                if (core->windowOf(d)) d->close(true, false);
            });
        ui->drain();
        EXPECT_FALSE(fs::exists(in + "/long.wav"));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(in))
            left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"long.tervik", "other.tervik"}));
    }
}

// Quitting (shut-down) cancels and joins a running export before the
// documents it reads go.
TEST_F(ExportUnderXvfb, QuitCancelsARunningExport)
{
    const std::string in = folder.file("in").getFullPathName().toStdString();
    fs::create_directories(in);
    exporttest::writeRecording(in + "/long.tervik", 48000.0f, 1.0);
    HeldAfterFifthBlock hold;
    ui->call(
        [&]
        {
            core->exportAfterBlock = hold.gate();
            ASSERT_TRUE(core->cmd_new()->open(in + "/long.tervik"));
            dialogs->choice = {juce::File(juce::String(in + "/long.wav"))};
            core->windows.front()->document()->export_();
        });
    ui->drain();
    ui->call([&] { hold.run = &core->exportWindows.front()->panel().run(); });
    hold.wait();
    ui->call(
        [&]
        {
            core->shutDown();
            EXPECT_TRUE(core->exportWindows.empty());
            EXPECT_TRUE(core->windows.empty());
        });
    EXPECT_FALSE(fs::exists(in + "/long.wav"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(in))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"long.tervik"});
}

// The export window while a recording is being written: the worker is held
// after 0.3 s of the first document.
TEST_F(ExportUnderXvfb, RunningPicture)
{
    const std::string in = folder.file("in").getFullPathName().toStdString();
    fs::create_directories(in);
    exporttest::writeRecording(in + "/take-01.tervik", 48000.0f, 1.0);
    exporttest::writeRecording(in + "/take-02.tervik", 48000.0f, 1.0);
    exporttest::Recording a(in + "/take-01.tervik"), b(in + "/take-02.tervik");
    std::mutex m;
    std::condition_variable cv;
    bool held = false, open = false;
    // By the frames rendered, not by blocks: a block is as long as its transform holds.
    auto gate = [&](int, std::int64_t frames)
    {
        if (frames < static_cast<std::int64_t>(0.3 * 48000)) return;
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    };
    ui->call(
        [&]
        {
            std::vector<ExportJob> jobs(2);
            for (auto* r : {&a, &b})
            {
                ExportJob& j = jobs[r == &a ? 0 : 1];
                j.recording = &r->file;
                j.recordingMutex = &r->mutex;
                j.seconds = r->seconds();
                j.target = in + (r == &a ? "/take-01.wav" : "/take-02.wav");
            }
            auto run = std::make_unique<ExportRun>(core->processor.inputState, jobs, 48000.0f, gate);
            auto panel = std::make_unique<ExportPanel>(std::move(run), std::vector<std::shared_ptr<void>>{});
            core->exportWindows.push_back(std::make_shared<ExportWindow>(std::move(panel)));
        });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    // The progress bar glides to its value on its own timer: half a second,
    // for the picture only.
    ui->call([&] { core->exportWindows.front()->panel().timerCallback(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ui->call(
        [&]
        {
            ExportWindow& w = *core->exportWindows.front();
            w.panel().timerCallback();
            EXPECT_EQ(w.panel().button.getButtonText(), "Cancel");
            EXPECT_EQ(w.panel().statusLabel.getText(), "Exporting take-01.wav (1 of 2)");
            EXPECT_NEAR(w.panel().progress, 0.15, 0.02);
            savePicture(w, "export-running");
        });
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    ui->call([&] { core->exportWindows.clear(); });
}
} // namespace
