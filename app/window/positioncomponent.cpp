/*
 * Implements the position bar as a pixel-based ScrollBar. fit sets its range to [0, width] and its
 * thumb length to its height, which keeps the thumb square. setDuration, setPosition and seconds()
 * convert between seconds and the thumb's start through travel(), and positionTimeText applies the
 * same ratio to produce the text that the nested look and feel draws on the thumb. The mouse
 * handlers keep the atomic `dragging` flag set for the whole drag and call onMouseUp before
 * clearing it.
 */
#include "window/positioncomponent.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{
double finiteOrZero(double x)
{
    return std::isfinite(x) ? x : 0.0;
}

// Pixels the thumb can travel; 0 when the bar is not wider than its thumb.
double travel(int width, int height)
{
    // Example: a bar 300 wide and 45 high gives 255 pixels of travel.
    return std::max(0, width - height);
}
} // namespace

std::string positionTimeText(double thumbStart, int width, int height, double duration)
{
    const double room = travel(width, height);
    // Example: a thumb start of 127.5 with 255 pixels of travel and a duration of 120 s gives 60
    // s, shown as "1:00".
    double s = room > 0 ? thumbStart / room * finiteOrZero(duration) : 0.0;
    if (!std::isfinite(s) || s < 0) s = 0;
    // The cap keeps the conversion to long long in range for very large values.
    const long long whole = static_cast<long long>(std::min(s, 9.0e15));
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

// The empty body draws no end buttons.
void PositionComponent::LookandFeel::drawScrollbarButton(juce::Graphics&, juce::ScrollBar&, int, int, int,
                                                         bool, bool, bool)
{
}

void PositionComponent::LookandFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int, int,
                                                   int width, int height, bool, int thumbStart, int thumbSize,
                                                   bool, bool)
{
    const float corner = static_cast<float>(cornerSize);
    g.setColour(midGrey);
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), corner);
    g.setColour(lightGrey);
    const juce::Rectangle<int> thumb(thumbStart, 0, thumbSize, height);
    g.fillRoundedRectangle(thumb.toFloat(), corner);
    g.setColour(darkGrey);
    // A bar that is not a PositionComponent counts as having a duration of 0, which reads as
    // "0:00".
    const auto* position = dynamic_cast<const PositionComponent*>(&bar);
    const double duration = position != nullptr ? position->duration : 0.0;
    g.setFont(juce::Font(static_cast<float>(textHeight)));
    g.drawText(positionTimeText(bar.getCurrentRangeStart(), bar.getWidth(), bar.getHeight(), duration), thumb,
               juce::Justification::centred, false);
}

int PositionComponent::LookandFeel::getMinimumScrollbarThumbSize(juce::ScrollBar&)
{
    // The minimum thumb size is one button, the same as the height the flex item gives the bar.
    return buttonSize;
}

PositionComponent::PositionComponent() : juce::ScrollBar(false)
{
    // Auto-hide is off so the bar stays visible even when its thumb covers the whole range, as it
    // does on a bar no wider than it is high.
    setAutoHide(false);
    setLookAndFeel(&lookAndFeel);
    // The bar listens to itself, but scrollBarMoved does nothing; a seek happens only through
    // onMouseUp.
    addListener(this);
}

PositionComponent::~PositionComponent()
{
    // The member look and feel is destroyed before the ScrollBar base class, so the base must not
    // keep pointing to it.
    setLookAndFeel(nullptr);
}

void PositionComponent::fit(double start)
{
    const double width = getWidth();
    // The limits are reset only when the width has changed.
    if (getMinimumRangeLimit() != 0.0 || getMaximumRangeLimit() != width)
        setRangeLimits(0.0, width, juce::dontSendNotification);
    // The start is clamped so the thumb stays inside the bar. No notification is sent, so layout
    // changes do not reach listeners.
    start = std::clamp(start, 0.0, travel(getWidth(), getHeight()));
    setCurrentRange(start, static_cast<double>(getHeight()), juce::dontSendNotification);
}

void PositionComponent::setDuration(double seconds)
{
    duration = finiteOrZero(seconds);
    if (getWidth() == 0) return;
    // A duration of 0 or less puts the thumb at the left end.
    fit(duration > 0 ? getCurrentRangeStart() : 0.0);
}

void PositionComponent::setPosition(double seconds)
{
    if (getWidth() == 0) return;
    // Using 1 when there is no duration avoids a division by zero.
    const double d = duration > 0 ? duration : 1.0;
    // Example: width 300, height 45, duration 120 s and a position of 30 s give a start of 255 ×
    // 30 / 120 = 63.75 pixels.
    const double start = std::clamp(travel(getWidth(), getHeight()) * finiteOrZero(seconds) / d, 0.0,
                                    travel(getWidth(), getHeight()));
    const juce::Range<double> thumb(start, start + getHeight());
    // Listeners are told only when the thumb really moved, and on a later message.
    if (getCurrentRange() != thumb)
        setCurrentRange(start, static_cast<double>(getHeight()), juce::sendNotificationAsync);
    // The repaint happens even when the range is unchanged.
    repaint();
}

double PositionComponent::seconds() const
{
    const double room = travel(getWidth(), getHeight());
    if (room <= 0) return 0.0;
    const double s = getCurrentRangeStart() / room * duration;
    return std::isfinite(s) && s > 0 ? s : 0.0;
}

void PositionComponent::mouseDown(const juce::MouseEvent& e)
{
    // `dragging` is set before the base class handles the press, so the audio callback plays
    // silence from the start of the drag.
    dragging = true;
    juce::ScrollBar::mouseDown(e);
}

void PositionComponent::mouseUp(const juce::MouseEvent& e)
{
    // The callback runs while `dragging` is still true, so the document seeks before normal
    // playback resumes.
    if (onMouseUp) onMouseUp();
    dragging = false;
    juce::ScrollBar::mouseUp(e);
    repaint();
}

void PositionComponent::resized()
{
    // The flex layout runs first; fit then keeps the thumb's pixel start, clamped to the new
    // travel.
    flexResized();
    if (getWidth() != 0) fit(duration > 0 ? getCurrentRangeStart() : 0.0);
    juce::ScrollBar::resized();
}

juce::FlexItem PositionComponent::getFlexItem()
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    juce::FlexItem item(*this);
    // The minimum width is six buttons plus four spacings.
    item.minWidth = static_cast<float>(6 * lf.buttonSize + 4 * lf.spacing);
    item.minHeight = static_cast<float>(lf.buttonSize);
    item.flexShrink = 1.0f;
    item.flexGrow = 0.0f;
    item.margin = juce::FlexItem::Margin();
    return item;
}
