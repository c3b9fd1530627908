// The layout protocol of every widget and panel: sizes flow bottom-up, places
// top-down.
//
// Each component knows its minimum size, computed from its children's minimum
// sizes (getFlexItem), and takes exactly that size when its content changes
// (accommodate), which climbs to the top-level panel. Each component places its
// children with a juce::FlexBox inside its minimum rectangle at the origin
// (flexResized); a component made larger by a window keeps its children in the
// top-left minimum area. The only fixed sizes are the look-and-feel's metrics.
//
// FlexComponent is a mix-in, not a component: it is mixed into a class that
// also derives from juce::Component and finds that component by a cast. Such
// a class's resized() does nothing but call flexResized(), and it overrides
// getFlexItem() when its minimum size is fixed by metrics rather than by its
// children. Nothing is cached: every call walks the subtree again, which is
// cheap for panels of a few hundred components.
//
// Threads: message thread only, like the components themselves. getFlexItem
// and layout allocate (the flex box's item array).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class FlexComponent : public juce::ComponentBoundsConstrainer
{
public:
    FlexComponent();
    ~FlexComponent() override;

    // Raises the width and height of `bounds` to the minimum of getFlexItem();
    // never lowers them. The other arguments are ignored.
    void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previousBounds,
                     const juce::Rectangle<int>& limits, bool isStretchingTop, bool isStretchingLeft,
                     bool isStretchingBottom, bool isStretchingRight) override;

    // Resizes the component to its minimum (or only re-places the children when
    // it already has that size), then lets a parent that carries FlexComponent
    // accommodate in turn.
    virtual void accommodate();

    // Lays the children out in the minimum rectangle at the origin.
    virtual void flexResized();

    // The minimum-size item: from the children in child order, visible or not.
    // A child carrying FlexComponent contributes its item plus margins, any
    // other child its current size; a row adds widths and takes the largest
    // height, a column the other way round. With `cols` or `rows` set the
    // result is a grid whose cell is the LAST child's contribution (`rows`
    // wins over `cols`). No children, or a zero dimension, gives a 0 x 0 item
    // with maxima of 65535.
    virtual juce::FlexItem getFlexItem();

    // Places the children in `area` with the flex box. A child carrying
    // FlexComponent is moved to its item's place; any other child only
    // reserves its current size and keeps the position its owner gave it.
    virtual void layout(juce::Rectangle<int> area);

    // The layout rules; default: row, wrap, everything centred.
    juce::FlexBox flexBox;
    int cols = 0; // fixed number of grid columns, 0 = no grid
    int rows = 0; // fixed number of grid rows, 0 = no grid

protected:
    // The component this is mixed into.
    juce::Component& component();

    // The minimum rectangle at the origin.
    juce::Rectangle<int> minimumBounds();

    // The item of a leaf whose size the metrics fix: exactly w x h, margins of
    // spacing/2.
    juce::FlexItem fixedItem(int w, int h);
};

// A container of flex children: invisible, or framed (a rounded body in
// groupFill with the title on top, padding and margins). The title is the
// juce::GroupComponent text, set by the owner with setText().
class FlexGroup : public juce::GroupComponent, public FlexComponent
{
public:
    FlexGroup(juce::FlexBox::Direction direction, bool framed,
              juce::FlexBox::AlignItems alignItems = juce::FlexBox::AlignItems::center);

    void paint(juce::Graphics&) override;
    void resized() override;
    // A framed group adds the title strip, the padding (once per dimension, only
    // when it has content) and margins of spacing/2.
    juce::FlexItem getFlexItem() override;
    // Children go below the title strip when the group has a title.
    void flexResized() override;

    bool framed;
};

// A text leaf: as wide as its text in its own font plus its borders, as high as
// a title strip; an empty text takes no space. The owner sets text, font and
// colours.
class FlexLabel : public juce::Label, public FlexComponent
{
public:
    using juce::Label::Label;

    void resized() override;
    juce::FlexItem getFlexItem() override;
};
