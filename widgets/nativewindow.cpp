// tervik::windowMinimised and DisplayEventWaker, apart from the other widgets:
// the framework's X11 declarations come with Xlib's macros (None, Bool,
// Status), which this one file keeps away from every other.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "nativewindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>

#if JUCE_LINUX || JUCE_BSD
namespace juce
{
// The framework's own hidden window, whose events its loop reads and drops.
extern ::Window juce_messageWindowHandle;
} // namespace juce
#endif

namespace tervik
{
namespace
{
// Often enough that an event left in the queue is late by no more than a
// frame of the meters; the check itself is a lock and a counter.
constexpr int checkEveryMs = 25;

#if JUCE_LINUX || JUCE_BSD
// The framework's connection to the X server; none without X11 or before the
// framework opened it.
::Display* x11Display()
{
    auto* system = x11System();
    return system != nullptr ? system->getDisplay() : nullptr;
}
#endif
} // namespace

juce::XWindowSystem* x11System()
{
#if JUCE_LINUX || JUCE_BSD
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    return system != nullptr && system->isX11Available() ? system : nullptr;
#else
    return nullptr;
#endif
}

bool windowMinimised(juce::ComponentPeer& peer)
{
#if JUCE_LINUX || JUCE_BSD
    ::Display* display = x11Display();
    const auto handle = reinterpret_cast<::Window>(peer.getNativeHandle());
    if (display == nullptr || handle == 0) return peer.isMinimised();
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    // Looked up now: the atom exists once a window manager has run.
    const ::Atom state = juce::XWindowSystemUtilities::Atoms::getIfExists(display, "WM_STATE");
    if (state == None) return false; // no window manager: nothing is minimised
    const juce::XWindowSystemUtilities::GetXProperty property(display, handle, state, 0, 2, false, state);
    if (!property.success || property.actualType != state || property.actualFormat != 32 ||
        property.numItems == 0)
        return false;
    unsigned long value = 0; // format 32 comes as longs
    std::memcpy(&value, property.data, sizeof value);
    return value == IconicState;
#else
    return peer.isMinimised();
#endif
}

DisplayEventWaker::DisplayEventWaker()
{
#if JUCE_LINUX || JUCE_BSD
    // The display may open after this (with the first window): looked up at
    // each check.
    startTimer(checkEveryMs);
#endif
}

DisplayEventWaker::~DisplayEventWaker()
{
    stopTimer();
}

void DisplayEventWaker::timerCallback()
{
#if JUCE_LINUX || JUCE_BSD
    ::Display* display = x11Display();
    if (display == nullptr || juce::juce_messageWindowHandle == 0) return;
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* x = juce::X11Symbols::getInstance();
    if (x->xEventsQueued(display, QueuedAlready) == 0) return;
    if (atom == 0) atom = x->xInternAtom(display, "TERVIK_WAKE", False);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = juce::juce_messageWindowHandle;
    event.xclient.message_type = static_cast<::Atom>(atom);
    event.xclient.format = 32;
    // No event mask: the server sends it to the window's own client, us.
    x->xSendEvent(display, juce::juce_messageWindowHandle, False, NoEventMask, &event);
    x->xFlush(display);
    ++sent;
#endif
}
} // namespace tervik
