// The transport position bar of a document: a horizontal scroll bar whose
// square thumb marks the play or record position and carries the time as
// minutes and seconds ("0:00", "59:59", "60:00", ...).
//
// The bar works in pixels: its range is [0, width] and its thumb [start, start +
// height]. A time t maps to the thumb start (width - height) t / duration and
// back. The document moves it (open, record, playback, Rew, FF); the user drags
// it, and on mouse release the mouse-up callback tells the document, which moves
// playback there. While the mouse button is held (`dragging`) the audio callback
// plays silence and the document timer leaves the bar alone.
//
// Guards: a bar not wider than its thumb has no room to move (the thumb stays at
// the left end and reads as 0 s); a duration or a position that is not a finite
// number counts as 0.
//
// Threads: message thread; `dragging` is also read by the audio callback
// (atomic). Painting allocates (text layout).
#pragma once

#include "flexcomponent.h"
#include "lookandfeel.h"

#include <atomic>
#include <functional>
#include <string>

// The time text of the thumb: seconds = thumbStart / (width - height) x duration
// truncated to whole seconds, as "%d:%02d" of minutes and seconds; "0:00" when
// the bar has no room to move or the result is not a finite number.
std::string positionTimeText(double thumbStart, int width, int height, double duration);

class PositionComponent : public juce::ScrollBar, public juce::ScrollBar::Listener, public FlexComponent
{
public:
    // The bar's own look: the shared metrics and colours, no end buttons, a
    // rounded track and thumb with the time on the thumb.
    class LookandFeel : public tervik::LookAndFeel
    {
    public:
        void drawScrollbarButton(juce::Graphics&, juce::ScrollBar&, int width, int height,
                                 int buttonDirection, bool isScrollbarVertical, bool isMouseOverButton,
                                 bool isButtonDown) override;
        void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height,
                           bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool isMouseOver,
                           bool isMouseDown) override;
        int getMinimumScrollbarThumbSize(juce::ScrollBar&) override;
    };

    PositionComponent();
    ~PositionComponent() override;

    // Stores the duration (seconds); with a width, the range becomes [0, width]
    // and the thumb keeps its pixel start (0 for a duration of 0 or less) with the
    // height as its length. Callers follow it with setPosition.
    void setDuration(double seconds);
    // With a width, the thumb start becomes (width - height) x seconds / d (d the
    // duration, 1 when it is 0), inside [0, width - height]; listeners are told
    // asynchronously when it moved; repaints. Without a width nothing happens.
    void setPosition(double seconds);
    // Where the thumb stands, in seconds: thumb start / (width - height) x duration.
    double seconds() const;

    void mouseDown(const juce::MouseEvent&) override;
    // Calls the mouse-up callback (dragging still set), then ends the drag.
    void mouseUp(const juce::MouseEvent&) override;
    void resized() override;
    // At least 6 buttons and 4 spacings wide (290), one button high (45); shrinks,
    // never grows.
    juce::FlexItem getFlexItem() override;
    void scrollBarMoved(juce::ScrollBar*, double) override {}

    std::function<void()> onMouseUp; // the document's seek
    LookandFeel lookAndFeel;
    double duration = 0; // seconds
    std::atomic<bool> dragging{false};

private:
    // Range [0, width] and the thumb at `start` pixels, height long.
    void fit(double start);
};
