// What the display server says of a top-level window, asked at each call.
//
// Threads: message thread. One or two round trips to the display server; no
// allocation of ours.
#pragma once

namespace juce
{
class ComponentPeer;
}

namespace tervik
{
// `peer`'s window is minimised (iconic). On X11 this reads the window's
// WM_STATE itself: JUCE 7.0.5's peer looks the WM_STATE atom up once, when
// the program opens the display, and where the window manager started later
// (the atom is the window manager's) it has none and reports every window as
// not minimised for good. Elsewhere the peer's own answer.
bool windowMinimised(juce::ComponentPeer& peer);
} // namespace tervik
