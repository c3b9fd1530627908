/*
 * Builds and runs a document's window. The constructor finds the user area of the display the
 * window opens on, creates the Document already sized to the widest width that area allows, places
 * the window (given or centred, plus the stagger) and shows it. fitContent then sizes the window
 * to the document's minimum through a LimitKeeper and keeps it on the display, while the `fitting`
 * flag stops the resized and moved callbacks that this causes from starting it again. Focus, close
 * and key-release events are passed on to the Document, and afterFirstFrame runs one piece of work
 * after the first paint or a one-second deadline.
 */
#include "window/documentwindow.h"

#include "window/document.h"
#include "window/placement.h"

#include "lookandfeel.h"

DocumentWindow::DocumentWindow(DocumentHost* app, const juce::String& name, int stagger,
                               std::optional<juce::Point<int>> place)
    : juce::DocumentWindow(
          name,
          juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
          juce::DocumentWindow::allButtons, true)
{
    setLookAndFeel(&tervik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    // Resizable in the framework's sense, so that the window manager gets the
    // limits; they are the content's size (fitContent).
    setResizable(true, false);
    // A given place becomes a 1x1 rectangle, so the display holding that point is chosen; no place
    // gives an empty rectangle, which selects the primary display.
    const auto area = placement::userAreaFor(place ? juce::Rectangle<int>(place->x, place->y, 1, 1)
                                                   : juce::Rectangle<int>());
    shownArea = area;
    auto* content = new Document(app);
    // The widest width is set before the content is owned, so the document already lays out for
    // this display when the window takes its size from it.
    content->setWidest(widestContent(area));
    setContentOwned(content, true);
    // getWidth and getHeight are already the content's size here, because setContentOwned was told
    // to resize the window to it.
    const juce::Point<int> topLeft =
        place ? *place
              : juce::Point<int>(area.getCentreX() - getWidth() / 2, area.getCentreY() - getHeight() / 2);
    // The offset is 20 pixels per stagger step in each direction: a stagger of 3 moves the corner
    // 60 pixels right and 60 down.
    setTopLeftPosition(topLeft + juce::Point<int>(20 * stagger, 20 * stagger));
    // Fitting runs after the staggered move, so keepOnDisplay sees the final position and brings a
    // window pushed past the area back onto it.
    fitContent();
    setVisible(true);
}

DocumentWindow::~DocumentWindow()
{
    // The owned Document is deleted while the window still has its look and feel set; only then is
    // the look and feel detached.
    clearContentComponent();
    setLookAndFeel(nullptr);
}

Document* DocumentWindow::document() const
{
    // Null when there is no content or when the content is not a Document.
    return dynamic_cast<Document*>(getContentComponent());
}

int DocumentWindow::widestContent(juce::Rectangle<int> area)
{
    // An empty area (no display found) gives 0.
    if (area.isEmpty()) return 0;
    juce::BorderSize<int> frame;
    if (auto* peer = getPeer())
        if (const auto f = peer->getFrameSizeIfPresent()) frame = *f;
    // Example: a user area 1920 wide, no content border left or right, and a frame 2 pixels at
    // each side give 1916.
    return area.getWidth() - getContentComponentBorder().getLeftAndRight() - frame.getLeftAndRight();
}

void DocumentWindow::fitContent()
{
    Document* d = document();
    // While `fitting` is set, the setSize and setBounds calls made below come back through
    // resized() and moved(); this return stops that recursion.
    if (fitting || d == nullptr) return;
    juce::Rectangle<int> minimum;
    // Checking with no constraints gives the document's minimum layout; an empty result (nothing
    // laid out yet) leaves the window as it is.
    d->checkBounds(minimum, {}, {}, false, false, false, false);
    if (minimum.isEmpty()) return;
    const juce::ScopedValueSetter<bool> inside(fitting, true);
    const juce::Point<int> size(minimum.getWidth(), minimum.getHeight());
    // The limits and the window's size.
    if (limits == nullptr)
        limits = std::make_unique<placement::LimitKeeper>(*this, size, true);
    limits->setContentMinimum(size);
    placement::keepOnDisplay(*this);
}

void DocumentWindow::resized()
{
    juce::DocumentWindow::resized();
    // A menu bar added or a frame the window manager reports changes the
    // border around the same content.
    fitContent();
}

void DocumentWindow::moved()
{
    juce::DocumentWindow::moved();
    Document* d = document();
    // Moves made by fitContent itself (keepOnDisplay) do not refit the document.
    if (fitting || d == nullptr) return;
    const auto area = placement::userAreaFor(getBounds());
    // Moving within the same display keeps the layout; only reaching a different user area changes
    // the document's widest width.
    if (area == shownArea) return;
    shownArea = area;
    d->setWidest(widestContent(area));
}

void DocumentWindow::activeWindowStatusChanged()
{
    Document* d = document();
    if (d == nullptr) return;
    // The focused flag stops a repeated activation from calling gotFocus twice, or lostFocus for a
    // document that never had the focus.
    if (isActiveWindow() && !d->focused)
    {
        d->gotFocus();
        // The command status is refreshed so that menus and key bindings now apply to this
        // document.
        d->application->commands().commandStatusChanged();
    }
    else if (!isActiveWindow() && d->focused)
        d->lostFocus();
}

void DocumentWindow::closeButtonPressed()
{
    if (Document* d = document()) d->close(false, false);
}

bool DocumentWindow::keyStateChanged(bool isKeyDown)
{
    // Only key-up events are passed to the document; every event still goes on to the base class.
    if (!isKeyDown)
        if (Document* d = document()) d->keyReleased();
    return juce::DocumentWindow::keyStateChanged(isKeyDown);
}

void DocumentWindow::paint(juce::Graphics& g)
{
    juce::DocumentWindow::paint(g);
    // Only the first paint posts the deferred work; later paints return here.
    if (painted) return;
    painted = true;
    // After this paint has reached the screen: not from inside it.
    if (firstFrameWork)
        juce::MessageManager::callAsync(
            [safe = juce::Component::SafePointer<DocumentWindow>(this)]
            {
                if (safe != nullptr) safe->runAfterFirstFrame();
            });
}

void DocumentWindow::afterFirstFrame(std::function<void()> f)
{
    // This replaces any work still waiting.
    firstFrameWork = std::move(f);
    const juce::Component::SafePointer<DocumentWindow> safe(this);
    // Once painted, the work runs on the next message; otherwise the one-second deadline is armed,
    // and the first paint posts it too. Whichever arrives second finds the work already taken and
    // does nothing.
    if (painted)
        juce::MessageManager::callAsync(
            [safe]
            {
                if (safe != nullptr) safe->runAfterFirstFrame();
            });
    else
        juce::Timer::callAfterDelay(1000,
                                    [safe]
                                    {
                                        if (safe != nullptr) safe->runAfterFirstFrame();
                                    });
}

void DocumentWindow::runAfterFirstFrame()
{
    // Whichever comes first, the paint or the deadline; once.
    auto f = std::move(firstFrameWork);
    firstFrameWork = nullptr;
    if (f) f();
}
