// The configuration panel: which microphone, which beamformer, which
// orientation of the microphone, the low-frequency cut-off and the presence
// boost, each a row of icon buttons. A choice is written at once into the
// graph description (output 0; the orientation also into output 1, the
// sound-field view's) as one graph edit (graph/graphedits_juce.h). A
// microphone's is rebuilt at once; the other rows' edits are prepared: the
// outputs are built on the edits' worker while the old output plays and the
// clicked button shows the pending choice, then swapped in on the message
// thread; a click meanwhile supersedes the build (it carries both choices).
// The rows that depend on a choice fill once it is in. The rows show a status: the Microphone row whether the
// chosen microphone is connected, the Orientation row whether the
// microphone's accelerometer agrees with the chosen orientation (animate).
//
// The rows fill through the rows' notifications: the Microphone row's branch
// fills the Beamformer row, whose first selection notifies (asynchronously)
// and fills the Orientation row, whose first selection notifies again. The
// panel keeps no copy of the settings: every row is built from the
// description and the product configuration.
//
// Failures: a setter that finds no such beamformer or orientation, a rebuild
// that cannot build an output or anything else thrown while a row is applied
// is caught in the row's handler or when the prepared edit is swapped in (an
// exception must not leave a button's callback). What the edit changed before
// the failure stays in the description, the reason is kept (lastError) and
// logged, and the rows are re-selected from the description once the click is
// over: the user sees the choice go back.
//
// Threads: message thread only. The handlers and updateConnected allocate
// (rows, icons); a microphone's choice rebuilds the graph synchronously, the
// others only swap in outputs built on the edits' worker (an output's kernel
// set-up takes up to a few hundred milliseconds there). animate allocates
// nothing but the configuration's look-ups.
#pragma once

#include "animated.h"
#include "buttonrow.h"
#include "flexcomponent.h"
#include "logo.h"

#include "formats/decodeJSON.h"
#include "graph/graphedits_juce.h"
#include "graph/inputstate.h"

#include <string>

namespace tervik
{
// The orientation check of one orientation of the configuration: the level
// (0 white, 1 orange, 2 red) for an accelerometer vector g (x, y, z, any unit).
// With n = sqrt(|g|^2 + 0.01), in single precision:
// - rank 2: c = |a.g| / n with a the first column of "rot"; 0 when
//   c < 0.34202012, 1 below 0.86602545, else 2 (the first axis must lie within
//   about 20 degrees of the horizontal);
// - rank 3: c = (b.g) / n with b the third column of "rot", signed; 0 when
//   c > 0.9396926, 1 when c > 0.49999997, else 2 (the third axis must point
//   within 20 degrees of the measured vector);
// - any other rank (absent: 0), or no 3 x 3 array of numbers in "rot": 0.
// Never throws.
int orientationLevel(const JSON::BasicValueRef<char>& orientation, const float g[3]) noexcept;
} // namespace tervik

class Config : public juce::Component,
               public ButtonRow::Listener,
               public juce::Button::Listener,
               public Animated,
               public FlexComponent
{
public:
    // Builds the panel on `state`, whose edits are released into `input` (the
    // host's current input): the LF cutoff and Presence rows from output 0, then
    // updateConnected(), which applies the Microphone row, fills the Beamformer
    // row and rebuilds the graph. The two rows that depend on it fill when the
    // message loop delivers their notifications.
    Config(tervik::InputState& state, tervik::InputSlot& input);
    ~Config() override;

    // Refills the Microphone row from the connected microphones (a chosen
    // serial that is not connected stays as an extra button, red when
    // selected; none at all shows one "N/C"), applies it and re-fits.
    void updateConnected();

    // Applies the row's selected label to the description as one graph edit.
    void buttonRowChanged(ButtonRow* row) override;
    // The panel listens to no plain button.
    void buttonClicked(juce::Button*) override {}

    // The orientation check on the Orientation row: the current input's
    // accelerometer against output 0's orientation (orientationLevel). Without
    // output 0 the row keeps its level; without a current input it shows 0.
    // The selected button always shows the level, also one selected by a click
    // after the level last changed. Skips the tick while another thread edits
    // the description.
    void animate() override;

    // Beamformer grid (beamformerRows rows), logo width matching it, re-fit.
    void resized() override;

    // The reason of the last failure a row's handler caught, empty when none.
    const std::string& lastError() const noexcept { return failure; }

    FlexGroup leftColumn;
    FlexGroup rightColumn;
    FlexGroup topRow;
    ButtonRow microphoneRow;
    ButtonRow beamformerRow;
    ButtonRow orientationRow;
    ButtonRow lfRow;
    ButtonRow presenceRow;
    FlexGroup logoGroup;
    LogoComponent logo;
    // The last orientation chosen in an Orientation row of two or more buttons:
    // taken over when the beamformer changes (a one-orientation beamformer such
    // as the raw array does not overwrite it).
    std::string rememberedOrientation;
    tervik::InputState& inputState;
    tervik::InputSlot& currentInput;
    // Every choice is one of these edits (graph/graphedits_juce.h).
    tervik::GraphEdits graph;

    // A choice is being built: its row shows it, the description and the
    // rendered output still have the previous one.
    bool pending() const noexcept { return graph.pending(); }

private:
    // The row's choice as one graph edit; `done` gets its outcome, at once or
    // after the worker's build.
    void applyRow(ButtonRow* row, const std::string& label, const tervik::GraphEdits::Done& done);
    // The edit of a row's choice is in the graph (or failed).
    void rowApplied(ButtonRow* row, const std::string& label, const tervik::GraphEdits::Outcome& outcome);
    void noteFailure(const std::string& failed);
    // What follows an applied choice: the rows that depend on it, the
    // remembered orientation.
    void showRowApplied(ButtonRow* row, const std::string& label);
    void fillBeamformerRow(const tervik::OutputState& out0);
    void fillOrientationRow(const tervik::OutputState& out0);
    void fillLfAndPresenceRows();
    // After a failure: rebuilds the rows from the description, later on the
    // message thread (the failing row may be inside its button's click).
    void showDescriptionLater();
    void showDescription();

    std::string failure;
};
