// A document's window (TervikApplication::DocumentWindow): a framework document
// window with the native title bar and all three title-bar buttons, owning its
// Document as content and wrapping it exactly: the document sets the window's
// size whenever its layout changes, and the window's resize limits are that
// size, held at the window manager (placement::LimitKeeper), so the window
// manager neither shrinks it below its controls nor stretches it. The window
// stays inside the user area of its display: the document's meters wrap to
// fit its width (Document::setWidest), and a window that grows or lands partly
// off the display moves back onto it. New windows open at a place given by the
// application (the last one the user left) or at the centre of the main
// display, staggered by 20 pixels, repeating every ten windows.
//
// Threads: message thread. Needs a desktop.
#pragma once

#include "window/placement.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <optional>

class Document;
class DocumentHost;

class DocumentWindow : public juce::DocumentWindow
{
public:
    // Builds the window named `name` with a new Document of `app` as content,
    // its top-left corner at `place` (or centred on the main display) plus 20
    // x `stagger` pixels each way, kept on the display, and shows it.
    DocumentWindow(DocumentHost* app, const juce::String& name, int stagger,
                   std::optional<juce::Point<int>> place = std::nullopt);
    ~DocumentWindow() override;

    // Tells the document it gained or lost the focus (it binds its transport
    // buttons and registers its commands).
    void activeWindowStatusChanged() override;
    // Closes the document (which asks about an unsaved recording and removes the
    // window).
    void closeButtonPressed() override;
    // A key going up tells the document (a held close key is released).
    bool keyStateChanged(bool isKeyDown) override;
    // On another display the document fits that display's width.
    void moved() override;

    // The window takes the document's minimum size (and limits) and stays on
    // its display. Nothing while it is already doing so.
    void fitContent();
    void resized() override;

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

    // The widest the content may be on a display whose user area is `area`:
    // less the window's frame.
    int widestContent(juce::Rectangle<int> area);

private:
    void runAfterFirstFrame();

    bool painted = false;
    std::function<void()> firstFrameWork;
    juce::Rectangle<int> shownArea; // the user area the document was last fitted to
    bool fitting = false;           // inside fitContent: moves are its own
    // The limits (the content's size) held at a window manager.
    std::unique_ptr<placement::LimitKeeper> limits;
};
