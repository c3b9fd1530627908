#include "illubutton.h"

#include "lookandfeel.h"

#include <algorithm>

IlluButton::IlluButton(const juce::String& name, const juce::String& svgIcon) : juce::Button(name)
{
    setColour(juce::TextButton::buttonColourId, tervik::LookAndFeel::getInstance().midGrey);
    setIcon(svgIcon);
}

IlluButton::~IlluButton() = default;

void IlluButton::setIcon(const juce::String& svgIcon)
{
    icon.reset();
    if (auto xml = juce::XmlDocument::parse(svgIcon)) icon = juce::Drawable::createFromSVG(*xml);
    repaint();
}

bool IlluButton::hitTest(int x, int y)
{
    return juce::Component::hitTest(x, y);
}

juce::FlexItem IlluButton::getFlexItem()
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const float side = static_cast<float>(lf.buttonSize);
    juce::FlexItem item(*this);
    item.currentBounds = {0.0f, 0.0f, side, side};
    item.minWidth = side;
    item.minHeight = side;
    item.margin = juce::FlexItem::Margin(static_cast<float>(lf.spacing / 2));
    return item;
}

void IlluButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const int w = getWidth(), h = getHeight();

    juce::Colour c1, c2, f;
    if (getToggleState())
    {
        const auto on = findColour(juce::TextButton::buttonOnColourId);
        c1 = on.interpolatedWith(lf.accent, 0.5f);
        c2 = on.interpolatedWith(lf.accentDark, 0.5f);
        f = lf.darkGrey;
    }
    else
    {
        c1 = c2 = findColour(juce::TextButton::buttonColourId);
        f = lf.lightGrey;
    }
    const auto brighten = [&]
    {
        c1 = c1.brighter(0.2f);
        c2 = c2.brighter(0.2f);
        f = f.brighter(0.2f);
    };
    if (highlighted || down) brighten();
    if (down && isEnabled()) brighten();

    g.setGradientFill(
        juce::ColourGradient(c1, static_cast<float>(w / 2), static_cast<float>(h / 4), c2, 0.0f, 0.0f, true));
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h),
                           static_cast<float>(lf.cornerSize));

    const juce::Rectangle<float> area(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h));
    g.setColour(f);
    if (icon != nullptr)
    {
        // Rendered at the device's pixel density on an opaque white ground, so
        // the straight and premultiplied values agree; coverage is the pixel's
        // darkness. The mask has an alpha channel only: no colour of the SVG can
        // reach the screen, only the foreground colour that fills it.
        const float s = g.getInternalContext().getPhysicalPixelScaleFactor();
        const int iw = std::max(1, static_cast<int>(static_cast<float>(w) * s));
        const int ih = std::max(1, static_cast<int>(static_cast<float>(h) * s));
        juce::Image rendered(juce::Image::ARGB, iw, ih, false);
        {
            juce::Graphics ig(rendered);
            ig.fillAll(juce::Colours::white);
            icon->drawWithin(
                ig, juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(iw), static_cast<float>(ih)),
                juce::RectanglePlacement::centred, 1.0f);
        }
        juce::Image mask(juce::Image::SingleChannel, iw, ih, false);
        {
            const juce::Image::BitmapData src(rendered, juce::Image::BitmapData::readOnly);
            juce::Image::BitmapData dst(mask, juce::Image::BitmapData::writeOnly);
            for (int y = 0; y < ih; ++y)
                for (int x = 0; x < iw; ++x)
                {
                    const auto c = src.getPixelColour(x, y);
                    const int alpha = (765 - c.getRed() - c.getGreen() - c.getBlue()) / 3;
                    *dst.getPixelPointer(x, y) = static_cast<juce::uint8>(alpha);
                }
        }
        g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
        g.drawImage(mask, area, juce::RectanglePlacement::centred, true);
    }
    else if (getButtonText().isNotEmpty())
    {
        g.setFont(static_cast<float>(lf.textHeight));
        g.drawText(getButtonText(), area, juce::Justification::centred, true);
    }

    if (!isEnabled())
    {
        const float o = static_cast<float>(lf.cornerSize / 2) / 1.4142135f;
        g.drawLine(o, static_cast<float>(h) - o, static_cast<float>(w) - o, o, static_cast<float>(w) / 20.0f);
    }
}
