/*
 * Decides where windows sit and how small they may get. fitInside clamps a rectangle one axis at a
 * time through fitSpan, userAreaFor finds a display's user area, and toText and fromText convert
 * bounds to and from the settings text "x y w h". LimitKeeper brings these together: minimumAround
 * adds the content border and the native frame to the content's minimum, limitToContent turns that
 * into resize limits, and keep() applies them again, restores the size and writes them to the
 * window manager. keep() runs at each move, resize and show of the window, and when the timer
 * finds a changed frame or missing hints. keepOnDisplay moves a window, frame included, back
 * inside its user area, shrinking it no further than its limits.
 */
#include "window/placement.h"

#include "flexcomponent.h"

#include <algorithm>

namespace placement
{
namespace
{
// One dimension of fitInside: start and length within [lo, lo + room).
void fitSpan(int& start, int& length, int lo, int room, int minimum)
{
    // An area with no room (an empty area) leaves the span as it is.
    if (room <= 0) return;
    // The length is cut to the room but never below the minimum, and never grown up to it. Room
    // 700 with minimum 800 keeps a length of 900 at 800; a length of 600 stays 600.
    length = std::max(std::min(length, room), std::min(minimum, length));
    // The upper bound is never below `lo`, so a span longer than the room starts at `lo`. Example:
    // lo 0, room 700, length 800 gives bounds [0, 0] and a start of 0, which keeps the title bar
    // inside the area.
    start = std::clamp(start, lo, std::max(lo, lo + room - length));
}

// The frame that the window manager draws around a native title bar (empty
// without a window manager or before the window is shown).
juce::BorderSize<int> nativeFrame(const juce::ResizableWindow& window)
{
    if (auto* peer = window.getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent()) return *frame;
    return {};
}
} // namespace

juce::Rectangle<int> fitInside(juce::Rectangle<int> wanted, juce::Rectangle<int> area,
                               juce::Point<int> minimum)
{
    int x = wanted.getX(), y = wanted.getY(), w = wanted.getWidth(), h = wanted.getHeight();
    // Width and height are fitted independently.
    fitSpan(x, w, area.getX(), area.getWidth(), minimum.x);
    fitSpan(y, h, area.getY(), area.getHeight(), minimum.y);
    return {x, y, w, h};
}

juce::Rectangle<int> userAreaFor(juce::Rectangle<int> bounds)
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const juce::Displays::Display* display =
        bounds.isEmpty() ? displays.getPrimaryDisplay() : displays.getDisplayForRect(bounds);
    // When the display lookup finds nothing, the primary display is used instead.
    if (display == nullptr) display = displays.getPrimaryDisplay();
    // With no display at all, the result is an empty rectangle, which callers treat as "no area".
    return display != nullptr ? display->userArea : juce::Rectangle<int>();
}

juce::String toText(juce::Rectangle<int> bounds)
{
    return bounds.toString();
}

std::optional<juce::Rectangle<int>> fromText(const juce::String& text)
{
    juce::StringArray parts;
    // The text is split on spaces with no quote characters, and removeEmptyStrings drops the gaps
    // that repeated spaces leave.
    parts.addTokens(text.trim(), " ", "");
    parts.removeEmptyStrings();
    if (parts.size() != 4) return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i)
    {
        const auto& p = parts[i];
        // At most six characters keeps getIntValue within int range. "-65535" just fits, and
        // "700000" passes this test but is refused by the range check below.
        const bool digits = p.isNotEmpty() && p.length() <= 6 &&
                            (p.containsOnly("0123456789") ||
                             (p[0] == '-' && p.length() > 1 && p.substring(1).containsOnly("0123456789")));
        if (!digits) return std::nullopt;
        v[i] = p.getIntValue();
        if (v[i] < -65535 || v[i] > 65535) return std::nullopt;
    }
    // Negative x and y are accepted (a display left of or above the primary one), but a width or
    // height of zero or less is not.
    if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
    return juce::Rectangle<int>(v[0], v[1], v[2], v[3]);
}

juce::Point<int> contentMinimum(juce::Component& content)
{
    if (auto* flex = dynamic_cast<FlexComponent*>(&content))
    {
        juce::Rectangle<int> r;
        flex->checkBounds(r, {}, {}, false, false, false, false);
        return {r.getWidth(), r.getHeight()};
    }
    // The size its owner gave it, or more where a child reaches beyond it.
    int right = content.getWidth(), bottom = content.getHeight();
    for (auto* child : content.getChildren())
    {
        // Hidden children, and children with empty bounds, do not widen the minimum.
        if (!child->isVisible() || child->getBounds().isEmpty()) continue;
        right = std::max(right, child->getRight());
        bottom = std::max(bottom, child->getBottom());
    }
    return {right, bottom};
}

namespace
{
// The window's smallest size around `contentMinimum`, without and with the
// native frame (Linux's window manager hints take the limits less the frame).
struct Minimum
{
    juce::Point<int> window, outer;
};
// Example: content 400x300 with a 24-pixel menu bar as the top border gives a window of 400x324; a
// frame 2 pixels wide in total and 29 high in total makes the outer size 402x353.
Minimum minimumAround(juce::ResizableWindow& window, juce::Point<int> contentMinimum)
{
    const auto border = window.getContentComponentBorder();
    const auto frame = nativeFrame(window);
    const juce::Point<int> inner(contentMinimum.x + border.getLeftAndRight(),
                                 contentMinimum.y + border.getTopAndBottom());
    return {inner, inner + juce::Point<int>(frame.getLeftAndRight(), frame.getTopAndBottom())};
}
// A maximum large enough to leave non-fixed windows free to grow.
constexpr int largestSize = 1 << 15;
// How often a shown window's frame is compared with the one its limits hold.
constexpr int checkEveryMs = 200;
} // namespace

void limitToContent(juce::ResizableWindow& window, juce::Point<int> contentMinimum, bool fixed)
{
    const auto outer = minimumAround(window, contentMinimum).outer;
    window.setResizeLimits(outer.x, outer.y, fixed ? outer.x : largestSize, fixed ? outer.y : largestSize);
}

LimitKeeper::LimitKeeper(juce::ResizableWindow& w, juce::Point<int> minimum, bool isFixed)
    : window(w), contentMinimum(minimum), fixed(isFixed)
{
    // The limits are set and the frame recorded before listening starts. The timer starts now only
    // for a window already showing; otherwise componentVisibilityChanged starts it.
    limitToContent(window, contentMinimum, fixed);
    frameKept = nativeFrame(window);
    window.addComponentListener(this);
    if (window.isShowing()) startTimer(checkEveryMs);
}

LimitKeeper::~LimitKeeper()
{
    // The window is held by reference, so the listener has to be removed here, while the window
    // still exists.
    window.removeComponentListener(this);
}

void LimitKeeper::componentMovedOrResized(juce::Component&, bool, bool)
{
    keep();
}

void LimitKeeper::componentVisibilityChanged(juce::Component&)
{
    // The timer runs only while the window is visible, and keep() applies the frame as it is on
    // every show or hide.
    if (window.isVisible())
        startTimer(checkEveryMs);
    else
        stopTimer();
    keep();
}

void LimitKeeper::timerCallback()
{
    // Two reads, a compare and a property read while nothing changes.
    if (nativeFrame(window) != frameKept)
        keep();
    else if (auto* peer = window.getPeer(); peer != nullptr && !limitsPublished(*peer))
        publishLimits(*peer);
}

void LimitKeeper::setContentMinimum(juce::Point<int> minimum)
{
    contentMinimum = minimum;
    keep();
}

void LimitKeeper::keep()
{
    // The setSize below comes back through componentMovedOrResized; `keeping` stops that from
    // running keep() again.
    if (keeping) return;
    const juce::ScopedValueSetter<bool> inside(keeping, true);
    frameKept = nativeFrame(window);
    const auto minimum = minimumAround(window, contentMinimum);
    const auto* limits = window.getConstrainer();
    // The frame came or changed since the limits were set.
    if (limits == nullptr || limits->getMinimumWidth() != minimum.outer.x ||
        limits->getMinimumHeight() != minimum.outer.y)
        limitToContent(window, contentMinimum, fixed);
    // These sizes leave out the native frame, as getWidth and setSize do. A fixed window takes
    // exactly its minimum; any other window is only raised to it.
    const int w = fixed ? minimum.window.x : std::max(window.getWidth(), minimum.window.x);
    const int h = fixed ? minimum.window.y : std::max(window.getHeight(), minimum.window.y);
    if (w != window.getWidth() || h != window.getHeight()) window.setSize(w, h);
    // The limits are written on every call, because the framework's own moves replace the
    // published hints.
    if (auto* peer = window.getPeer()) publishLimits(*peer);
}

void keepOnDisplay(juce::ResizableWindow& window)
{
    const auto frame = nativeFrame(window);
    // The frame is added so that the whole visible window, title bar included, is tested against
    // the user area.
    const auto outer = frame.addedTo(window.getBounds());
    const auto area = userAreaFor(outer);
    if (area.isEmpty()) return;
    const auto* limits = window.getConstrainer();
    // The minimum comes from the constrainer, which includes the frame. Without one, the current
    // outer size is the minimum, so fitInside only moves the window and never shrinks it.
    const juce::Point<int> minimum =
        limits != nullptr ? juce::Point<int>(limits->getMinimumWidth(), limits->getMinimumHeight())
                          : juce::Point<int>(outer.getWidth(), outer.getHeight());
    // The frame is taken off again to get the component bounds that setBounds expects.
    const auto fitted = frame.subtractedFrom(fitInside(outer, area, minimum));
    if (fitted != window.getBounds()) window.setBounds(fitted);
}
} // namespace placement
