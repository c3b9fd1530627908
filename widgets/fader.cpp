/*
 * Draws a vertical slider whose text, fill height and double-click target all follow one of two
 * value modes. getValueText and getFillPosition read the slider value either as a scale position
 * or, when linearGain is set, as a gain mapped through the scale's dB conversion. paint combines
 * both, and mouseDoubleClick asks unityValue for the reset target on every double-click.
 */
#include "fader.h"

#include "lookandfeel.h"

#include <cmath>

Fader::Fader(const VU* dBScale, bool linear)
    : juce::Slider(juce::Slider::LinearBarVertical, juce::Slider::NoTextBox), linearGain(linear),
      scale(dBScale)
{
}

Fader::~Fader() = default;

juce::String Fader::getValueText() const
{
    // Through the level, as the plug-in's parameter prints it: position 0 is
    // silence (level 0, "–∞"), not the scale's -9999 dB.
    const auto v = static_cast<float>(getValue());
    return VU::levelToString(linearGain ? v : scale->positionToLevel(v), 0);
}

double Fader::unityValue() const
{
    return linearGain ? 1.0 : static_cast<double>(scale->dBToPosition(0.0f));
}

void Fader::mouseDoubleClick(const juce::MouseEvent& event)
{
    setDoubleClickReturnValue(true, unityValue());
    juce::Slider::mouseDoubleClick(event);
}

float Fader::getFillPosition() const
{
    const double v = getValue();
    float f;
    // In linear-gain mode a gain below 1e-12 counts as the bottom of the scale and skips the dB
    // conversion; clamping keeps gains above the scale's top at full height.
    if (!linearGain)
        f = static_cast<float>(v);
    else if (v < 1e-12)
        f = 0.0f;
    else
        f = juce::jlimit(0.0f, 1.0f, scale->dBToPosition(VU::levelToDB(static_cast<float>(v))));
    return std::isfinite(f) ? f : 0.0f;
}

void Fader::paint(juce::Graphics& g)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const int w = getWidth(), h = getHeight();
    const auto text = getValueText();
    const float corner = static_cast<float>(lf.cornerSize);
    const juce::Rectangle<float> body(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h));
    const juce::Rectangle<int> strip(0, h - lf.titleHeight - lf.groupPadding / 2, w, lf.titleHeight);

    g.setColour(lf.midGrey);
    g.fillRoundedRectangle(body, corner);
    g.setFont(static_cast<float>(lf.textHeight));
    g.setColour(lf.lightGrey);
    g.drawText(text, strip, juce::Justification::centred, false);

    if (getValue() == 0.0) return;
    const float f = getFillPosition();
    // Example: with h = 200 and f = 0.25, top = 150, so the clip keeps the lowest 50 pixels and
    // refilling the whole rounded body shows only its bottom part with the rounded corners.
    const int top = static_cast<int>((1.0f - f) * static_cast<float>(h));
    g.reduceClipRegion(0, top, w, h - top);
    const auto white = lf.statusColours[0];
    g.setGradientFill(juce::ColourGradient(white.interpolatedWith(lf.accent, 0.5f), static_cast<float>(w / 2),
                                           static_cast<float>(h / 4),
                                           white.interpolatedWith(lf.accentDark, 0.5f), 0.0f, 0.0f, true));
    g.fillRoundedRectangle(body, corner);
    g.setColour(lf.darkGrey);
    // Drawn again inside the clip, the text turns dark only where the fill covers it; above the
    // fill the light text drawn earlier stays.
    g.drawText(text, strip, juce::Justification::centred, false);
}

juce::FlexItem Fader::getFlexItem()
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    return fixedItem(lf.faderWidth, lf.faderHeight);
}
