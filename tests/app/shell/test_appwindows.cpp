// The application's Settings, About and Firmware update windows through its own
// entry points, on a desktop (CTest runs this program under Xvfb): one window
// per slot, the placement of Settings, the close buttons, the firmware server
// taken from the settings file, "Update firmware..." during an update bringing
// the running progress window forward instead of scanning the bus again, the
// whole update on the simulated USB microphone, shut-down waiting for it, and
// the minimum sizes held at a window manager (openbox) and without one.
#include "app/app_fixture.h"
#include "x11calls.h"
#include "settings/settingstexts.h"
#include "shell/shellwindows.h"
#include "simhttp.h"
#include "window/document.h"
#include "window/documentwindow.h"
#include "window/placement.h"

#include "lookandfeel.h"

#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "sim/simaudio.h"
#include "sim/simusb.h"
#include "system/stallwatch.h"
#include "widgets/config_fixture.h"
#include "widgets/widget_fixture.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace apptest;
using tervik::sim::HttpServer;
using tervik::sim::SimUsbBus;
using tervik::test::onUi;
using tervik::test::settle;
namespace flashmap = tervik::flashmap;

namespace
{
const bool environment = []
{
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    // The simulated devices and the simulated USB bus with its one microphone.
    setenv("TERVIK_SIMULATOR", "mic=00A1B2", 1);
    tervik::sim::installSimulator();
    // Windows as the program makes them: JUCE takes X11 to a multi-threaded
    // client with its own error handling only for a standalone application (a
    // plug-in leaves that to its host), and tells one by this function.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    return true;
}();

std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// Records the boxes; answers the firmware confirmation when told to.
struct RecordedDialogs : Dialogs
{
    void message(Icon icon, const juce::String& title, const juce::String& text, juce::Component*) override
    {
        shown.push_back({icon, title, text});
    }
    void ask(const juce::String& title, const juce::String& text, const juce::StringArray& buttons,
             juce::Component*, std::function<void(int)> answer) override
    {
        asked.push_back({Icon::none, title, text});
        askButtons = buttons;
        answers.push_back(std::move(answer));
    }
    void choose(const juce::String& title, const juce::File& initial, const juce::String&, int flags,
                std::function<void(const juce::Array<juce::File>&)> chosen) override
    {
        chooserTitle = title;
        chooserStart = initial;
        chooserFlags = flags;
        this->chosen = std::move(chosen);
    }
    struct Shown
    {
        Icon icon;
        juce::String title, text;
    };
    std::vector<Shown> shown, asked;
    juce::StringArray askButtons;
    std::vector<std::function<void(int)>> answers;
    juce::String chooserTitle;
    juce::File chooserStart;
    int chooserFlags = 0;
    std::function<void(const juce::Array<juce::File>&)> chosen;
};

class AppWindows : public ::testing::Test
{
protected:
    TempFolder folder;
    std::unique_ptr<AppCore> core;
    RecordedDialogs* dialogs = nullptr;
    std::string image = "FRMW" + pattern(0x1803, 1);
    std::string calibration = "\xF1\xC0" + pattern(0x200, 2);
    HttpServer http{[this](const HttpServer::Request& r)
                    {
                        HttpServer::Response response;
                        if (r.path == "/tervik/firmware_download2.php" && r.param("listversions") == "")
                            response.body = R"([{"version": 258}, {"version": 257}])";
                        else if (r.path == "/tervik/firmware_download2.php")
                            response.body = image;
                        else if (r.path == "/tervik/userdata_download.php")
                            response.body = calibration;
                        else
                            response.status = 404;
                        return response;
                    }};

    // A document window, Settings, About and Firmware update.
    void openEveryWindow()
    {
        onUi(
            [this]
            {
                core->cmd_new();
                core->cmd_settings();
                core->cmd_about();
                core->cmd_updateFirmware();
            });
    }

    // Settings and Firmware update shown, and their first events dealt with.
    void openSettingsAndFirmware()
    {
        onUi(
            [this]
            {
                core->cmd_settings();
                core->cmd_updateFirmware();
            });
        settle();
    }

    void SetUp() override
    {
        const juce::File settings = folder.file("Tervik.settings");
        writeSettings(settings, 48000, 512, "Omnidirectional");
        {
            auto props = openSettings(settings);
            props->setValue(settingsKeys::firmwareServer, juce::String(http.base()));
            ASSERT_TRUE(props->save());
        }
        onUi(
            [&]
            {
                core = std::make_unique<AppCore>();
                auto recorder = std::make_unique<RecordedDialogs>();
                dialogs = recorder.get();
                core->dialogs = std::move(recorder);
                core->startUp(settings);
            });
    }

    void TearDown() override
    {
        onUi(
            [this]
            {
                core->shutDown();
                core.reset();
            });
        settle();
        EXPECT_EQ(SimUsbBus::shared()->openHandles(), 0);
        EXPECT_EQ(SimUsbBus::shared()->violations(), 0);
    }

    // Waits (in real time, without a verdict on speed) until the firmware
    // panel's download has ended and the panel has taken its outcome.
    void waitForFirmwareDownload()
    {
        for (int i = 0; i < 3000; ++i)
        {
            if (!onUi(
                    [this] {
                        return core->firmwareWindow != nullptr &&
                               core->firmwareWindow->panel().isDownloading();
                    }))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the firmware download did not end";
    }

    // The device's monitor output once monitoring runs on it (message thread).
    std::shared_ptr<tervik::Output> liveMonitorOutput()
    {
        const auto input = core->processor.currentInput.load();
        if (dynamic_cast<tervik::DeviceInput*>(input.get()) == nullptr) return nullptr;
        const std::lock_guard lock(input->outputMutex);
        return input->outputs.empty() ? nullptr : input->outputs[0];
    }

    // A new document window monitoring the device. Waits in real time, without
    // a verdict on speed, for the live start's build.
    void monitorANewDocument()
    {
        onUi(
            [this]
            {
                core->cmd_new();
                core->setMonitoring(true, core->windows.back()->document());
            });
        for (int i = 0; i < 3000 && !onUi([this] { return liveMonitorOutput(); }); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(onUi([this] { return liveMonitorOutput(); })) << "monitoring never started";
    }

    int versionListRequests()
    {
        int n = 0;
        for (const auto& r : http.requests())
            n += r.param("listversions") == "";
        return n;
    }
};
} // namespace

TEST_F(AppWindows, SettingsOnePerSlotPlacedBesideTheActiveDocument)
{
    onUi(
        [this]
        {
            // No document window is active: the desktop's origin.
            core->cmd_settings();
            ASSERT_NE(core->settingsWindow, nullptr);
            EXPECT_EQ(core->settingsWindow->getName(), "Settings");
            EXPECT_EQ(core->settingsWindow->getPosition(), juce::Point<int>(0, 0));
            EXPECT_TRUE(core->settingsWindow->isVisible());
            EXPECT_TRUE(core->settingsWindow->isResizable());
            EXPECT_EQ(core->settingsWindow->getContentComponent()->getBounds().getWidth(), 530);
            EXPECT_EQ(core->settingsWindow->getContentComponent()->getBounds().getHeight(), 680);
            // The panel works on the application's device and graph.
            auto& panel = core->settingsWindow->panel();
            EXPECT_EQ(&panel.application.deviceManager, &core->deviceManager);
            EXPECT_EQ(&panel.application.state, &core->processor.inputState);
            // The recording time at the device's 48 kHz.
            // Other programs write to the same disk: read it again between two
            // readings of the test's own.
            const std::string earlier = freeSpaceText(freeBytes(tervik::DiskAudio::tmpDir), 48000);
            panel.updateFreeSpace();
            const std::string later = freeSpaceText(freeBytes(tervik::DiskAudio::tmpDir), 48000);
            const std::string shown = panel.freeSpaceValue.getText().toStdString();
            EXPECT_TRUE(shown == earlier || shown == later) << shown << " not " << earlier << " or " << later;
            EXPECT_NE(shown.find("B ("), std::string::npos) << shown;
        });
    // A second Settings replaces the first.
    const auto* first = onUi([this] { return core->settingsWindow.get(); });
    onUi([this] { core->cmd_settings(); });
    onUi(
        [this, first]
        {
            EXPECT_NE(core->settingsWindow.get(), first);
            int shown = 0;
            for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
                shown += juce::Desktop::getInstance().getComponent(i)->getName() == "Settings";
            EXPECT_EQ(shown, 1);
        });

    // Beside an active document window, level with its top.
    const bool active = onUi(
        [this]
        {
            core->cmd_new();
            auto& window = *core->windows.back();
            window.setBounds(40, 30, 600, 500);
            window.toFront(true);
            return true;
        });
    ASSERT_TRUE(active);
    settle();
    const bool documentActive = onUi(
        [this] {
            return dynamic_cast<::DocumentWindow*>(juce::TopLevelWindow::getActiveTopLevelWindow()) !=
                   nullptr;
        });
    if (!documentActive)
        GTEST_SKIP() << "the X server gave the document window no focus; placement beside it not judged";
    onUi(
        [this]
        {
            const auto documentBounds = core->windows.back()->getBounds();
            core->cmd_settings();
            EXPECT_EQ(core->settingsWindow->getPosition(),
                      juce::Point<int>(documentBounds.getRight(), documentBounds.getY()));
        });
}

TEST_F(AppWindows, TheFolderChooserAndItsWarningGoThroughTheApplicationsBoxes)
{
    const std::string before = tervik::DiskAudio::tmpDir;
    onUi(
        [this]
        {
            core->cmd_settings();
            core->settingsWindow->panel().pathButton.triggerClick();
        });
    settle();
    onUi(
        [this]
        {
            EXPECT_EQ(dialogs->chooserTitle, "Tervik");
            EXPECT_EQ(dialogs->chooserStart.getFullPathName(), juce::String(tervik::DiskAudio::tmpDir));
            EXPECT_NE(dialogs->chooserFlags & juce::FileBrowserComponent::canSelectDirectories, 0);
            ASSERT_TRUE(dialogs->chosen);
            // A folder that does not exist: taken, and reported at once.
            dialogs->chosen({folder.file("gone")});
            EXPECT_EQ(tervik::DiskAudio::tmpDir, folder.file("gone").getFullPathName().toStdString());
            ASSERT_EQ(dialogs->shown.size(), 1u);
            EXPECT_EQ(dialogs->shown[0].title, "Tervik");
            EXPECT_TRUE(dialogs->shown[0].text.contains("not writable"));
            // Cancelled: nothing changes.
            dialogs->chosen({});
            EXPECT_EQ(tervik::DiskAudio::tmpDir, folder.file("gone").getFullPathName().toStdString());
        });
    tervik::DiskAudio::tmpDir = before;
}

TEST_F(AppWindows, AboutOnePerSlotAndCloseButtonsEmptyTheirSlots)
{
    onUi(
        [this]
        {
            core->cmd_about();
            ASSERT_NE(core->aboutWindow, nullptr);
            EXPECT_EQ(core->aboutWindow->getName(), "About");
            EXPECT_FALSE(core->aboutWindow->isResizable());
            core->cmd_about();
            core->cmd_settings();
            core->aboutWindow->closeButtonPressed();
            core->settingsWindow->closeButtonPressed();
            // Emptied on the next message: a close may come from the window's own button.
            EXPECT_NE(core->aboutWindow, nullptr);
        });
    settle();
    onUi(
        [this]
        {
            EXPECT_EQ(core->aboutWindow, nullptr);
            EXPECT_EQ(core->settingsWindow, nullptr);
        });
}

TEST_F(AppWindows, FirmwareUpdateEndToEndAndTheCommandDuringIt)
{
    auto mic = SimUsbBus::shared()->devices().at(0);
    const auto recordBefore = mic->flash(flashmap::record, flashmap::recordLength);
    int opensBeforeUpdate = 0;
    onUi(
        [this, &mic, &opensBeforeUpdate]
        {
            core->cmd_updateFirmware();
            opensBeforeUpdate = mic->opens();
        });
    waitForFirmwareDownload();
    onUi(
        [this]
        {
            ASSERT_NE(core->firmwareWindow, nullptr);
            auto& panel = core->firmwareWindow->panel();
            EXPECT_EQ(core->firmwareWindow->getName(), "Firmware update");
            // The server of the settings file.
            EXPECT_EQ(panel.host.server.base(), juce::String(http.base()));
            EXPECT_EQ(panel.versionBox.getText(), "1.2");
            EXPECT_EQ(panel.deviceBox.getText(), "Velmora 00A1B2");
            EXPECT_TRUE(dialogs->shown.empty());
            panel.updateButton.triggerClick();
        });
    waitForFirmwareDownload();
    settle();
    onUi(
        [this]
        {
            ASSERT_EQ(dialogs->answers.size(), 1u);
            // The product's name, as on the application's other boxes.
            EXPECT_EQ(dialogs->asked[0].title, "Tervik");
            EXPECT_EQ(dialogs->askButtons, juce::StringArray({"OK", "Cancel"}));
            // The microphone stalls: the update is still running when the
            // command comes again.
            SimUsbBus::shared()->devices().at(0)->stall();
            dialogs->answers[0](1);
            ASSERT_TRUE(core->firmwareWindow->panel().isUpdating());
            EXPECT_FALSE(core->firmwareWindow->isVisible());
        });
    const int listsBefore = versionListRequests();
    // The worker has opened the microphone and waits in its first transfer.
    const int opensBefore = opensBeforeUpdate + 1;
    for (int i = 0; i < 3000 && mic->opens() < opensBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(mic->opens(), opensBefore);
    onUi(
        [this]
        {
            auto* window = core->firmwareWindow.get();
            core->cmd_updateFirmware();
            EXPECT_EQ(core->firmwareWindow.get(), window); // kept, with its update
        });
    EXPECT_EQ(versionListRequests(), listsBefore);
    EXPECT_EQ(mic->opens(), opensBefore); // no scan between the worker's transfers

    mic->resume();
    for (int i = 0; i < 6000 && onUi([this] { return core->firmwareWindow->panel().isUpdating(); }); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    settle();
    onUi(
        [this]
        {
            auto& w = *core->firmwareWindow->panel().pgmWindow;
            ASSERT_TRUE(w.programmer->done);
            EXPECT_TRUE(w.programmer->success) << w.programmer->failure();
            // A finished update: the command makes a new window.
            auto* window = core->firmwareWindow.get();
            core->cmd_updateFirmware();
            EXPECT_NE(core->firmwareWindow.get(), window);
        });
    EXPECT_EQ(mic->flash(flashmap::firmware, image.size() - 4),
              std::vector<std::uint8_t>(image.begin() + 4, image.end()));
    EXPECT_EQ(mic->flash(flashmap::calibration, calibration.size()),
              std::vector<std::uint8_t>(calibration.begin(), calibration.end()));
    EXPECT_EQ(mic->flash(flashmap::record, flashmap::recordLength), recordBefore);
}

TEST_F(AppWindows, ShutDownWaitsForARunningUpdate)
{
    auto mic = SimUsbBus::shared()->devices().at(0);
    image = "FRMW" + pattern(0x1403, 3);
    onUi([this, &mic] { core->cmd_updateFirmware(); });
    waitForFirmwareDownload();
    onUi([this] { core->firmwareWindow->panel().updateButton.triggerClick(); });
    waitForFirmwareDownload();
    settle();
    onUi(
        [this, &mic]
        {
            ASSERT_EQ(dialogs->answers.size(), 1u);
            mic->stall();
            dialogs->answers[0](1);
            ASSERT_TRUE(core->firmwareWindow->panel().isUpdating());
        });
    // The microphone goes on a little later, while shut-down waits.
    std::thread later(
        [&mic]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            mic->resume();
        });
    {
        // Shut-down waits for the programming worker on the message thread, so
        // that the microphone's flash is never left half written.
        const tervik::test::KnownStalls known("shut-down waits for the firmware programming worker");
        onUi(
            [this]
            {
                core->shutDown();
                EXPECT_EQ(core->firmwareWindow, nullptr);
            });
        // The watchdog's ping behind the shut-down has been timed.
        const auto pings = tervik::test::StallWatchEnvironment::watch->pings();
        for (int i = 0; i < 3000 && tervik::test::StallWatchEnvironment::watch->pings() < pings + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    later.join();
    // The whole run ended before the window went: the new image is in flash.
    EXPECT_EQ(mic->flash(flashmap::firmware, image.size() - 4),
              std::vector<std::uint8_t>(image.begin() + 4, image.end()));
    EXPECT_EQ(SimUsbBus::shared()->openHandles(), 0);
}

// Every path that closes Settings (its close button, the window manager's
// close, Esc, Ctrl+W) closes only that window: the program goes on with its
// document, and what was changed in Settings is in the settings file at once,
// not only at a shut-down the program may never reach.
TEST_F(AppWindows, EveryCloseOfSettingsKeepsTheProgramAndStoresTheSettings)
{
    struct Case
    {
        const char* path;
        std::function<void(SettingsWindow&)> close;
        const char* presence; // the Presence button clicked before the close
        float stored;         // its frequency
    };
    const auto key = [](juce::KeyPress k)
    {
        return [k](SettingsWindow& w)
        {
            ASSERT_NE(w.getPeer(), nullptr);
            // Through the window's peer, as the X server's key event arrives.
            EXPECT_TRUE(w.getPeer()->handleKeyPress(k));
        };
    };
    const Case cases[] = {
        {"close button", [](SettingsWindow& w) { w.closeButtonPressed(); }, "2K", 2000.0f},
        {"window manager", [](SettingsWindow& w) { w.userTriedToCloseWindow(); }, "4K", 4000.0f},
        {"Esc", key(juce::KeyPress(juce::KeyPress::escapeKey)), "OFF", 0.0f},
        {"Ctrl+W", key(juce::KeyPress('w', juce::ModifierKeys::commandModifier, 0)), "2K", 2000.0f},
    };
    bool lastWindowClosed = false;
    onUi(
        [&]
        {
            core->onLastWindowClosed = [&] { lastWindowClosed = true; };
            core->cmd_new();
        });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        onUi([&] { core->cmd_settings(); });
        settle();
        // The user's click on the configuration panel's Presence row.
        onUi(
            [&]
            {
                bool clicked = false;
                for (auto* b : core->settingsWindow->panel().config.presenceRow.buttons)
                    if (b->getButtonText() == c.presence)
                    {
                        b->triggerClick();
                        clicked = true;
                    }
                ASSERT_TRUE(clicked) << c.presence;
            });
        settle();
        onUi(
            [&]
            {
                std::lock_guard lock(core->processor.inputState.mutex);
                ASSERT_EQ(core->processor.inputState.outputs.at(0)->presence_f, c.stored);
            });
        onUi([&] { c.close(*core->settingsWindow); });
        settle();
        onUi(
            [&]
            {
                EXPECT_EQ(core->settingsWindow, nullptr);
                EXPECT_EQ(core->windows.size(), 1u);
                EXPECT_FALSE(lastWindowClosed);
            });
        auto stored = openSettings(folder.file("Tervik.settings"));
        EXPECT_EQ(stored->getDoubleValue(settingsKeys::Presence_f, -1), c.stored);
    }
}

// Esc closes the About window as well; another key does not.
TEST_F(AppWindows, EscClosesAbout)
{
    onUi([this] { core->cmd_about(); });
    settle();
    onUi(
        [this]
        {
            EXPECT_FALSE(core->aboutWindow->getPeer()->handleKeyPress(juce::KeyPress('w')));
            EXPECT_TRUE(
                core->aboutWindow->getPeer()->handleKeyPress(juce::KeyPress(juce::KeyPress::escapeKey)));
        });
    settle();
    onUi([this] { EXPECT_EQ(core->aboutWindow, nullptr); });
}

// Help without a browser says so in a box, with the page's address; with one,
// nothing is shown.
TEST_F(AppWindows, HelpWithoutABrowserSaysSo)
{
    for (const bool browser : {false, true})
    {
        SCOPED_TRACE(browser);
        onUi(
            [&]
            {
                dialogs->shown.clear();
                juce::String asked;
                core->launchBrowser = [&](const juce::URL& page)
                {
                    asked = page.toString(false);
                    return browser;
                };
                core->cmd_help();
                EXPECT_EQ(asked, "https://www.tervik.com/apphelp");
                if (browser)
                {
                    EXPECT_TRUE(dialogs->shown.empty());
                    return;
                }
                ASSERT_EQ(dialogs->shown.size(), 1u);
                EXPECT_EQ(dialogs->shown[0].title, "Tervik");
                EXPECT_TRUE(dialogs->shown[0].text.contains("No web browser"));
                EXPECT_TRUE(dialogs->shown[0].text.contains("https://www.tervik.com/apphelp"));
            });
    }
}

namespace
{
// Waits (real time, no verdict) until the suite's watchdog has timed `n` more
// pings: one queued behind the work before has run, and its stall is judged.
void awaitPings(int n)
{
    auto* watch = tervik::test::StallWatchEnvironment::watch.get();
    if (watch == nullptr) return;
    const auto until = watch->pings() + static_cast<std::uint64_t>(n);
    for (int i = 0; i < 3000 && watch->pings() < until; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::pair<double, double> medianAndWorst(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}
} // namespace

// A user monitoring a document switches the monitor to the largest beamformers
// in Settings: the message thread's longest stall per switch by its own CPU
// time (which a busy machine does not lengthen), while the panel shows the
// choice and the worker builds it. The same switch rebuilt on the message
// thread is printed beside it.
TEST_F(AppWindows, SwitchingToTheLargestBeamformersStallsTheMessageThreadBriefly)
{
    monitorANewDocument();
    if (HasFatalFailure()) return;
    const auto monitorOutput = [this] { return liveMonitorOutput(); };
    onUi([this] { core->cmd_settings(); });
    settle();
    Config& panel = *onUi([this] { return &core->settingsWindow->panel().config; });

    std::mutex mutex;
    double longestCpuMs = 0;
    tervik::StallWatch watch([](std::function<void()> f)
                             { return juce::MessageManager::callAsync(std::move(f)); },
                             [&](const tervik::StallWatch::Stall& stall)
                             {
                                 const std::lock_guard lock(mutex);
                                 longestCpuMs = std::max(longestCpuMs, stall.runningMs);
                             },
                             1.0, 2);
    watch.start();
    const auto click = [&](const std::string& label)
    {
        const bool found = onUi(
            [&]
            {
                for (auto* b : panel.beamformerRow.buttons)
                    if (b->getButtonText().toStdString() == label)
                    {
                        b->triggerClick();
                        return true;
                    }
                return false;
            });
        ASSERT_TRUE(found) << "no button " << label;
        tervik::test::settlePanel(panel);
    };

    std::vector<double> preparedMs, rebuiltMs;
    // The longest stall of one switch from "Omnidirectional" to label.
    const auto prepared = [&](const std::string& label)
    {
        click("Omnidirectional");
        settle();
        {
            const std::lock_guard lock(mutex);
            longestCpuMs = 0;
        }
        click(label);
        // The ping queued behind the swap has been timed.
        settle();
        awaitPings(2);
        EXPECT_EQ(tervik::test::rowState(panel.beamformerRow).selected, label);
        EXPECT_TRUE(panel.lastError().empty()) << panel.lastError();
        const auto out0 = onUi(monitorOutput);
        EXPECT_TRUE(out0);
        if (out0)
        {
            EXPECT_EQ(out0->beamformer, tervik::test::beamformerIndex(label)) << label;
        }
        const std::lock_guard lock(mutex);
        return longestCpuMs;
    };
    for (int run = 0; run < 3; ++run)
        for (const std::string label : {"SPS32", "Surround 22.2"})
        {
            click("Omnidirectional");
            {
                // Rebuilt on the message thread, as every switch did before (known
                // until the watchdog has timed it).
                const tervik::test::KnownStalls known(
                    "the switch rebuilt on the message thread, for comparison");
                rebuiltMs.push_back(1e3 *
                                    onUi(
                                        [&]
                                        {
                                            const double before = apptest::cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
                                            EXPECT_TRUE(core->processor.graph.setBeamformer(label).ok());
                                            return apptest::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
                                        }));
                awaitPings(2);
            }
            preparedMs.push_back(prepared(label));
        }
    // A switch over the limit is measured again: a stall that a switch causes
    // comes back each time, one that a starved machine caused (cache and
    // memory shared with thirty other processes lengthen even the thread's own
    // CPU time) does not.
    std::vector<double> again; // the least of three new measures per switch over the limit
    for (std::size_t i = 0; i < preparedMs.size(); ++i)
        if (preparedMs[i] >= 16.0)
        {
            double least = 1e9;
            for (int k = 0; k < 3; ++k)
                least = std::min(least, prepared(i % 2 == 0 ? "SPS32" : "Surround 22.2"));
            again.push_back(least);
        }
    watch.stop();
    const auto [preparedMedian, preparedWorst] = medianAndWorst(preparedMs);
    const auto [rebuiltMedian, rebuiltWorst] = medianAndWorst(rebuiltMs);
    std::printf("message thread's CPU in a switch to SPS32 / Surround 22.2, median [worst] of %zu, ms:\n"
                "  longest stall, built on the worker: %.2f [%.2f]\n"
                "  rebuilt on the message thread:      %.2f [%.2f]\n",
                preparedMs.size(), preparedMedian, preparedWorst, rebuiltMedian, rebuiltWorst);
    for (const double ms : again)
        std::printf("  a switch over 16 ms measured again three times, the least: %.2f\n", ms);
    if (!tervik::test::kJudgeComputingStalls)
        GTEST_SKIP() << "sanitized code: the figures are printed, not judged";
    EXPECT_LT(preparedMedian, 16.0) << "the message thread's stall in a switch by its own CPU time";
    for (const double least : again)
        EXPECT_LT(least, 16.0) << "a switch stalled the message thread over 16 ms each time it was measured";
}

// Beside the document where Settings fits on that side of the user area,
// else on the other side, else at the area's right edge over the document.
TEST(SettingsPlace, BesideTheDocumentWhereItFits)
{
    const juce::Rectangle<int> area(0, 0, 1280, 1000);
    const juce::Point<int> size(540, 700);
    struct Case
    {
        const char* what;
        std::optional<juce::Rectangle<int>> document;
        juce::Point<int> place;
    };
    const Case cases[] = {
        {"no document: the area's origin", std::nullopt, {0, 0}},
        {"room on the right", juce::Rectangle<int>(40, 30, 460, 520), {500, 30}},
        {"no room on the right, room on the left", juce::Rectangle<int>(600, 30, 460, 520), {60, 30}},
        {"room on neither side", juce::Rectangle<int>(300, 30, 862, 520), {740, 30}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(settingsWindowPosition(c.document, size, area), c.place) << c.what;
}

// Each window at its minimum size: the limits are the content's own minimum
// (the document window's also its largest size), every window opens wholly
// inside the display's user area, a document window with the raw array's 84
// meters is no wider than the display, and Settings opens on the display
// beside a document window at the display's right edge.
TEST_F(AppWindows, WindowsOpenOnTheDisplayAtTheirMinimum)
{
    onUi(
        [this]
        {
            const auto area = placement::userAreaFor({});
            ASSERT_FALSE(area.isEmpty());
            for (const char* beamformer : {"Omnidirectional", "Raw array input"})
            {
                core->processor.graph.locked([&](tervik::InputState& s)
                                             { s.outputs.at(0)->setBeamformer(std::string(beamformer)); });
                core->cmd_new();
                auto& window = *core->windows.back();
                Document& doc = *window.document();
                juce::Rectangle<int> minimum;
                doc.checkBounds(minimum, {}, {}, false, false, false, false);
                const auto border = window.getContentComponentBorder();
                const auto* limits = window.getConstrainer();
                ASSERT_NE(limits, nullptr);
                EXPECT_EQ(limits->getMinimumWidth(), minimum.getWidth() + border.getLeftAndRight())
                    << beamformer;
                EXPECT_EQ(limits->getMinimumHeight(), minimum.getHeight() + border.getTopAndBottom())
                    << beamformer;
                EXPECT_EQ(limits->getMaximumWidth(), limits->getMinimumWidth()) << beamformer;
                EXPECT_EQ(limits->getMaximumHeight(), limits->getMinimumHeight()) << beamformer;
                EXPECT_EQ(window.getWidth(), limits->getMinimumWidth()) << beamformer;
                EXPECT_TRUE(area.contains(window.getBounds()))
                    << beamformer << ": " << window.getBounds().toString() << " not in " << area.toString();
            }
            EXPECT_GT(core->windows.back()->document()->monitor.meters.meterRows(), 1);

            // The document at the display's right edge: Settings on its left.
            auto& window = *core->windows.front();
            window.setTopLeftPosition(area.getRight() - window.getWidth(), area.getY() + 40);
            window.toFront(true);
        });
    settle();
    onUi(
        [this]
        {
            const auto area = placement::userAreaFor({});
            core->cmd_settings();
            core->cmd_about();
            core->cmd_updateFirmware();
            for (juce::ResizableWindow* w : std::initializer_list<juce::ResizableWindow*>{
                     core->settingsWindow.get(), core->aboutWindow.get(), core->firmwareWindow.get()})
            {
                ASSERT_NE(w, nullptr);
                EXPECT_TRUE(area.contains(w->getBounds()))
                    << w->getName() << ": " << w->getBounds().toString() << " not in " << area.toString();
                const auto content = placement::contentMinimum(*w->getContentComponent());
                EXPECT_GE(w->getContentComponent()->getWidth(), content.x) << w->getName();
                EXPECT_GE(w->getContentComponent()->getHeight(), content.y) << w->getName();
                EXPECT_EQ(w->getConstrainer()->getMinimumWidth(),
                          content.x + w->getContentComponentBorder().getLeftAndRight())
                    << w->getName();
            }
        });
}

// Where the user left each window comes back, inside the display: a place
// kept off the display (another monitor since unplugged) or too large is
// brought onto it, a hand-edited value that is no place is ignored.
TEST_F(AppWindows, WindowsComeBackWhereTheUserLeftThem)
{
    onUi(
        [this]
        {
            const auto area = placement::userAreaFor({});
            core->properties->setValue(settingsKeys::settingsWindow, "300 120 600 720");
            core->cmd_settings();
            EXPECT_EQ(core->settingsWindow->getBounds(), juce::Rectangle<int>(300, 120, 600, 720));
            core->settingsWindow->closeButtonPressed();

            core->properties->setValue(settingsKeys::settingsWindow, "5000 -3000 4000 300");
            core->cmd_settings();
            const auto settings = core->settingsWindow->getBounds();
            EXPECT_TRUE(area.contains(settings)) << settings.toString();
            EXPECT_EQ(settings.getWidth(), area.getWidth()) << "too wide: shrunk to the display";
            EXPECT_EQ(settings.getHeight(), core->settingsWindow->getConstrainer()->getMinimumHeight())
                << "too short: its minimum";

            // About keeps its own size; a document window its content's.
            core->properties->setValue(settingsKeys::aboutWindow, "-400 -400 10 10");
            core->cmd_about();
            const auto about = core->aboutWindow->getBounds();
            EXPECT_TRUE(area.contains(about)) << about.toString();
            EXPECT_EQ(about.getWidth(), core->aboutWindow->getConstrainer()->getMinimumWidth());

            core->properties->setValue(settingsKeys::documentWindow, "2000 2000 5 5");
            core->cmd_new();
            const auto document = core->windows.back()->getBounds();
            EXPECT_TRUE(area.contains(document)) << document.toString();
            EXPECT_GT(document.getWidth(), 5);

            core->properties->setValue(settingsKeys::firmwareWindow, "no place");
            core->cmd_updateFirmware();
            EXPECT_TRUE(area.contains(core->firmwareWindow->getBounds()));
        });
    settle();
    // Closing a window keeps where it was, in the file once Settings closes.
    onUi(
        [this]
        {
            core->settingsWindow->setTopLeftPosition(210, 110);
            core->aboutWindow->setTopLeftPosition(220, 120);
            core->windows.back()->setTopLeftPosition(230, 130);
            const auto documentPlace = core->windows.back()->getBounds();
            const auto aboutPlace = core->aboutWindow->getBounds();
            const auto settingsPlace = core->settingsWindow->getBounds();
            core->windows.back()->document()->close(true, false);
            core->aboutWindow->closeButtonPressed();
            core->settingsWindow->closeButtonPressed();
            auto stored = openSettings(folder.file("Tervik.settings"));
            EXPECT_EQ(placement::fromText(stored->getValue(settingsKeys::documentWindow)), documentPlace);
            EXPECT_EQ(placement::fromText(stored->getValue(settingsKeys::aboutWindow)), aboutPlace);
            EXPECT_EQ(placement::fromText(stored->getValue(settingsKeys::settingsWindow)), settingsPlace);
        });
    settle();
}

namespace
{
// What `command` prints.
std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[512];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// Polls `done` every 50 ms for up to `seconds` of real time: a busy machine
// only makes it take longer.
template <class Done> bool waitFor(Done&& done, double seconds = 30.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A window manager of the test's own (openbox) on its display, while it lives.
struct WindowManager
{
    pid_t pid = 0;
    std::string problem; // why there is none; empty when one runs

    // The root's check window names a window that still exists (a manager
    // that ended may leave the root's property behind).
    static bool running()
    {
        const std::string root = output("xprop -root _NET_SUPPORTING_WM_CHECK 2>&1");
        const auto hash = root.find("window id # ");
        if (hash == std::string::npos) return false;
        const std::string id = root.substr(hash + 12, root.find_first_of("\n ,", hash + 12) - (hash + 12));
        return output("xprop -id " + id + " _NET_SUPPORTING_WM_CHECK 2>&1").find("window id") !=
               std::string::npos;
    }

    WindowManager()
    {
        if (running()) return; // the display's own
        if (std::system("command -v openbox > /dev/null 2>&1") != 0)
        {
            problem = "no window manager: openbox is not installed (tools/setup installs it)";
            return;
        }
        char name[] = "openbox", noSession[] = "--sm-disable";
        char* argv[] = {name, noSession, nullptr};
        if (posix_spawnp(&pid, "openbox", nullptr, nullptr, argv, environ) != 0)
        {
            pid = 0;
            problem = "openbox did not start";
            return;
        }
        if (!waitFor(running)) problem = "openbox did not take the display within 30 s";
    }
    ~WindowManager()
    {
        if (pid == 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        // The X server drops the manager's windows once it has seen the
        // connection close; until then the next test would find it "running".
        waitFor([] { return !running(); });
    }
};

// Managed: the window manager's title bar is around `window` (message thread).
bool framed(juce::Component& window)
{
    const auto* peer = window.getPeer();
    if (peer == nullptr) return false;
    const auto frame = peer->getFrameSizeIfPresent();
    return frame && frame->getTop() > 0;
}

// The pixels of `window` on the X server, as a screen grab reads them; an
// invalid image when the grab fails.
juce::Image grabWindow(unsigned long window, const juce::File& file)
{
    file.deleteFile();
    output("import -window " + std::to_string(window) + " png:" + file.getFullPathName().toStdString() +
           " 2>&1");
    return juce::ImageFileFormat::loadFrom(file);
}

// The fraction of `drawn`'s opaque pixels (rounded corners show what lies
// behind) that differ from `screen` at `at` by more than a few steps in a
// channel; 1 when `drawn` does not lie wholly on `screen`.
double mismatch(const juce::Image& screen, const juce::Image& drawn, juce::Point<int> at)
{
    if (!screen.isValid() || at.x < 0 || at.y < 0 || at.x + drawn.getWidth() > screen.getWidth() ||
        at.y + drawn.getHeight() > screen.getHeight())
        return 1.0;
    int compared = 0, differing = 0;
    for (int y = 0; y < drawn.getHeight(); ++y)
        for (int x = 0; x < drawn.getWidth(); ++x)
        {
            const juce::Colour d = drawn.getPixelAt(x, y);
            if (d.getAlpha() < 255) continue;
            ++compared;
            differing += tervik::test::colourDistance(d, screen.getPixelAt(at.x + x, at.y + y)) > 6;
        }
    return compared == 0 ? 1.0 : static_cast<double>(differing) / compared;
}

// A window's place and size on the X server, as xdotool reports them.
struct Geometry
{
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};
Geometry geometryOf(unsigned long window)
{
    Geometry g;
    std::istringstream lines(output("xdotool getwindowgeometry --shell " + std::to_string(window)));
    for (std::string line; std::getline(lines, line);)
    {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}
std::string text(const Geometry& g)
{
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
           std::to_string(g.y);
}

// The minimum size the window publishes to the window manager ("WxH"), empty
// when it publishes none.
// One of the size limits `window` publishes ("minimum" or "maximum"), as
// "WxH"; empty when it publishes none.
std::string publishedLimit(unsigned long window, const std::string& which)
{
    const std::string hints = output("xprop -id " + std::to_string(window) + " WM_NORMAL_HINTS");
    const std::string label = "program specified " + which + " size:";
    int w = 0, h = 0;
    const auto at = hints.find(label);
    if (at == std::string::npos || std::sscanf(hints.c_str() + at + label.size(), " %d by %d", &w, &h) != 2)
        return {};
    return std::to_string(w) + "x" + std::to_string(h);
}
std::string publishedMinimum(unsigned long window)
{
    return publishedLimit(window, "minimum");
}
std::string publishedMaximum(unsigned long window)
{
    return publishedLimit(window, "maximum");
}

// `w`'s X window and its smallest size that shows every control, independent
// of the limits (message thread).
std::pair<unsigned long, juce::Point<int>> windowAndMinimum(juce::ResizableWindow& w)
{
    const auto content = placement::contentMinimum(*w.getContentComponent());
    const auto border = w.getContentComponentBorder();
    return {reinterpret_cast<unsigned long>(w.getPeer()->getNativeHandle()),
            {content.x + border.getLeftAndRight(), content.y + border.getTopAndBottom()}};
}

// How a user may size a window. Resizable: down to a minimum; sized: its
// limits are its content's size (a document window, whose size follows its
// layout); fixed: not resizable at all in the framework's terms.
enum class Sizing
{
    resizable,
    sized,
    fixed
};
// The windows openEveryWindow opens.
const struct
{
    const char* name;
    juce::ResizableWindow* (*window)(AppCore&);
    Sizing size;
} everyWindow[] = {
    {"Settings", [](AppCore& c) -> juce::ResizableWindow* { return c.settingsWindow.get(); }, Sizing::resizable},
    {"Firmware update", [](AppCore& c) -> juce::ResizableWindow* { return c.firmwareWindow.get(); },
     Sizing::resizable},
    {"About", [](AppCore& c) -> juce::ResizableWindow* { return c.aboutWindow.get(); }, Sizing::fixed},
    {"Document", [](AppCore& c) -> juce::ResizableWindow* { return c.windows.empty() ? nullptr : c.windows.back().get(); },
     Sizing::sized},
};
} // namespace

// At a window manager, Settings and Firmware update keep their minimum size,
// and About and a document window their size, when a program asks for 1x1
// pixel (as a user's drag of a corner all the way in does): right after they
// open, after the application moved them itself and after the window manager
// moved them. The framework's X11 peer drops the published limits at each move
// it makes and at its first paint; the windows publish them again.
TEST_F(AppWindows, WindowManagerKeepsTheMinimumSizeAfterMoves)
{
    WindowManager manager;
    if (!manager.problem.empty()) GTEST_SKIP() << manager.problem;
    openEveryWindow();
    int step = 0; // each squeeze moves the window somewhere new
    for (const auto& shown : everyWindow)
    {
        SCOPED_TRACE(shown.name);
        const auto id = [&]
        {
            return onUi(
                [&]() -> unsigned long
                {
                    auto* w = shown.window(*core);
                    return w != nullptr && w->getPeer() != nullptr
                               ? reinterpret_cast<unsigned long>(w->getPeer()->getNativeHandle())
                               : 0ul;
                });
        };
        const unsigned long window = id();
        ASSERT_NE(window, 0ul);
        ASSERT_TRUE(waitFor([&] { return onUi([&] { return framed(*shown.window(*core)); }); }))
            << "no frame from the window manager in 30 s";
        // The smallest window that shows every control, independent of the limits.
        const auto minimum = onUi(
            [&]
            {
                auto* w = shown.window(*core);
                const auto content = placement::contentMinimum(*w->getContentComponent());
                const auto border = w->getContentComponentBorder();
                return juce::Point<int>(content.x + border.getLeftAndRight(),
                                        content.y + border.getTopAndBottom());
            });
        const std::string smallest = std::to_string(minimum.x) + "x" + std::to_string(minimum.y);

        // The minimum the window manager reads, once the window has dealt with
        // what the last move told it (a message later at most).
        const auto expectPublishedMinimum = [&](const char* after)
        {
            std::string published;
            EXPECT_TRUE(waitFor([&] { return (published = publishedMinimum(window)) == smallest; }))
                << after << ": the window manager reads the minimum \"" << published << "\", not "
                << smallest;
        };

        // Asks for 1x1, then for a move, which the window manager handles after
        // the resize: once the move shows, the resize has been dealt with.
        const auto squeeze = [&](const char* after)
        {
            SCOPED_TRACE(after);
            if (shown.size == Sizing::resizable)
            {
                // From a larger size, so that the request has something to take away.
                const Geometry large = {0, 0, minimum.x + 120, minimum.y + 90};
                output("xdotool windowsize " + std::to_string(window) + " " + std::to_string(large.width) +
                       " " + std::to_string(large.height));
                ASSERT_TRUE(waitFor(
                    [&]
                    {
                        const auto g = geometryOf(window);
                        return g.width == large.width && g.height == large.height;
                    }))
                    << "never grew, " << text(geometryOf(window));
            }
            const Geometry before = geometryOf(window);
            ++step;
            const int x = 60 + 25 * step, y = 50 + 20 * step;
            const std::string move =
                "xdotool windowmove " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y);
            output("xdotool windowsize " + std::to_string(window) + " 1 1 " + move.substr(8));
            // The window's answer to the squeeze (its size back) carries the
            // place it knew, and so may undo a move that reached the window
            // manager just before it: the move is asked again every second.
            int polls = 0;
            ASSERT_TRUE(waitFor(
                [&]
                {
                    const auto g = geometryOf(window);
                    if (g.x != before.x || g.y != before.y) return true;
                    if (++polls % 20 == 0) output(move);
                    return false;
                }))
                << "never moved from " << text(before);
            // The framework's first paint after 3 s without one sends the window's
            // size again as the framework last knew it, and so may undo a resize
            // that reached the server just before (here the grow is painted after
            // the squeeze arrived); a user's drag asks again at its next motion,
            // this test every second.
            Geometry now;
            int asks = 0;
            EXPECT_TRUE(waitFor(
                [&]
                {
                    now = geometryOf(window);
                    if (now.width == minimum.x && now.height == minimum.y) return true;
                    if (++asks % 20 == 0) output("xdotool windowsize " + std::to_string(window) + " 1 1");
                    return false;
                }))
                << "asked for 1x1: " << text(now) << ", its minimum is " << smallest;
            EXPECT_GE(now.width, minimum.x);
            EXPECT_GE(now.height, minimum.y);
        };

        // A fixed window is not resizable in the framework's sense, whose X11
        // peer then writes its size limits only until its next first paint;
        // its size is held all the same (below). What keeps a user from
        // resizing it is its Motif hints, which leave out the resize function:
        // the window manager offers no resize at all.
        const auto expectPublished = [&](const char* after)
        {
            if (shown.size == Sizing::resizable)
            {
                expectPublishedMinimum(after);
                return;
            }
            if (shown.size == Sizing::sized)
            {
                expectPublishedMinimum(after);
                const std::string largest = publishedMaximum(window);
                EXPECT_EQ(largest, smallest) << after << ": the window manager reads the maximum \"" << largest
                                             << "\", not its size " << smallest;
                std::string actions;
                ASSERT_TRUE(waitFor(
                    [&]
                    {
                        actions = output("xprop -id " + std::to_string(window) + " _NET_WM_ALLOWED_ACTIONS");
                        return actions.find("_NET_WM_ACTION_MOVE") != std::string::npos &&
                               actions.find("_NET_WM_ACTION_RESIZE") == std::string::npos;
                    }))
                    << after << ": the window manager offers a resize: " << actions;
                return;
            }
            std::string actions;
            ASSERT_TRUE(waitFor(
                [&]
                {
                    actions = output("xprop -id " + std::to_string(window) + " _NET_WM_ALLOWED_ACTIONS");
                    return actions.find("_NET_WM_ACTION_MOVE") != std::string::npos;
                }))
                << after << ": the window manager lists no actions: " << actions;
            EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos)
                << after << ": the window manager offers a resize: " << actions;
        };
        expectPublished("as shown");
        squeeze("as shown");

        // Moved by the application itself.
        const Geometry before = geometryOf(window);
        onUi([&] { shown.window(*core)->setTopLeftPosition(300 + 10 * step, 200); });
        ASSERT_TRUE(waitFor([&] { return geometryOf(window) != before; }))
            << "the application's move never showed";
        settle();
        expectPublished("after the application moved the window");
        squeeze("after the application moved the window");

        // Moved by the window manager.
        const Geometry placed = geometryOf(window);
        output("xdotool windowmove " + std::to_string(window) + " 20 30");
        ASSERT_TRUE(waitFor([&] { return geometryOf(window) != placed; }))
            << "the manager's move never showed";
        settle();
        expectPublished("after the window manager moved the window");
        squeeze("after the window manager moved the window");
        EXPECT_EQ(id(), window) << "the same window throughout";
    }
}

// A minimised document window costs nothing: with Monitor on, its sound-field
// view renders nothing and asks for no repaint while the window manager keeps
// it iconic, however many ticks its transport timer runs. Restored, it renders
// and paints again, and its transport buttons show on screen the state the
// application is in.
TEST_F(AppWindows, MinimisedDocumentWindowComputesNothingUntilRestored)
{
    WindowManager manager;
    if (!manager.problem.empty()) GTEST_SKIP() << manager.problem;
    monitorANewDocument();
    if (HasFatalFailure()) return;
    DocumentWindow& window = *onUi([this] { return core->windows.back().get(); });
    Document& doc = *onUi([&] { return window.document(); });
    const unsigned long id =
        onUi([&] { return reinterpret_cast<unsigned long>(window.getPeer()->getNativeHandle()); });
    const std::string xid = std::to_string(id);
    // Managed: the window manager has given the window its state (what it
    // minimises), asked of the X server. In a loaded suite a window manager
    // started after another one ended has now and then left a new window
    // unmanaged (cause not found): the test then has nothing to judge.
    const auto managed = [&]
    { return output("xprop -id " + xid + " WM_STATE 2>&1").find("Normal") != std::string::npos; };
    if (!waitFor(managed))
        GTEST_SKIP() << "the window manager did not manage the window in 30 s (frame seen by the framework: "
                     << (onUi([&] { return framed(window); }) ? "yes" : "no") << "; the manager "
                     << (manager.pid == 0 || kill(manager.pid, 0) == 0 ? "running" : "gone")
                     << ", the display's check " << (WindowManager::running() ? "present" : "absent") << ")";

    struct Work
    {
        long rendered, asked, painted;
    };
    // What the view did so far: blocks rendered, repaints asked for, frames
    // painted (a repaint asked for just before the minimise may still be
    // painted after it).
    const auto work = [&]
    {
        return onUi(
            [&] {
                return Work{doc.monitor.feed.viewsRendered(), doc.monitor.view.repaintsAsked,
                            doc.monitor.view.paints};
            });
    };
    const Work shown = work();
    ASSERT_TRUE(waitFor(
        [&]
        {
            const Work now = work();
            return now.rendered > shown.rendered + 3 && now.painted > shown.painted + 3;
        }))
        << "the view never rendered and painted while its window was shown";

    output("xdotool windowminimize --sync " + xid);
    ASSERT_TRUE(waitFor([&] { return !onUi([&] { return doc.monitor.seen(); }); }))
        << "the panel never saw its window minimised; the window manager's state: "
        << output("xprop -id " + xid + " WM_STATE _NET_WM_STATE");
    // The focus goes with the minimise, and a document that loses it while
    // monitoring empties its view once (Document::lostFocus): counted from there.
    ASSERT_TRUE(waitFor([&] { return !onUi([&] { return window.isActiveWindow(); }); }))
        << "the minimised window kept the focus";
    settle();
    const Work minimised = work();
    // The transport's ticks, as its timer gives them (which runs on as well).
    for (int tick = 0; tick < 30; ++tick)
    {
        onUi(
            [&]
            {
                doc.timerCallback();
                doc.monitor.feed.finishView();
            });
    }
    const Work later = work();
    EXPECT_EQ(later.rendered, minimised.rendered) << "view blocks rendered while minimised";
    EXPECT_EQ(later.asked, minimised.asked) << "view repaints asked for while minimised";
    EXPECT_TRUE(onUi([this] { return core->monitoring(); })) << "minimising ended monitoring";

    output("xdotool windowactivate --sync " + xid);
    ASSERT_TRUE(waitFor([&] { return onUi([&] { return doc.monitor.seen(); }); }))
        << "the panel never saw its window restored; the window manager's state: "
        << output("xprop -id " + xid + " WM_STATE _NET_WM_STATE");
    EXPECT_TRUE(waitFor(
        [&]
        {
            const Work now = work();
            return now.rendered > later.rendered + 3 && now.painted > later.painted + 3;
        }))
        << "the view did not render and paint again once restored";

    // On screen, each transport button as it draws itself in the state the
    // application is in: Monitor on, nothing recording or playing.
    struct Shown
    {
        const char* name;
        IlluButton* button;
        bool on;
    };
    const Shown buttons[] = {
        {"Monitor", &doc.monitorButton, true},
        {"Rec", &doc.recButton, false},
        {"Play", &doc.playButton, false},
        {"Stop", &doc.stopButton, false},
    };
    const juce::File file = folder.file("restored.png");
    for (const Shown& b : buttons)
    {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(onUi([&] { return b.button->getToggleState(); }), b.on);
        double off = 1.0;
        // The grab repeats until the restored window's repaint has reached the
        // X server.
        EXPECT_TRUE(waitFor(
            [&]
            {
                const auto [drawn, at] = onUi(
                    [&]
                    {
                        return std::pair(tervik::test::snapshot(*b.button),
                                         window.getLocalArea(b.button, b.button->getLocalBounds()).getPosition());
                    });
                off = mismatch(grabWindow(id, file), drawn, at);
                return off < 0.02;
            }))
            << "on screen the button differs from its own drawing in " << off * 100 << " % of its pixels";
    }
}

// Without a window manager the X server gives a window any size asked for:
// Settings and Firmware update bring themselves back to their minimum.
TEST_F(AppWindows, WithoutAWindowManagerWindowsComeBackToTheirMinimum)
{
    if (WindowManager::running()) GTEST_SKIP() << "a window manager runs on this display";
    openSettingsAndFirmware();
    for (const bool settings : {true, false})
    {
        SCOPED_TRACE(settings ? "Settings" : "Firmware update");
        const auto [window, minimum] = onUi(
            [&]
            {
                return windowAndMinimum(settings ? static_cast<juce::ResizableWindow&>(*core->settingsWindow)
                                                 : *core->firmwareWindow);
            });
        const std::string id = std::to_string(window);
        output("xdotool windowsize " + id + " " + std::to_string(minimum.x + 120) + " " +
               std::to_string(minimum.y + 90));
        ASSERT_TRUE(waitFor([&] { return geometryOf(window).width == minimum.x + 120; }))
            << "never grew, " << text(geometryOf(window));
        output("xdotool windowsize " + id + " 1 1");
        Geometry now;
        EXPECT_TRUE(waitFor(
            [&]
            {
                now = geometryOf(window);
                return now.width == minimum.x && now.height == minimum.y;
            }))
            << "asked for 1x1: " << text(now) << ", its minimum is " << minimum.x << "x" << minimum.y
            << "; the framework has the window at "
            << onUi(
                   [&]
                   {
                       juce::Component& w = settings ? static_cast<juce::Component&>(*core->settingsWindow)
                                                     : *core->firmwareWindow;
                       return w.getBounds().toString() + ", its native window at " +
                              w.getPeer()->getBounds().toString();
                   });
    }
}

// The framework drops a window's published size limits, without any event,
// when it sends the window's bounds again unchanged (its first paint, and its
// first after 3 s without one). Every window publishes them again: the ones a
// user can resize their minimum, a document window and About their size.
TEST_F(AppWindows, LimitsDroppedWithoutAnEventArePublishedAgain)
{
    openEveryWindow();
    settle();
    for (const auto& [name, slot, size] : everyWindow)
    {
        SCOPED_TRACE(name);
        const auto [window, minimum] = onUi([&] { return windowAndMinimum(*slot(*core)); });
        const std::string smallest = std::to_string(minimum.x) + "x" + std::to_string(minimum.y);
        std::string published;
        EXPECT_TRUE(waitFor([&] { return (published = publishedMinimum(window)) == smallest; }))
            << "as shown: \"" << published << "\", not " << smallest;
        const std::string dropped = onUi(
            [&]
            {
                EXPECT_TRUE(sendBoundsAgain(*slot(*core)->getPeer()));
                return publishedMinimum(window);
            });
        EXPECT_EQ(dropped, "") << "the framework's writer left a minimum";
        EXPECT_TRUE(waitFor([&] { return (published = publishedMinimum(window)) == smallest; }))
            << "after the framework dropped it: \"" << published << "\", not " << smallest;
    }
}

// Any request on the message thread that waits for the display server's reply
// takes the events that arrived before the reply into Xlib's queue, where the
// framework's loop, which waits for the socket, would leave them. A window
// resized meanwhile still hears of it: here the resize is on the server before
// the round trip, so its event is in the queue when the loop goes back to
// waiting, and nothing else happens on the display.
TEST_F(AppWindows, EventsReadAheadOfTheLoopStillReachTheWindows)
{
    openSettingsAndFirmware();
    const auto [window, minimum] = onUi([&] { return windowAndMinimum(*core->settingsWindow); });
    const int wakesBefore = onUi([&] { return core->displayEvents.wakes(); });
    for (const int grow : {120, 40})
    {
        const juce::Point<int> size = minimum + juce::Point<int>(grow, grow);
        const bool readAhead = onUi(
            [&]
            {
                // --sync: xdotool returns once the server has the new size.
                output("xdotool windowsize --sync " + std::to_string(window) + " " + std::to_string(size.x) +
                       " " + std::to_string(size.y));
                return readDisplayEventsAhead();
            });
        ASSERT_TRUE(readAhead) << "no X11 display";
        juce::Rectangle<int> seen;
        EXPECT_TRUE(waitFor(
            [&]
            {
                seen = onUi([&] { return core->settingsWindow->getBounds(); });
                return seen.getWidth() == size.x && seen.getHeight() == size.y;
            },
            10.0))
            << "resized to " << size.x << "x" << size.y << " on the server; the window has " << seen.toString();
    }
    EXPECT_GT(onUi([&] { return core->displayEvents.wakes(); }), wakesBefore);
}

// A window manager may tell a window its frame (_NET_FRAME_EXTENTS) by a
// property change alone, after the moves and resizes of the mapping: no move or
// resize event follows. The limits still take the frame in, and the minimum the
// framework writes at its next configure event (here a restack, which moves and
// resizes nothing) is the content's, not short by the frame. Without a window
// manager, the test sets the property itself, as one would.
TEST_F(AppWindows, AFrameToldByAPropertyAloneReachesTheLimits)
{
    if (WindowManager::running()) GTEST_SKIP() << "a window manager runs on this display";
    openSettingsAndFirmware();
    const juce::BorderSize<int> frame(25, 2, 2, 2); // top, left, bottom, right
    for (const bool settings : {true, false})
    {
        SCOPED_TRACE(settings ? "Settings" : "Firmware update");
        const auto slot = [&]
        {
            return settings ? static_cast<juce::ResizableWindow*>(core->settingsWindow.get())
                            : core->firmwareWindow.get();
        };
        const auto [window, minimum] = onUi([&] { return windowAndMinimum(*slot()); });
        const std::string id = std::to_string(window);
        // Clear of the screen's edges, so that the frame fits above and beside it.
        output("xdotool windowmove " + id + " 200 150");
        ASSERT_TRUE(waitFor(
            [&]
            {
                const auto g = geometryOf(window);
                return g.x == 200 && g.y == 150;
            }))
            << "never moved, " << text(geometryOf(window));
        settle();
        const Geometry before = geometryOf(window);
        // left, right, top, bottom
        output("xprop -id " + id + " -f _NET_FRAME_EXTENTS 32c -set _NET_FRAME_EXTENTS '" +
               std::to_string(frame.getLeft()) + ", " + std::to_string(frame.getRight()) + ", " +
               std::to_string(frame.getTop()) + ", " + std::to_string(frame.getBottom()) + "'");
        ASSERT_TRUE(waitFor([&] { return onUi([&] { return framed(*slot()); }); }))
            << "the window never read its frame";
        juce::Point<int> limits;
        EXPECT_TRUE(waitFor(
            [&]
            {
                limits = onUi(
                    [&]
                    {
                        const auto* c = slot()->getConstrainer();
                        return juce::Point<int>(c->getMinimumWidth(), c->getMinimumHeight());
                    });
                return limits == minimum + juce::Point<int>(frame.getLeftAndRight(), frame.getTopAndBottom());
            }))
            << "the limits stayed " << limits.x << "x" << limits.y << " for a minimum of " << minimum.x << "x"
            << minimum.y << " in the frame";
        output("xdotool windowraise " + id);
        settle();
        std::string published;
        EXPECT_TRUE(waitFor(
            [&]
            {
                return (published = publishedMinimum(window)) ==
                       std::to_string(minimum.x) + "x" + std::to_string(minimum.y);
            }))
            << "the window manager reads the minimum \"" << published << "\"";
        EXPECT_EQ(geometryOf(window), before)
            << "the frame alone moved or resized the window: " << text(geometryOf(window));
    }
}

// A message box's icon lies wholly inside the box: none of it at the box's
// edges, all of it (the warning triangle's apex and base, the information
// circle's rim) within the icon's square, for the short box of a one-line
// message and a taller one. (A message box needs a desktop to lay itself out.)
TEST(LookAndFeel, MessageBoxIconIsWhole)
{
    struct Case
    {
        juce::MessageBoxIconType icon;
        const char* text;
    };
    const Case cases[] = {
        {juce::MessageBoxIconType::WarningIcon, "Unable to recover file: No such tmp file"},
        {juce::MessageBoxIconType::InfoIcon, "Recovered unsaved temporary file."},
        {juce::MessageBoxIconType::WarningIcon, "One line.\nAnother line.\nA third line.\nAnd a fourth."},
    };
    onUi(
        [&]
        {
            auto& lf = tervik::LookAndFeel::getInstance();
            for (const Case& c : cases)
            {
                juce::AlertWindow box("Tervik", c.text, c.icon);
                box.setLookAndFeel(&lf);
                box.addButton("OK", 1);
                box.setSize(box.getWidth(), box.getHeight()); // laid out by the framework
                const juce::Image image = tervik::test::snapshot(box);
                tervik::test::keep(image, "message-box.png");
                const auto background = box.findColour(juce::AlertWindow::backgroundColourId);
                // What is drawn in the left column (the text starts right of
                // it) inside the box's two-pixel outline: the icon.
                juce::Rectangle<int> drawn;
                for (int y = 3; y < image.getHeight() - 3; ++y)
                    for (int x = 3; x < tervik::LookAndFeel::alertIconColumn; ++x)
                        if (tervik::test::colourDistance(image.getPixelAt(x, y), background) > 30)
                        {
                            const juce::Rectangle<int> pixel(x, y, 1, 1);
                            drawn = drawn.isEmpty() ? pixel : drawn.getUnion(pixel);
                        }
                const auto square = tervik::LookAndFeel::alertIconBounds(box.getLocalBounds());
                ASSERT_FALSE(square.isEmpty()) << c.text;
                EXPECT_TRUE(square.expanded(1).contains(drawn))
                    << c.text << ": drawn " << drawn.toString() << ", square " << square.toString();
                EXPECT_GE(drawn.getWidth(), square.getWidth() - 3) << c.text << ": " << drawn.toString();
                EXPECT_GE(drawn.getHeight(), square.getHeight() - 3) << c.text << ": " << drawn.toString();
                box.setLookAndFeel(nullptr);
            }
        });
}
