// The logo: its size from the metrics and the owner's width, the artwork
// fitted into the inset area and the version text in its strip.
#include "logo.h"
#include "widget_fixture.h"

using tervik::test::onUi;

namespace
{
// The logo drawn on the framed group's body colour, as the configuration panel
// shows it.
juce::Image onGroupFill(LogoComponent& logo)
{
    juce::Image image(juce::Image::ARGB, logo.getWidth(), logo.getHeight(), true);
    juce::Graphics g(image);
    g.fillAll(tervik::LookAndFeel::getInstance().groupFill);
    logo.paintEntireComponent(g, false);
    return image;
}

bool nearText(juce::Colour c)
{
    return tervik::test::colourDistance(c, tervik::LookAndFeel::getInstance().groupText) <= 24;
}

bool ink(juce::Colour c)
{
    return c.getRed() < 0x60; // the artwork's dark lines; the ground is 0x88
}
} // namespace

TEST(Logo, SizeFromTheOwnersWidth)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            LogoComponent logo;
            ASSERT_NE(logo.artwork, nullptr);
            EXPECT_EQ(logo.version, TERVIK_PROJECT_VERSION);
            auto item = logo.getFlexItem();
            EXPECT_EQ(item.minWidth, 0.0f);
            EXPECT_EQ(item.minHeight, float(lf.logoHeight + 2 * lf.logoInset)); // 67
            EXPECT_EQ(item.margin.left, 0.0f);

            // The panel's width for 33 beamformers in 7 columns.
            logo.logoWidth = lf.buttonSize * (7 - 2) + lf.spacing * 7 - 2 * lf.groupPadding + 1;
            EXPECT_EQ(logo.logoWidth, 221);
            logo.accommodate();
            EXPECT_EQ(logo.getBounds(), juce::Rectangle<int>(0, 0, 221, 67));
        });
}

TEST(Logo, ArtworkIsFittedAndVersionSitsInItsStrip)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            LogoComponent logo;
            logo.logoWidth = 221;
            logo.accommodate();
            const auto image = onGroupFill(logo);
            tervik::test::keep(image, "logo.png");
            const int i = lf.logoInset, w = 221, h = 67, iw = w - 2 * i, ih = h - 2 * i;

            // The artwork: scaled by min(211 / 44.682, 57 / 24.506) and centred.
            const auto box = logo.artwork->getDrawableBounds();
            const float scale = std::min(float(iw) / box.getWidth(), float(ih) / box.getHeight());
            const float left = float(i) + (float(iw) - box.getWidth() * scale) / 2;
            int minX = w, maxX = -1, minY = h, maxY = -1;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (ink(image.getPixelAt(x, y)))
                    {
                        minX = std::min(minX, x);
                        maxX = std::max(maxX, x);
                        minY = std::min(minY, y);
                        maxY = std::max(maxY, y);
                    }
            ASSERT_GE(maxX, 0) << "no artwork drawn";
            EXPECT_GE(minX, int(left) - 1);
            EXPECT_LE(maxX, int(left + box.getWidth() * scale) + 1);
            EXPECT_GE(minY, i - 1);
            EXPECT_LE(maxY, i + ih);
            // Centred: as much room on the left as on the right of the artwork's frame.
            EXPECT_NEAR(left - float(i), float(i + iw) - (left + box.getWidth() * scale), 0.01f);

            // The version text: right-aligned in the strip from ih - textHeight
            // to h - inset, as wide as the font measures it.
            const int textWidth = int(juce::Font(float(lf.textHeight)).getStringWidthFloat(logo.version));
            const juce::Rectangle<int> strip(i, ih - lf.textHeight, iw, i + lf.textHeight);
            int tMinX = w, tMaxX = -1, tMinY = h, tMaxY = -1, outside = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (nearText(image.getPixelAt(x, y)))
                    {
                        if (!strip.contains(x, y))
                        {
                            ++outside;
                            continue;
                        }
                        tMinX = std::min(tMinX, x);
                        tMaxX = std::max(tMaxX, x);
                        tMinY = std::min(tMinY, y);
                        tMaxY = std::max(tMaxY, y);
                    }
            EXPECT_EQ(outside, 0);
            ASSERT_GE(tMaxX, 0) << "no version text drawn";
            EXPECT_LE(tMaxX, i + iw);
            EXPECT_GE(tMaxX, i + iw - 4);
            EXPECT_GE(tMinX, i + iw - textWidth - 1);
            EXPECT_LE(tMinX, i + iw - textWidth + 4);
            EXPECT_LT(tMaxY, h - i);
        });
}

TEST(Logo, TooNarrowDrawsNothing)
{
    onUi(
        [&]
        {
            LogoComponent logo;
            logo.setBounds(0, 0, 2 * tervik::LookAndFeel::getInstance().logoInset - 1, 67);
            const auto image = tervik::test::snapshot(logo);
            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                    EXPECT_EQ(image.getPixelAt(x, y).getAlpha(), 0);
        });
}
