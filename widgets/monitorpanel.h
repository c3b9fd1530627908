// The monitor panel of the application's document window and of the plug-in's
// editor: the sound-field view ("Front", the view, "Back" below it), the gain
// fader with one level meter per channel of the monitor output ("Gain
// [Pa/FS]"), and a place under the view for the owner's transport (the
// application's position bar and transport buttons; the plug-in has none).
//
//   MonitorPanel (row)
//     viewColumn (column; only with something under the view)
//       viewGroup "Front": the view, the label "Back"
//       the owner's transport
//     gainGroup "Gain [Pa/FS]": the fader, the meter row
//
// The arrangement is the owner's: the application has the view on the left,
// the top edges aligned; the plug-in the gain on the left, centred.
//
// The panel lays out, paints and forwards. What it shows comes from a
// MonitorFeed (monitorfeed.h): the owner's timer, every MonitorFeed::kTickMs
// while the transport runs, calls tick() with the live graph's current input;
// clear() empties meters and view when the transport ends. A tick while the
// panel is not seen (see seen()) does nothing: no output is read, nothing is
// analysed or repainted. The feed's worker renders the view output and makes
// the view's analysis and picture (ViewComponent::prepare); the tick that
// takes them shows them (ViewComponent::present), so painting only draws.
//
// The gain, one of two ways:
// - attachGain: the fader shows and sets a host parameter's linear gain (the
//   plug-in's "gain"), which the meters follow;
// - otherwise the fader shows a position on the fader scale (faderScale); a
//   move reports the linear gain through onGainChange, and showGain places
//   the fader at a gain. The meters follow the gain the fader shows.
//
// Threads: message thread only (the feed's worker calls view.prepare).
// Construction allocates (the view's 3.8 MB, the feed's worker); tick
// allocates only when the monitor gains channels (new meters); clear waits
// for the worker's job in hand (one render and picture, about a millisecond).
#pragma once

#include "fader.h"
#include "flexcomponent.h"
#include "monitorfeed.h"
#include "viewcomponent.h"
#include "vu.h"
#include "vumeter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace tervik
{
class InputBase;
}

class MonitorPanel : public FlexGroup
{
public:
    enum class Arrangement
    {
        viewLeft, // the view (with the transport under it), then the gain; top edges aligned
        gainLeft, // the gain, then the view; centred
    };

    // `underView` (not owned, may be null) goes under the view.
    explicit MonitorPanel(Arrangement arrangement, juce::Component* underView = nullptr);
    ~MonitorPanel() override;

    // The fader shows and sets `parameter` (linear gain); the meters follow it.
    void attachGain(juce::AudioParameterFloat& parameter);
    // Position mode: places the fader at `gain` (notifying onGainChange
    // asynchronously) and shows it on the meters.
    void showGain(float gain);
    // Position mode: the linear gain of the fader's position.
    float gain() const;
    // Position mode: the fader moved to `gain`.
    std::function<void(float gain)> onGainChange;

    // One tick of the feed from `input`'s outputs into the meters and the
    // view (the view one tick behind: see MonitorFeed), when the panel is
    // seen; nothing when it is not or `input` is null.
    void tick(const std::shared_ptr<tervik::InputBase>& input);
    // The panel and every ancestor below the top visible, and the top, when
    // it is a window on the desktop, visible and not minimised. A panel on no
    // window (a test, a picture drawn off screen) counts as seen: whoever
    // draws it wants it current. Whether the window is minimised is a round
    // trip to the display server (tervik::windowMinimised): asked at most
    // every kMinimisedCheckMs.
    bool seen() const;
    static constexpr std::uint32_t kMinimisedCheckMs = 250;
    // Empties the meters' bars and history and the view; a view block still
    // being rendered is dropped.
    void clear();

    void resized() override;

    FlexGroup viewColumn{juce::FlexBox::Direction::column, false};
    FlexGroup viewGroup{juce::FlexBox::Direction::column, true};
    // The sound-field view: kViewFrames-frame blocks at kRate, at the
    // look-and-feel's view size (256 when that is 0).
    ViewComponent view;
    FlexLabel backLabel;
    FlexGroup gainGroup{juce::FlexBox::Direction::row, true};
    Fader fader{&faderScale};
    VUMeter_multichannel meters{meterScale};
    // The gain the meters show in position mode; attached to no processor.
    juce::AudioParameterFloat shownGain;
    MonitorFeed feed;

private:
    void faderMoved();

    // The window's minimised state when last asked, and when (message thread).
    mutable bool minimised = false;
    mutable std::uint32_t minimisedAskedAt = 0;
    mutable bool minimisedAsked = false;

    std::unique_ptr<juce::SliderParameterAttachment> attachment;
};
