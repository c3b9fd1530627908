// The layout protocol: minimum sizes from the children (rows, columns, grids,
// framed groups), placement by the flex box, plain children, labels and the
// accommodate chain.
#include "flexcomponent.h"
#include "widget_fixture.h"

#include <memory>
#include <vector>

using tervik::test::onUi;

namespace
{
// A widget whose minimum size is fixed, like a button or a meter.
struct Leaf : juce::Component, FlexComponent
{
    // Keeps the fixed size and margin in the fields below; nothing else is computed at
    // construction.
    Leaf(int w_, int h_, int margin_) : w(w_), h(h_), margin(margin_) {}
    // Reports the fixed size as both the current bounds and the minimum, with the same margin on
    // all four sides, so a 45 x 45 leaf with margin 2 takes 49 x 49 in its parent's layout.
    juce::FlexItem getFlexItem() override
    {
        juce::FlexItem item(*this);
        item.currentBounds = {0.0f, 0.0f, float(w), float(h)};
        item.minWidth = float(w);
        item.minHeight = float(h);
        item.margin = juce::FlexItem::Margin(float(margin));
        return item;
    }
    void resized() override { flexResized(); }
    // The fields are read on every getFlexItem call, so assigning w later changes what the next
    // accommodate measures.
    int w, h, margin;
};

// A container that is not a group.
struct Box : juce::Component, FlexComponent
{
    // Every resize re-places the children through the shared flex layout, which is what the
    // placement tests observe after setBounds.
    void resized() override { flexResized(); }
};

// One child to build: its width, height and the margin it gets on every side.
struct Size
{
    int w, h, margin;
};

// A box of the given children (each with its margin) and grid settings.
std::unique_ptr<Box> makeBox(juce::FlexBox::Direction direction, const std::vector<Size>& children, int cols,
                             int rows, std::vector<std::unique_ptr<Leaf>>& owned)
{
    // The box never owns its children; the leaves live in the caller's vector, which must outlive
    // the box.
    auto box = std::make_unique<Box>();
    box->flexBox.flexDirection = direction;
    box->cols = cols;
    box->rows = rows;
    for (const auto& s : children)
    {
        // Only the unique_ptrs move when the vector grows, so each Leaf keeps its address and the
        // box's references to earlier children stay valid.
        owned.push_back(std::make_unique<Leaf>(s.w, s.h, s.margin));
        box->addChildComponent(*owned.back()); // invisible: children take space all the same
    }
    return box;
}

// n copies of the same child, for the grid cases.
std::vector<Size> repeat(Size s, int n)
{
    return std::vector<Size>(static_cast<std::size_t>(n), s);
}
} // namespace

TEST(FlexComponent, MinimumSizes)
{
    using D = juce::FlexBox::Direction;
    // 45 + 2 × 2 = 49 on each axis, the cell size most cases below multiply.
    const Size button{45, 45, 2}; // 49 x 49 with its margins
    auto mixed = repeat(button, 2);
    mixed.push_back({20, 60, 0});
    auto smallLast = repeat(button, 4);
    smallLast.push_back({20, 20, 0});
    struct Case
    {
        const char* what;
        D direction;
        std::vector<Size> children;
        int cols, rows;
        int w, h;
    };
    // Worked numbers: a row sums widths (49 + 49 + 20 = 118) and takes the tallest (60); a column
    // does the reverse (49 + 49 + 60 = 158). Two columns over five children give three rows, 98 x
    // 147; five rows over 33 give seven columns, 343 x 245. With a 20 x 20 last child every cell
    // is 20 x 20, so two columns by three rows is 40 x 60. Given both, rows win: six children in
    // two rows make three columns, 147 x 98.
    const std::vector<Case> cases = {
        {"row of three", D::row, mixed, 0, 0, 118, 60},
        {"column of three", D::column, mixed, 0, 0, 49, 158},
        {"reversed row", D::rowReverse, mixed, 0, 0, 118, 60},
        {"reversed column", D::columnReverse, mixed, 0, 0, 49, 158},
        {"two columns over five", D::row, repeat(button, 5), 2, 0, 98, 147},
        {"five rows over 33", D::row, repeat(button, 33), 0, 5, 343, 245},
        {"a small last child shrinks every cell", D::row, smallLast, 2, 0, 40, 60},
        {"rows decide over columns", D::row, repeat(button, 6), 2, 2, 147, 98},
        {"columns alone", D::row, repeat(button, 6), 2, 0, 98, 147},
        {"a child of no height", D::row, {{30, 0, 0}}, 0, 0, 0, 0},
        {"no children", D::row, {}, 0, 0, 0, 0},
    };
    onUi(
        [&]
        {
            for (const auto& c : cases)
            {
                // Declared before the box so the box is destroyed first, while its children still
                // exist.
                std::vector<std::unique_ptr<Leaf>> owned;
                auto box = makeBox(c.direction, c.children, c.cols, c.rows, owned);
                const auto item = box->getFlexItem();
                EXPECT_EQ(item.minWidth, float(c.w)) << c.what;
                EXPECT_EQ(item.minHeight, float(c.h)) << c.what;
                EXPECT_EQ(item.associatedComponent, box.get()) << c.what;
                // A plain box adds no margin of its own; only its children's margins count.
                EXPECT_EQ(item.margin.left + item.margin.top, 0.0f) << c.what;
                // An empty or zero-width result is reported with maxima of 65535; otherwise the
                // item starts at its minimum with no upper width limit.
                if (c.w == 0)
                {
                    EXPECT_EQ(item.maxWidth, 65535.0f) << c.what;
                    EXPECT_EQ(item.maxHeight, 65535.0f) << c.what;
                }
                else
                {
                    EXPECT_EQ(item.currentBounds, juce::Rectangle<float>(0, 0, float(c.w), float(c.h)))
                        << c.what;
                    EXPECT_EQ(item.maxWidth, -1.0f) << c.what;
                }
            }
        });
}

TEST(FlexComponent, PlainChildReservesItsSizeAndKeepsItsPlace)
{
    onUi(
        [&]
        {
            Box box;
            juce::Component plain;
            // The plain child contributes its own 30 x 10 size, and the leaf its 49 x 49, giving
            // 30 + 49 = 79 wide and max(10, 49) = 49 high.
            Leaf leaf(45, 45, 2);
            plain.setBounds(100, 100, 30, 10);
            box.addAndMakeVisible(plain);
            box.addAndMakeVisible(leaf);
            const auto item = box.getFlexItem();
            EXPECT_EQ(item.minWidth, 79.0f);
            EXPECT_EQ(item.minHeight, 49.0f);
            // Shrinks the box to its minimum at the origin and then lays the children out.
            box.accommodate();
            EXPECT_EQ(box.getBounds(), juce::Rectangle<int>(0, 0, 79, 49));
            EXPECT_EQ(plain.getBounds(), juce::Rectangle<int>(100, 100, 30, 10)); // not moved
            // x = 30 reserved + 2 margin, y = the margin alone.
            EXPECT_EQ(leaf.getBounds(), juce::Rectangle<int>(32, 2, 45, 45));     // after the 30 reserved
        });
}

TEST(FlexComponent, ChildrenStayInTheMinimumAreaOfALargerComponent)
{
    onUi(
        [&]
        {
            Box box;
            Leaf a(45, 45, 2), b(45, 45, 2);
            box.addAndMakeVisible(a);
            box.addAndMakeVisible(b);
            // Setting the bounds triggers resized, but the children stay packed in the 98 x 49
            // minimum area from the top left instead of spreading over 500 x 400.
            box.setBounds(10, 20, 500, 400);
            EXPECT_EQ(a.getBounds(), juce::Rectangle<int>(2, 2, 45, 45));
            EXPECT_EQ(b.getBounds(), juce::Rectangle<int>(51, 2, 45, 45));
            // The constrainer never lowers a size, only raises it.
            juce::Rectangle<int> r(0, 0, 10, 500);
            // The width 10 is below the minimum 2 × 49 = 98 and is raised; the height 500 is
            // already above 49 and is kept.
            box.checkBounds(r, {}, {}, false, false, false, false);
            EXPECT_EQ(r, juce::Rectangle<int>(0, 0, 98, 500));
        });
}

TEST(FlexGroup, FramedAndTitledSizes)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    // The margin is half the look-and-feel spacing; with integer division an odd spacing rounds
    // down.
    const int pad = lf.groupPadding, title = lf.titleHeight, margin = lf.spacing / 2;
    struct Case
    {
        const char* what;
        bool framed;
        const char* title;
        bool child;
        int w, h, margin;
    };
    // A framed group adds the padding to both axes only when it has content; the title adds its
    // height even when empty; an unframed group adds neither, nor any margin, whatever its text.
    const Case cases[] = {
        {"framed, titled, empty", true, "Title", false, 0, title, margin},
        {"framed, untitled, empty", true, "", false, 0, 0, margin},
        {"framed, titled", true, "Title", true, 49 + pad, 49 + title + pad, margin},
        {"framed, untitled", true, "", true, 49 + pad, 49 + pad, margin},
        {"unframed, titled", false, "Title", true, 49, 49, 0},
        {"unframed, untitled", false, "", true, 49, 49, 0},
    };
    onUi(
        [&]
        {
            for (const auto& c : cases)
            {
                FlexGroup group(juce::FlexBox::Direction::row, c.framed);
                group.setText(c.title);
                Leaf leaf(45, 45, 2);
                if (c.child) group.addAndMakeVisible(leaf);
                const auto item = group.getFlexItem();
                EXPECT_EQ(item.minWidth, float(c.w)) << c.what;
                EXPECT_EQ(item.minHeight, float(c.h)) << c.what;
                EXPECT_EQ(item.margin.left, float(c.margin)) << c.what;
                EXPECT_EQ(item.margin.bottom, float(c.margin)) << c.what;
            }
        });
}

TEST(FlexGroup, ChildrenGoBelowTheTitleAndAreCentredInThePadding)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            FlexGroup group(juce::FlexBox::Direction::row, true);
            Leaf leaf(45, 45, 2);
            group.addAndMakeVisible(leaf);
            group.accommodate();
            // Example: with a padding of 20 the leaf sits at 10 + 2 = 12 on both axes, as the
            // chain test below also finds.
            const int inset = lf.groupPadding / 2 + 2; // half the padding, then the margin
            EXPECT_EQ(leaf.getBounds(), juce::Rectangle<int>(inset, inset, 45, 45));
            group.setText("Title");
            // Setting the text alone does not resize; accommodate is needed to grow the group by
            // the title strip.
            group.accommodate();
            EXPECT_EQ(group.getHeight(), 49 + lf.groupPadding + lf.titleHeight);
            EXPECT_EQ(leaf.getBounds(), juce::Rectangle<int>(inset, lf.titleHeight + inset, 45, 45));

            // An unframed group whose content is lower than the title strip
            // places it in a strip of no height, at the title's bottom edge.
            FlexGroup low(juce::FlexBox::Direction::row, false);
            Leaf small(10, 10, 0);
            low.addAndMakeVisible(small);
            low.setText("Title");
            // The unframed group's height is its 10-pixel content, not the title strip, which is
            // why the strip left for the content has no height.
            low.accommodate();
            EXPECT_EQ(low.getHeight(), 10);
            EXPECT_EQ(small.getY(), 10 - 5); // centred on a strip of height 0 at y = 10
        });
}

TEST(FlexGroup, FramedGroupPaintsItsBodyAndTitle)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            FlexGroup group(juce::FlexBox::Direction::row, true);
            Leaf leaf(100, 20, 0);
            group.addAndMakeVisible(leaf);
            group.setText("Title");
            group.accommodate();
            const auto image = tervik::test::snapshot(group);
            tervik::test::keep(image, "flexgroup.png");
            // The frame's rounded corner leaves the top-left pixel fully transparent.
            EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0); // rounded corner
            // Leaf paints nothing, so its area shows the group's body fill exactly, with zero
            // tolerance.
            EXPECT_TRUE(tervik::test::allPixels(image, {10, 30, 100, 20}, lf.groupFill, 0));
            // The title, centred in the strip from y = 5.
            const auto font = juce::Font(float(lf.textHeight));
            const int textWidth = int(font.getStringWidthFloat("Title"));
            const int left = (group.getWidth() - textWidth) / 2;
            EXPECT_GT(tervik::test::countPixels(image, {left - 1, 5, textWidth + 2, lf.titleHeight},
                                                lf.groupText, 40),
                      20);
            // No title-coloured pixel lies left of the measured text span, so the title is centred
            // and not left-aligned.
            EXPECT_EQ(tervik::test::countPixels(image, {0, 5, left - 2, lf.titleHeight}, lf.groupText, 40),
                      0);

            FlexGroup plain(juce::FlexBox::Direction::row, false);
            Leaf other(100, 20, 0);
            plain.addAndMakeVisible(other);
            plain.accommodate();
            const auto nothing = tervik::test::snapshot(plain);
            // An unframed group fills no body anywhere.
            EXPECT_EQ(tervik::test::countPixels(nothing, nothing.getBounds(), lf.groupFill, 0), 0);
        });
}

TEST(FlexLabel, TakesItsMeasuredTextWidth)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            FlexLabel label;
            auto item = label.getFlexItem();
            // With no text the label asks for no space at all.
            EXPECT_EQ(item.minWidth, 0.0f);
            EXPECT_EQ(item.minHeight, 0.0f);
            EXPECT_EQ(item.associatedComponent, &label);

            label.setText("Back", juce::dontSendNotification);
            label.setFont(juce::Font(float(lf.textHeight)));
            // The border is read once and reused after the font change below, so the check also
            // relies on setFont leaving the border unchanged.
            const auto border = label.getBorderSize();
            item = label.getFlexItem();
            EXPECT_FLOAT_EQ(item.minWidth, juce::Font(float(lf.textHeight)).getStringWidthFloat("Back") +
                                               float(border.getLeft() + border.getRight()));
            // With this font the height comes out as the title strip's height, not the text
            // height.
            EXPECT_EQ(item.minHeight, float(lf.titleHeight));
            EXPECT_GT(item.minWidth, float(border.getLeftAndRight())); // the text has a width at all

            // A longer text in a bigger font is wider by what the font measures.
            label.setFont(juce::Font(28.0f));
            label.setText("Back to front", juce::dontSendNotification);
            EXPECT_FLOAT_EQ(label.getFlexItem().minWidth,
                            juce::Font(28.0f).getStringWidthFloat("Back to front") +
                                float(border.getLeftAndRight()));
        });
}

TEST(FlexComponent, AccommodateClimbsToTheFirstPlainAncestor)
{
    onUi(
        [&]
        {
            // accommodate stops at the first ancestor that is not a FlexComponent and leaves that
            // ancestor's size alone.
            juce::Component top; // carries no FlexComponent: the chain stops below it
            top.setBounds(0, 0, 10, 10);
            FlexGroup outer(juce::FlexBox::Direction::column, false),
                inner(juce::FlexBox::Direction::row, true);
            Leaf leaf(45, 45, 2), sibling(45, 45, 2);
            top.addAndMakeVisible(outer);
            outer.addAndMakeVisible(inner);
            outer.addAndMakeVisible(sibling);
            inner.addAndMakeVisible(leaf);
            // accommodate keeps outer's position and changes only its size.
            outer.setTopLeftPosition(7, 8);
            leaf.accommodate();
            // 49 for the leaf plus the framed padding, which these numbers make 20.
            EXPECT_EQ(inner.getBounds().getWidth(), 69);
            // Outer is a column: the 69 x 69 framed inner group plus margins of 2 on each side is
            // 73 x 73, and the sibling's 49 below gives 122.
            EXPECT_EQ(outer.getBounds(), juce::Rectangle<int>(7, 8, 73, 122)); // 69 + margins, 73 + 49
            EXPECT_EQ(top.getBounds(), juce::Rectangle<int>(0, 0, 10, 10));

            // The content grows: the leaf re-fits and the change climbs.
            leaf.w = 100;
            leaf.accommodate();
            EXPECT_EQ(leaf.getWidth(), 100);
            // 100 + 2 × 2 + 20 = 124, and outer becomes 124 + 4 = 128.
            EXPECT_EQ(inner.getWidth(), 124);
            EXPECT_EQ(outer.getBounds(), juce::Rectangle<int>(7, 8, 128, 122));
            // (128 - 45) / 2 = 41; the sibling is centred across outer's new width.
            EXPECT_EQ(sibling.getX(), (128 - 45) / 2); // re-centred below the wider group

            // At its minimum already, a component only re-places its children,
            // and the parent is still asked.
            leaf.setTopLeftPosition(0, 0);
            sibling.setTopLeftPosition(0, 0);
            // Inner is already at 124 wide, so only its children are placed again; the call still
            // reaches outer, which re-centres the sibling.
            inner.accommodate();
            EXPECT_EQ(inner.getWidth(), 124);
            // 12 = half the padding of 20 plus the leaf's margin of 2.
            EXPECT_EQ(leaf.getPosition(), juce::Point<int>(12, 12));
            EXPECT_EQ(sibling.getX(), (128 - 45) / 2);
            EXPECT_EQ(outer.getPosition(), juce::Point<int>(7, 8));
        });
}
