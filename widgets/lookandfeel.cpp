/*
 * Provides one shared look-and-feel holding the program's metrics and colours, and replaces the
 * JUCE V4 drawing of progress bars, popup menu fonts, tooltips and alert boxes. getInstance
 * creates it lazily inside a DeletedAtShutdown holder, so every caller shares one object until
 * JUCE shuts down. getTooltipBounds and drawTooltip both lay text out through layoutTooltipText,
 * so the measured box fits the drawn text, and drawAlertBox places its icon with alertIconBounds.
 */
#include "lookandfeel.h"

#include <algorithm>

namespace tervik
{
namespace
{
// Owns the instance for JUCE: deleted by juce::DeletedAtShutdown::deleteAll()
// while JUCE shuts down, which also clears the singleton so that the next
// session makes a new one.
class Holder : public juce::DeletedAtShutdown
{
public:
    ~Holder() override { clearSingletonInstance(); }

    LookAndFeel lookAndFeel;

    JUCE_DECLARE_SINGLETON(Holder, false)
};
JUCE_IMPLEMENT_SINGLETON(Holder)

// Each of red, green and blue times 1/1.15, truncated; alpha kept.
juce::Colour darker(juce::Colour c)
{
    // Example: a channel of 100 gives 86.96, truncated to 86.
    const float f = 0.86956525f;
    return juce::Colour(static_cast<juce::uint8>(static_cast<float>(c.getRed()) * f),
                        static_cast<juce::uint8>(static_cast<float>(c.getGreen()) * f),
                        static_cast<juce::uint8>(static_cast<float>(c.getBlue()) * f), c.getAlpha());
}
} // namespace

LookAndFeel& LookAndFeel::getInstance()
{
    // A reference into the holder: it stays valid only until shutdown deletes the holder.
    return Holder::getInstance()->lookAndFeel;
}

// accentDark is computed from accent once, here at construction.
LookAndFeel::LookAndFeel() : accentDark(darker(accent))
{
    setColour(juce::ProgressBar::backgroundColourId, darkGrey);
    setColour(juce::ProgressBar::foregroundColourId, accent);
}

void LookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                  double progress, const juce::String& textToShow)
{
    // The negated range test also sends NaN and any value outside 0 to 1 to the stock drawing,
    // together with bars that have no text.
    if (!(progress >= 0.0 && progress <= 1.0) || textToShow.isEmpty())
    {
        juce::LookAndFeel_V4::drawProgressBar(g, bar, width, height, progress, textToShow);
        return;
    }
    // The bar without its text, then the text once per side.
    juce::LookAndFeel_V4::drawProgressBar(g, bar, width, height, progress, {});
    // Example: width 200 and progress 0.37 give edge 74; text left of x = 74 takes the colour
    // readable on the foreground, the rest the one readable on the background.
    const int edge = juce::roundToInt(static_cast<double>(width) * progress);
    g.setFont(static_cast<float>(height) * 0.6f);
    // Dark text on a light part, light text on a dark one, from the bar's own
    // colours (a window may set others).
    const auto readableOn = [this](juce::Colour c) { return c.getPerceivedBrightness() > 0.5f ? darkGrey : lightGrey; };
    const std::pair<juce::Rectangle<int>, juce::Colour> sides[] = {
        {{0, 0, edge, height}, readableOn(bar.findColour(juce::ProgressBar::foregroundColourId))},
        {{edge, 0, width - edge, height}, readableOn(bar.findColour(juce::ProgressBar::backgroundColourId))}};
    for (const auto& [side, colour] : sides)
    {
        // The saved state restores the clip after each pass, so the second side is not clipped by
        // the first; a side of zero width (edge at 0 or at width) is skipped.
        const juce::Graphics::ScopedSaveState state(g);
        if (!g.reduceClipRegion(side)) continue;
        g.setColour(colour);
        // The full text is drawn across the whole bar each time; only the clip decides which part
        // shows, so the two colours meet exactly at the edge.
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

juce::Font LookAndFeel::getPopupMenuFont()
{
    return juce::Font(static_cast<float>(popupFontHeight), juce::Font::plain);
}

juce::TextLayout LookAndFeel::layoutTooltipText(const juce::String& text, juce::Colour colour) const
{
    juce::AttributedString s;
    s.setJustification(juce::Justification::centred);
    s.setWordWrap(juce::AttributedString::byWord);
    s.append(text, juce::Font(static_cast<float>(textHeight), juce::Font::bold), colour);
    juce::TextLayout layout;
    // Lines wrap at 400 pixels, and balancing makes the wrapped lines similar in length.
    layout.createLayoutWithBalancedLineLengths(s, 400.0f);
    return layout;
}

juce::Rectangle<int> LookAndFeel::getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                                   juce::Rectangle<int> parentArea)
{
    // Colour does not change the size, so black serves for measuring.
    const auto layout = layoutTooltipText(tipText, juce::Colours::black);
    const int w = static_cast<int>(layout.getWidth() + 14.0f);
    const int h = static_cast<int>(layout.getHeight() + 14.0f);
    // Example: in an area 1000 wide from x = 0, a pointer at x = 700 with w = 150 puts the box at
    // 538 on its left; a pointer at 300 puts it at 324.
    const int x =
        screenPos.x > parentArea.getX() + parentArea.getWidth() / 2 ? screenPos.x - w - 12 : screenPos.x + 24;
    const int y =
        screenPos.y > parentArea.getY() + parentArea.getHeight() / 2 ? screenPos.y - h - 6 : screenPos.y + 6;
    // Cut to the area, then moved inside it: a box as large as the area sits at
    // its origin (juce::Rectangle::constrainedWithin would move it outside).
    const int cw = std::min(w, parentArea.getWidth()), ch = std::min(h, parentArea.getHeight());
    return {std::clamp(x, parentArea.getX(), parentArea.getRight() - cw),
            std::clamp(y, parentArea.getY(), parentArea.getBottom() - ch), cw, ch};
}

void LookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height)
{
    const juce::Rectangle<float> box(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    g.setColour(findColour(juce::TooltipWindow::backgroundColourId));
    g.fillRoundedRectangle(box, 5.0f);
    g.setColour(findColour(juce::TooltipWindow::outlineColourId));
    // The half-pixel inset keeps the 1-pixel stroke inside the box rather than half outside it.
    g.drawRoundedRectangle(0.5f, 0.5f, std::max(0.0f, box.getWidth() - 1.0f),
                           std::max(0.0f, box.getHeight() - 1.0f), 5.0f, 1.0f);
    layoutTooltipText(text, findColour(juce::TooltipWindow::textColourId)).draw(g, box);
}
juce::Rectangle<int> LookAndFeel::alertIconBounds(juce::Rectangle<int> box)
{
    // Example: column 60, margin 10 and box height 100 give side = min(40, 80) = 40; a box 30 high
    // gives 10, and one under 20 high gives 0.
    const int side =
        std::max(0, std::min(alertIconColumn - 2 * alertIconMargin, box.getHeight() - 2 * alertIconMargin));
    return {box.getX() + alertIconMargin, box.getY() + alertIconMargin, side, side};
}

void LookAndFeel::drawAlertBox(juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&,
                               juce::TextLayout& textLayout)
{
    const float cornerSize = 4.0f;
    g.setColour(alert.findColour(juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle(alert.getLocalBounds().toFloat(), cornerSize, 2.0f);
    const auto bounds = alert.getLocalBounds().reduced(1);
    // Clipping to the inner rectangle keeps the fill from covering the inner half of the 2-pixel
    // outline just drawn.
    g.reduceClipRegion(bounds);
    g.setColour(alert.findColour(juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle(bounds.toFloat(), cornerSize);

    int iconSpaceUsed = 0;
    if (alert.getAlertType() != juce::MessageBoxIconType::NoIcon)
    {
        // The framework's shapes and colours, in a square that fits the box.
        const auto r = alertIconBounds(alert.getLocalBounds()).toFloat();
        juce::Path icon;
        char character = '!';
        juce::Colour colour(0x66ff2a00);
        if (alert.getAlertType() == juce::MessageBoxIconType::WarningIcon)
        {
            icon.addTriangle(r.getCentreX(), r.getY(), r.getRight(), r.getBottom(), r.getX(), r.getBottom());
            icon = icon.createPathWithRoundedCorners(5.0f);
        }
        else
        {
            colour = juce::Colour(0xff00b0b9).withAlpha(0.4f);
            character = alert.getAlertType() == juce::MessageBoxIconType::InfoIcon ? 'i' : '?';
            icon.addEllipse(r);
        }
        juce::GlyphArrangement glyph;
        glyph.addFittedText({r.getHeight() * 0.9f, juce::Font::bold},
                            juce::String::charToString(static_cast<juce::juce_wchar>(character)), r.getX(),
                            r.getY(), r.getWidth(), r.getHeight(), juce::Justification::centred, false);
        // The glyph outline joins the shape's path, and even-odd winding then cuts the character
        // out of the triangle or circle as a hole.
        glyph.createPath(icon);
        icon.setUsingNonZeroWinding(false);
        g.setColour(colour);
        g.fillPath(icon);
        // The text moves right by the icon column only when an icon is drawn.
        iconSpaceUsed = alertIconColumn;
    }

    g.setColour(alert.findColour(juce::AlertWindow::textColourId));
    const juce::Rectangle<int> text(bounds.getX() + iconSpaceUsed, 30, bounds.getWidth(),
                                    bounds.getHeight() - getAlertWindowButtonHeight() - 20);
    textLayout.draw(g, text.toFloat());
}

} // namespace tervik
