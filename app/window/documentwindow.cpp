#include "window/documentwindow.h"

#include "window/document.h"

#include "lookandfeel.h"

DocumentWindow::DocumentWindow(DocumentHost* app, const juce::String& name, int stagger)
    : juce::DocumentWindow(
          name,
          juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
          juce::DocumentWindow::allButtons, true)
{
    setLookAndFeel(&tervik::LookAndFeel::getInstance());
    setUsingNativeTitleBar(true);
    setContentOwned(new Document(app), true);
    setResizable(false, false);
    const auto area =
        juce::Desktop::getInstance().getDisplays().getDisplayForRect(getBounds()) != nullptr
            ? juce::Desktop::getInstance().getDisplays().getDisplayForRect(getBounds())->userArea
            : juce::Rectangle<int>(0, 0, 1280, 800);
    setTopLeftPosition(area.getX() + area.getWidth() / 2 + 20 * stagger - getWidth() / 2,
                       area.getY() + area.getHeight() / 2 + 20 * stagger - getHeight() / 2);
    setVisible(true);
}

DocumentWindow::~DocumentWindow()
{
    clearContentComponent();
    setLookAndFeel(nullptr);
}

Document* DocumentWindow::document() const
{
    return dynamic_cast<Document*>(getContentComponent());
}

void DocumentWindow::activeWindowStatusChanged()
{
    Document* d = document();
    if (d == nullptr) return;
    if (isActiveWindow() && !d->focused)
    {
        d->gotFocus();
        d->application->commands().commandStatusChanged();
    }
    else if (!isActiveWindow() && d->focused)
        d->lostFocus();
}

void DocumentWindow::closeButtonPressed()
{
    if (Document* d = document()) d->close(false, false);
}

void DocumentWindow::paint(juce::Graphics& g)
{
    juce::DocumentWindow::paint(g);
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
    firstFrameWork = std::move(f);
    const juce::Component::SafePointer<DocumentWindow> safe(this);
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
