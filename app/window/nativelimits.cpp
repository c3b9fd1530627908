// placement::publishLimits and limitsPublished, apart from the rest of the
// placement code: the framework's X11 declarations come with Xlib's macros
// (None, Bool, Status), which this one file keeps away from every other.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "window/placement.h"

#include "nativewindow.h"

#include <cstring>

namespace placement
{
void publishLimits(juce::ComponentPeer& peer)
{
#if JUCE_LINUX || JUCE_BSD
    // The framework's own writer: the constrainer's limits less the native
    // frame, in physical pixels, as it writes them at a window manager's move.
    auto* system = tervik::x11System();
    if (system == nullptr) return;
    if (const auto handle = reinterpret_cast<::Window>(peer.getNativeHandle()); handle != 0)
        system->updateConstraints(handle);
#else
    juce::ignoreUnused(peer);
#endif
}

bool limitsPublished(juce::ComponentPeer& peer)
{
#if JUCE_LINUX || JUCE_BSD
    auto* system = tervik::x11System();
    const auto handle = reinterpret_cast<::Window>(peer.getNativeHandle());
    if (system == nullptr || handle == 0) return true;
    // The first of WM_NORMAL_HINTS' fields is the flags: the framework's own
    // move writes the position and size alone.
    const juce::XWindowSystemUtilities::ScopedXLock lock;
    const juce::XWindowSystemUtilities::GetXProperty hints(system->getDisplay(), handle, XA_WM_NORMAL_HINTS, 0,
                                                           1, false, XA_WM_SIZE_HINTS);
    if (!hints.success || hints.actualFormat != 32 || hints.numItems == 0) return false;
    long flags = 0; // format 32 comes as longs
    std::memcpy(&flags, hints.data, sizeof flags);
    return (flags & PMinSize) != 0;
#else
    juce::ignoreUnused(peer);
    return true;
#endif
}
} // namespace placement
