// The Settings, About and Firmware update windows and the entry points that
// the application's commands call ("Settings...", "About", "Update
// firmware..."). Each window lives in one slot of the application
// (std::unique_ptr); a command makes a new window, shows it and then replaces
// the one in the slot; a window's close button empties its slot on the next
// message (it may ask from inside one of its own buttons' clicks).
//
// All three are document windows with the native title bar, the framework's
// default background colour and the shared look-and-feel.
//
// Threads: message thread. Everything allocates; the windows need a desktop.
#pragma once

#include "firmware/firmwarecomponent.h"
#include "settings/settingscomponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

// "Settings": the Settings panel, all title-bar buttons, resizable, sized to
// the panel.
class SettingsWindow : public juce::DocumentWindow
{
public:
    explicit SettingsWindow(SettingsComponent::Host host);
    ~SettingsWindow() override;
    void closeButtonPressed() override;

    SettingsComponent& panel() { return *component; }
    std::function<void()> onClose;

private:
    SettingsComponent* component; // owned by the window as its content
};

// "About": the logo with the version, all title-bar buttons, not resizable,
// centred on the screen.
class AboutWindow : public juce::DocumentWindow
{
public:
    AboutWindow();
    ~AboutWindow() override;
    void closeButtonPressed() override;

    std::function<void()> onClose;
};

// "Firmware update": the firmware panel, all title-bar buttons, resizable,
// sized to the panel and centred.
class FirmwareWindow : public juce::DocumentWindow
{
public:
    explicit FirmwareWindow(FirmwareComponent::Host host);
    ~FirmwareWindow() override;
    void closeButtonPressed() override;

    FirmwareComponent& panel() { return *component; }
    std::function<void()> onClose;

private:
    FirmwareComponent* component; // owned by the window as its content
};

// Where a new Settings window's top-left corner goes: at the right edge of the
// active document window, level with its top; at the desktop's origin without
// one.
juce::Point<int> settingsWindowPosition(std::optional<juce::Rectangle<int>> activeDocumentWindow);

// Settings...: a new Settings window at settingsWindowPosition.
void openSettingsWindow(std::unique_ptr<SettingsWindow>& slot, SettingsComponent::Host host,
                        std::optional<juce::Rectangle<int>> activeDocumentWindow);
// About: a new About window.
void openAboutWindow(std::unique_ptr<AboutWindow>& slot);
// Update firmware...: a new Firmware update window, or, while the window in
// `slot` runs an update, its progress window brought forward (no new panel,
// whose USB scan would come between the worker's transfers). `makeHost` is
// called only for a new window.
void openFirmwareWindow(std::unique_ptr<FirmwareWindow>& slot,
                        const std::function<FirmwareComponent::Host()>& makeHost);
