// The one look-and-feel of both programs: every size and colour the widgets and
// panels use, the popup-menu font and the tooltip's shape. Widgets read the
// metrics from the single instance whenever they lay out or paint; nothing
// copies them, so a value changed here changes every widget.
//
// Life cycle: getInstance() makes the instance on first use and JUCE deletes it
// while it shuts down (the instance is held by a juce::DeletedAtShutdown
// object), after the windows that attach it are gone and before the message
// manager dies. It therefore outlives every component that uses it, never dies
// after JUCE has shut down, and a later JUCE session (a plug-in loaded again in
// the same process) gets a fresh one. Components attach it with
// juce::Component::setLookAndFeel; JUCE holds it by weak reference.
//
// Threads: message thread only (layout and painting). Construction is
// serialised by a lock, so a first call from two threads makes one instance.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace tervik
{
class LookAndFeel : public juce::LookAndFeel_V4
{
public:
    // The single instance; made on first use (allocates then), afterwards one
    // atomic load. Must not be called while JUCE is shutting down.
    static LookAndFeel& getInstance();

    LookAndFeel();
    ~LookAndFeel() override = default;

    // Metrics, in pixels.
    const int buttonSize = 45;      // side of an icon button
    const int spacing = 5;          // fixed-size widgets and framed groups have margins of spacing/2
    const int titleHeight = 18;     // title strip of framed groups, labels, the fader's value strip
    const int textHeight = 14;      // font height of titles, button texts, values, tooltips
    const int popupFontHeight = 16; // popup menus
    const int rowCols = 2;          // grid columns of the short rows of the configuration panel
    const int beamformerRows = 5;   // grid rows of the beamformer row
    const int groupPadding = 20;    // added once to each dimension of a framed group; corner radius /2
    const int faderWidth = 45;
    const int faderHeight = 339;
    const int cornerSize = 11; // corner radius of icon buttons and of the fader
    const int vuWidth = 12;    // one meter bar
    const int vuHeight = 339;
    const int viewSize = 318; // side of the sound-field view
    const int logoInset = 5;
    const int logoHeight = 57; // logo artwork area

    // Colours.
    const juce::Colour accent{juce::Colour::fromString("ffccc0bb")}; // selected buttons, fader fill
    const juce::Colour accentDark;                                   // accent / 1.15 per channel
    // Every text keeps a contrast of at least 4.5:1 to what it is drawn on
    // (lightGrey on midGrey, darkGrey on the selected buttons' light bodies,
    // groupText on groupFill, meterScale on black).
    const juce::Colour darkGrey{juce::Colour::fromString("ff111111")};
    const juce::Colour midGrey{juce::Colour::fromString("ff555555")};
    const juce::Colour lightGrey{juce::Colour::fromString("ffcccccc")};
    // Status levels 0 (normal), 1 (warning), 2 (error): the on-colour of the
    // selected button of a button row; level 0 is also the fader fill's base.
    const std::array<juce::Colour, 3> statusColours{juce::Colour::fromString("ffffffff"),
                                                    juce::Colour::fromString("ffff9600"),
                                                    juce::Colour::fromString("ffff0000")};
    const juce::Colour groupFill{juce::Colour::fromString("ff666666")};
    const juce::Colour groupText{juce::Colour::fromString("ffeeeeee")};
    const juce::Colour editorBackground{juce::Colour::fromString("ff222222")};
    const juce::Colour meterScale{
        juce::Colour::fromString("ff808080")}; // the meters' ticks and numbers, on black

    // A plain font of popupFontHeight, whatever the menu item.
    juce::Font getPopupMenuFont() override;

    // A box of the laid-out text plus 14 pixels each way, beside the pointer on
    // the side away from the parent area's centre, kept inside the area (cut to
    // its size when larger).
    juce::Rectangle<int> getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                          juce::Rectangle<int> parentArea) override;

    // Rounded box (radius 5) with a one-pixel outline and the centred text.
    void drawTooltip(juce::Graphics&, const juce::String& text, int width, int height) override;

    // A message box as the framework draws it, but with its icon wholly
    // inside the box (alertIconBounds) instead of running off its corner.
    void drawAlertBox(juce::Graphics&, juce::AlertWindow&, const juce::Rectangle<int>& textArea,
                      juce::TextLayout&) override;
    // Where a message box of `box` (its local bounds) draws its icon: a
    // square in the left column that the box keeps free for it, at least
    // alertIconMargin from every edge of the box.
    static juce::Rectangle<int> alertIconBounds(juce::Rectangle<int> box);
    static constexpr int alertIconColumn = 80; // the framework's left column of a box with an icon
    static constexpr int alertIconMargin = 12;

    // A bar as the framework draws it, but its text ("50%") is drawn twice,
    // each time clipped to one part (the fill, the empty rest) in darkGrey or
    // lightGrey, whichever that part is not: readable on both, also where it
    // straddles the fill's edge. Indeterminate bars are the framework's.
    void drawProgressBar(juce::Graphics&, juce::ProgressBar&, int width, int height, double progress,
                         const juce::String& textToShow) override;

    // The tooltip's text: bold, textHeight, centred, lines of balanced length
    // at most 400 pixels wide. Allocates.
    juce::TextLayout layoutTooltipText(const juce::String& text, juce::Colour colour) const;
};
} // namespace tervik
