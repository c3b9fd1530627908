// The application's settings file: Tervik.settings, JUCE's XML property format,
// in $XDG_CONFIG_HOME/Tervik (~/.config/Tervik when the variable is unset or not
// an absolute path). Keys and defaults:
//
//   audioDeviceState  the output device manager's state, single-line XML without a header
//                     (missing: the default output device)
//   beamformer        name of the monitor output's beamformer   } applied only when both
//   orientation       name of its orientation                   } are non-empty
//   LF                monitor output's low cut-off, Hz (80)
//   Presence_f        monitor output's presence frequency, Hz (8000)
//   gain              linear monitoring and playback gain (1)
//   tmpFolder         folder of temporary recordings (missing: the built-in default)
//   recent0..recent7  the Open Recent list, newest first (written by the commands)
//   firmwareServer    scheme and host of the firmware server (read by Update
//                     firmware..., never written; missing: the maker's server)
//   documentWindow, settingsWindow, aboutWindow, firmwareWindow
//                     where the user left each window, "x y width height"
//                     (window/placement.h checks it; restored inside the display)
//
// The file is written by hand sometimes: what is read is checked here, once. A
// number that is not a finite number gives the default; the gain is clamped to
// what the fader can show (0 to +50 dB); a beamformer or orientation name that
// the product configuration does not know gives the configuration's first
// beamformer (with its first orientation) or that beamformer's first
// orientation.
//
// Threads: message thread (the file object is JUCE's). Everything allocates.
#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tervik
{
struct OutputState;
struct ConfigFile;
} // namespace tervik

namespace settingsKeys
{
inline constexpr const char* audioDeviceState = "audioDeviceState";
inline constexpr const char* beamformer = "beamformer";
inline constexpr const char* orientation = "orientation";
inline constexpr const char* LF = "LF";
inline constexpr const char* Presence_f = "Presence_f";
inline constexpr const char* gain = "gain";
inline constexpr const char* tmpFolder = "tmpFolder";
inline constexpr const char* firmwareServer = "firmwareServer";
inline constexpr const char* documentWindow = "documentWindow";
inline constexpr const char* settingsWindow = "settingsWindow";
inline constexpr const char* aboutWindow = "aboutWindow";
inline constexpr const char* firmwareWindow = "firmwareWindow";
// "recent0" .. "recent7"; k outside 0..7 is not a key of the file.
juce::String recent(int k);
inline constexpr int recentCount = 8;
} // namespace settingsKeys

// The values of the file that start-up reads and shut-down writes.
struct AppSettings
{
    std::string audioDeviceState; // empty: the default device
    std::string beamformer;       // empty: the configuration's first
    std::string orientation;
    float LF = 80.0f;
    float presence_f = 8000.0f;
    float gain = 1.0f;
    std::string tmpFolder; // empty: the built-in default

    // The checked values of `file` (defaults for what is missing or unusable).
    static AppSettings read(juce::PropertiesFile& file);
    // Writes every key of this struct into `file` (the recent list is not touched).
    void write(juce::PropertiesFile& file) const;

    // The monitor output's beamformer, orientation, LF and presence frequency into
    // `out0` (its owner's token held). Beamformer and orientation only when both
    // names are non-empty; an unknown beamformer name selects the configuration's
    // first beamformer and orientation, an unknown orientation name that
    // beamformer's first. Returns false when a name was not known.
    bool applyToMonitor(tervik::OutputState& out0) const;
    // The same four from `out0`; names empty without a product configuration.
    void takeFromMonitor(const tervik::OutputState& out0, const tervik::ConfigFile* config);
};

// The folder of the settings file (see above).
juce::File settingsFolder();
// The settings file in it.
juce::File defaultSettingsFile();
// Options of the settings file: application "Tervik", suffix "settings", XML,
// case-sensitive keys, saved 3000 ms after a change, no inter-process lock.
juce::PropertiesFile::Options settingsOptions();
// The settings file at `file`, read now; a missing file reads as empty (every
// key then takes its default). It is looked at before it is read, without
// waiting on it: a file that is not a regular file (a named pipe, a device, a
// folder, a symbolic link that leads to itself), that cannot be read, that is
// larger than kLargestSettingsFile or is not a settings file is set aside
// (renamed to "<name>.unusable-<date and time>") and the settings start empty;
// `problem` then says what happened, in a sentence for the user. A symbolic
// link to a usable file is read through; saving replaces the link with a
// regular file and leaves its target as it was.
std::unique_ptr<juce::PropertiesFile> openSettings(const juce::File& file, std::string* problem = nullptr);
// Our settings are a few kilobytes; a larger file was not written by us.
inline constexpr std::int64_t kLargestSettingsFile = 1 << 20;
