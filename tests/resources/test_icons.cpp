// Every embedded SVG icon parses with JUCE's SVG reader and draws a visible,
// single-colour mark the way the configuration panel paints it: rendered on
// white, then darkness taken as coverage.
#include "formats/beams2.h"
#include "formats/configfile.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
std::vector<std::string> embeddedIcons()
{
    std::vector<std::string> names;
    for (const auto& [name, builder] : tervik::m)
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".svg") == 0) names.push_back(name);
    return names;
}

// Share of pixels at least half covered when drawn into a side x side square.
double coverage(juce::Drawable& icon, int side, juce::Image* keep = nullptr)
{
    juce::Image image(juce::Image::ARGB, side, side, true);
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colours::white);
        icon.drawWithin(g, juce::Rectangle<float>(0, 0, float(side), float(side)),
                        juce::RectanglePlacement::centred, 1.0f);
    }
    int covered = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
        {
            const auto c = image.getPixelAt(x, y);
            const int alpha = (765 - c.getRed() - c.getGreen() - c.getBlue()) / 3;
            covered += alpha >= 128;
        }
    if (keep != nullptr) *keep = image;
    return double(covered) / (side * side);
}
} // namespace

TEST(Icons, EveryIconParsesAndDraws)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto names = embeddedIcons();
    ASSERT_EQ(names.size(), 37u);

    // TERVIK_ICON_SHEET=file.png writes all icons side by side for a look.
    const char* sheetPath = std::getenv("TERVIK_ICON_SHEET");
    const int cell = 96;
    juce::Image sheet(juce::Image::RGB, cell * 8, cell * int((names.size() + 7) / 8), true);

    for (std::size_t i = 0; i < names.size(); ++i)
    {
        const auto& name = names[i];
        const std::string text = tervik::config_load(name);
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.rfind("<?xml", 0), 0u) << name << ": no XML declaration";

        const auto xml = juce::XmlDocument::parse(juce::String::fromUTF8(text.data(), int(text.size())));
        ASSERT_NE(xml, nullptr) << name;
        EXPECT_TRUE(xml->hasTagName("svg")) << name;
        const auto icon = juce::Drawable::createFromSVG(*xml);
        ASSERT_NE(icon, nullptr) << name;
        EXPECT_GT(icon->getNumChildComponents(), 0) << name;
        EXPECT_FALSE(icon->getDrawableBounds().isEmpty()) << name;

        // At button size the mark is visible but is no solid block.
        juce::Image drawn;
        const double share = coverage(*icon, 45, &drawn);
        EXPECT_GT(share, 0.03) << name;
        EXPECT_LT(share, 0.6) << name;

        if (sheetPath != nullptr)
        {
            juce::Graphics g(sheet);
            const int x = int(i % 8) * cell, y = int(i / 8) * cell;
            g.setColour(juce::Colours::white);
            g.fillRect(x, y, cell, cell);
            icon->drawWithin(
                g, juce::Rectangle<float>(float(x + 8), float(y + 8), float(cell - 16), float(cell - 16)),
                juce::RectanglePlacement::centred, 1.0f);
        }
    }
    if (sheetPath != nullptr)
    {
        juce::File file(juce::File::getCurrentWorkingDirectory().getChildFile(sheetPath));
        file.deleteFile();
        juce::FileOutputStream out(file);
        ASSERT_TRUE(out.openedOk());
        juce::PNGImageFormat().writeImageToStream(sheet, out);
    }
}

// The desktop's icon (resources/linux/tervik.svg, installed for the desktop
// entry): the logo in a square, parsed and drawn by the same reader; its mark
// sits in the middle of the square and fills a fair part of it.
// TERVIK_DESKTOP_ICON=file.png writes it at 256 pixels for a look.
TEST(Icons, DesktopIconIsTheLogoInASquare)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::File file(juce::String(TERVIK_RESOURCE_DIR) + "/linux/tervik.svg");
    const auto xml = juce::XmlDocument::parse(file);
    ASSERT_NE(xml, nullptr);
    const auto icon = juce::Drawable::createFromSVG(*xml);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(xml->getStringAttribute("width"), "256");
    EXPECT_EQ(xml->getStringAttribute("height"), "256");

    // The view box is square; drawn through it at the icon's size.
    juce::StringArray box;
    box.addTokens(xml->getStringAttribute("viewBox"), " ", "");
    ASSERT_EQ(box.size(), 4);
    const float vx = box[0].getFloatValue(), vy = box[1].getFloatValue();
    const float vw = box[2].getFloatValue(), vh = box[3].getFloatValue();
    EXPECT_FLOAT_EQ(vw, vh);
    constexpr int side = 256;
    juce::Image drawn(juce::Image::ARGB, side, side, true);
    {
        juce::Graphics g(drawn);
        g.fillAll(juce::Colours::white);
        icon->draw(g, 1.0f, juce::AffineTransform::translation(-vx, -vy).scaled(side / vw, side / vh));
    }
    // Bounding box of what is drawn (the waves are light grey).
    int left = side, right = -1, top = side, bottom = -1, covered = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (drawn.getPixelAt(x, y).getBrightness() < 0.95f)
            {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                ++covered;
            }
    ASSERT_GE(right, left);
    EXPECT_NEAR((left + right) / 2.0, side / 2.0, side * 0.03);
    EXPECT_NEAR((top + bottom) / 2.0, side / 2.0, side * 0.03);
    EXPECT_GT(right - left, side * 0.7) << "the logo fills most of the square's width";
    EXPECT_GT(double(covered) / (side * side), 0.05);

    if (const char* path = std::getenv("TERVIK_DESKTOP_ICON"))
    {
        juce::File out(juce::File::getCurrentWorkingDirectory().getChildFile(path));
        out.deleteFile();
        juce::FileOutputStream stream(out);
        ASSERT_TRUE(stream.openedOk());
        juce::PNGImageFormat().writeImageToStream(drawn, stream);
    }
}
