#include "settings/settings.h"

#include "settings/gainmapping.h"

#include "formats/configfile.h"
#include "graph/inputstate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

juce::String settingsKeys::recent(int k)
{
    return "recent" + juce::String(k);
}

namespace
{
std::string text(juce::PropertiesFile& file, const char* key)
{
    return file.getValue(key).toStdString();
}

// A finite number written as the whole text (blanks around it allowed).
std::optional<double> number(const juce::String& value)
{
    const juce::String t = value.trim();
    if (t.isEmpty()) return std::nullopt;
    auto p = t.getCharPointer();
    const double v = juce::CharacterFunctions::readDoubleValue(p);
    if (!p.isEmpty() || !std::isfinite(v)) return std::nullopt;
    return v;
}

float numberOr(juce::PropertiesFile& file, const char* key, float fallback)
{
    const auto v = number(file.getValue(key));
    if (!v || !std::isfinite(static_cast<float>(*v))) return fallback;
    return static_cast<float>(*v);
}
} // namespace

AppSettings AppSettings::read(juce::PropertiesFile& file)
{
    AppSettings s;
    s.audioDeviceState = text(file, settingsKeys::audioDeviceState);
    s.beamformer = text(file, settingsKeys::beamformer);
    s.orientation = text(file, settingsKeys::orientation);
    s.LF = numberOr(file, settingsKeys::LF, 80.0f);
    s.presence_f = numberOr(file, settingsKeys::Presence_f, 8000.0f);
    // A hand-edited gain never exceeds what the fader can show.
    s.gain = std::clamp(numberOr(file, settingsKeys::gain, 1.0f), 0.0f, largestFaderGain());
    s.tmpFolder = text(file, settingsKeys::tmpFolder);
    return s;
}

void AppSettings::write(juce::PropertiesFile& file) const
{
    file.setValue(settingsKeys::audioDeviceState, juce::String(audioDeviceState));
    file.setValue(settingsKeys::beamformer, juce::String(beamformer));
    file.setValue(settingsKeys::orientation, juce::String(orientation));
    file.setValue(settingsKeys::LF, static_cast<double>(LF));
    file.setValue(settingsKeys::Presence_f, static_cast<double>(presence_f));
    file.setValue(settingsKeys::gain, static_cast<double>(gain));
    file.setValue(settingsKeys::tmpFolder, juce::String(tmpFolder));
}

bool AppSettings::applyToMonitor(tervik::OutputState& out0) const
{
    bool known = true;
    if (!beamformer.empty() && !orientation.empty())
    {
        try
        {
            out0.setBeamformer(beamformer);
        }
        catch (const std::error_code&)
        {
            known = false;
            try
            {
                out0.setBeamformer(0);
            }
            catch (const std::error_code&)
            {
                // No configuration: nothing to select.
            }
        }
        if (known)
        {
            try
            {
                out0.setOrientation(orientation);
            }
            catch (const std::error_code&)
            {
                known = false;
                out0.setOrientation(0);
            }
        }
    }
    out0.LF = LF;
    out0.presence_f = presence_f;
    return known;
}

void AppSettings::takeFromMonitor(const tervik::OutputState& out0, const tervik::ConfigFile* config)
{
    beamformer.clear();
    orientation.clear();
    if (config != nullptr && out0.beamformer >= 0 && out0.beamformer < config->getNbeamformers())
    {
        beamformer = config->getBeamformerName(out0.beamformer);
        orientation = config->getOrientationName(out0.beamformer, out0.orientation);
    }
    LF = out0.LF;
    presence_f = out0.presence_f;
}

juce::File settingsFolder()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const juce::String base = xdg != nullptr ? juce::String(xdg) : juce::String();
    // The XDG rule: a relative path in the variable is ignored.
    const juce::File config = base.startsWithChar('/') ? juce::File(base) : juce::File("~/.config");
    return config.getChildFile("Tervik");
}

juce::File defaultSettingsFile()
{
    return settingsFolder().getChildFile("Tervik.settings");
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options o;
    o.applicationName = "Tervik";
    o.filenameSuffix = "settings";
    o.folderName = settingsFolder().getFullPathName();
    o.osxLibrarySubFolder = "Preferences";
    o.commonToAllUsers = false;
    o.ignoreCaseOfKeyNames = false;
    o.doNotSave = false;
    o.millisecondsBeforeSaving = 3000;
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    o.processLock = nullptr;
    return o;
}

std::unique_ptr<juce::PropertiesFile> openSettings(const juce::File& file)
{
    return std::make_unique<juce::PropertiesFile>(file, settingsOptions());
}
