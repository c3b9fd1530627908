// The position bar: its time texts, the thumb's place for a time and back, what
// it does before its first layout and without room to move, its pixels, its
// minimum size and the mouse release that tells the document.
#include "window/positioncomponent.h"

#include "widgets/widget_fixture.h"

#include <limits>

using tervik::test::onUi;

TEST(PositionBar, TimeTexts)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double thumb;
        int width, height;
        double duration;
        const char* text;
    };
    // A bar 300 wide and 45 high: the thumb travels 255 pixels.
    const Case cases[] = {
        {255, 300, 45, 59.9, "0:59"},  // seconds are truncated
        {255, 300, 45, 3600, "60:00"}, // minutes are not limited to two digits
        {255, 300, 45, 3599.99, "59:59"}, {255, 300, 45, 7384, "123:04"},
        {127.5, 300, 45, 130, "1:05"},    {0, 300, 45, 100, "0:00"},
        {255, 300, 45, 0, "0:00"}, // an empty document
        {255, 300, 45, nan, "0:00"},      {255, 300, 45, inf, "0:00"},
        {0, 45, 45, 100, "0:00"},  // no room to move: no division by zero
        {10, 40, 45, 100, "0:00"}, // narrower than its thumb
    };
    for (const Case& c : cases)
        EXPECT_EQ(positionTimeText(c.thumb, c.width, c.height, c.duration), c.text)
            << c.thumb << " / " << c.width << " x " << c.height << ", " << c.duration << " s";
}

TEST(PositionBar, ThumbFollowsTimeAndBack)
{
    onUi(
        [&]
        {
            PositionComponent bar;
            // Before the first layout: the duration is kept, nothing else happens.
            bar.setDuration(10.0);
            bar.setPosition(5.0);
            EXPECT_EQ(bar.duration, 10.0);
            EXPECT_EQ(bar.getCurrentRangeStart(), 0.0);
            // The first layout fits the range to the width and leaves the thumb at
            // its pixel start, the left end.
            bar.setBounds(0, 0, 300, 45);
            EXPECT_EQ(bar.getMinimumRangeLimit(), 0.0);
            EXPECT_EQ(bar.getMaximumRangeLimit(), 300.0);
            EXPECT_EQ(bar.getCurrentRangeStart(), 0.0);
            EXPECT_EQ(bar.getCurrentRangeSize(), 45.0);
            bar.setPosition(5.0);
            EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 127.5);
            EXPECT_DOUBLE_EQ(bar.seconds(), 5.0);
            bar.setPosition(25.0); // past the end: kept inside
            EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 255.0);
            EXPECT_DOUBLE_EQ(bar.seconds(), 10.0);
            bar.setPosition(-3.0);
            EXPECT_EQ(bar.getCurrentRangeStart(), 0.0);
            // A new duration keeps the thumb's pixel start; 0 puts it at the left.
            bar.setPosition(5.0);
            bar.setDuration(20.0);
            EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 127.5);
            EXPECT_DOUBLE_EQ(bar.seconds(), 10.0);
            bar.setDuration(0.0);
            EXPECT_EQ(bar.getCurrentRangeStart(), 0.0);
            // Duration 0: the position divides by 1.
            bar.setPosition(0.5);
            EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 127.5);
            EXPECT_EQ(bar.seconds(), 0.0);
            // A duration that is not a number counts as 0.
            bar.setDuration(std::numeric_limits<double>::quiet_NaN());
            EXPECT_EQ(bar.duration, 0.0);
            bar.setDuration(60.0);
            bar.setPosition(std::numeric_limits<double>::infinity());
            EXPECT_EQ(bar.getCurrentRangeStart(), 0.0);
            // A wider bar keeps the pixel start; the time it reads changes with it.
            bar.setPosition(30.0);
            bar.setBounds(0, 0, 555, 45);
            EXPECT_EQ(bar.getMaximumRangeLimit(), 555.0);
            EXPECT_DOUBLE_EQ(bar.getCurrentRangeStart(), 127.5);
            // No room to move: the thumb stays at the left and reads 0 s.
            bar.setBounds(0, 0, 45, 45);
            bar.setPosition(30.0);
            EXPECT_EQ(bar.getCurrentRangeStart(), 0.0);
            EXPECT_EQ(bar.seconds(), 0.0);
            bar.setBounds(0, 0, 30, 45);
            bar.setPosition(30.0);
            EXPECT_EQ(bar.seconds(), 0.0);
        });
}

TEST(PositionBar, Pixels)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            PositionComponent bar;
            bar.setBounds(0, 0, 300, 45);
            bar.setDuration(90.0);
            bar.setPosition(45.0); // thumb from 127.5 to 172.5, "0:45"
            const juce::Image image = tervik::test::snapshot(bar);
            tervik::test::keep(image, "positionbar.png");
            // Track on both sides of the thumb, away from the rounded ends.
            EXPECT_TRUE(tervik::test::allPixels(image, {20, 5, 90, 35}, lf.midGrey));
            EXPECT_TRUE(tervik::test::allPixels(image, {185, 5, 90, 35}, lf.midGrey));
            // The thumb's light body above and below its text.
            EXPECT_TRUE(tervik::test::allPixels(image, {135, 2, 30, 8}, lf.lightGrey));
            EXPECT_TRUE(tervik::test::allPixels(image, {135, 36, 30, 7}, lf.lightGrey));
            // The dark text only on the thumb.
            const int text = tervik::test::countPixels(image, {128, 0, 44, 45}, lf.darkGrey, 40);
            EXPECT_GT(text, 30);
            // (Away from the rounded ends, whose faint edge pixels carry no usable colour.)
            EXPECT_EQ(tervik::test::countPixels(image, {12, 4, 115, 37}, lf.darkGrey, 40), 0);
            EXPECT_EQ(tervik::test::countPixels(image, {174, 4, 114, 37}, lf.darkGrey, 40), 0);
            // Corners outside the rounded track are not painted.
            EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);
        });
}

TEST(PositionBar, MinimumSizeAndRelease)
{
    onUi(
        [&]
        {
            PositionComponent bar;
            const juce::FlexItem item = bar.getFlexItem();
            EXPECT_EQ(item.minWidth, 290.0f) << "six buttons and four spacings";
            EXPECT_EQ(item.minHeight, 45.0f);
            EXPECT_EQ(item.flexShrink, 1.0f);
            EXPECT_EQ(item.flexGrow, 0.0f);
            EXPECT_EQ(item.associatedComponent, &bar);

            bar.setBounds(0, 0, 300, 45);
            bar.setDuration(10.0);
            int calls = 0;
            bool draggingSeen = false;
            bar.onMouseUp = [&]
            {
                ++calls;
                draggingSeen = bar.dragging.load();
            };
            auto source = juce::Desktop::getInstance().getMainMouseSource();
            const auto event = [&](juce::Point<float> p)
            {
                return juce::MouseEvent(source, p, juce::ModifierKeys::leftButtonModifier, 0.0f, 0.0f, 0.0f,
                                        0.0f, 0.0f, &bar, &bar, juce::Time::getCurrentTime(), p,
                                        juce::Time::getCurrentTime(), 1, false);
            };
            EXPECT_FALSE(bar.dragging.load());
            bar.mouseDown(event({20.0f, 20.0f}));
            EXPECT_TRUE(bar.dragging.load());
            bar.mouseUp(event({20.0f, 20.0f}));
            EXPECT_EQ(calls, 1) << "one seek per release";
            EXPECT_TRUE(draggingSeen) << "the seek runs while the bar still counts as held";
            EXPECT_FALSE(bar.dragging.load());
        });
}
