// The gain fader: where its fill ends and what it prints in both value modes,
// on the fader scale (+50, -90, knee -50 at 0.1) and its standard size.
#include "fader.h"
#include "widget_fixture.h"

#include <algorithm>
#include <cmath>
#include <limits>

using tervik::test::onUi;

namespace
{
// Tests of the gain fader in both value modes, linear gain and position on the fader scale. Each
// case builds a Fader at the look-and-feel's standard size through this struct and sets a value
// without notification. It then checks getFillPosition, getValueText and pixels of a snapshot, all
// on the UI thread through onUi. The two text predicates and count measure how many pixels of a
// rectangle look like light or dark value text, which shows which side of the fill's edge the text
// is drawn in.
struct FaderUnderTest
{
    explicit FaderUnderTest(bool linearGain) : fader(&faderScale, linearGain)
    {
        const auto& lf = tervik::LookAndFeel::getInstance();
        // Linear mode reaches 1e6, well above the scale's +50 dB, so that the clamped case below
        // can be set. In scale mode the 0..1 value is, in every case below, the fill position
        // itself.
        fader.setRange(0.0, linearGain ? 1e6 : 1.0);
        fader.setBounds(0, 0, lf.faderWidth, lf.faderHeight);
    }
    Fader fader;
};

// Pixels of the light value text: light grey on the grey body, blended with
// it at the edges (grey, never warm like the fill). Only opaque pixels count:
// the colour of a nearly transparent edge pixel says little.
bool isLightText(juce::Colour c)
{
    if (c.getAlpha() != 255) return false;
    // A spread of at most 1 between channels keeps only greys, allowing one unit of rounding; the
    // red threshold then keeps only light ones.
    const int spread =
        std::max({c.getRed(), c.getGreen(), c.getBlue()}) - std::min({c.getRed(), c.getGreen(), c.getBlue()});
    return spread <= 1 && c.getRed() >= 150;
}

// Pixels of the dark value text, drawn within the fill.
bool isDarkText(juce::Colour c)
{
    // The limit of 12 on the fixture's colourDistance lets edge pixels blended slightly with the
    // fill still count as dark text.
    return c.getAlpha() == 255 &&
           tervik::test::colourDistance(c, tervik::LookAndFeel::getInstance().darkGrey) <= 12;
}

// Counts the pixels of area that pass test, right and bottom edges excluded; an empty area gives
// 0.
int count(const juce::Image& image, juce::Rectangle<int> area, bool (*test)(juce::Colour))
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += test(image.getPixelAt(x, y));
    return n;
}
} // namespace

TEST(Fader, FillAndTextOfValues)
{
    // The prefix that the negative and silent texts of the table share.
    const std::string dash = "\xE2\x80\x93";
    struct Case
    {
        bool linearGain;
        double value;
        float position; // of the fill
        int top;        // first filled row; 339 = none
        std::string text;
    };
    // The first filled row is (int)((1 - position) x 339): 0.55 gives 152.55, so 152; 0.1 gives
    // 305.1, so 305. In linear mode 316.22772 is +50 dB and 1e-13 is 20 log10 = -260 dB.
    const Case cases[] = {
        {true, 1.0, 0.55f, 152, "+0.0"}, // 0 dB: 0.1 + 0.9 x 50 / 100
        {false, 0.55, 0.55f, 152, "+0.0"},
        {true, 0.0, 0.0f, 339, dash + "\xE2\x88\x9E"},  // no gain at all
        {false, 0.0, 0.0f, 339, dash + "\xE2\x88\x9E"}, // the scale's silence: the same text
        {true, 1e-13, 0.0f, 339, dash + "260"},         // below 1e-12: position 0
        {false, 1.0, 1.0f, 0, "+50"},
        {true, 316.22772, 1.0f, 0, "+50"},
        {true, 1e6, 1.0f, 0, "+120"}, // above the scale: clamped to the top
        {false, 0.1, 0.1f, 305, dash + "50"},
    };
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            for (const auto& c : cases)
            {
                FaderUnderTest s(c.linearGain);
                s.fader.setValue(c.value, juce::dontSendNotification);
                EXPECT_NEAR(s.fader.getFillPosition(), c.position, 1e-6f) << c.value;
                EXPECT_EQ(s.fader.getValueText(), juce::String::fromUTF8(c.text.c_str())) << c.value;
                const auto image = tervik::test::snapshot(s.fader);
                // With no fill, column 22 shows the mid-grey body both high up and near the
                // bottom.
                if (c.top == 339)
                {
                    EXPECT_EQ(image.getPixelAt(22, 200), lf.midGrey) << c.value;
                    EXPECT_EQ(image.getPixelAt(22, 336), lf.midGrey) << c.value;
                }
                else
                {
                    const int top = c.top;
                    // A fill that starts at row 0 has no row above it to check.
                    if (top > 0)
                    {
                        EXPECT_EQ(image.getPixelAt(22, top - 1), lf.midGrey) << c.value;
                    }
                    EXPECT_NE(image.getPixelAt(22, top), lf.midGrey) << c.value;
                    EXPECT_NE(image.getPixelAt(22, 336), lf.midGrey) << c.value;
                }
            }
        });
}

TEST(Fader, DoubleClickReturnsToZeroDecibels)
{
    // 0 dB sits at 0.1 + 0.9 x 50 / 100 on the fader scale; a linear gain of 1.
    struct Case
    {
        bool linearGain;
        double from, expected;
    };
    // From either end of each range, the double-click lands on 0.55 on the scale or on a gain of
    // 1.
    const Case cases[] = {{false, 0.0, 0.55}, {false, 1.0, 0.55}, {true, 0.0, 1.0}, {true, 316.0, 1.0}};
    onUi(
        [&]
        {
            auto source = juce::Desktop::getInstance().getMainMouseSource();
            for (const auto& c : cases)
            {
                FaderUnderTest s(c.linearGain);
                s.fader.setValue(c.from, juce::dontSendNotification);
                int changes = 0;
                // Installed after setValue, so only the double-click's change is counted.
                s.fader.onValueChange = [&changes] { ++changes; };
                const juce::Point<float> p(10.0f, 100.0f);
                // A synthetic event with a click count of 2, handed straight to mouseDoubleClick
                // rather than through the desktop.
                s.fader.mouseDoubleClick(juce::MouseEvent(
                    source, p, juce::ModifierKeys::leftButtonModifier, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &s.fader,
                    &s.fader, juce::Time::getCurrentTime(), p, juce::Time::getCurrentTime(), 2, false));
                EXPECT_NEAR(s.fader.getValue(), c.expected, 1e-6) << c.linearGain << " from " << c.from;
                EXPECT_EQ(s.fader.getValueText(), "+0.0") << c.linearGain << " from " << c.from;
                EXPECT_EQ(changes, 1) << "the owner hears the reset";
            }
        });
}

TEST(Fader, FillIsTheAccentGradient)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            FaderUnderTest s(false);
            s.fader.setValue(1.0, juce::dontSendNotification);
            const auto image = tervik::test::snapshot(s.fader);
            tervik::test::keep(image, "fader-full.png");
            // At a quarter of the height of a full fill, the gradient is expected halfway between
            // white and the accent, within a distance of 1.
            const auto white = lf.statusColours[0];
            EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(22, 339 / 4),
                                                   white.interpolatedWith(lf.accent, 0.5f)),
                      1);
            EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0); // rounded corner
        });
}

TEST(Fader, TextIsDarkInsideTheFillAndLightAbove)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            // The value text's strip sits at the bottom of the fader, titleHeight tall, with half
            // the group padding below it.
            const int stripTop = lf.faderHeight - lf.titleHeight - lf.groupPadding / 2;
            const juce::Font font(float(lf.textHeight));

            // Empty: all of the text light, centred in the strip.
            FaderUnderTest empty(false);
            empty.fader.setValue(0.0, juce::dontSendNotification);
            const auto none = tervik::test::snapshot(empty.fader);
            // The text's rectangle is centred like the text and widened by one pixel on each side
            // to catch anti-aliased edges.
            const int width = int(font.getStringWidthFloat(empty.fader.getValueText()));
            const juce::Rectangle<int> strip(0, stripTop, lf.faderWidth, lf.titleHeight);
            const juce::Rectangle<int> text((lf.faderWidth - width) / 2 - 1, stripTop, width + 2,
                                            lf.titleHeight);
            EXPECT_GT(count(none, text, isLightText), 10);
            // Every light pixel of the strip must fall inside the text's rectangle, and none may
            // appear above the strip.
            EXPECT_EQ(count(none, strip, isLightText), count(none, text, isLightText));
            EXPECT_EQ(count(none, none.getBounds().withTrimmedBottom(lf.faderHeight - stripTop), isLightText),
                      0);
            EXPECT_EQ(count(none, none.getBounds(), isDarkText), 0);

            // Full: all of it dark.
            FaderUnderTest full(false);
            full.fader.setValue(1.0, juce::dontSendNotification);
            const auto all = tervik::test::snapshot(full.fader);
            EXPECT_EQ(count(all, all.getBounds(), isLightText), 0);
            EXPECT_GT(count(all, strip, isDarkText), 10);

            // The fill's edge across the strip: light above it, dark below.
            FaderUnderTest half(false);
            half.fader.setValue(0.06, juce::dontSendNotification); // top = (int)(0.94 x 339) = 318
            const auto split = tervik::test::snapshot(half.fader);
            tervik::test::keep(split, "fader-split.png");
            // The fill's first row as computed on the line above; the strip is split there into
            // the parts above and below the fill.
            const int edge = 318;
            const auto above = strip.withBottom(edge);
            const auto below = strip.withTop(edge);
            EXPECT_GT(count(split, above, isLightText), 5);
            EXPECT_EQ(count(split, above, isDarkText), 0);
            EXPECT_GT(count(split, below, isDarkText), 5);
            EXPECT_EQ(count(split, below, isLightText), 0);
        });
}

TEST(Fader, BrokenValueShowsNoFill)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            for (bool linear : {false, true})
            {
                FaderUnderTest s(linear);
                s.fader.setValue(std::numeric_limits<double>::quiet_NaN(), juce::dontSendNotification);
                // A slider that replaced the NaN holds an ordinary value, which other tests cover.
                if (!std::isnan(s.fader.getValue())) continue; // the slider refused it: nothing to show
                // A NaN value gives no fill, so the bottom of the body stays mid grey.
                EXPECT_EQ(s.fader.getFillPosition(), 0.0f) << linear;
                const auto image = tervik::test::snapshot(s.fader);
                EXPECT_EQ(image.getPixelAt(22, 336), lf.midGrey) << linear;
            }
        });
}

TEST(Fader, SizeComesFromTheMetrics)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            // A default-constructed Fader is enough: its flex item and style come from the
            // metrics, not from a scale or a range.
            Fader f;
            const auto item = f.getFlexItem();
            EXPECT_EQ(item.minWidth, float(lf.faderWidth));
            EXPECT_EQ(item.minHeight, float(lf.faderHeight));
            EXPECT_EQ(item.margin.left, float(lf.spacing / 2));
            EXPECT_EQ(f.getSliderStyle(), juce::Slider::LinearBarVertical);
            EXPECT_EQ(f.getTextBoxPosition(), juce::Slider::NoTextBox);
        });
}
