#include "shell/shellwindows.h"

#include "lookandfeel.h"

namespace
{
juce::Colour defaultBackground()
{
    return juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
}

// Empties `slot` on a later message when it still holds `window`: the close
// may come from inside one of the window's own buttons.
template <class W> void releaseLater(std::unique_ptr<W>& slot, W* window)
{
    juce::Component::SafePointer<juce::Component> safe(window);
    juce::MessageManager::callAsync(
        [&slot, safe]
        {
            if (safe != nullptr && static_cast<juce::Component*>(slot.get()) == safe.getComponent())
                slot.reset();
        });
}

// Shows `window` and puts it into `slot`; the window that was there goes after
// the new one shows.
template <class W> void replace(std::unique_ptr<W>& slot, std::unique_ptr<W> window)
{
    auto* raw = window.get();
    raw->onClose = [&slot, raw] { releaseLater(slot, raw); };
    raw->setVisible(true);
    slot = std::move(window);
}
} // namespace

SettingsWindow::SettingsWindow(SettingsComponent::Host host)
    : juce::DocumentWindow("Settings", defaultBackground(), juce::DocumentWindow::allButtons)
{
    setLookAndFeel(&tervik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    component = new SettingsComponent(std::move(host));
    setContentOwned(component, true);
    setResizable(true, true);
}

SettingsWindow::~SettingsWindow()
{
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void SettingsWindow::closeButtonPressed()
{
    if (onClose) onClose();
}

AboutWindow::AboutWindow()
    : juce::DocumentWindow("About", defaultBackground(), juce::DocumentWindow::allButtons)
{
    setLookAndFeel(&tervik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    setContentOwned(new AboutComponent(), true);
    setResizable(false, false);
    centreWithSize(getWidth(), getHeight());
}

AboutWindow::~AboutWindow()
{
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void AboutWindow::closeButtonPressed()
{
    if (onClose) onClose();
}

FirmwareWindow::FirmwareWindow(FirmwareComponent::Host host)
    : juce::DocumentWindow("Firmware update", defaultBackground(), juce::DocumentWindow::allButtons)
{
    setLookAndFeel(&tervik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    host.close = [this] { closeButtonPressed(); };
    component = new FirmwareComponent(std::move(host));
    setContentOwned(component, true);
    setResizable(true, true);
    centreWithSize(getWidth(), getHeight());
}

FirmwareWindow::~FirmwareWindow()
{
    clearContentComponent();
    setLookAndFeel(nullptr);
}

void FirmwareWindow::closeButtonPressed()
{
    if (onClose) onClose();
}

juce::Point<int> settingsWindowPosition(std::optional<juce::Rectangle<int>> activeDocumentWindow)
{
    if (!activeDocumentWindow) return {0, 0};
    return {activeDocumentWindow->getRight(), activeDocumentWindow->getY()};
}

void openSettingsWindow(std::unique_ptr<SettingsWindow>& slot, SettingsComponent::Host host,
                        std::optional<juce::Rectangle<int>> activeDocumentWindow)
{
    auto window = std::make_unique<SettingsWindow>(std::move(host));
    window->setTopLeftPosition(settingsWindowPosition(activeDocumentWindow));
    replace(slot, std::move(window));
}

void openAboutWindow(std::unique_ptr<AboutWindow>& slot)
{
    replace(slot, std::make_unique<AboutWindow>());
}

void openFirmwareWindow(std::unique_ptr<FirmwareWindow>& slot,
                        const std::function<FirmwareComponent::Host()>& makeHost)
{
    if (slot != nullptr && slot->panel().isUpdating())
    {
        slot->panel().pgmWindow->toFront(true);
        return;
    }
    replace(slot, std::make_unique<FirmwareWindow>(makeHost()));
}
