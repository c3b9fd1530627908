// The shared look-and-feel: colours computed from others, the contrast of every
// text to what it is drawn on, the tooltip's box and drawing, the popup font, and
// the embedded font in use.
#include "lookandfeel.h"
#include "vumeter.h"
#include "widget_fixture.h"

#include <algorithm>
#include <cmath>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using tervik::test::onUi;

namespace
{
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The relative luminance of an sRGB colour and the contrast ratio of two
// colours, as the web's accessibility guidelines define them.
double luminance(juce::Colour c)
{
    const auto linear = [](juce::uint8 v)
    {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.getRed()) + 0.7152 * linear(c.getGreen()) + 0.0722 * linear(c.getBlue());
}

double contrast(juce::Colour a, juce::Colour b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
} // namespace

TEST(LookAndFeel, ContrastFormulaOnKnownPairs)
{
    EXPECT_NEAR(contrast(juce::Colours::black, juce::Colours::white), 21.0, 1e-9);
    EXPECT_NEAR(contrast(juce::Colour(0xff777777), juce::Colours::white), 4.48, 0.01);
    EXPECT_NEAR(contrast(juce::Colours::red, juce::Colours::red), 1.0, 1e-9);
}

// Every text the widgets draw against its background: at least 4.5:1 (the
// level the accessibility guidelines ask of normal-sized text).
TEST(LookAndFeel, EveryTextIsReadableOnItsBackground)
{
    onUi(
        [&]
        {
            auto& lf = tervik::LookAndFeel::getInstance();
            struct Pair
            {
                const char* text;
                juce::Colour foreground, background;
            };
            std::vector<Pair> pairs = {
                {"framed group's title, the view's Back label, the logo's version", lf.groupText, lf.groupFill},
                {"unselected button's text, fader's value above its fill", lf.lightGrey, lf.midGrey},
                {"position bar's time on its thumb", lf.darkGrey, lf.lightGrey},
                {"tooltip", lf.findColour(juce::TooltipWindow::textColourId),
                 lf.findColour(juce::TooltipWindow::backgroundColourId)},
                {"label in a window", lf.findColour(juce::Label::textColourId),
                 lf.findColour(juce::ResizableWindow::backgroundColourId)},
                {"popup menu item", lf.findColour(juce::PopupMenu::textColourId),
                 lf.findColour(juce::PopupMenu::backgroundColourId)},
            };
            // A selected button (and the fader's value inside its fill): its
            // body runs from the on-colour mixed half with the accent to the
            // on-colour mixed half with the darker accent, for every status.
            for (const auto on : lf.statusColours)
                for (const auto body : {on.interpolatedWith(lf.accent, 0.5f), on.interpolatedWith(lf.accentDark, 0.5f)})
                    pairs.push_back({"selected button's text", lf.darkGrey, body});
            for (const auto& p : pairs)
                EXPECT_GE(contrast(p.foreground, p.background), 4.5)
                    << p.text << ": " << p.foreground.toDisplayString(false) << " on "
                    << p.background.toDisplayString(false);

            // The meter's scale as painted: the numbers' pixels on black.
            VUMeter meter;
            meter.setBounds(0, 0, lf.vuWidth, lf.vuHeight);
            const auto& scale = meter.scaleImage;
            ASSERT_TRUE(scale.isValid());
            double weakest = 21.0;
            int inked = 0;
            for (int y = 0; y < scale.getHeight(); ++y)
                for (int x = 0; x < scale.getWidth(); ++x)
                    if (const auto c = scale.getPixelAt(x, y); c != juce::Colours::black)
                    {
                        ++inked;
                        weakest = std::min(weakest, contrast(c, juce::Colours::black));
                    }
            EXPECT_GT(inked, 0) << "the scale has numbers";
            EXPECT_GE(weakest, 4.5) << "meter scale";
        });
}

// A progress bar's percentage as painted: on the fill and on the empty part,
// the strongest ink of the text reaches 4.5:1 against that part, also when the
// text straddles the fill's edge (the firmware and export bars, 360 x 20).
TEST(LookAndFeel, ProgressBarTextIsReadableOnFillAndBackground)
{
    onUi(
        [&]
        {
            auto& lf = tervik::LookAndFeel::getInstance();
            const juce::Colour fill = lf.findColour(juce::ProgressBar::foregroundColourId);
            const juce::Colour empty = lf.findColour(juce::ProgressBar::backgroundColourId);
            struct Case
            {
                double progress;
                bool inkOnFill, inkOnEmpty; // where the centred text lies
            };
            const Case cases[] = {{0.5, true, true}, {0.48, true, true}, {0.0, false, true}, {1.0, true, false}};
            for (const Case& c : cases)
            {
                SCOPED_TRACE(c.progress);
                double progress = c.progress;
                juce::ProgressBar bar(progress);
                bar.setLookAndFeel(&lf);
                bar.setBounds(0, 0, 360, 20);
                const juce::Image image = tervik::test::snapshot(bar);
                tervik::test::keep(image, ("progress-bar-" + std::to_string(juce::roundToInt(c.progress * 100)) + ".png").c_str());
                bar.setLookAndFeel(nullptr);
                // The text's box in the middle, each side kept a pixel off the
                // fill's (anti-aliased) edge.
                const int edge = juce::roundToInt(360.0 * c.progress);
                const juce::Rectangle<int> text(140, 2, 80, 16);
                const auto strongest = [&](juce::Rectangle<int> area, juce::Colour under, int& inked)
                {
                    double best = 1.0;
                    inked = 0;
                    for (int y = area.getY(); y < area.getBottom(); ++y)
                        for (int x = area.getX(); x < area.getRight(); ++x)
                            if (const auto p = image.getPixelAt(x, y); tervik::test::colourDistance(p, under) > 8)
                            {
                                ++inked;
                                best = std::max(best, contrast(p, under));
                            }
                    return best;
                };
                int inked = 0;
                const double onFill = strongest(text.withRight(std::min(text.getRight(), edge - 1)), fill, inked);
                EXPECT_EQ(inked > 0, c.inkOnFill) << inked;
                if (c.inkOnFill)
                {
                    EXPECT_GE(onFill, 4.5) << "text over the fill";
                }
                const double onEmpty = strongest(text.withLeft(std::max(text.getX(), edge + 1)), empty, inked);
                EXPECT_EQ(inked > 0, c.inkOnEmpty) << inked;
                if (c.inkOnEmpty)
                {
                    EXPECT_GE(onEmpty, 4.5) << "text over the empty part";
                }
            }
        });
}

TEST(LookAndFeel, OneInstanceWithDerivedColours)
{
    onUi(
        [&]
        {
            auto& lf = tervik::LookAndFeel::getInstance();
            EXPECT_EQ(&lf, &tervik::LookAndFeel::getInstance());
            EXPECT_EQ(lf.accentDark, juce::Colour(0xffb1a6a2)); // accent / 1.15, truncated
            EXPECT_EQ(lf.findColour(juce::ProgressBar::backgroundColourId), lf.darkGrey);
            EXPECT_EQ(lf.findColour(juce::ProgressBar::foregroundColourId), lf.accent);
            // Everything else keeps the V4 defaults.
            juce::LookAndFeel_V4 v4;
            EXPECT_EQ(lf.findColour(juce::TooltipWindow::backgroundColourId),
                      v4.findColour(juce::TooltipWindow::backgroundColourId));
            const auto font = lf.getPopupMenuFont();
            EXPECT_EQ(font.getHeight(), 16.0f);
            EXPECT_FALSE(font.isBold());
            EXPECT_FALSE(font.isItalic());
        });
}

TEST(LookAndFeel, TooltipBoxBesideThePointer)
{
    onUi(
        [&]
        {
            auto& lf = tervik::LookAndFeel::getInstance();
            const juce::String tip = "Omnidirectional";
            const auto layout = lf.layoutTooltipText(tip, juce::Colours::black);
            EXPECT_EQ(layout.getNumLines(), 1);
            const int w = int(layout.getWidth() + 14), h = int(layout.getHeight() + 14);
            // The text's own measure: one line of the bold font.
            const juce::Font bold(float(lf.textHeight), juce::Font::bold);
            EXPECT_NEAR(layout.getWidth(), bold.getStringWidthFloat(tip), 1.0f);
            EXPECT_NEAR(layout.getHeight(), bold.getHeight(), 1.0f);

            const juce::Rectangle<int> area(0, 0, 1000, 800);
            EXPECT_EQ(lf.getTooltipBounds(tip, {100, 100}, area), juce::Rectangle<int>(124, 106, w, h));
            EXPECT_EQ(lf.getTooltipBounds(tip, {900, 700}, area),
                      juce::Rectangle<int>(900 - w - 12, 700 - h - 6, w, h));
            EXPECT_EQ(lf.getTooltipBounds(tip, {900, 100}, area),
                      juce::Rectangle<int>(900 - w - 12, 106, w, h));
            EXPECT_EQ(lf.getTooltipBounds(tip, {500, 400}, area),
                      juce::Rectangle<int>(524, 406, w, h)); // centre: not right of it
            // Kept inside the area; larger than the area: cut and at its origin.
            EXPECT_EQ(lf.getTooltipBounds(tip, {990, 10}, {0, 0, 100, 800}).getRight(), 100);
            const juce::Rectangle<int> tiny(30, 40, 50, 10);
            EXPECT_EQ(lf.getTooltipBounds(tip, {60, 45}, tiny), tiny);
        });
}

TEST(LookAndFeel, LongTooltipsWrapIntoBalancedLines)
{
    onUi(
        [&]
        {
            auto& lf = tervik::LookAndFeel::getInstance();
            const juce::String tip =
                "A higher LF cutoff frequency improves resilience against wind and handling "
                "noise, at the price of the lowest octave of the recording.";
            const juce::Font bold(float(lf.textHeight), juce::Font::bold);
            ASSERT_GT(bold.getStringWidthFloat(tip), 400.0f);
            const auto layout = lf.layoutTooltipText(tip, juce::Colours::black);
            ASSERT_GE(layout.getNumLines(), 2);
            float shortest = 1e9f, longest = 0.0f;
            for (int i = 0; i < layout.getNumLines(); ++i)
            {
                const float lineWidth = layout.getLine(i).getLineBoundsX().getLength();
                EXPECT_LE(lineWidth, 400.0f);
                shortest = std::min(shortest, lineWidth);
                longest = std::max(longest, lineWidth);
            }
            EXPECT_GT(shortest, 0.6f * longest); // balanced, not one long line and a stub
            const auto box = lf.getTooltipBounds(tip, {10, 10}, {0, 0, 1000, 800});
            EXPECT_EQ(box.getWidth(), int(layout.getWidth() + 14));
            EXPECT_GT(box.getHeight(), int(2 * bold.getHeight()));
        });
}

TEST(LookAndFeel, TooltipIsARoundedBoxWithItsText)
{
    onUi(
        [&]
        {
            auto& lf = tervik::LookAndFeel::getInstance();
            const int w = 120, h = 40;
            juce::Image image(juce::Image::ARGB, w, h, true);
            {
                juce::Graphics g(image);
                lf.drawTooltip(g, "Tip", w, h);
            }
            tervik::test::keep(image, "tooltip.png");
            const auto background = lf.findColour(juce::TooltipWindow::backgroundColourId);
            const auto outline = lf.findColour(juce::TooltipWindow::outlineColourId);
            const auto text = lf.findColour(juce::TooltipWindow::textColourId);
            EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0); // rounded corner
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(5, h / 2), background), 2);
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(w / 2, 0), outline), 40);
            // The text in the middle, as wide as the bold font measures it.
            const int width =
                int(juce::Font(float(lf.textHeight), juce::Font::bold).getStringWidthFloat("Tip"));
            const juce::Rectangle<int> middle((w - width) / 2 - 1, 5, width + 2, h - 10);
            EXPECT_GT(tervik::test::countPixels(image, middle, text, 40), 10);
            EXPECT_EQ(tervik::test::countPixels(image, {5, 5, (w - width) / 2 - 7, h - 10}, text, 40), 0);
        });
}

TEST(EmbeddedFont, IsTheDefaultSansSerifFace)
{
    const auto font = readFile(std::string(TERVIK_RESOURCE_DIR) + "/Comfortaa-Bold.ttf");
    ASSERT_FALSE(font.empty());
    EXPECT_EQ(tervik::embeddedFontData(), font);
    EXPECT_EQ(tervik::logoSvg(), readFile(std::string(TERVIK_RESOURCE_DIR) + "/logo.svg"));
    onUi(
        [&]
        {
            const auto face = juce::Font(14.0f).getTypefacePtr();
            ASSERT_NE(face, nullptr);
            EXPECT_EQ(face->getName(), "Comfortaa");
            // It has the glyphs of the dB texts: en dash and infinity.
            juce::Array<int> glyphs;
            juce::Array<float> offsets;
            face->getGlyphPositions(juce::String::fromUTF8("\xE2\x80\x93\xE2\x88\x9E"), glyphs, offsets);
            ASSERT_EQ(glyphs.size(), 2);
            EXPECT_GT(offsets[1], 0.0f);
            EXPECT_GT(offsets[2], offsets[1]);
        });
}
