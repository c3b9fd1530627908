// The Settings, About and Firmware update windows and the entry points that
// the application's commands call ("Settings...", "About", "Update
// firmware..."). Each window lives in one slot of the application
// (std::unique_ptr); a command makes a new window, shows it and then replaces
// the one in the slot; a window's close button empties its slot on the next
// message (it may ask from inside one of its own buttons' clicks).
//
// All three are one window class around their panels (ShellWindow). Each
// window's resize limits are its panel's own minimum, held at a window
// manager (window/placement.h);
// a window opens where the user left it (the bounds the application keeps in
// its settings; the size only when the window is resizable), or at its own
// default place, and always wholly inside the user area of its display.
//
// Threads: message thread. Everything allocates; the windows need a desktop.
#pragma once

#include "firmware/firmwarecomponent.h"
#include "settings/settingscomponent.h"
#include "window/placement.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

// The framework's default background colour of a window.
juce::Colour shellWindowBackground();
// The shared look-and-feel.
juce::LookAndFeel& shellLookAndFeel();

// Esc, or Ctrl+W (the command modifier), alone: the keys that close a window.
bool closesWindow(const juce::KeyPress& key);

// One window of the shell around its panel: the native title bar with all
// title-bar buttons, Esc and Ctrl+W as its close button, the framework's
// default background colour, the shared look-and-feel, the panel owned as the content (the window sized to
// it).
template <class Panel> class ShellWindow : public juce::DocumentWindow
{
public:
    // `make(window)` builds the panel (it may keep the window, to close it);
    // `resizable`: by the user, in both directions; `centred` on the screen.
    template <class Make>
    ShellWindow(const juce::String& title, bool resizable, bool centred, Make&& make)
        : juce::DocumentWindow(title, shellWindowBackground(), juce::DocumentWindow::allButtons)
    {
        setLookAndFeel(&shellLookAndFeel());
        setUsingNativeTitleBar(true);
        std::unique_ptr<Panel> made = make(*this);
        content = made.get();
        setContentOwned(made.release(), true);
        setResizable(resizable, resizable);
        // A fixed window's limits are its size.
        limits =
            std::make_unique<placement::LimitKeeper>(*this, placement::contentMinimum(*content), !resizable);
        if (centred) centreWithSize(getWidth(), getHeight());
        placement::keepOnDisplay(*this);
    }
    ~ShellWindow() override
    {
        clearContentComponent();
        setLookAndFeel(nullptr);
    }
    void closeButtonPressed() override
    {
        if (onClose) onClose();
    }
    // Esc and Ctrl+W close the window as its close button does; keys that a
    // control inside does not take arrive here.
    bool keyPressed(const juce::KeyPress& key) override
    {
        if (!closesWindow(key)) return juce::DocumentWindow::keyPressed(key);
        closeButtonPressed();
        return true;
    }

    // Moves the window to `saved` (a resizable one takes its size too, never
    // below the limits), then into the user area of its display; nothing
    // saved: stays where it is, on the display.
    void restore(std::optional<juce::Rectangle<int>> saved)
    {
        if (saved)
        {
            const auto* limits = getConstrainer();
            const int w =
                resizableByUser() ? std::max(saved->getWidth(), limits->getMinimumWidth()) : getWidth();
            const int h =
                resizableByUser() ? std::max(saved->getHeight(), limits->getMinimumHeight()) : getHeight();
            setBounds(saved->getX(), saved->getY(), w, h);
        }
        placement::keepOnDisplay(*this);
    }
    // The user may change the size (the limits are not fixed).
    bool resizableByUser()
    {
        const auto* limits = getConstrainer();
        return limits != nullptr && (limits->getMaximumWidth() > limits->getMinimumWidth() ||
                                     limits->getMaximumHeight() > limits->getMinimumHeight());
    }

    Panel& panel() { return *content; }
    std::function<void()> onClose;

private:
    Panel* content; // owned by the window as its content
    std::unique_ptr<placement::LimitKeeper> limits;
};

// "Settings": the Settings panel, resizable, sized to the panel.
using SettingsWindow = ShellWindow<SettingsComponent>;
// "About": the logo with the version, not resizable, centred on the screen.
using AboutWindow = ShellWindow<AboutComponent>;
// "Firmware update": the firmware panel, resizable, centred.
using FirmwareWindow = ShellWindow<FirmwareComponent>;

// Where a new Settings window of `size` goes (its top-left corner) on a
// display whose user area is `area`: at the right edge of the active document
// window, level with its top; where it does not fit there, at that window's
// left edge; where it fits on neither side, at the right edge of the area
// (over the document); without a document window, at the area's origin.
// An empty area: beside the document all the same.
juce::Point<int> settingsWindowPosition(std::optional<juce::Rectangle<int>> activeDocumentWindow,
                                        juce::Point<int> size = {}, juce::Rectangle<int> area = {});

// Settings...: a new Settings window where the user left the last one
// (`saved`), or else at settingsWindowPosition, on the display.
void openSettingsWindow(std::unique_ptr<SettingsWindow>& slot, SettingsComponent::Host host,
                        std::optional<juce::Rectangle<int>> activeDocumentWindow,
                        std::optional<juce::Rectangle<int>> saved = std::nullopt);
// About: a new About window, where the user left the last one or centred.
void openAboutWindow(std::unique_ptr<AboutWindow>& slot,
                     std::optional<juce::Rectangle<int>> saved = std::nullopt);
// Update firmware...: a new Firmware update window (where the user left the
// last one, or centred), or, while the window in `slot` runs an update, its
// progress window brought forward (no new panel, whose USB scan would come
// between the worker's transfers). `makeHost` is called only for a new window.
void openFirmwareWindow(std::unique_ptr<FirmwareWindow>& slot,
                        const std::function<FirmwareComponent::Host()>& makeHost,
                        std::optional<juce::Rectangle<int>> saved = std::nullopt);
