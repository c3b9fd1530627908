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
    const int side = tervik::LookAndFeel::getInstance().buttonSize;
    return fixedItem(side, side);
}

namespace
{
// The body's gradient colours and the foreground: the on colour `tint` of the
// way towards the accent when toggled on, the button colour otherwise; a fifth brighter while
// highlighted or held, and again while held when enabled.
struct Shades
{
    juce::Colour inner, outer, foreground;
};

Shades shadesOf(const juce::Button& b, float tint, bool highlighted, bool down)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    Shades s;
    if (b.getToggleState())
    {
        const auto on = b.findColour(juce::TextButton::buttonOnColourId);
        s.inner = on.interpolatedWith(lf.accent, tint);
        s.outer = on.interpolatedWith(lf.accentDark, tint);
        s.foreground = lf.darkGrey;
    }
    else
    {
        s.inner = s.outer = b.findColour(juce::TextButton::buttonColourId);
        s.foreground = lf.lightGrey;
    }
    const auto brighten = [&s]
    {
        s.inner = s.inner.brighter(0.2f);
        s.outer = s.outer.brighter(0.2f);
        s.foreground = s.foreground.brighter(0.2f);
    };
    if (highlighted || down) brighten();
    if (down && b.isEnabled()) brighten();
    return s;
}

// The icon's coverage at `iw` x `ih` pixels: rendered on an opaque white
// ground, so the straight and premultiplied values agree, and each pixel's
// darkness becomes its alpha. The mask has an alpha channel only: no colour of
// the SVG can reach the screen, only the foreground colour that fills it.
juce::Image iconMask(const juce::Drawable& icon, int iw, int ih)
{
    juce::Image rendered(juce::Image::ARGB, iw, ih, false);
    {
        juce::Graphics ig(rendered);
        ig.fillAll(juce::Colours::white);
        icon.drawWithin(ig,
                        juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(iw), static_cast<float>(ih)),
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
    return mask;
}
} // namespace

void IlluButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const int w = getWidth(), h = getHeight();
    const Shades shades = shadesOf(*this, onTint, highlighted, down);

    g.setGradientFill(juce::ColourGradient(shades.inner, static_cast<float>(w / 2), static_cast<float>(h / 4),
                                           shades.outer, 0.0f, 0.0f, true));
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h),
                           static_cast<float>(lf.cornerSize));

    const juce::Rectangle<float> area(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h));
    g.setColour(shades.foreground);
    if (icon != nullptr)
    {
        // At the device's pixel density.
        const float s = g.getInternalContext().getPhysicalPixelScaleFactor();
        const int iw = std::max(1, static_cast<int>(static_cast<float>(w) * s));
        const int ih = std::max(1, static_cast<int>(static_cast<float>(h) * s));
        g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
        g.drawImage(iconMask(*icon, iw, ih), area, juce::RectanglePlacement::centred, true);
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
