// Radio rows: rebuilding, the order and timing of notifications, status
// colours on the selected button, and the row's size.
#include "buttonrow.h"
#include "widget_fixture.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

using tervik::test::onUi;
using tervik::test::settle;

namespace
{
// One notification as a listener saw it: the row's index and label at that moment. operator== lets
// EXPECT_EQ compare whole vectors of calls.
struct Call
{
    // -1 when no button is on, as the update with an unknown label shows.
    int selected;
    juce::String label;
    bool operator==(const Call& o) const { return selected == o.selected && label == o.label; }
};

// gtest prints mismatching Call vectors through this, as (index, "label").
std::ostream& operator<<(std::ostream& s, const Call& c)
{
    return s << "(" << c.selected << ", \"" << c.label << "\")";
}

// Reads selected and the label inside each notification, so the tests see the order and the values
// at notification time, not only the final state.
struct Recorder : ButtonRow::Listener
{
    void buttonRowChanged(ButtonRow* row) override
    {
        calls.push_back({row->selected, row->getSelectedLabel()});
    }
    std::vector<Call> calls;
};

const std::vector<std::string> abc{"A", "B", "C"};

// A row with a recorder, built and destroyed on the message thread.
struct Fixture
{
    // The row is made and wired on the message thread, where all of its component work is done.
    Fixture()
    {
        onUi(
            [this]
            {
                row = std::make_unique<ButtonRow>();
                row->setText("Row");
                row->addListener(&recorder);
            });
    }
    // The row goes first, in the body: members are destroyed in reverse order, so recorder would
    // otherwise die while the row still lists it.
    ~Fixture()
    {
        onUi([this] { row.reset(); });
    }
    std::unique_ptr<ButtonRow> row;
    Recorder recorder;
};

// Clicks a button as the user does (through the message loop) and returns how
// many notifications had arrived when the click's message was handled.
std::size_t click(Fixture& f, int index)
{
    // Shared so the posted lambda writes into storage that outlives this frame whatever the queue
    // does.
    auto seen = std::make_shared<std::size_t>(0);
    onUi(
        [&f, index, seen]
        {
            f.row->buttons[index]->triggerClick(); // posts the click
            // Posted after the click's own message, so it runs once the click is handled but
            // before any message the click posts later; a count of 2 means both notifications came
            // inside the click.
            juce::MessageManager::callAsync([&f, seen] { *seen = f.recorder.calls.size(); });
        });
    // Runs the click and then the counting message.
    settle();
    return *seen;
}
} // namespace

TEST(ButtonRow, FirstUpdateNotifiesOnceAsynchronously)
{
    Fixture f;
    const auto during = onUi(
        [&]
        {
            // Adding the same listener again leaves one entry, so the single update below still
            // yields one call.
            f.row->addListener(&f.recorder); // already there: still told once
            f.row->update(abc, "B", {}, {});
            return f.recorder.calls.size();
        });
    // Nothing is told inside update: the notification is posted and arrives only at settle.
    EXPECT_EQ(during, 0u);
    settle();
    EXPECT_EQ(f.recorder.calls, (std::vector<Call>{{1, "B"}}));
    onUi(
        [&]
        {
            ASSERT_EQ(f.row->buttons.size(), 3);
            EXPECT_TRUE(f.row->buttons[1]->getToggleState());
            EXPECT_FALSE(f.row->buttons[0]->getToggleState());
            // All buttons share radio group 1 and toggle on click, which is why switching one off
            // notifies too.
            EXPECT_EQ(f.row->buttons[2]->getRadioGroupId(), 1);
            EXPECT_TRUE(f.row->buttons[2]->getClickingTogglesState());
            EXPECT_EQ(f.row->buttons[2]->getParentComponent(), f.row.get());
        });
}

// Clicking C while B is on: the radio group turns B off first, and at that moment selected is
// still 1, so the recorder sees (1, "B") before (2, "C").
TEST(ButtonRow, ClickOnAnotherButtonNotifiesTwiceInsideTheClick)
{
    Fixture f;
    onUi([&] { f.row->update(abc, "B", {}, {}); });
    settle();
    f.recorder.calls.clear();

    // First the button the radio group switches off, then the clicked one,
    // both before any later message.
    EXPECT_EQ(click(f, 2), 2u);
    EXPECT_EQ(f.recorder.calls, (std::vector<Call>{{1, "B"}, {2, "C"}}));
    settle();
    EXPECT_EQ(f.recorder.calls.size(), 2u); // nothing left pending
    onUi(
        [&]
        {
            EXPECT_EQ(f.row->selected, 2);
            EXPECT_FALSE(f.row->buttons[1]->getToggleState());
            EXPECT_TRUE(f.row->buttons[2]->getToggleState());
        });
}

TEST(ButtonRow, ClickOnTheSelectedButtonNotifiesOnce)
{
    Fixture f;
    onUi([&] { f.row->update(abc, "B", {}, {}); });
    settle();
    f.recorder.calls.clear();
    // The selected button stays on, so only the clicked button's own notification arrives.
    EXPECT_EQ(click(f, 1), 1u);
    EXPECT_EQ(f.recorder.calls, (std::vector<Call>{{1, "B"}}));
    onUi([&] { EXPECT_TRUE(f.row->buttons[1]->getToggleState()); });
}

TEST(ButtonRow, UpdateNotifiesOnlyWhenTheIndexChanges)
{
    Fixture f;
    onUi([&] { f.row->update(abc, "B", {}, {}); });
    settle();
    f.recorder.calls.clear();

    // Other labels, same index: nobody is told.
    onUi([&] { f.row->update({"X", "Y", "Z"}, "Y", {}, {}); });
    // Index 1 before and after, so the change of labels alone tells nobody.
    settle();
    EXPECT_TRUE(f.recorder.calls.empty());

    // A label that is not there: no button on, and the listeners see no label.
    onUi([&] { f.row->update(abc, "D", {}, {}); });
    settle();
    // Index goes 1 to -1, so listeners are told, with an empty label.
    EXPECT_EQ(f.recorder.calls, (std::vector<Call>{{-1, ""}}));
    onUi(
        [&]
        {
            for (auto* b : f.row->buttons)
                EXPECT_FALSE(b->getToggleState());
        });

    // Duplicate labels: the last match is selected.
    f.recorder.calls.clear();
    onUi([&] { f.row->update({"A", "B", "A"}, "A", {}, {}); });
    settle();
    // "A" matches buttons 0 and 2; the search keeps the later one, index 2.
    EXPECT_EQ(f.recorder.calls, (std::vector<Call>{{2, "A"}}));
    onUi(
        [&]
        {
            EXPECT_FALSE(f.row->buttons[0]->getToggleState());
            EXPECT_TRUE(f.row->buttons[2]->getToggleState());
        });
}

TEST(ButtonRow, IconsAndTooltipsWhereGiven)
{
    Fixture f;
    const std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="2"/></svg>)";
    onUi(
        [&]
        {
            // One icon and two tooltips for three labels: only the first button gets an icon and
            // button 2 an empty tooltip.
            f.row->update(abc, "A", {svg}, {"first", "second"});
            EXPECT_NE(f.row->buttons[0]->icon, nullptr);
            EXPECT_EQ(f.row->buttons[1]->icon, nullptr);
            EXPECT_EQ(f.row->buttons[2]->icon, nullptr);
            EXPECT_EQ(f.row->buttons[0]->getTooltip(), "first");
            EXPECT_EQ(f.row->buttons[1]->getTooltip(), "second");
            EXPECT_EQ(f.row->buttons[2]->getTooltip(), "");

            // One label with three icons and tooltips: the row builds one button, from the labels
            // alone.
            f.row->update({"A"}, "A", {svg, svg, svg}, {"1", "2", "3"}); // extras ignored
            EXPECT_EQ(f.row->buttons.size(), 1);

            // The row itself carries no tooltip; only its buttons do.
            f.row->setTooltip("ignored");
            EXPECT_EQ(f.row->getTooltip(), "");
        });
}

TEST(ButtonRow, StatusColourGoesToTheButtonSelectedAtThatMoment)
{
    Fixture f;
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            const auto onColour = [&](int i)
            { return f.row->buttons[i]->findColour(juce::TextButton::buttonOnColourId); };

            // No selection: the level is kept for the next update.
            f.row->update(abc, "", {}, {});
            // With nothing selected the level is only stored and applied by the update that
            // selects C.
            f.row->setError(2);
            EXPECT_EQ(f.row->error, 2);
            f.row->update(abc, "C", {}, {});
            EXPECT_EQ(onColour(2), lf.statusColours[2]);
            EXPECT_EQ(onColour(0), lf.statusColours[0]);

            f.row->setError(1);
            EXPECT_EQ(onColour(2), lf.statusColours[1]);
            // A button selected later keeps its white on-colour.
            f.row->buttons[0]->setToggleState(true, juce::sendNotification);
            EXPECT_EQ(f.row->selected, 0);
            EXPECT_EQ(onColour(0), lf.statusColours[0]);
            // setError acts only on a change of level, so the newly selected button 0 keeps
            // statusColours[0] until the level moves 1, 0, 2.
            f.row->setError(1); // same level: nothing happens
            EXPECT_EQ(onColour(0), lf.statusColours[0]);
            f.row->setError(0);
            f.row->setError(2);
            EXPECT_EQ(onColour(0), lf.statusColours[2]);
        });
}

TEST(ButtonRow, SelectedButtonShowsTheErrorColour)
{
    Fixture f;
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            f.row->update({"1", "2"}, "2", {}, {});
            for (int level : {0, 1, 2})
            {
                f.row->setError(level);
                // Rendered for each level and saved by keep under a per-level name.
                const auto image = tervik::test::snapshot(*f.row);
                tervik::test::keep(image, ("buttonrow-level" + std::to_string(level) + ".png").c_str());
                const auto b = f.row->buttons[1]->getBounds();
                // The body's centre colour, at (w/2, h/4) of the button.
                const auto centre =
                    image.getPixelAt(b.getX() + b.getWidth() / 2, b.getY() + b.getHeight() / 4);
                // The selected body is drawn as the status colour blended halfway with the accent,
                // within a distance of 1; the other button stays midGrey.
                EXPECT_LE(tervik::test::colourDistance(
                              centre, lf.statusColours[size_t(level)].interpolatedWith(lf.accent, 0.5f)),
                          1)
                    << "level " << level;
                const auto other = f.row->buttons[0]->getBounds();
                EXPECT_EQ(image.getPixelAt(other.getX() + other.getWidth() / 2,
                                           other.getY() + other.getHeight() / 4),
                          lf.midGrey);
            }
        });
}

TEST(ButtonRow, SizeFollowsTheButtonsAndTheGrid)
{
    Fixture f;
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            // A cell is the button plus half the spacing on each side, halved in integers, so an
            // odd spacing loses one pixel.
            const int cell = lf.buttonSize + 2 * (lf.spacing / 2);
            std::vector<std::string> labels;
            for (int i = 0; i < 33; ++i)
                labels.push_back(std::to_string(i));
            f.row->rows = lf.beamformerRows;
            f.row->update(labels, "5", {}, {});
            // The expected sizes imply 5 rows of 7 columns for 33 buttons: ceil(33 / 5) = 7.
            EXPECT_EQ(f.row->getWidth(), 7 * cell + lf.groupPadding);
            EXPECT_EQ(f.row->getHeight(), 5 * cell + lf.titleHeight + lf.groupPadding);
            // Button 8 is in the second row, second column.
            EXPECT_EQ(f.row->buttons[8]->getBounds(),
                      juce::Rectangle<int>(lf.groupPadding / 2 + cell + 2,
                                           lf.titleHeight + lf.groupPadding / 2 + cell + 2, lf.buttonSize,
                                           lf.buttonSize));

            f.row->rows = 0;
            f.row->cols = lf.rowCols;
            f.row->update({"20", "40", "80", "160"}, "40", {}, {});
            // Four labels with cols set and rows 0 give 2 by 2 here, so rowCols is expected to be
            // 2.
            EXPECT_EQ(f.row->getWidth(), 2 * cell + lf.groupPadding);
            EXPECT_EQ(f.row->getHeight(), 2 * cell + lf.titleHeight + lf.groupPadding);
        });
}

TEST(ButtonRow, ListenerMayDeleteTheRow)
{
    Fixture f;
    // Whichever is told first deletes the row; the other is then skipped.
    struct Deleter : ButtonRow::Listener
    {
        // Holds the fixture's own pointer, so reset really destroys the row in the middle of its
        // notification.
        explicit Deleter(std::unique_ptr<ButtonRow>& r) : row(r) {}
        void buttonRowChanged(ButtonRow*) override
        {
            ++calls;
            row.reset();
        }
        std::unique_ptr<ButtonRow>& row;
        int calls = 0;
    };
    Deleter first(f.row), second(f.row);
    onUi(
        [&]
        {
            // Only the two deleters listen, so the count below counts them alone.
            f.row->removeListener(&f.recorder);
            f.row->addListener(&first);
            f.row->addListener(&second);
            f.row->update(abc, "A", {}, {});
        });
    settle();
    EXPECT_EQ(f.row, nullptr);
    // After the first deleter the row is gone and the second is skipped; which one comes first is
    // not checked.
    EXPECT_EQ(first.calls + second.calls, 1);

    // A row destroyed with a notification pending tells nobody.
    Recorder pending;
    onUi(
        [&]
        {
            f.row = std::make_unique<ButtonRow>();
            f.row->addListener(&pending);
            f.row->update(abc, "A", {}, {});
            // Destroyed in the same message as the update, before the posted notification can run.
            f.row.reset();
        });
    settle();
    // The dropped notification reached nobody, and the fixture's destructor then resets an already
    // empty pointer.
    EXPECT_TRUE(pending.calls.empty());
}
