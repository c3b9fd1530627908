// Icon buttons drawn headless: the icon only ever in the foreground colour,
// the state colours, the disabled strike and the text of a button without icon.
#include "illubutton.h"
#include "widget_fixture.h"

#include "formats/configfile.h"

using tervik::test::onUi;

namespace
{
// A drawing in saturated colours: a red square in the middle, a blue bar at
// the top and a green dot at the bottom, on a white ground that spans the
// drawing, so that it is placed one to one on the button, and a transparent
// strip on its right.
const char* const colourfulSvg = R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="45" height="45" viewBox="0 0 45 45">
  <rect x="0" y="0" width="37" height="45" fill="#ffffff"/>
  <rect x="44" y="44" width="1" height="1" fill="#ffffff"/>
  <rect x="15" y="15" width="15" height="15" fill="#ff0000"/>
  <rect x="10" y="4" width="25" height="6" fill="#0000ff"/>
  <circle cx="22.5" cy="38" r="4" fill="#00ff00"/>
</svg>)";

// The colour between `body` and `ink` for a coverage of alpha / 255.
juce::Colour blend(juce::Colour body, juce::Colour ink, int alpha)
{
    return body.interpolatedWith(ink, float(alpha) / 255.0f);
}

int spread(juce::Colour c)
{
    return std::max({c.getRed(), c.getGreen(), c.getBlue()}) -
           std::min({c.getRed(), c.getGreen(), c.getBlue()});
}

struct Button
{
    explicit Button(const juce::String& svg) : button("", svg)
    {
        const int side = tervik::LookAndFeel::getInstance().buttonSize;
        button.setBounds(0, 0, side, side);
    }
    IlluButton button;
};
} // namespace

TEST(IlluButton, IconIsPaintedOnlyInTheForegroundColour)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            Button b(colourfulSvg);
            ASSERT_NE(b.button.icon, nullptr);
            const auto image = tervik::test::snapshot(b.button);
            tervik::test::keep(image, "illubutton-colourful.png");

            // Off: body midGrey, icon lightGrey. No pixel is coloured.
            int worst = 0;
            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                    if (image.getPixelAt(x, y).getAlpha() == 255)
                        worst = std::max(worst, spread(image.getPixelAt(x, y)));
            EXPECT_LE(worst, 1);

            // Each source colour's darkness is its coverage: red, green and blue
            // are each (765 - 255) / 3 = 170 of 255 opaque.
            const auto ink170 = blend(lf.midGrey, lf.lightGrey, 170);
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(22, 22), ink170), 2); // red square
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(22, 7), ink170), 2);  // blue bar
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(22, 38), ink170), 2); // green dot
            // White and transparent ground both show the body.
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(5, 22), lf.midGrey), 1);
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(40, 22), lf.midGrey), 1);

            // On: the foreground is darkGrey; the icon is still grey.
            b.button.setToggleState(true, juce::dontSendNotification);
            const auto on = tervik::test::snapshot(b.button);
            EXPECT_LE(spread(on.getPixelAt(22, 22)), 1);
            const auto body = on.getPixelAt(40, 22);
            EXPECT_LE(tervik::test::colourDistance(on.getPixelAt(22, 22), blend(body, lf.darkGrey, 170)), 3);
        });
}

TEST(IlluButton, EveryBeamformerIconDrawsAsAGreyMask)
{
    const auto config = tervik::getConfigFile();
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            const auto bfs = config->root.lookup("beamformers");
            for (unsigned i = 0; i < config->getNbeamformers(); ++i)
            {
                const std::string iconName = bfs.lookup(i).lookup("icon");
                Button b(juce::String(tervik::config_load(iconName)));
                ASSERT_NE(b.button.icon, nullptr) << iconName;
                const auto image = tervik::test::snapshot(b.button);
                int inked = 0, coloured = 0;
                for (int y = 0; y < image.getHeight(); ++y)
                    for (int x = 0; x < image.getWidth(); ++x)
                    {
                        const auto c = image.getPixelAt(x, y);
                        if (c.getAlpha() < 255) continue;
                        coloured += spread(c) > 1;
                        inked += c.getRed() > lf.midGrey.getRed() + 8;
                    }
                EXPECT_EQ(coloured, 0) << iconName;
                EXPECT_GT(inked, 40) << iconName; // the mark shows
            }
        });
}

TEST(IlluButton, StatesBrightenTheColours)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            Button b("");
            const juce::Point<int> body(22, 30);
            EXPECT_EQ(tervik::test::snapshot(b.button).getPixelAt(body.x, body.y), lf.midGrey);
            const auto once = lf.midGrey.brighter(0.2f), twice = once.brighter(0.2f);
            EXPECT_EQ(once.getRed(), 113); // 255 - (255 - 85) / 1.2, truncated
            b.button.setState(juce::Button::buttonOver);
            EXPECT_EQ(tervik::test::snapshot(b.button).getPixelAt(body.x, body.y), once);
            b.button.setState(juce::Button::buttonDown);
            EXPECT_EQ(tervik::test::snapshot(b.button).getPixelAt(body.x, body.y), twice);
            b.button.setEnabled(false); // down but disabled: brightened once
            b.button.setState(juce::Button::buttonDown);
            EXPECT_EQ(tervik::test::snapshot(b.button).getPixelAt(body.x, body.y), once);

            // A selected button: the on-colour half-way to the accent at the
            // centre (w/2, h/4), half-way to the dark accent at the corner.
            Button on("");
            on.button.setColour(juce::TextButton::buttonOnColourId, juce::Colours::white);
            on.button.setToggleState(true, juce::dontSendNotification);
            const auto image = tervik::test::snapshot(on.button);
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(22, 11),
                                                   juce::Colours::white.interpolatedWith(lf.accent, 0.5f)),
                      1);
            EXPECT_LE(
                tervik::test::colourDistance(image.getPixelAt(22, 44),
                                             juce::Colours::white.interpolatedWith(lf.accentDark, 0.5f)),
                12); // near the far edge of the gradient
        });
}

TEST(IlluButton, DisabledButtonIsStruckThrough)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            juce::Component parent;
            Button b("");
            parent.addAndMakeVisible(b.button);
            const auto enabled = tervik::test::snapshot(b.button);
            EXPECT_EQ(enabled.getPixelAt(22, 22), lf.midGrey);

            // Disabled through an ancestor: the strike from bottom-left to top-right.
            parent.setEnabled(false);
            const auto image = tervik::test::snapshot(b.button);
            tervik::test::keep(image, "illubutton-disabled.png");
            for (int k : {8, 15, 22, 29, 36})
                EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(k, 44 - k), lf.lightGrey), 30) << k;
            EXPECT_EQ(image.getPixelAt(10, 10), lf.midGrey); // off the diagonal
            EXPECT_EQ(image.getPixelAt(34, 34), lf.midGrey);
            // Inside the rounded corners: nothing beyond the strike's ends.
            EXPECT_EQ(image.getPixelAt(1, 43).getAlpha(), 0);
        });
}

TEST(IlluButton, WithoutAnIconItShowsItsText)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            for (const char* svg : {"", "null", "<notsvg/>", "not XML"})
            {
                Button b(svg);
                EXPECT_EQ(b.button.icon, nullptr) << svg;
            }
            IlluButton text("OFF", "null");
            text.setBounds(0, 0, 45, 45);
            const auto image = tervik::test::snapshot(text);
            tervik::test::keep(image, "illubutton-text.png");
            // Light text in the middle strip, centred: its measured width.
            const int width = int(juce::Font(float(lf.textHeight)).getStringWidthFloat("OFF"));
            const int left = (45 - width) / 2;
            EXPECT_GT(tervik::test::countPixels(image, {left - 1, 14, width + 2, 17}, lf.lightGrey, 20), 15);
            EXPECT_EQ(tervik::test::countPixels(image, {0, 0, 45, 12}, lf.lightGrey, 20), 0);
            EXPECT_EQ(tervik::test::countPixels(image, {0, 14, left - 2, 17}, lf.lightGrey, 20), 0);
        });
}

TEST(IlluButton, SizeComesFromTheMetrics)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            IlluButton b("x", "");
            const auto item = b.getFlexItem();
            EXPECT_EQ(item.minWidth, float(lf.buttonSize));
            EXPECT_EQ(item.minHeight, float(lf.buttonSize));
            EXPECT_EQ(item.margin.left, float(lf.spacing / 2));
            EXPECT_EQ(item.margin.top, float(lf.spacing / 2));
            EXPECT_EQ(item.width, -1.0f);
            EXPECT_EQ(b.findColour(juce::TextButton::buttonColourId), lf.midGrey);
            EXPECT_EQ(b.getButtonText(), "x");
            EXPECT_EQ(b.getName(), "x");
        });
}
