// Pictures of the application's Settings, About, Firmware update and Program
// windows, made as the application makes them, on the desktop of an X server
// (tools/screenshots runs this under Xvfb), on the simulated devices: one
// simulated microphone on the simulated audio devices and the simulated USB
// bus, the simulated output device at 48 kHz, and a firmware server of its own
// on 127.0.0.1 offering versions 1.2 and 1.1.
//
//   tervik_shell_pictures <folder>   writes settings.png, about.png,
//                                    firmware.png, program-running.png and
//                                    program-done.png (and @2x of each)
//
// Each picture is the window's own drawing (createComponentSnapshot) once it
// has been shown; the X server draws no title bar without a window manager.
#include "embedded.h"
#include "lookandfeel.h"
#include "pictures.h"
#include "shell/shellwindows.h"

#include "core/retire.h"
#include "device/devicemanager_juce.h"
#include "device/sounddev_list_juce.h"
#include "graph/deviceinput_juce.h"
#include "graph/graphedits_juce.h"
#include "graph/inputs.h"
#include "graph/inputstate.h"

#include "sim/simaudio.h"
#include "sim/simusb.h"
#include "simhttp.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace
{

std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 29 + seed * 11 + (i >> 7)) & 0xFF);
    return s;
}

struct Pictures
{
    juce::File folder;
    int status = 0;
    tervik::sim::HttpServer server{[](const tervik::sim::HttpServer::Request& r)
                                   {
                                       tervik::sim::HttpServer::Response response;
                                       if (r.param("listversions") == "")
                                           response.body = R"([{"version": 258}, {"version": 257}])";
                                       else if (r.path == "/tervik/firmware_download2.php")
                                           response.body = "FRMW" + pattern(0x4000, 1);
                                       else
                                           response.body = "\xF1\xC0" + pattern(0x400, 2);
                                       return response;
                                   }};
    tervik::AudioDeviceManager manager;
    tervik::InputState state;
    tervik::InputSlot slot;
    std::unique_ptr<SettingsWindow> settings;
    std::unique_ptr<AboutWindow> about;
    std::unique_ptr<FirmwareWindow> firmware;
    std::unique_ptr<FirmwareComponent::PgmWindow> program;

    // The Program window's worker waits at the start of one step, so that the
    // picture shows the bar part-way.
    std::mutex mutex;
    std::condition_variable released;
    bool waiting = false, go = false;

    void shoot(juce::Component& window, const char* name)
    {
        if (!pictures::writeScales(window, folder, name, "tervik_shell_pictures")) status = 1;
    }

    void build()
    {
        manager.initialise(0, 256, nullptr, false);
        manager.setCurrentAudioDeviceType("Tervik simulator", true);
        auto setup = manager.getAudioDeviceSetup();
        setup.outputDeviceName = "Tervik simulated output";
        setup.sampleRate = 48000;
        setup.bufferSize = 512;
        const auto error = manager.setAudioDeviceSetup(setup, true);
        if (error.isNotEmpty()) std::cerr << "tervik_shell_pictures: " << error << "\n";
        // The application's monitor output on the user's microphone.
        pictures::describeMonitoring(state, "00A1B2");

        SettingsComponent::Host host{manager, state, slot, {}, {}, {}, {}};
        openSettingsWindow(settings, host, std::nullopt);
        openAboutWindow(about);
        openFirmwareWindow(firmware,
                           [this]
                           {
                               FirmwareComponent::Host h;
                               h.server = FirmwareServer(server.base());
                               return h;
                           });
        pictures::afterMessages(12, [this] { firmwareListed(); });
    }

    // The firmware panel's version list comes from its worker.
    void firmwareListed()
    {
        if (firmware->panel().isDownloading())
            juce::Timer::callAfterDelay(20, [this] { firmwareListed(); });
        else
            settingsShown();
    }

    void settingsShown()
    {
        // The microphone's metadata brings the orientation check.
        if (auto live = std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load()))
            if (auto* device = dynamic_cast<tervik::sim::SimAudioDevice*>(live->soundDev->device.get()))
                device->pump(8);
        settings->panel().config.animate();
        shoot(*settings, "settings");
        shoot(*about, "about");
        shoot(*firmware, "firmware");

        // The Program window over the simulated microphone, its worker held at
        // the start of the main phase's image read-back.
        auto& panel = firmware->panel();
        const std::string image = pattern(0x4000, 3);
        std::vector<std::uint8_t> calibration(0x400, 0x5A);
        calibration[0] = 0xF1;
        calibration[1] = 0xC0;
        auto programmer = std::make_unique<FirmwareProgrammer>(
            panel.manager->devices.at(0), std::vector<std::uint8_t>(image.begin(), image.end()), calibration);
        programmer->onStep = [this](double start, double)
        {
            if (start < 0.49 || start > 0.51) return;
            std::unique_lock lock(mutex);
            waiting = true;
            released.notify_all();
            released.wait(lock, [this] { return go; });
        };
        program = std::make_unique<FirmwareComponent::PgmWindow>(panel, std::move(programmer), true);
        {
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return waiting; });
        }
        // The bar moves towards its value at most 0.8 per second.
        juce::Timer::callAfterDelay(1500, [this] { programRunning(); });
    }

    void programRunning()
    {
        shoot(*program, "program-running");
        {
            const std::lock_guard lock(mutex);
            go = true;
        }
        released.notify_all();
        waitForDone();
    }

    void waitForDone()
    {
        if (!program->okButton.isVisible())
        {
            juce::Timer::callAfterDelay(50, [this] { waitForDone(); });
            return;
        }
        shoot(*program, "program-done");
        if (!program->programmer->success)
        {
            std::cerr << "tervik_shell_pictures: the update failed: " << program->programmer->failure()
                      << "\n";
            status = 1;
        }
        if (!settings->panel().config.lastError().empty())
        {
            std::cerr << "tervik_shell_pictures: " << settings->panel().config.lastError() << "\n";
            status = 1;
        }
        program.reset();
        firmware.reset();
        about.reset();
        settings.reset();
        manager.closeAudioDevice();
        slot.store(nullptr);
        if (finished) finished();
    }

    std::function<void()> finished;
};

// A framework application, as the program is: JUCE then handles the X
// server's errors itself (a desktop without a window manager has no WM_STATE).
class PicturesApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "tervik_shell_pictures"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        const auto args = getCommandLineParameterArray();
        if (args.size() != 1)
        {
            std::cerr << "usage: tervik_shell_pictures <output folder>\n";
            setApplicationReturnValue(2);
            quit();
            return;
        }
        pictures = std::make_unique<Pictures>();
        pictures->folder = juce::File::getCurrentWorkingDirectory().getChildFile(args[0]);
        if (!pictures->folder.createDirectory())
        {
            std::cerr << "tervik_shell_pictures: cannot make " << pictures->folder.getFullPathName() << "\n";
            setApplicationReturnValue(1);
            quit();
            return;
        }
        tervik::installEmbeddedFont(juce::LookAndFeel::getDefaultLookAndFeel());
        pictures->finished = [this]
        {
            setApplicationReturnValue(pictures->status);
            quit();
        };
        pictures->build();
    }

    void shutdown() override
    {
        pictures.reset();
        tervik::releaseRetired();
        tervik::closeAllMicrophones();
    }

    void systemRequestedQuit() override { quit(); }
    void anotherInstanceStarted(const juce::String&) override {}

private:
    std::unique_ptr<Pictures> pictures;
};

// The simulated devices, before the framework starts.
const bool simulated = []
{
    setenv("TERVIK_SIMULATOR", "mic=00A1B2;pace=manual;tone=off", 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    tervik::sim::installSimulator();
    return true;
}();
} // namespace

START_JUCE_APPLICATION(PicturesApplication)
