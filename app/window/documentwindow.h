// A document's window (TervikApplication::DocumentWindow): a framework document
// window with the native title bar and all three title-bar buttons, not
// resizable, owning its Document as content and wrapping it exactly (the
// document sets the window's size whenever its layout changes). New windows are
// staggered by 20 pixels, repeating every ten windows.
//
// Threads: message thread. Needs a desktop.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class Document;
class DocumentHost;

class DocumentWindow : public juce::DocumentWindow
{
public:
    // Builds the window named `name` with a new Document of `app` as content,
    // placed at the centre of its monitor plus 20 x `stagger` pixels each way,
    // and shows it.
    DocumentWindow(DocumentHost* app, const juce::String& name, int stagger);
    ~DocumentWindow() override;

    // Tells the document it gained or lost the focus (it binds its transport
    // buttons and registers its commands).
    void activeWindowStatusChanged() override;
    // Closes the document (which asks about an unsaved recording and removes the
    // window).
    void closeButtonPressed() override;

    // The content, when it is a Document.
    Document* document() const;

    // Runs `f` once on a later message after the window has painted its first
    // frame, or after a second at the latest (a window nobody sees may never
    // paint). For start-up work that holds the message thread: the window shows
    // its content first instead of staying blank meanwhile. Allocates.
    void afterFirstFrame(std::function<void()> f);
    // Paints the window and, after its first frame, lets afterFirstFrame's
    // work run.
    void paint(juce::Graphics&) override;

private:
    void runAfterFirstFrame();

    bool painted = false;
    std::function<void()> firstFrameWork;
};
