// Where the application's windows go and how small they may get, apart from
// any window: a window opens wholly inside the user area of the display it is
// on (the desktop less panels and docks), comes back where the user left it
// (its bounds kept in the settings as "x y width height", restored clamped),
// and its resize limits are its content's own minimum plus the frame.
//
// Threads: message thread (the display list is JUCE's). Allocates (texts).
// LimitKeeper listens to its window, and runs its timer, on the message thread.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace placement
{
// `wanted` moved (and, where it is larger than `area`, shrunk, though never
// below `minimum`) so that as much of it as can lies inside `area`; a window
// larger than the area keeps its top-left corner (and title bar) in it.
juce::Rectangle<int> fitInside(juce::Rectangle<int> wanted, juce::Rectangle<int> area,
                               juce::Point<int> minimum = {});

// The user area of the display that holds most of `bounds` (the nearest one
// when none does); the main display's for an empty rectangle; an empty
// rectangle without any display.
juce::Rectangle<int> userAreaFor(juce::Rectangle<int> bounds);

// The bounds kept in the settings, and back: four integers, a positive width
// and height, each within +-65535; anything else (a hand-edited value, an
// empty one) is no place at all.
juce::String toText(juce::Rectangle<int> bounds);
std::optional<juce::Rectangle<int>> fromText(const juce::String& text);

// The smallest content that shows every control of `content`: a flex panel's
// own minimum; a panel whose owner placed its children by hand at a size of
// its own: that size, or more where a visible child reaches beyond it.
juce::Point<int> contentMinimum(juce::Component& content);

// Makes `window`'s resize limits its content's minimum plus its frame (title
// bar, menu bar, borders); with `fixed`, the largest size the same, so the
// window manager keeps it at the size its content sets.
void limitToContent(juce::ResizableWindow& window, juce::Point<int> contentMinimum, bool fixed);

// Moves (and shrinks where it may) `window` into the user area of its display.
void keepOnDisplay(juce::ResizableWindow& window);

// Writes the resize limits of `peer`'s window to the window manager again
// (X11: its WM_NORMAL_HINTS, through the framework's own writer); nothing
// elsewhere or without a native window.
void publishLimits(juce::ComponentPeer& peer);
// `peer`'s window has resize limits published (X11: a minimum size among its
// WM_NORMAL_HINTS, read from the server: one round trip); always elsewhere.
bool limitsPublished(juce::ComponentPeer& peer);

// Holds a window to its content's minimum at a window manager, for as long as
// it lives (it must not outlive the window). JUCE 7.0.5's X11 peer writes the
// minimum and maximum size hints and then, at every move or resize it makes
// itself, replaces them with the position and size alone, so a window manager
// lets the user (or a program) shrink the window to a single pixel; and the
// frame the manager adds, which the limits include, is known only after the
// window is shown. At every move, resize and show of the window this sets the
// limits again with the frame as it now is, brings a window made smaller than
// them back to its minimum (without a window manager nothing else does), and
// writes them to the window manager again.
// The frame may also arrive by a property change alone, which makes no move or
// resize event: while the window is shown, a timer compares the frame with the
// one the limits were made for, and does the above only when it changed.
// The framework also drops the published limits when it sends the window's
// bounds again unchanged (at its first paint, and at the first after 3 s
// without one), which makes no event either: the timer reads them back and
// writes them again when they are gone.
class LimitKeeper : private juce::ComponentListener, private juce::Timer
{
public:
    // Sets the limits at once (limitToContent).
    LimitKeeper(juce::ResizableWindow& window, juce::Point<int> contentMinimum, bool fixed);
    ~LimitKeeper() override;
    LimitKeeper(const LimitKeeper&) = delete;
    LimitKeeper& operator=(const LimitKeeper&) = delete;

    // The content's minimum changed (a window whose size follows its layout):
    // limits and size follow at once.
    void setContentMinimum(juce::Point<int> minimum);

private:
    void componentMovedOrResized(juce::Component&, bool moved, bool resized) override;
    void componentVisibilityChanged(juce::Component&) override;
    void timerCallback() override;
    void keep();

    juce::ResizableWindow& window;
    juce::Point<int> contentMinimum;
    const bool fixed;
    bool keeping = false;             // the window's own changes from inside keep()
    juce::BorderSize<int> frameKept;  // the frame the limits were last made with
};
} // namespace placement
