// The settings file: every key round trip at an explicit path, defaults for a
// missing file, what a hand-edited file may hold, and the monitor output's
// settings in and out of the graph description; the fader's positions and gains,
// whose top bounds a stored gain.
#include "settings/gainmapping.h"
#include "settings/settings.h"

#include "graph/inputstate.h"
#include "helpers.h"
#include "widgets/widget_fixture.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

using tervik::test::onUi;

namespace
{
// A folder of its own for one test, removed at the end.
struct TempFolder
{
    TempFolder()
    {
        std::string t = (std::filesystem::temp_directory_path() / "tervik-settings-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    juce::File file(const char* name) const { return juce::File(juce::String(path)).getChildFile(name); }
    std::string path;
};

// A settings file with the given raw values (as a hand-edited file holds them).
void writeRaw(const juce::File& file, std::initializer_list<std::pair<const char*, const char*>> values)
{
    auto props = openSettings(file);
    for (const auto& [key, value] : values)
        props->setValue(key, juce::String(value));
    ASSERT_TRUE(props->save());
}
} // namespace

TEST(Settings, EveryKeyRoundTripsAtAnExplicitPath)
{
    TempFolder tmp;
    const juce::File path = tmp.file("sub/Tervik.settings"); // the folder is made on save
    AppSettings s;
    s.audioDeviceState =
        "<DEVICESETUP deviceType=\"Tervik simulator\" audioOutputDeviceName=\"Tervik simulated "
        "output\" audioDeviceRate=\"48000.0\"/>";
    s.beamformer = "Cardioid";
    s.orientation = "side-address";
    s.LF = 160.0f;
    s.presence_f = 2000.0f;
    s.gain = 0.25f;
    s.tmpFolder = "/tmp/some folder";
    onUi(
        [&]
        {
            auto props = openSettings(path);
            s.write(*props);
            ASSERT_TRUE(props->saveIfNeeded());
            ASSERT_TRUE(path.existsAsFile());

            auto again = openSettings(path);
            const AppSettings r = AppSettings::read(*again);
            EXPECT_EQ(r.audioDeviceState, s.audioDeviceState);
            EXPECT_EQ(r.beamformer, s.beamformer);
            EXPECT_EQ(r.orientation, s.orientation);
            EXPECT_EQ(r.LF, s.LF);
            EXPECT_EQ(r.presence_f, s.presence_f);
            EXPECT_EQ(r.gain, s.gain);
            EXPECT_EQ(r.tmpFolder, s.tmpFolder);
            // The file is JUCE's XML property format with the keys as named.
            const auto xml = juce::parseXML(path);
            ASSERT_NE(xml, nullptr);
            EXPECT_EQ(xml->getTagName(), "PROPERTIES");
            for (const char* key :
                 {"audioDeviceState", "beamformer", "orientation", "LF", "Presence_f", "gain", "tmpFolder"})
                EXPECT_NE(xml->getChildByAttribute("name", key), nullptr) << key;
        });
}

TEST(Settings, AMissingOrUnreadableFileGivesTheDefaults)
{
    TempFolder tmp;
    const juce::File garbage = tmp.file("garbage.settings");
    ASSERT_TRUE(garbage.replaceWithText("\x01\x02 not a settings file"));
    for (const juce::File& f : {tmp.file("missing.settings"), garbage})
        onUi(
            [&]
            {
                auto props = openSettings(f);
                const AppSettings r = AppSettings::read(*props);
                EXPECT_EQ(r.audioDeviceState, "");
                EXPECT_EQ(r.beamformer, "");
                EXPECT_EQ(r.orientation, "");
                EXPECT_EQ(r.LF, 80.0f);
                EXPECT_EQ(r.presence_f, 8000.0f);
                EXPECT_EQ(r.gain, 1.0f);
                EXPECT_EQ(r.tmpFolder, "");
            });
}

TEST(Settings, HandEditedNumbersAreCheckedOnce)
{
    const float top = largestFaderGain();
    EXPECT_NEAR(top, 316.2278f, 0.01f) << "+50 dB, the fader's top";
    struct Case
    {
        const char* gain;
        float expectedGain;
        const char* frequency; // written as LF and as Presence_f
        float expectedLF, expectedPresence;
    };
    const Case cases[] = {
        {"1e9", top, "40", 40.0f, 40.0f},        // a deafening gain is cut to the fader's top
        {"316.3", top, " 160 ", 160.0f, 160.0f}, // blanks around a number are fine
        {"-3", 0.0f, "20", 20.0f, 20.0f},        // below the bottom: silence
        {"nan", 1.0f, "inf", 80.0f, 8000.0f},    // not a finite number: the defaults
        {"1e999", 1.0f, "-1e999", 80.0f, 8000.0f},
        {"loud", 1.0f, "80Hz", 80.0f, 8000.0f}, // not a number at all
        {"", 1.0f, "", 80.0f, 8000.0f},
        {"0.5", 0.5f, "0", 0.0f, 0.0f},
    };
    TempFolder tmp;
    for (const Case& c : cases)
    {
        const juce::File f = tmp.file("edited.settings");
        onUi(
            [&]
            {
                writeRaw(f, {{"gain", c.gain}, {"LF", c.frequency}, {"Presence_f", c.frequency}});
                auto props = openSettings(f);
                const AppSettings r = AppSettings::read(*props);
                EXPECT_EQ(r.gain, c.expectedGain) << "gain \"" << c.gain << "\"";
                EXPECT_EQ(r.LF, c.expectedLF) << "LF \"" << c.frequency << "\"";
                EXPECT_EQ(r.presence_f, c.expectedPresence) << "Presence_f \"" << c.frequency << "\"";
            });
    }
}

TEST(Settings, MonitorSettingsGoIntoTheDescriptionAndBack)
{
    const auto& config = *tervik::getConfigFile();
    const int cardioid = helpers::beamformerIndex("Cardioid");
    struct Case
    {
        const char* beamformer;
        const char* orientation;
        int expectedBeamformer;
        const char* expectedOrientation;
        bool known;
    };
    const Case cases[] = {
        {"Cardioid", "side-address", cardioid, "side-address", true},
        {"Cardioid", "vertical", cardioid, "vertical", true},
        // An unknown beamformer: the configuration's first, with its first orientation.
        {"Loudest possible", "vertical", 0, nullptr, false},
        // A known beamformer with an unknown orientation: that beamformer's first.
        {"Cardioid", "upside down", cardioid, nullptr, false},
        // Only one of the two names: neither is applied.
        {"Cardioid", "", 0, nullptr, true},
        {"", "side-address", 0, nullptr, true},
    };
    for (const Case& c : cases)
    {
        tervik::InputState s;
        auto out0 = s.makeOutput(0);
        out0->setBeamformer(0);
        AppSettings in;
        in.beamformer = c.beamformer;
        in.orientation = c.orientation;
        in.LF = 40.0f;
        in.presence_f = 4000.0f;
        EXPECT_EQ(in.applyToMonitor(*out0), c.known) << c.beamformer << " / " << c.orientation;
        EXPECT_EQ(out0->beamformer, c.expectedBeamformer) << c.beamformer << " / " << c.orientation;
        const std::string orientation =
            c.expectedOrientation ? c.expectedOrientation : config.getOrientationName(out0->beamformer, 0);
        EXPECT_EQ(config.getOrientationName(out0->beamformer, out0->orientation), orientation);
        EXPECT_EQ(out0->LF, 40.0f);
        EXPECT_EQ(out0->presence_f, 4000.0f);

        AppSettings out;
        out.takeFromMonitor(*out0, &config);
        EXPECT_EQ(out.beamformer, config.getBeamformerName(c.expectedBeamformer));
        EXPECT_EQ(out.orientation, orientation);
        EXPECT_EQ(out.LF, 40.0f);
        EXPECT_EQ(out.presence_f, 4000.0f);
    }
    // Without a product configuration the names are stored empty.
    tervik::InputState s;
    auto out0 = s.makeOutput(0);
    AppSettings out;
    out.beamformer = out.orientation = "stale";
    out.takeFromMonitor(*out0, nullptr);
    EXPECT_EQ(out.beamformer, "");
    EXPECT_EQ(out.orientation, "");
}

TEST(Settings, TheFileLivesInTheUsersConfigurationFolder)
{
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string keep = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    EXPECT_EQ(defaultSettingsFile().getFullPathName(), "/somewhere/config/Tervik/Tervik.settings");
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(defaultSettingsFile().getFullPathName(),
              juce::File("~/.config/Tervik/Tervik.settings").getFullPathName());
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(defaultSettingsFile().getFullPathName(),
              juce::File("~/.config/Tervik/Tervik.settings").getFullPathName());
    const auto o = settingsOptions();
    EXPECT_EQ(o.getDefaultFile().getFullPathName(), defaultSettingsFile().getFullPathName());
    EXPECT_EQ(o.millisecondsBeforeSaving, 3000);
    EXPECT_EQ(o.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_FALSE(o.ignoreCaseOfKeyNames);
    if (saved) setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
}

TEST(GainMapping, FaderPositionsAndGains)
{
    struct Case
    {
        float gain;
        double position;
    };
    const Case cases[] = {
        {1.0f, 0.55},         // 0 dB
        {0.0f, 0.0},          // silence at the bottom
        {1e-13f, 0.0},        // below 1e-12
        {316.22777f, 1.0},    // +50 dB, the top
        {1e6f, 1.0},          // above the top: clamped
        {0.0031622776f, 0.1}, // the knee, -50 dB
        {std::numeric_limits<float>::quiet_NaN(), 0.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(faderPositionOfGain(c.gain), c.position, 1e-6) << c.gain;
    EXPECT_EQ(gainOfFaderPosition(0.0), 0.0f) << "the fader's bottom is a gain of exactly 0";
    EXPECT_NEAR(gainOfFaderPosition(0.55), 1.0f, 1e-6f);
    EXPECT_NEAR(gainOfFaderPosition(1.0), 316.2278f, 1e-3f);
    EXPECT_NEAR(gainOfFaderPosition(0.1), 0.0031622776f, 1e-9f);
    // The gain a new document shows is the one it keeps: position and gain agree.
    for (float g : {0.01f, 0.5f, 1.0f, 2.0f, 100.0f})
        EXPECT_NEAR(gainOfFaderPosition(faderPositionOfGain(g)), g, g * 1e-5f) << g;
}
