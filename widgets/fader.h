// The vertical gain control of the document panel and the plug-in editor: a
// rounded grey bar whose lower part fills with a light accent gradient up to
// the value's position on a dB scale, with the value in dB printed near the
// bottom (light on the bar, dark within the fill). Value, range, dragging and
// listeners are juce::Slider's; the fader only replaces the drawing.
//
// Two value modes, chosen by the owner:
// - position mode (linearGain false): the value is the position on the scale,
//   0 to 1; the owner turns it into a gain with the scale's inverse mapping;
// - linear-gain mode (linearGain true): the value is the linear gain, placed
//   by the scale's mapping of its dB value (the plug-in's "gain" parameter).
// A non-finite position shows no fill (the bottom of the scale). The value
// text is the plug-in parameter's (VU::levelToString): the bottom of the
// scale, no gain at all, reads "–∞" in both modes. A double-click returns the
// fader to 0 dB.
//
// Threads: message thread only.
#pragma once

#include "flexcomponent.h"
#include "vu.h"

class Fader : public juce::Slider, public FlexComponent
{
public:
    // `dBScale` is not owned and must outlive the fader; `linear` chooses the
    // linear-gain mode.
    explicit Fader(const VU* dBScale = &faderScale, bool linear = false);
    ~Fader() override;

    void paint(juce::Graphics&) override;
    // faderWidth x faderHeight with margins of spacing/2.
    juce::FlexItem getFlexItem() override;

    // The value as the fader prints it.
    juce::String getValueText() const;
    // The value of 0 dB in the current mode (gain 1).
    double unityValue() const;
    // Sets the double-click value to unityValue() (the mode may have changed
    // since construction), then lets the slider handle the double-click.
    void mouseDoubleClick(const juce::MouseEvent&) override;
    // The filled fraction of the height, 0 to 1.
    float getFillPosition() const;

    bool linearGain;
    const VU* scale;
};
