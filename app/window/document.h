// The content of the window that shows one document, a recording or an opened
// 84-channel sound file (its DocumentModel, document/model.h):
//
//   Document (column)
//     monitor: the monitor panel (widgets/monitorpanel.h), view on the left
//       viewGroup "Front": the sound-field view, the label "Back"
//       barGroup (under the view): the position bar, the transport row (Stop,
//                 Play, Rew, FF, Rec, Monitor)
//       gainGroup "Gain [Pa/FS]": the gain fader, one level meter per channel of
//                 the monitor output
//
// The window wraps the document at its minimum size: the meters wrap into
// shorter rows where one row would make the document wider than its display
// allows (setWidest), and there is one meter per channel of the monitor
// output whether monitoring runs or not (showMonitorChannels).
//
// It owns the model and shows and edits it: the commands, the questions and
// messages, the bar. While it is the application's current document its 33 ms
// timer makes the monitor panel's tick (meters from the monitor output, graph
// slot 0; the view output, slot 1, into the sound-field view) and takes the
// model's step: what the recorder (on its own thread) wrote, lost or failed at,
// and the refill of playback. A take never waits for this timer. Every
// document adds the view output ("Ambisonics 1st order") and the record output
// ("Raw array input", without low cut and without the presence peak, so that
// recordings are the raw capsules) to the application's one graph description;
// the last document to go removes them.
//
// Before a document dies the audio callback is done with it: the destructor
// drops any file input on its recording from the graph and waits until no
// callback that may have read the document is running (CurrentDocument).
//
// Threads: message thread only, except barDragging (the audio callback; an
// atomic flag). The timer allocates nothing once the meter row has its
// meters.
#pragma once

#include "audio/transport.h"
#include "document/model.h"
#include "window/documenthost.h"
#include "window/positioncomponent.h"

#include "flexcomponent.h"
#include "illubutton.h"
#include "monitorpanel.h"

#include "recording/diskaudio.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace tervik
{
struct InputState;
} // namespace tervik

class Document : public FlexGroup,
                 public juce::Timer,
                 public juce::ApplicationCommandTarget,
                 private juce::ApplicationCommandManagerListener,
                 public TransportDocument
{
public:
    // Builds the panel and an empty recording (WAVE, 24-bit, 84 channels, at the
    // output device's current rate, 0 without a device), and adds the view and
    // record outputs to the application's graph.
    explicit Document(DocumentHost* application);
    ~Document() override;

    // The graph edit by which documents go: the description stops reading any
    // of `recordings` and, with `last` (no document stays), loses the shared
    // view and record outputs. Builds nothing itself. Any thread; allocates.
    static std::function<void(tervik::InputState&)>
    leaveGraph(std::vector<const tervik::MetaDiskAudio*> recordings, bool last);

    void paint(juce::Graphics&) override {}
    void resized() override;
    // Lays out, then makes an enclosing document window wrap the document.
    void flexResized() override;
    // Takes the flex minimum (does not climb: the window follows in flexResized).
    void accommodate() override;
    void timerCallback() override;

    // The command target: Close, Save, Save As... and the transport commands
    // (Pause, Play, Stop, Rec, Rew, Monitor, FF).
    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID id, juce::ApplicationCommandInfo& info) override;
    bool perform(const InvocationInfo& info) override;
    // A key went up in this document's window (message thread).
    void keyReleased()
    {
        if (closeKeyHeld != 0) closeKeyLastSeen = millis();
    }
    // Whether the framework counts `keyCode` as down; tests without a display
    // replace it.
    std::function<bool(int)> keyIsDown = [](int keyCode) { return juce::KeyPress::isKeyCurrentlyDown(keyCode); };
    // Milliseconds of the message thread's clock; tests replace it.
    std::function<juce::uint32()> millis = [] { return juce::Time::getMillisecondCounter(); };

    // The transport buttons show this document's own command states (enabled,
    // ticked), whichever window has the focus: the state comes from the
    // transport and the model, never from the last click or from where the
    // command manager would route a key. Called on every command status
    // change of the application; allocates (the tooltips).
    void showControls();
    // Each transport button with its command, in the row's order.
    std::vector<std::pair<IlluButton*, juce::CommandID>> transportButtons();

    // Focus: takes the application gain from the fader and registers the
    // commands (the keys reach the focused document's commands).
    void gotFocus() override;
    void lostFocus() override;

    // Opens `path` into this document: the previous recording is dropped, the
    // file opened for reading (WAVE, RF64, AIFF/AIFC; 84 channels at a rate the
    // sound-file layer accepts), the bar set to its length at 0 s and the window
    // titled with the file name. On failure a message box says why ("Unable to
    // open file <path>: <reason>"; with `failure`, the reason goes there and no
    // box is shown), the document is empty again and the result is false. A
    // document that holds an unsaved recording asks first (the save question)
    // and opens once it is answered: the result is then false. A file that
    // holds unusable samples (NaN, infinite, far beyond full scale) opens; they play as silence
    // and the user is told once (tellInvalidSamples).
    bool open(const std::string& path, std::string* failure = nullptr);
    // Stops this document's transport; with an unsaved recording and not
    // withoutAsking, asks the save question ("Save" saves and closes, "Don't
    // save" closes, "Cancel" changes nothing) and returns. Otherwise deletes
    // the overlay, closes the base file, clears the bar and removes the
    // document's window (which releases the document); when quitting and that
    // was the last window, the application's onLastWindowClosed ends the program.
    // While a question of this document is open, another close only notes that a
    // quit wants it gone (at most one question per document).
    void close(bool withoutAsking, bool quitting);
    // Saves under `name` (empty: the recording's own name; with neither, the save
    // chooser), then closes when closeAfterwards. A failure is shown ("Unable to
    // save: <reason>") and the document stays open.
    void save(const std::string& name, bool closeAfterwards, bool quitting);
    // The save chooser ("*.tervik"); the chosen path, with ".tervik" added when
    // the name has no extension, titles the window, enters the recent list and
    // is saved to. When the added extension names a file that exists, a
    // question asks first ("Replace" saves, "Cancel" saves nothing).
    // Cancelling the chooser saves nothing.
    void saveAs(bool closeAfterwards, bool quitting);
    // `chosen`, with ".tervik" added when its name has no extension.
    static juce::File withDocumentExtension(const juce::File& chosen);
    // An unsaved recording: recorded blocks that live only in the overlay.
    bool unsaved() const noexcept { return model.unsaved(); }
    // Export... is on: the recording holds something to render (recorded
    // blocks, or an opened file with frames).
    bool exportable() const noexcept { return model.hasOverlay() || model.duration() > 0; }
    // "Export...": the export chooser ("*.wav", the recording's name with ".wav"
    // offered), then an export of this document into the chosen file.
    void export_();

    // TransportDocument.
    bool barDragging() const noexcept override { return positionBar.dragging.load(); }
    double barSeconds() override { return positionBar.seconds(); }
    tervik::MetaDiskAudio& recording() override { return model.audioFile; }
    std::mutex& recordingMutex() override { return model.mutex; }
    // Rec and Stop of a take; with the debug log on, the capture frames of the
    // keys go there ("Rec at capture frame N", "Stop at capture frame N"; -1:
    // the microphone did not run yet), and that of the take's first frame once
    // it is known ("Take from capture frame N").
    void startRecording(double seconds) override;
    void stopRecording() override;
    void startTransportTimer() override;
    // The timer keeps running while a stopped take is still writing, so that the
    // bar, an error or a loss of its last frames is still shown.
    void stopTransportTimer() override;
    void clearViewAndMeters() override;

    // The widest the document may be, in pixels (its window's display less
    // the frame; 0: no limit): its meters wrap to fit (MonitorPanel's meter row).
    void setWidest(int pixels);
    // One meter per channel of the monitor output that the graph description
    // asks for, whether or not anything renders it, so that the window shows
    // the same controls with Monitor on or off. Called when the document is
    // made, gets the focus back (the configuration may have changed in
    // Settings) and when its transport ends; the timer's tick follows the
    // rendered output while the transport runs.
    void showMonitorChannels();

    // The seek: moves playback to where the bar was released.
    void seek();
    // The bar at 0 s of the model's duration.
    void showLength();

    bool focused = false;
    DocumentHost* const application;
    DocumentModel model;
    FlexGroup barGroup{juce::FlexBox::Direction::column, true};
    FlexGroup transportRow{juce::FlexBox::Direction::row, true};
    PositionComponent positionBar;
    IlluButton stopButton, playButton, recButton, monitorButton, rewButton, ffButton;
    // The view, the gain fader (its position sets the application gain) and the
    // meters, with the bar under the view.
    MonitorPanel monitor{MonitorPanel::Arrangement::viewLeft, &barGroup};

private:
    // Adds the view and record outputs to the application's graph.
    void addSharedOutputs();
    // The meter row's maximum width from `widest` and the rest of the layout.
    void fitMeters();
    // Titles the enclosing window.
    void setWindowTitle(const juce::String& title);
    // What the model's step did: the bar, the command states, a recording
    // that stopped, frames a recording lost.
    void showStep(const DocumentModel::Step& step);
    // A take of this document ends (the transport stops when it records) and
    // writes its last frame before anything looks at what is unsaved: closing
    // and opening wait for it.
    void finishRecording();
    // Opens without asking (open's steps once nothing unsaved is in the way).
    bool openNow(const std::string& path, std::string* failure = nullptr);
    // Once per opened file, when a read met unusable samples: a
    // box says that they play as silence.
    void tellInvalidSamples();
    // The model's save; a failure is shown. True when saved.
    bool saveNow(const std::string& name);
    // The save chooser, then `then` after a successful save.
    void chooseAndSave(std::function<void()> then);
    // The save question (forClose: the close's own): "Save" runs onSave,
    // "Don't save" onDiscard.
    void askToSave(bool forClose, std::function<void()> onSave, std::function<void()> onDiscard);
    // A close requested while the question was open (by a quit, or the question
    // is for an open): done once it is answered.
    void closeRequestedDuringQuestion();
    // A command's status changed somewhere in the application.
    void applicationCommandInvoked(const juce::ApplicationCommandTarget::InvocationInfo&) override {}
    void applicationCommandListChanged() override { showControls(); }

    int widest = 0;                  // pixels; 0: no limit
    bool finishingTake = false;      // the transport stopped, the timer waits for the recorder
    bool questionOpen = false;       // the save question is showing
    bool closeAfterQuestion = false; // a close came in while it was
    bool quitAfterQuestion = false;  // ... as part of a quit
    bool questionForClose = false;   // the question is the close's own
    // The key code of a close press that asked and was still down when the
    // question was answered: X goes on repeating a held key (a release, then a
    // press, every 40 ms) once the document window has the keyboard again, and
    // those presses are not the user's asking again. Only a press that comes
    // well after the key was last seen (released or repeating) asks.
    int closeKeyHeld = 0;
    std::optional<juce::uint32> closeKeyLastSeen; // when it last went up or repeated
};
