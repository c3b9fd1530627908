// placement::publishLimits, apart from the rest of the placement code: the
// framework's X11 declarations come with Xlib's macros (None, Bool, Status),
// which this one file keeps away from every other.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "window/placement.h"

namespace placement
{
void publishLimits(juce::ComponentPeer& peer)
{
#if JUCE_LINUX || JUCE_BSD
    // The framework's own writer: the constrainer's limits less the native
    // frame, in physical pixels, as it writes them at a window manager's move.
    auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
    if (system == nullptr || !system->isX11Available()) return;
    if (const auto handle = reinterpret_cast<::Window>(peer.getNativeHandle()); handle != 0)
        system->updateConstraints(handle);
#else
    juce::ignoreUnused(peer);
#endif
}
} // namespace placement
