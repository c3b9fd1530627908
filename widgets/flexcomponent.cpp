/*
 * Implements minimum-size layout. getFlexItem adds up the children's minima from the bottom up,
 * recursing through children that carry FlexComponent. minimumBounds turns that minimum into a
 * rectangle at the origin through checkBounds, and layout performs one flex item per child inside
 * it. accommodate resizes a component to its minimum and then repeats on each FlexComponent
 * ancestor, so a change in a leaf resizes every enclosing flex container. FlexGroup adds title
 * height, padding and margins and puts its children below the title; FlexLabel sizes itself from
 * its text.
 */
#include "flexcomponent.h"

#include "lookandfeel.h"

#include <algorithm>
#include <cmath>

namespace
{
bool isRow(juce::FlexBox::Direction d)
{
    return d == juce::FlexBox::Direction::row || d == juce::FlexBox::Direction::rowReverse;
}

// Rounded-up division for positive b, e.g. ceilDiv(7, 3) = 3: the number of grid rows or columns
// that n children fill.
int ceilDiv(int a, int b)
{
    return (a + b - 1) / b;
}
} // namespace

FlexComponent::FlexComponent()
{
    flexBox.flexDirection = juce::FlexBox::Direction::row;
    flexBox.flexWrap = juce::FlexBox::Wrap::wrap;
    flexBox.alignContent = juce::FlexBox::AlignContent::center;
    flexBox.alignItems = juce::FlexBox::AlignItems::center;
    flexBox.justifyContent = juce::FlexBox::JustifyContent::center;
}

FlexComponent::~FlexComponent()
{
    flexBox.items.clear();
}

juce::Component& FlexComponent::component()
{
    // A cross-cast from the mix-in to its sibling base, so it succeeds only on a fully built
    // object whose class also derives from juce::Component; inside FlexComponent's own constructor
    // or destructor it yields null.
    auto* c = dynamic_cast<juce::Component*>(this);
    jassert(c != nullptr); // FlexComponent must be mixed into a juce::Component
    return *c;
}

void FlexComponent::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>&,
                                const juce::Rectangle<int>&, bool, bool, bool, bool)
{
    const auto item = getFlexItem();
    const int minWidth = static_cast<int>(item.minWidth);
    const int minHeight = static_cast<int>(item.minHeight);
    if (minWidth > bounds.getWidth()) bounds.setWidth(minWidth);
    if (minHeight > bounds.getHeight()) bounds.setHeight(minHeight);
}

juce::Rectangle<int> FlexComponent::minimumBounds()
{
    juce::Rectangle<int> r;
    // Starting from an empty rectangle, checkBounds can only raise it, so the result is exactly
    // getFlexItem's minimum size, truncated to int.
    checkBounds(r, r, r, false, false, false, false);
    return r;
}

void FlexComponent::flexResized()
{
    layout(minimumBounds());
}

juce::FlexItem FlexComponent::getFlexItem()
{
    auto& self = component();
    const bool row = isRow(flexBox.flexDirection);
    int W = 0, H = 0, w = 0, h = 0;
    const int n = self.getNumChildComponents();
    for (auto* child : self.getChildren())
    {
        if (auto* flex = dynamic_cast<FlexComponent*>(child))
        {
            const auto item = flex->getFlexItem();
            w = static_cast<int>(item.minWidth + item.margin.left + item.margin.right);
            h = static_cast<int>(item.minHeight + item.margin.top + item.margin.bottom);
        }
        else
        {
            w = child->getWidth();
            h = child->getHeight();
        }
        if (row)
        {
            W += w;
            H = std::max(H, h);
        }
        else
        {
            W = std::max(W, w);
            H += h;
        }
    }
    // The grid cell is the last child's contribution.
    if (cols != 0)
    {
        // Example: five children whose last one contributes 40 x 20, with cols = 2, give W = 80
        // and H = ceilDiv(5, 2) * 20 = 60.
        W = cols * w;
        H = ceilDiv(n, cols) * h;
    }
    if (rows != 0)
    {
        W = ceilDiv(n, rows) * w;
        H = rows * h;
    }

    juce::FlexItem item(self);
    // A zero in either dimension, from no children or children of zero size, leaves the minima at
    // zero and sets large maxima instead.
    if (W != 0 && H != 0)
    {
        item.currentBounds = {0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H)};
        item.minWidth = static_cast<float>(W);
        item.minHeight = static_cast<float>(H);
    }
    else
    {
        item.maxWidth = 65535.0f;
        item.maxHeight = 65535.0f;
    }
    return item;
}

void FlexComponent::accommodate()
{
    auto& self = component();
    const auto r = minimumBounds();
    // setBounds with an unchanged size would not call resized(), so the children are re-placed
    // directly. Otherwise setBounds leads to resized(), which in FlexGroup, FlexLabel and
    // LogoComponent calls flexResized.
    if (self.getWidth() == r.getWidth() && self.getHeight() == r.getHeight())
        flexResized();
    else
        self.setBounds(self.getX(), self.getY(), r.getWidth(), r.getHeight());
    // Climbs one parent per call and stops at the first ancestor that does not carry
    // FlexComponent.
    if (auto* parent = dynamic_cast<FlexComponent*>(self.getParentComponent())) parent->accommodate();
}

void FlexComponent::layout(juce::Rectangle<int> area)
{
    auto& self = component();
    // Rebuilt on every call, so the items follow the current child order.
    flexBox.items.clear();
    for (auto* child : self.getChildren())
    {
        if (auto* flex = dynamic_cast<FlexComponent*>(child))
        {
            flexBox.items.add(flex->getFlexItem());
        }
        else
        {
            // Reserves its size in the flow; its owner places it.
            juce::FlexItem item;
            const float w = static_cast<float>(child->getWidth()), h = static_cast<float>(child->getHeight());
            item.currentBounds = {0.0f, 0.0f, w, h};
            item.minWidth = w;
            item.minHeight = h;
            flexBox.items.add(item);
        }
    }
    flexBox.performLayout(area.toFloat());
}

FlexGroup::FlexGroup(juce::FlexBox::Direction direction, bool isFramed, juce::FlexBox::AlignItems alignItems)
    : framed(isFramed)
{
    flexBox.flexDirection = direction;
    flexBox.alignItems = alignItems;
}

juce::FlexItem FlexComponent::fixedItem(int w, int h)
{
    const auto& lf = tervik::LookAndFeel::getInstance();
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    juce::FlexItem item(component());
    item.currentBounds = {0.0f, 0.0f, fw, fh};
    item.minWidth = fw;
    item.minHeight = fh;
    // Integer division: an odd spacing of 5 gives margins of 2 on each side.
    item.margin = juce::FlexItem::Margin(static_cast<float>(lf.spacing / 2));
    return item;
}

juce::FlexItem FlexGroup::getFlexItem()
{
    auto item = FlexComponent::getFlexItem();
    if (!framed) return item;
    const auto& lf = tervik::LookAndFeel::getInstance();
    if (getText().isNotEmpty()) item.minHeight += static_cast<float>(lf.titleHeight);
    // Tested after the title is added, so a titled group without children has height but zero
    // width, counts as empty, and gets neither padding nor title widening. Example: children 100 x
    // 50, title 20, padding 10 give 110 x 80 before margins.
    const bool content = item.minWidth != 0.0f && item.minHeight != 0.0f;
    if (content)
    {
        item.minWidth += static_cast<float>(lf.groupPadding);
        item.minHeight += static_cast<float>(lf.groupPadding);
    }
    // The title of a group with content is drawn whole: content narrower than
    // the title (a fader without meters) does not cut it.
    if (content && getText().isNotEmpty())
        item.minWidth =
            std::max(item.minWidth,
                     std::ceil(juce::Font(static_cast<float>(lf.textHeight)).getStringWidthFloat(getText())) +
                         static_cast<float>(lf.groupPadding));
    item.margin = juce::FlexItem::Margin(static_cast<float>(lf.spacing / 2));
    return item;
}

void FlexGroup::flexResized()
{
    auto r = minimumBounds();
    if (getText().isNotEmpty())
    {
        const int t = std::min(tervik::LookAndFeel::getInstance().titleHeight, r.getHeight());
        r.removeFromTop(t);
    }
    layout(r);
}

void FlexGroup::resized()
{
    flexResized();
}

void FlexGroup::paint(juce::Graphics& g)
{
    if (!framed) return;
    const auto& lf = tervik::LookAndFeel::getInstance();
    g.setColour(lf.groupFill);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), static_cast<float>(lf.groupPadding / 2));
    g.setColour(lf.groupText);
    g.setFont(static_cast<float>(lf.textHeight));
    g.drawText(getText(), juce::Rectangle<int>(0, 5, getWidth(), lf.titleHeight),
               juce::Justification::centred, false);
}

void FlexLabel::resized()
{
    flexResized();
}

juce::FlexItem FlexLabel::getFlexItem()
{
    juce::FlexItem item(*this);
    const auto text = getText();
    if (text.isEmpty()) return item;
    const auto border = getBorderSize();
    // Only the text width and the horizontal border count; the height is a title strip whatever
    // the font, and no margins are set, unlike fixedItem.
    item.minWidth = getFont().getStringWidthFloat(text) + static_cast<float>(border.getLeftAndRight());
    item.minHeight = static_cast<float>(tervik::LookAndFeel::getInstance().titleHeight);
    return item;
}
