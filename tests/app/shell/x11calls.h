// What the framework's X11 layer does at times a test cannot bring about by
// itself, done on demand. Apart from the tests themselves, which would
// otherwise get Xlib's macros (None, Bool, Status). Message thread; each
// returns false without X11.
#pragma once

namespace juce
{
class ComponentPeer;
}

// A round trip to the display server on the framework's connection, as any
// request that waits for a reply makes: the display's pending events move from
// the socket into Xlib's queue.
bool readDisplayEventsAhead();

// `peer`'s window's bounds sent to the server again unchanged, as the
// framework's first paint does (and its first after 3 s without one): the
// published size hints become the position and size alone, and no event says
// so. Returns once the server has them.
bool sendBoundsAgain(juce::ComponentPeer& peer);
