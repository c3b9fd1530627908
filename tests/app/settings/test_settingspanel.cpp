// The Settings panel on the simulated devices (a simulated output at 48 kHz and
// one simulated microphone in manual pace): its layout, the free space
// refreshed every 30th tick and at once after Reset or a folder choice, the
// folder chooser's answers (cancelled, not writable, after the panel has gone),
// and the About panel.
#include "config_fixture.h"
#include "settings/settingscomponent.h"
#include "settings/settingstexts.h"
#include "lookandfeel.h"

#include "device/devicemanager_juce.h"
#include "recording/diskaudio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <unistd.h>

using tervik::test::describe;
using tervik::test::onUi;
using tervik::test::settle;
using tervik::test::settleChain;

namespace
{
const auto* const microphones =
    ::testing::AddGlobalTestEnvironment(new tervik::test::Microphones("mic=00A1B2;pace=manual;tone=off"));

namespace fs = std::filesystem;

// A folder of the test's own, removed afterwards.
struct Folder
{
    Folder()
    {
        path = fs::temp_directory_path() /
               ("tervik-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
    static inline int counter = 0;
};

class SettingsPanel : public ::testing::Test
{
protected:
    tervik::AudioDeviceManager manager;
    tervik::InputState state;
    tervik::InputSlot slot;
    std::unique_ptr<SettingsComponent> panel;
    std::string savedTmpDir = tervik::DiskAudio::tmpDir;
    // The chooser's pending answer and where it started; the warnings shown.
    std::function<void(const juce::File&)> pendingChoice;
    juce::File chooserStart;
    juce::StringArray warnings;

    void SetUp() override
    {
        describe(state, "00A1B2", false, "Cardioid", "vertical");
        onUi(
            [this]
            {
                juce::AudioDeviceManager::AudioDeviceSetup setup;
                manager.initialise(0, 256, nullptr, false);
                manager.setCurrentAudioDeviceType("Tervik simulator", true);
                setup = manager.getAudioDeviceSetup();
                setup.outputDeviceName = "Tervik simulated output";
                setup.sampleRate = 48000;
                setup.bufferSize = 512;
                manager.setAudioDeviceSetup(setup, true);
                SettingsComponent::Host host{manager, state, slot, {}, {}, {}, {}};
                host.chooseFolder =
                    [this](const juce::File& start, std::function<void(const juce::File&)> chosen)
                {
                    chooserStart = start;
                    pendingChoice = std::move(chosen);
                };
                host.warn = [this](const juce::String& text) { warnings.add(text); };
                host.freeBytes = [this](const std::string& folder)
                { return diskFree ? diskFree(folder) : freeBytes(folder); };
                panel = std::make_unique<SettingsComponent>(host);
            });
        settleChain();
    }

    void TearDown() override
    {
        onUi(
            [this]
            {
                panel.reset();
                manager.closeAudioDevice();
            });
        slot.store(nullptr);
        tervik::releaseRetired();
        tervik::DiskAudio::tmpDir = savedTmpDir;
    }

    // Other programs write to the same disk: a test that compares texts gives
    // the panel a disk whose free space holds still.
    std::function<std::uint64_t(const std::string&)> diskFree;

    juce::String freeSpace()
    {
        return onUi([this] { return panel->freeSpaceValue.getText(); });
    }
};
} // namespace

TEST_F(SettingsPanel, Layout)
{
    onUi(
        [this]
        {
            ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
            EXPECT_EQ(panel->getWidth(), 530);
            EXPECT_EQ(panel->getHeight(), 680);
            EXPECT_EQ(panel->config.getPosition(), juce::Point<int>(20, 20));
            EXPECT_LE(panel->config.getBottom(), 430);
            const auto s = panel->selector.getBounds();
            EXPECT_EQ(s.getPosition(), juce::Point<int>(20, 430));
            EXPECT_EQ(s.getWidth(), 500);
            // The selector fitted its height to its rows: type, output, rate, size.
            EXPECT_LT(s.getHeight(), 450);
            EXPECT_NE(panel->selector.typeBox(), nullptr); // ALSA, JACK and the simulator
            EXPECT_LE(s.getBottom(), 610 + 20);
            EXPECT_EQ(panel->tmpLabel.getBounds(), juce::Rectangle<int>(20, 610, 173, 25));
            EXPECT_EQ(panel->tmpLabel.getText(), "Temporary directory:");
            EXPECT_EQ(panel->pathButton.getBounds(), juce::Rectangle<int>(194, 610, 250, 25));
            EXPECT_EQ(panel->resetButton.getBounds(), juce::Rectangle<int>(448, 610, 46, 25));
            EXPECT_EQ(panel->resetButton.getButtonText(), "reset");
            EXPECT_EQ(panel->freeSpaceLabel.getBounds(), juce::Rectangle<int>(20, 635, 173, 25));
            EXPECT_EQ(panel->freeSpaceLabel.getText(), "Free space:");
            EXPECT_EQ(panel->freeSpaceValue.getBounds(), juce::Rectangle<int>(194, 635, 300, 25));
            EXPECT_EQ(panel->pathButton.getButtonText(), juce::String(tervik::DiskAudio::tmpDir));
            EXPECT_TRUE(panel->isTimerRunning());
            EXPECT_EQ(panel->getTimerInterval(), 33);
        });
}

TEST_F(SettingsPanel, FreeSpaceEveryThirtiethTick)
{
    // The ticks in simulated time: the panel's own timer stops, the test ticks.
    std::uint64_t free = 43'530'000'000;
    diskFree = [&free](const std::string& folder) { return folder == "/no/such/folder" ? 0 : free; };
    onUi(
        [this]
        {
            panel->stopTimer();
            panel->ticks = 0;
            panel->updateFreeSpace();
        });
    const std::string before = freeSpace().toStdString();
    EXPECT_EQ(before, freeSpaceText(free, 48000));
    free = 1'000;
    onUi(
        [this, &before, &free]
        {
            for (int i = 0; i < 29; ++i)
            {
                panel->timerCallback();
                EXPECT_EQ(panel->freeSpaceValue.getText(), juce::String(before)) << i;
            }
            panel->timerCallback();
            EXPECT_EQ(panel->freeSpaceValue.getText(), juce::String(freeSpaceText(free, 48000)));
            EXPECT_EQ(panel->ticks, 0);
        });
    // The disk's own reading, where nothing can be read.
    diskFree = nullptr;
    tervik::DiskAudio::tmpDir = "/no/such/folder";
    onUi([this] { panel->updateFreeSpace(); });
    EXPECT_EQ(freeSpace(), "0.00  B (0:00:00)");
}

TEST_F(SettingsPanel, ResetTakesTheBuiltInFolderAtOnce)
{
    Folder folder;
    const auto keep = [](const char* name)
    {
        const char* v = std::getenv(name);
        return std::pair<std::string, bool>(v ? v : "", v != nullptr);
    };
    const auto restore = [](const char* name, const std::pair<std::string, bool>& v)
    {
        if (v.second)
            setenv(name, v.first.c_str(), 1);
        else
            unsetenv(name);
    };
    const auto oldCache = keep("XDG_CACHE_HOME"), oldTmpdir = keep("TMPDIR");
    setenv("XDG_CACHE_HOME", (folder.path / "cache").c_str(), 1);
    tervik::DiskAudio::tmpDir = "/no/such/folder";
    onUi([this] { panel->updateFreeSpace(); });
    EXPECT_EQ(freeSpace(), "0.00  B (0:00:00)");
    // The user's private folder in the cache.
    onUi([this] { panel->resetButton.triggerClick(); });
    settle();
    const std::string own = (folder.path / "cache" / "Tervik" / "tmp").string();
    EXPECT_EQ(tervik::DiskAudio::tmpDir, own);
    EXPECT_NE(freeSpace(), "0.00  B (0:00:00)");
    onUi(
        [this, &own]
        {
            // The button abbreviates a long path with "...".
            std::string shown = panel->pathButton.getButtonText().toStdString();
            if (shown.ends_with("...")) shown.resize(shown.size() - 3);
            EXPECT_TRUE(own.starts_with(shown)) << shown;
        });

    // No private folder to be had (the cache is a file, TMPDIR unset): the
    // engine's built-in folder.
    std::ofstream(folder.path / "blocked") << "x";
    setenv("XDG_CACHE_HOME", (folder.path / "blocked").c_str(), 1);
    unsetenv("TMPDIR");
    onUi([this] { panel->resetButton.triggerClick(); });
    settle();
    EXPECT_EQ(tervik::DiskAudio::tmpDir, "/var/tmp");
    restore("XDG_CACHE_HOME", oldCache);
    restore("TMPDIR", oldTmpdir);
}

TEST_F(SettingsPanel, FolderChooser)
{
    Folder folder;
    diskFree = [](const std::string& folder) { return 1'000'000 + folder.size(); };
    tervik::DiskAudio::tmpDir = "/no/such/folder";
    onUi([this] { panel->pathButton.triggerClick(); });
    settle();
    ASSERT_TRUE(pendingChoice);
    EXPECT_EQ(chooserStart.getFullPathName(), "/no/such/folder");

    // Cancelled: nothing changes.
    onUi([this] { pendingChoice(juce::File()); });
    EXPECT_EQ(tervik::DiskAudio::tmpDir, "/no/such/folder");
    EXPECT_TRUE(warnings.isEmpty());

    // A writable folder: taken, shown at once, no warning.
    onUi([this, &folder] { pendingChoice(juce::File(folder.path.string())); });
    EXPECT_EQ(tervik::DiskAudio::tmpDir, folder.path.string());
    EXPECT_EQ(freeSpace().toStdString(), freeSpaceText(1'000'000 + folder.path.string().size(), 48000));
    EXPECT_TRUE(warnings.isEmpty());

    // Not a writable folder: taken, and the user is told at once.
    std::vector<std::string> notWritable{(folder.path / "gone").string()};
    std::ofstream(folder.path / "file") << "x";
    notWritable.push_back((folder.path / "file").string());
    if (::geteuid() != 0) // root writes anywhere
    {
        fs::create_directories(folder.path / "readonly");
        fs::permissions(folder.path / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
        notWritable.push_back((folder.path / "readonly").string());
    }
    for (const auto& path : notWritable)
    {
        warnings.clear();
        onUi([this, &path] { pendingChoice(juce::File(path)); });
        EXPECT_EQ(tervik::DiskAudio::tmpDir, path);
        ASSERT_EQ(warnings.size(), 1) << path;
        EXPECT_TRUE(warnings[0].contains(juce::String(path))) << warnings[0];
    }
    if (fs::exists(folder.path / "readonly")) fs::permissions(folder.path / "readonly", fs::perms::owner_all);

    // An answer that arrives after the panel has gone changes nothing.
    onUi([this] { panel->pathButton.triggerClick(); });
    settle();
    onUi([this] { panel.reset(); });
    const std::string kept = tervik::DiskAudio::tmpDir;
    onUi([this, &folder] { pendingChoice(juce::File(folder.path.string() + "/other")); });
    EXPECT_EQ(tervik::DiskAudio::tmpDir, kept);
}

TEST_F(SettingsPanel, FreeSpaceWithoutADevice)
{
    onUi(
        [this]
        {
            manager.closeAudioDevice();
            panel->updateFreeSpace();
            EXPECT_TRUE(panel->freeSpaceValue.getText().endsWith("B (0:00:00)"))
                << panel->freeSpaceValue.getText();
        });
}

TEST(AboutPanel, LogoThreeHundredWideThenNameAndLicenceWithAMargin)
{
    onUi(
        []
        {
            AboutComponent about;
            EXPECT_EQ(about.logo.logoWidth, 300);
            EXPECT_EQ(about.logo.getWidth(), 300);
            EXPECT_EQ(about.getWidth(), 300);
            EXPECT_EQ(about.logo.getPosition(), juce::Point<int>(0, 0));
            // Under the logo: the name, then the licence, each whole within
            // the panel. The version is drawn on the logo and not repeated.
            EXPECT_EQ(about.name.getText(), "Tervik");
            EXPECT_FALSE(about.name.getText().contains(about.logo.version));
            EXPECT_FALSE(about.licence.getText().contains(about.logo.version));
            EXPECT_TRUE(about.licence.getText().contains("GNU GPL"));
            EXPECT_EQ(about.name.getY(), about.logo.getBottom());
            EXPECT_GE(about.licence.getY(), about.name.getBottom());
            // The last line keeps a margin from the window's bottom edge, also
            // after the window lays the panel out again.
            const int margin = tervik::LookAndFeel::getInstance().spacing;
            EXPECT_EQ(about.getHeight(), about.licence.getBottom() + margin);
            about.setSize(about.getWidth(), about.getHeight() + 1);
            about.setSize(about.getWidth(), about.getHeight() - 1);
            EXPECT_EQ(about.getHeight(), about.licence.getBottom() + margin);
            for (const auto* label : {&about.name, &about.licence})
            {
                EXPECT_TRUE(about.getLocalBounds().contains(label->getBounds())) << label->getText();
                EXPECT_LE(label->getFont().getStringWidthFloat(label->getText()),
                          static_cast<float>(label->getWidth()))
                    << label->getText();
            }
            // The artwork is drawn: not one colour.
            const auto image = tervik::test::snapshot(about);
            const auto corner = image.getPixelAt(0, 0);
            EXPECT_FALSE(tervik::test::allPixels(image, image.getBounds(), corner, 8));
            tervik::test::keep(image, "about.png");
        });
}
