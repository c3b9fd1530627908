/*
 * Holds the key test for closing shell windows, the placement of a new Settings window and the
 * three open functions. Each open function builds a ShellWindow with a factory for its panel,
 * restores the saved bounds and passes the window to replace. replace shows the window, stores it
 * in the application's slot and sets onClose to empty that slot on a later message.
 */
#include "shell/shellwindows.h"

#include "lookandfeel.h"

juce::Colour shellWindowBackground()
{
    return juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
}

juce::LookAndFeel& shellLookAndFeel()
{
    return tervik::LookAndFeel::getInstance();
}

bool closesWindow(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers().withoutMouseButtons();
    // Esc closes only with no modifier held; mouse buttons are stripped first so that a held
    // button does not block it.
    if (key.getKeyCode() == juce::KeyPress::escapeKey) return mods == juce::ModifierKeys();
    // On Linux Ctrl+W arrives as 'W' or 'w' with the control character as its
    // text, depending on the path it took: compare the key code alone.
    return mods == juce::ModifierKeys(juce::ModifierKeys::commandModifier) &&
           juce::CharacterFunctions::toUpperCase(static_cast<juce::juce_wchar>(key.getKeyCode())) == 'W';
}

namespace
{
// Empties `slot` on a later message when it still holds `window`: the close
// may come from inside one of the window's own buttons.
template <class W> void releaseLater(std::unique_ptr<W>& slot, W* window)
{
    // The SafePointer becomes null if the window is deleted before the message runs, for example
    // when a newer window has already replaced it.
    juce::Component::SafePointer<juce::Component> safe(window);
    juce::MessageManager::callAsync(
        [&slot, safe]
        {
            // By then the slot may hold a newer window; comparing it with the saved pointer keeps
            // that newer window alive.
            if (safe != nullptr && static_cast<juce::Component*>(slot.get()) == safe.getComponent())
                slot.reset();
        });
}

// Shows `window` and puts it into `slot`; the window that was there goes after
// the new one shows.
template <class W> void replace(std::unique_ptr<W>& slot, std::unique_ptr<W> window)
{
    auto* raw = window.get();
    // The slot is captured by reference, so it must outlive the window.
    raw->onClose = [&slot, raw] { releaseLater(slot, raw); };
    raw->setVisible(true);
    // The assignment destroys the previous window only after the new one is visible.
    slot = std::move(window);
}
} // namespace

juce::Point<int> settingsWindowPosition(std::optional<juce::Rectangle<int>> activeDocumentWindow,
                                        juce::Point<int> size, juce::Rectangle<int> area)
{
    if (!activeDocumentWindow) return area.getPosition();
    const auto& d = *activeDocumentWindow;
    const juce::Point<int> right(d.getRight(), d.getY());
    // For example, a document spanning x 100 to 700 with a width of 400 and an area ending at 1920
    // fits, since 700 + 400 ≤ 1920, so the window goes at x 700.
    if (area.isEmpty() || d.getRight() + size.x <= area.getRight()) return right;
    // For example, a document from 500 to 1700 leaves no room on the right, and 500 − 400 = 100 ≥
    // 0 gives x 100.
    if (d.getX() - size.x >= area.getX()) return {d.getX() - size.x, d.getY()};
    // Neither side fits, so the window sits flush with the area's right edge, over the document.
    return {area.getRight() - size.x, d.getY()};
}

void openSettingsWindow(std::unique_ptr<SettingsWindow>& slot, SettingsComponent::Host host,
                        std::optional<juce::Rectangle<int>> activeDocumentWindow,
                        std::optional<juce::Rectangle<int>> saved)
{
    auto window = std::make_unique<SettingsWindow>(
        "Settings", true, false,
        [&](SettingsWindow&) { return std::make_unique<SettingsComponent>(std::move(host)); });
    if (!saved)
    {
        // With no document window, an empty rectangle is passed to find the user area.
        const auto area = placement::userAreaFor(activeDocumentWindow.value_or(juce::Rectangle<int>()));
        window->setTopLeftPosition(
            settingsWindowPosition(activeDocumentWindow, {window->getWidth(), window->getHeight()}, area));
    }
    window->restore(saved);
    replace(slot, std::move(window));
}

void openAboutWindow(std::unique_ptr<AboutWindow>& slot, std::optional<juce::Rectangle<int>> saved)
{
    auto window = std::make_unique<AboutWindow>(
        "About", false, true, [](AboutWindow&) { return std::make_unique<AboutComponent>(); });
    window->restore(saved);
    replace(slot, std::move(window));
}

void openFirmwareWindow(std::unique_ptr<FirmwareWindow>& slot,
                        const std::function<FirmwareComponent::Host()>& makeHost,
                        std::optional<juce::Rectangle<int>> saved)
{
    // While an update runs, the existing window is kept and its progress window is raised, so
    // makeHost is not called.
    if (slot != nullptr && slot->panel().isUpdating())
    {
        slot->panel().pgmWindow->toFront(true);
        return;
    }
    auto window =
        std::make_unique<FirmwareWindow>("Firmware update", true, true,
                                         [&](FirmwareWindow& w)
                                         {
                                             FirmwareComponent::Host host = makeHost();
                                             // The panel's own close goes through
                                             // closeButtonPressed, as the title bar's does, so the
                                             // slot is emptied on a later message.
                                             host.close = [&w] { w.closeButtonPressed(); };
                                             return std::make_unique<FirmwareComponent>(std::move(host));
                                         });
    window->restore(saved);
    replace(slot, std::move(window));
}
