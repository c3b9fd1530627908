/*
 * Implements the Dialogs seam on top of JUCE's asynchronous AlertWindow and FileChooser. Each call
 * builds the box or chooser, returns at once, and relays the result to the caller's callback. The
 * callback is skipped when it is empty. Button numbers are translated back to positions from 1.
 * The one open chooser is owned by the shared slot passed to the constructor.
 */
#include "window/dialogs.h"

namespace
{
juce::MessageBoxIconType iconType(Dialogs::Icon icon)
{
    switch (icon)
    {
    case Dialogs::Icon::info:
        return juce::MessageBoxIconType::InfoIcon;
    case Dialogs::Icon::warning:
        return juce::MessageBoxIconType::WarningIcon;
    case Dialogs::Icon::none:
        break;
    }
    return juce::MessageBoxIconType::NoIcon;
}
} // namespace

void JuceDialogs::message(Icon icon, const juce::String& title, const juce::String& text,
                          juce::Component* associated)
{
    // No callback: a message box reports nothing back.
    juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                     .withIconType(iconType(icon))
                                     .withTitle(title)
                                     .withMessage(text)
                                     .withButton("OK")
                                     .withAssociatedComponent(associated),
                                 nullptr);
}

void JuceDialogs::ask(const juce::String& title, const juce::String& text, const juce::StringArray& buttons,
                      juce::Component* associated, std::function<void(int)> answer)
{
    auto options = juce::MessageBoxOptions()
                       .withIconType(juce::MessageBoxIconType::NoIcon)
                       .withTitle(title)
                       .withMessage(text)
                       .withAssociatedComponent(associated);
    for (const auto& b : buttons)
        options = options.withButton(b);
    // JUCE numbers the buttons 1, 2, ..., with the last one 0: turn that back
    // into the button's place.
    const int count = buttons.size();
    juce::AlertWindow::showAsync(options,
                                 [answer = std::move(answer), count](int result)
                                 {
                                     // Example: for {"Save", "Don't save", "Cancel"}, JUCE returns
                                     // 1, 2 or 0; a 0 (Cancel or Escape) becomes 3. With no
                                     // buttons, 0 passes through unchanged.
                                     if (answer) answer(result == 0 && count > 0 ? count : result);
                                 });
}

void JuceDialogs::choose(const juce::String& title, const juce::File& initial, const juce::String& pattern,
                         int flags, std::function<void(const juce::Array<juce::File>&)> chosen)
{
    // The slot keeps the chooser alive while it is open, as launchAsync needs. Storing a new one
    // destroys any previous chooser before this one launches.
    slot = std::make_unique<juce::FileChooser>(title, initial, pattern);
    slot->launchAsync(flags,
                      [chosen = std::move(chosen)](const juce::FileChooser& chooser)
                      {
                          if (chosen) chosen(chooser.getResults());
                      });
}
