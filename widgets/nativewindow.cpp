// tervik::windowMinimised, apart from the other widgets: the framework's X11
// declarations come with Xlib's macros (None, Bool, Status), which this one
// file keeps away from every other.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "nativewindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>

namespace tervik
{
bool windowMinimised(juce::ComponentPeer& peer)
{
#if JUCE_LINUX || JUCE_BSD
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    const auto handle = reinterpret_cast<::Window>(peer.getNativeHandle());
    if (system == nullptr || !system->isX11Available() || handle == 0) return peer.isMinimised();
    ::Display* display = system->getDisplay();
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
} // namespace tervik
