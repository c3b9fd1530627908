// What the display server says of a top-level window, asked at each call; and
// the display's events kept moving where the framework would leave them
// waiting.
//
// Threads: message thread. windowMinimised: one or two round trips to the
// display server; no allocation of ours.
#pragma once

#include <juce_events/juce_events.h>

namespace juce
{
class ComponentPeer;
class XWindowSystem;
}

namespace tervik
{
// `peer`'s window is minimised (iconic). On X11 this reads the window's
// WM_STATE itself: JUCE 7.0.5's peer looks the WM_STATE atom up once, when
// the program opens the display, and where the window manager started later
// (the atom is the window manager's) it has none and reports every window as
// not minimised for good. Elsewhere the peer's own answer.
bool windowMinimised(juce::ComponentPeer& peer);

// The framework's X11 layer when it runs on an X server, else null; never
// makes one. Any thread the framework allows.
juce::XWindowSystem* x11System();

// Events from the display server reach the windows while Xlib holds them.
// JUCE 7.0.5 reads X events when the connection's socket becomes readable.
// Any request on the message thread that waits for a reply outside that
// reading (a property read, a shared-memory paint's completion check) moves
// the events that arrived meanwhile from the socket into Xlib's own queue,
// where they wait until some later event makes the socket readable again: a
// resize, an exposure or a key press may then go unhandled for as long as
// nothing else happens on the display. While this lives, a timer looks at
// Xlib's queue (no round trip) and, when events wait there, sends the program
// an empty message of its own, which makes the socket readable and the
// framework reads the whole queue. Nothing elsewhere or without X11.
class DisplayEventWaker : private juce::Timer
{
public:
    DisplayEventWaker();
    ~DisplayEventWaker() override;
    DisplayEventWaker(const DisplayEventWaker&) = delete;
    DisplayEventWaker& operator=(const DisplayEventWaker&) = delete;

    // Empty messages sent so far.
    int wakes() const { return sent; }

private:
    void timerCallback() override;

    unsigned long atom = 0; // the empty message's type
    int sent = 0;
};
} // namespace tervik
