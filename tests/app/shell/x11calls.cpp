// Runs two X11 requests on the framework's display connection for window tests: a synchronous
// round trip that pulls pending events into Xlib's queue, and a resend of a peer's current bounds
// followed by that round trip. Each returns false when x11System() gives none.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "x11calls.h"

#include "nativewindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

using tervik::x11System;

bool readDisplayEventsAhead()
{
    auto* system = x11System();
    if (system == nullptr) return false;
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xSync(system->getDisplay(), False);
    return true;
}

bool sendBoundsAgain(juce::ComponentPeer& peer)
{
    auto* system = x11System();
    const auto handle = reinterpret_cast<::Window>(peer.getNativeHandle());
    if (system == nullptr || handle == 0) return false;
    // The peer's bounds are logical while setBounds takes physical pixels, so they are converted
    // first to resend the same size unchanged.
    const auto physical = juce::Desktop::getInstance().getDisplays().logicalToPhysical(peer.getBounds());
    system->setBounds(handle, physical, false);
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    juce::X11Symbols::getInstance()->xSync(system->getDisplay(), False);
    return true;
}
