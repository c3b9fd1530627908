// Where windows go and how small they get, without a desktop: fitting a
// window into a display's user area (a fake one), the places kept in the
// settings as the user or a hand edit left them, and the minimum of a panel.
#include "window/placement.h"

#include "flexcomponent.h"
#include "widgets/widget_fixture.h"

#include <gtest/gtest.h>

using tervik::test::onUi;

TEST(Placement, FitInsideTheUserArea)
{
    // A 1024 x 768 user area below a 32-pixel panel.
    const juce::Rectangle<int> area(0, 32, 1024, 736);
    struct Case
    {
        const char* what;
        juce::Rectangle<int> wanted;
        juce::Point<int> minimum;
        juce::Rectangle<int> fitted;
    };
    const Case cases[] = {
        {"inside stays", {100, 100, 400, 300}, {}, {100, 100, 400, 300}},
        {"off the right edge moves left", {900, 100, 400, 300}, {}, {624, 100, 400, 300}},
        {"off the bottom moves up", {100, 700, 400, 300}, {}, {100, 468, 400, 300}},
        {"above the panel moves down", {100, 0, 400, 300}, {}, {100, 32, 400, 300}},
        {"left of the display moves right", {-500, 100, 400, 300}, {}, {0, 100, 400, 300}},
        {"on another display's coordinates comes back", {3000, 2000, 400, 300}, {}, {624, 468, 400, 300}},
        {"too wide shrinks to the area", {-20, 40, 1759, 520}, {600, 300}, {0, 40, 1024, 520}},
        {"too tall shrinks to the area", {10, 40, 400, 1000}, {300, 600}, {10, 32, 400, 736}},
        // A window that cannot shrink keeps its title bar on the display.
        {"minimum wider than the area", {300, 100, 1200, 300}, {1200, 300}, {0, 100, 1200, 300}},
        {"minimum taller than the area", {300, 300, 400, 900}, {400, 900}, {300, 32, 400, 900}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(placement::fitInside(c.wanted, area, c.minimum), c.fitted)
            << c.what << ": " << placement::fitInside(c.wanted, area, c.minimum).toString();
    // Without a display nothing moves.
    EXPECT_EQ(placement::fitInside({5, 6, 7, 8}, {}, {}), juce::Rectangle<int>(5, 6, 7, 8));
}

TEST(Placement, KeptPlacesAsTextAndHandEdits)
{
    const juce::Rectangle<int> places[] = {{0, 0, 1, 1}, {-1200, 30, 530, 680}, {65535, -65535, 640, 480}};
    for (const auto& r : places)
    {
        const auto back = placement::fromText(placement::toText(r));
        ASSERT_TRUE(back.has_value()) << r.toString();
        EXPECT_EQ(*back, r);
    }
    struct Case
    {
        const char* text;
        bool usable;
    };
    const Case texts[] = {
        {"10 20 300 400", true},     {"  10  20 300 400 ", true},
        {"-10 -20 300 400", true},   {"", false},
        {"10 20 300", false},        {"10 20 300 400 5", false},
        {"10 20 0 400", false},      {"10 20 300 -4", false},
        {"a b c d", false},          {"10 20 3e2 400", false},
        {"10.5 20 300 400", false},  {"10 20 300 99999999999", false},
        {"70000 20 300 400", false}, {"- 20 300 400", false},
    };
    for (const Case& c : texts)
        EXPECT_EQ(placement::fromText(c.text).has_value(), c.usable) << "\"" << c.text << "\"";
}

TEST(Placement, ContentMinimum)
{
    onUi(
        []
        {
            // A panel its owner laid out by hand: its own size, or more where a
            // visible child reaches beyond it; hidden children do not count.
            juce::Component panel, inside, beyond, hidden;
            panel.setSize(530, 680);
            for (auto* c : {&inside, &beyond, &hidden})
                panel.addAndMakeVisible(*c);
            inside.setBounds(20, 20, 500, 400);
            EXPECT_EQ(placement::contentMinimum(panel), juce::Point<int>(530, 680));
            beyond.setBounds(20, 430, 500, 450);
            EXPECT_EQ(placement::contentMinimum(panel), juce::Point<int>(530, 880));
            hidden.setBounds(0, 0, 2000, 2000);
            hidden.setVisible(false);
            EXPECT_EQ(placement::contentMinimum(panel), juce::Point<int>(530, 880));

            // A flex panel: its own minimum, whatever size it has now.
            FlexGroup group(juce::FlexBox::Direction::row, false);
            juce::Component leaf;
            leaf.setSize(120, 80);
            group.addAndMakeVisible(leaf);
            group.setSize(10, 10);
            EXPECT_EQ(placement::contentMinimum(group), juce::Point<int>(120, 80));
        });
}
