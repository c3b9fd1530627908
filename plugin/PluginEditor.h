// The plug-in's window content: the configuration panel and the monitor panel
// (widgets/monitorpanel.h: the gain fader bound to the "gain" parameter with
// the level meters of the rendered channels, and the sound-field view). While
// an editor exists the processor's graph carries the view output (slot 1,
// first-order Ambisonics), which the monitor panel renders; the 33 ms timer
// makes the panel's tick, animates the configuration panel's orientation check
// and frees the graph objects the audio thread released.
//
// Layout: a flex row (wrapping, centred) of the configuration panel and a
// column holding the monitor panel (the gain group "Gain [Pa/FS]" on the left,
// the view group "Front" with the view and "Back" on the right). The editor is
// its own bounds constrainer: not resizable by the host, as large as its
// content, and it grows or shrinks with it (more meters for a beamformer with
// more channels), but never wider than widthLimit(): the meters of a wide
// format (22.2, the raw array) wrap into rows instead. The host's scale factor
// is not applied.
//
// The tooltip window is one for all editors of the process: made by the first,
// destroyed with the last (never left to static destruction, which runs after
// JUCE has shut down).
//
// Threads: the host's message thread only. The timer reads the processor's
// current input through its atomic hand-over and holds the input's output-list
// mutex only to copy the two outputs; rendering the view output runs on this
// thread while the audio thread feeds the ring of block spectra it reads.
#pragma once

#include "config.h"
#include "flexcomponent.h"
#include "monitorpanel.h"
#include "nativewindow.h"

#include <juce_audio_processors/juce_audio_processors.h>

class VelmoraAudioProcessor;

class VelmoraAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    public FlexComponent,
                                    private juce::Timer
{
public:
    // Builds the panel, binds the fader to "gain", adds the view output to the
    // processor's graph (a rebuild) and starts the timer. Allocates.
    VelmoraAudioProcessorEditor(VelmoraAudioProcessor& processor, juce::AudioProcessorValueTreeState& state);
    // Removes the view output (a rebuild) and the tooltip window with the last editor.
    ~VelmoraAudioProcessorEditor() override;

    void paint(juce::Graphics&) override;
    void resized() override;
    // Takes the bounds of the content's minimum at the present place, the
    // meters first wrapped to fit widthLimit().
    void accommodate() override;
    // In a host's window the display may change: the limit follows it.
    void parentHierarchyChanged() override;

    // The widest the editor may get: the user area of the display it is on,
    // less an allowance for the host window's frame; kWidthWithoutDisplay
    // when no display is known.
    int widthLimit() const;
    static constexpr int kWidthWithoutDisplay = 1200;
    static constexpr int kHostFrameAllowance = 40;
    // The host's scale factor has no effect on the layout.
    void setScaleFactor(float) override;

    // Refreshes the configuration panel's Microphone row (the processor's
    // deferred device refresh calls it).
    void updateConnected();

    // Editors alive in this process, and whether the shared tooltip window exists.
    static int instances() noexcept;
    static bool hasTooltipWindow() noexcept;

    juce::AudioProcessorValueTreeState& parameterState;
    VelmoraAudioProcessor& audioProcessor; // the owning processor (the base's `processor`, typed)
    FlexGroup outerColumn{juce::FlexBox::Direction::column, false};
    Config configPanel;
    // The gain (bound to "gain"), the meters and the view.
    MonitorPanel monitor{MonitorPanel::Arrangement::gainLeft};
    // The panel's reads of the window's state wait for the display server's
    // replies: the events they queue still reach the editor.
    tervik::DisplayEventWaker displayEvents;

private:
    void timerCallback() override;
    // Gives the meter row what the rest of the editor leaves of widthLimit().
    void fitMeters();
    bool fitting = false; // fitMeters runs (its re-fit climbs back here)
};
