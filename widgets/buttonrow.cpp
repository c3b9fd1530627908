/*
 * Keeps the selection of a radio group of IlluButtons that the row owns as children. update()
 * deletes and recreates the buttons, clicks move `selected`, and setError recolours the selected
 * button. Listeners are notified through the AsyncUpdater, which a click flushes at once.
 */
#include "buttonrow.h"

#include "lookandfeel.h"

ButtonRow::ButtonRow(juce::FlexBox::Direction)
    : FlexGroup(juce::FlexBox::Direction::row, true, juce::FlexBox::AlignItems::center)
{
}

ButtonRow::~ButtonRow()
{
    // Drops a notification still queued, so handleAsyncUpdate never runs on a destroyed row.
    cancelPendingUpdate();
    buttons.clear(true);
}

void ButtonRow::update(const std::vector<std::string>& labels, const std::string& selectedLabel,
                       const std::vector<std::string>& icons, const std::vector<std::string>& tooltips,
                       juce::NotificationType)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    for (int i = buttons.size(); --i >= 0;)
        buttons.remove(i, true);
    // Kept so only a changed index notifies: with labels {A,B} and B selected, rebuilding as {B,C}
    // with B selected moves 1 to 0 and notifies.
    const int oldSelected = selected;
    selected = -1;

    const auto text = [](const std::string& s)
    { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); };
    for (std::size_t j = 0; j < labels.size(); ++j)
    {
        const auto& label = labels[j];
        auto* b = buttons.add(
            std::make_unique<IlluButton>(text(label), j < icons.size() ? text(icons[j]) : juce::String()));
        if (j < tooltips.size()) b->setTooltip(text(tooltips[j]));
        b->setRadioGroupId(1); // makes it toggleable
        addAndMakeVisible(b);
        b->addListener(this);
        // Every button starts white; only the selected one gets the status colour, after the loop.
        b->setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xffffffff));
        if (label == selectedLabel)
        {
            b->setToggleState(true, juce::dontSendNotification);
            selected = static_cast<int>(j);
        }
        b->setClickingTogglesState(true);
    }

    const auto minimum = minimumBounds();
    if (getWidth() == minimum.getWidth() && getHeight() == minimum.getHeight())
        resized();
    else
        accommodate();

    if (selected >= 0)
        buttons[selected]->setColour(juce::TextButton::buttonOnColourId,
                                     lf.statusColours[static_cast<std::size_t>(error)]);
    if (selected != oldSelected) triggerAsyncUpdate();
}

void ButtonRow::setError(int level)
{
    // An unchanged level returns early, so a button clicked since the last change stays white.
    if (level == error) return;
    jassert(level >= 0 && level <= 2);
    // Clamped so the statusColours index stays within 0..2 when assertions are off.
    error = juce::jlimit(0, 2, level);
    if (selected >= 0)
        buttons[selected]->setColour(
            juce::TextButton::buttonOnColourId,
            tervik::LookAndFeel::getInstance().statusColours[static_cast<std::size_t>(error)]);
    repaint();
}

void ButtonRow::addListener(Listener* listener)
{
    listeners.add(listener);
}

void ButtonRow::removeListener(Listener* listener)
{
    listeners.remove(listener);
}

juce::String ButtonRow::getSelectedLabel() const
{
    if (selected < 0 || selected >= buttons.size()) return {};
    return buttons[selected]->getButtonText();
}

void ButtonRow::setTooltip(const juce::String&) {}

void ButtonRow::resized()
{
    flexResized();
}

void ButtonRow::buttonClicked(juce::Button* button)
{
    // indexOf gives -1 for a button that is not in the row.
    selected = buttons.indexOf(dynamic_cast<IlluButton*>(button));
    triggerAsyncUpdate();
    // Delivers the notification now, inside the click, instead of on a later message-loop pass.
    handleUpdateNowIfNeeded();
}

void ButtonRow::handleAsyncUpdate()
{
    // If a listener deletes the row, the checker stops the loop before the next listener.
    const juce::Component::BailOutChecker checker(this);
    listeners.callChecked(checker, [this](Listener& l) { l.buttonRowChanged(this); });
}
