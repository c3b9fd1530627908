// A radio group of icon buttons inside a framed, titled group: remembers which
// button is selected, shows a status level (normal, warning, error) on the
// selected button and tells its listeners when the selection changes.
//
// Notification, always on the message thread:
// - a click notifies synchronously, inside the click: clicking an unselected
//   button notifies twice (first for the button the radio group switches off,
//   with that button selected, then for the clicked one); clicking the
//   selected button notifies once. Listeners must tolerate a value applied
//   again;
// - update() notifies asynchronously, and only when the selected index changed.
// Listeners read the selection from the row (getSelectedLabel()). A row may be
// rebuilt from a listener of another row; a listener may delete the row (the
// remaining listeners are then skipped).
//
// Threads: message thread only. update() allocates (new buttons, icons).
#pragma once

#include "flexcomponent.h"
#include "illubutton.h"

#include <string>
#include <vector>

class ButtonRow : public FlexGroup,
                  public juce::Button::Listener,
                  public juce::AsyncUpdater,
                  public juce::SettableTooltipClient
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void buttonRowChanged(ButtonRow* row) = 0;
    };

    // A framed row; `direction` is not used (the buttons always flow as a row,
    // shaped by `cols` and `rows`).
    explicit ButtonRow(juce::FlexBox::Direction direction = juce::FlexBox::Direction::row);
    ~ButtonRow() override;

    // Replaces every button: one per label, with icons[j] and tooltips[j] where
    // given (extra icons and tooltips are ignored); the button whose label
    // equals `selectedLabel` byte for byte is selected (the last one when
    // labels repeat; none when no label matches). Re-fits the row and its
    // ancestors. `notification` is not consulted: listeners are told
    // asynchronously when the selected index changed.
    void update(const std::vector<std::string>& labels, const std::string& selectedLabel,
                const std::vector<std::string>& icons, const std::vector<std::string>& tooltips,
                juce::NotificationType notification = juce::sendNotificationAsync);

    // Status level 0, 1 or 2 shown as the on-colour of the button selected now.
    void setError(int level);

    void addListener(Listener* listener);
    void removeListener(Listener* listener);

    // The selected button's label, or an empty text when none is selected.
    juce::String getSelectedLabel() const;

    // Ignored: the row never shows a tooltip of its own; its buttons do.
    void setTooltip(const juce::String& newTooltip) override;

    void resized() override;
    void handleAsyncUpdate() override;
    void buttonClicked(juce::Button* button) override;

    juce::OwnedArray<IlluButton> buttons; // label order; children of the row
    int error = 0;                        // status level 0..2
    int selected = -1;                    // index into buttons, -1 for none

private:
    juce::ListenerList<Listener> listeners;
};
