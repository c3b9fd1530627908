// The Settings window's panel (530 x 680): the configuration panel (microphone,
// beamformer, orientation, LF cut-off, presence) at the top, the output device
// selector below it, and the folder of temporary recordings with the free space
// left there and the recording time that space holds.
//
// The panel saves nothing itself: the configuration panel writes into the
// graph description, the selector into the device manager, the folder into
// tervik::DiskAudio::tmpDir; shut-down stores them. A 33 ms timer animates the
// configuration panel's orientation check and refreshes the free space on
// every 30th tick.
//
// The folder chosen is taken; one that is not a writable folder is reported at
// once (a recording there would fail when its overlay file is made).
//
// Threads: message thread only. Construction builds the configuration panel,
// which rebuilds the graph (allocates, may take a few hundred milliseconds).
#pragma once

#include "config.h"
#include "settings/audiodeviceselector.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <string>

// The text of `button` becomes `text`, cut at the end by whole characters and
// ended with "..." where the whole text would make the button wider than it
// is; the button keeps its bounds.
void setTextAbbr(juce::TextButton& button, const juce::String& text);

class SettingsComponent : public juce::Component, public juce::Timer
{
public:
    // What the panel uses of the application.
    struct Host
    {
        juce::AudioDeviceManager& deviceManager;
        tervik::InputState& state;
        tervik::InputSlot& input;
        // A folder chooser titled "Tervik" starting at `start`, asynchronous;
        // `chosen` receives the folder, or an empty file when cancelled.
        std::function<void(const juce::File& start, std::function<void(const juce::File&)> chosen)>
            chooseFolder;
        // A warning box titled "Tervik".
        std::function<void(const juce::String& text)> warn;
        // A device error of the selector (title, text).
        std::function<void(const juce::String& title, const juce::String& text)> deviceError;
        // The bytes free in a folder; the disk's own reading when empty.
        std::function<std::uint64_t(const std::string& folder)> freeBytes;
    };

    explicit SettingsComponent(Host host);
    ~SettingsComponent() override;

    // Animates the configuration panel; the free space every 30th tick.
    void timerCallback() override;
    // The free-space text from the temporary folder and the device's rate.
    void updateFreeSpace();

    // Reset: the built-in temporary folder.
    void resetFolder();
    // Choose folder: the chooser; a chosen folder becomes the temporary folder.
    void chooseFolder();
    // A folder chosen (what the chooser's answer does); an empty path changes
    // nothing.
    void folderChosen(const juce::File& folder);

    Host application;
    juce::Label freeSpaceValue;
    juce::Label freeSpaceLabel;
    tervik::AudioDeviceSelectorComponent selector;
    juce::Label tmpLabel;
    juce::TextButton pathButton;
    juce::TextButton resetButton;
    Config config;
    int ticks = 0;

private:
    // Construction's rows under the selector: the temporary folder with its
    // Choose and reset buttons; the free space there.
    void addFolderRow();
    void addFreeSpaceRow();
};

// The About window's panel: the product logo with the software version, 300
// pixels wide, and under it the product's name and the licence, in a column as
// wide as the logo with a margin below the last line (the version is on the
// logo only).
class AboutComponent : public FlexGroup
{
public:
    AboutComponent();
    void resized() override;
    juce::FlexItem getFlexItem() override; // the column plus the bottom margin
    void flexResized() override;

    LogoComponent logo;
    FlexLabel name;    // "Tervik"
    FlexLabel licence; // the licence the program is distributed under
};
