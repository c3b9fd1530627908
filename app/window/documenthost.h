// What a document's window uses of the application around it: the audio
// callback with the one graph description, the transport, the output gain, the
// command manager, the boxes and choosers, and the windows and exports that the
// application keeps. The shell's AppCore implements it; the window area
// includes nothing above itself.
//
// Threads: message thread.
#pragma once

#include "audio/mode.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <string>

class AppProcessor;
class Dialogs;
class Document;

class DocumentHost
{
public:
    virtual ~DocumentHost() = default;

    // The output device's callback: the application's graph description (every
    // document adds the view and record outputs to it), the live graph's current
    // input and the playback feed.
    virtual AppProcessor& audioCallback() = 0;
    // The linear gain of monitoring and playback; a document's fader sets it.
    virtual std::atomic<float>& outputGain() = 0;
    virtual juce::ApplicationCommandManager& commands() = 0;
    virtual Dialogs& dialogBoxes() = 0;
    // The output device's current sample rate, 0 when there is no device.
    virtual double deviceRate() = 0;

    // The transport (audio/transport.h) for a document. setMode returns false
    // when the document cannot play or record (no channels, no usable rate).
    virtual bool setMode(Mode m, Document* d) = 0;
    virtual void setMonitoring(bool on, Document* d) = 0;
    virtual Mode mode() const noexcept = 0;
    virtual bool monitoring() const noexcept = 0;
    virtual Document* currentDocument() const noexcept = 0;
    // Before `d` (or anything a callback may reach through it) goes: clears the
    // transport's current document when it is `d` and waits until no audio
    // callback that may have read it is running.
    virtual void releaseDocument(const Document* d) noexcept = 0;

    // Documents alive on the application: the first one adds the shared view
    // and record outputs, the last one removes them. documentRemoved returns
    // true for the last.
    virtual void documentAdded() = 0;
    virtual bool documentRemoved() = 0;

    // Cancels, joins and closes every export still reading `d`'s recording:
    // before the document closes, saves or opens another file.
    virtual void finishExportsReading(const Document* d) = 0;
    // Removes the window that shows `d` (the window, with the document, is
    // released on a later message). Returns whether there was one.
    virtual bool releaseWindowOf(Document* d) = 0;
    // Puts `path` on top of the Open Recent list.
    virtual void setRecent(const std::string& path) = 0;
    // "Export..." of `d` into `target`: nothing when `d` has no window among
    // the open documents. The chooser's callback holds `d` weakly and calls
    // this only while `d` is alive.
    virtual void exportDocument(const Document* d, const std::string& target) = 0;
};
