/*
 * Parses the embedded SVG logo once at construction and draws it fitted inside an inset border,
 * with the version text over it. Its flex size comes from the owner-set logoWidth and the inset
 * and height metrics, not from any children.
 */
#include "logo.h"

#include "embedded.h"
#include "lookandfeel.h"

#include <algorithm>

LogoComponent::LogoComponent() : version(tervik::softwareVersion())
{
    const auto svg = tervik::logoSvg();
    if (auto xml = juce::XmlDocument::parse(juce::String::fromUTF8(svg.data(), static_cast<int>(svg.size()))))
        artwork = juce::Drawable::createFromSVG(*xml);
    jassert(artwork != nullptr); // the embedded artwork always parses
}

LogoComponent::~LogoComponent() = default;

juce::FlexItem LogoComponent::getFlexItem()
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const float w = static_cast<float>(logoWidth);
    // The inset counts above and below, matching the 2 * logoInset that paint removes from the
    // height.
    const float h = static_cast<float>(lf.logoHeight + 2 * lf.logoInset);
    juce::FlexItem item(*this);
    item.currentBounds = {0.0f, 0.0f, w, h};
    item.minWidth = w;
    item.minHeight = h;
    return item;
}

void LogoComponent::resized()
{
    flexResized();
}

void LogoComponent::paint(juce::Graphics& g)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const int i = lf.logoInset;
    // Clamped at 0, so a component smaller than twice the inset gives an empty area rather than a
    // negative size.
    const int iw = std::max(0, getWidth() - 2 * i), ih = std::max(0, getHeight() - 2 * i);
    if (artwork != nullptr)
        artwork->drawWithin(g, juce::Rectangle<int>(i, i, iw, ih).toFloat(),
                            juce::RectanglePlacement::centred, 1.0f);
    g.setColour(lf.groupText);
    g.setFont(static_cast<float>(lf.textHeight));
    g.drawText(version, juce::Rectangle<int>(i, ih - lf.textHeight, iw, std::max(0, i + lf.textHeight)),
               juce::Justification::topRight, true);
}
