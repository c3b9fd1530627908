// The program's square push or toggle button: a rounded body with a soft
// radial gradient, showing a monochrome icon drawn from SVG text or, without
// an icon, its text.
//
// The icon is painted only in the button's foreground colour, whatever colours
// the SVG uses: it is rendered on white and its darkness becomes the coverage
// of a single-channel mask (darker source pixels more opaque), which is then
// filled with the foreground colour. Colours come from the look-and-feel and
// from the button's juce::TextButton::buttonColourId (off) and
// buttonOnColourId (on) colours; a disabled button gets a diagonal strike.
//
// Threads: message thread only. setIcon parses and allocates; painting
// allocates the mask image.
#pragma once

#include "flexcomponent.h"

#include <memory>

class IlluButton : public juce::Button, public FlexComponent
{
public:
    // A button named and labelled `name`, body colour midGrey, with the icon of
    // `svgIcon` (none when the text is not SVG).
    IlluButton(const juce::String& name, const juce::String& svgIcon);
    ~IlluButton() override;

    // Replaces the icon by the SVG document in `svgIcon`; empty text, text that
    // is not XML (such as "null") or XML that is not SVG removes it.
    void setIcon(const juce::String& svgIcon);

    bool hitTest(int x, int y) override;
    void paintButton(juce::Graphics&, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;
    // buttonSize square with margins of spacing/2.
    juce::FlexItem getFlexItem() override;

    std::unique_ptr<juce::Drawable> icon;
    // How much of the accent mixes into the on colour when toggled on (0: the
    // on colour itself).
    float onTint = 0.5f;
};
