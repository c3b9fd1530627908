// The configuration panel without a microphone (the simulator offers none):
// the Microphone row's "N/C", what the rows write into the description, the
// fallbacks of output 1's orientation, failures caught in the rows' handlers,
// the grid and logo widths, and the orientation check. Without a microphone no
// rebuild builds an input, so these tests cost no kernel set-up; the panel's
// effect on a live graph is in test_config.
#include "config_fixture.h"

#include "core/errorcodes.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

using tervik::test::beamformerIndex;
using tervik::test::describe;
using tervik::test::onUi;
using tervik::test::orientationName;
using tervik::test::PanelFixture;
using tervik::test::rowState;
using tervik::test::settleChain;
using tervik::test::settlePanel;

namespace
{
const auto* const microphones =
    ::testing::AddGlobalTestEnvironment(new tervik::test::Microphones("mic=none;usb=none;pace=manual"));

const std::vector<std::string> bothOrientations{"vertical", "side-address"};

// An input whose metadata a test sets: what animate reads of the microphone.
class StillInput : public tervik::InputBase
{
public:
    explicit StillInput(float x, float y, float z)
    {
        metadata.acc[0] = x;
        metadata.acc[1] = y;
        metadata.acc[2] = z;
    }
    float getFs() noexcept override { return 96000.0f; }
    bool sameState(tervik::InputState&) override { return false; } // any rebuild replaces it
    tervik::Metadata* getMetadata() noexcept override { return &metadata; }

    tervik::Metadata metadata;
};
} // namespace

TEST(ConfigWithoutMicrophone, ShowsOneNcButtonWithNothingSelected)
{
    PanelFixture f;
    describe(f.state, "", true);
    f.make();

    const auto mic = rowState(f.panel->microphoneRow);
    EXPECT_EQ(mic.labels, std::vector<std::string>{"N/C"});
    EXPECT_EQ(mic.selected, "");
    onUi([&] { EXPECT_EQ(f.panel->microphoneRow.buttons[0]->icon, nullptr); });
    EXPECT_FALSE(f.slot.load()) << "no microphone, no input";

    // The other rows fill all the same, from output 0.
    const auto bf = rowState(f.panel->beamformerRow);
    EXPECT_EQ(bf.labels.size(), tervik::getConfigFile()->getNbeamformers());
    EXPECT_EQ(bf.selected, "Omnidirectional");
    const auto orientation = rowState(f.panel->orientationRow);
    EXPECT_EQ(orientation.labels, bothOrientations);
    EXPECT_EQ(orientation.selected, "vertical");
    onUi(
        [&]
        {
            // Icons from the configuration; tooltips name and description.
            for (auto* b : f.panel->beamformerRow.buttons)
            {
                EXPECT_NE(b->icon, nullptr) << b->getButtonText();
                EXPECT_TRUE(b->getTooltip().startsWith(b->getButtonText() + "\n")) << b->getTooltip();
                EXPECT_GT(b->getTooltip().length(), b->getButtonText().length() + 1);
            }
            for (auto* b : f.panel->orientationRow.buttons)
            {
                EXPECT_NE(b->icon, nullptr) << b->getButtonText();
                EXPECT_NE(b->getTooltip(), "") << b->getButtonText();
            }
        });
    EXPECT_EQ(rowState(f.panel->lfRow).labels, (std::vector<std::string>{"20", "40", "80", "160"}));
    EXPECT_EQ(rowState(f.panel->presenceRow).labels, (std::vector<std::string>{"OFF", "2K", "4K", "8K"}));

    // Clicking it while any microphone will do makes "N/C" the chosen serial,
    // which names no microphone: still no input.
    f.click(f.panel->microphoneRow, "N/C");
    EXPECT_EQ(f.state.serialNumber, "N/C");
    EXPECT_FALSE(f.state.anyDev);
    EXPECT_FALSE(f.slot.load());

    // Now it is a chosen microphone that is not connected: selected, in red.
    onUi([&] { f.panel->updateConnected(); });
    settlePanel(*f.panel);
    const auto again = rowState(f.panel->microphoneRow);
    EXPECT_EQ(again.labels, std::vector<std::string>{"N/C"});
    EXPECT_EQ(again.selected, "N/C");
    EXPECT_EQ(again.error, 2);
    EXPECT_TRUE(f.panel->lastError().empty()) << f.panel->lastError();
}

TEST(ConfigWithoutMicrophone, MicrophoneClickWithoutLiveInputOnlyRebuildsTheBeamformerRow)
{
    PanelFixture f;
    describe(f.state, "", false); // no input wanted
    f.make();
    onUi([&] { f.panel->beamformerRow.buttons[0]->setComponentID("before"); });

    f.click(f.panel->microphoneRow, "N/C");
    EXPECT_EQ(f.state.serialNumber, "");
    EXPECT_FALSE(f.state.anyDev);
    EXPECT_FALSE(f.slot.load());
    onUi(
        [&]
        {
            EXPECT_EQ(f.panel->beamformerRow.buttons[0]->getComponentID(), "") << "the row was rebuilt";
            EXPECT_EQ(f.panel->beamformerRow.getSelectedLabel(), "Omnidirectional");
        });
}

TEST(ConfigWithoutMicrophone, LfAndPresenceRowsReadAndWriteOutputZero)
{
    // Stored value -> the button selected at construction -> the value the
    // row's first notification writes back.
    struct Case
    {
        float stored;
        const char* label;
        float applied;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case lfCases[] = {{20, "20", 20},    {40, "40", 40},    {80, "80", 80},
                            {160, "160", 160}, {80.5f, "80", 80}, {30, "20", 20},
                            {0, "20", 20},     {nan, "20", 20},   {1e30f, "20", 20}};
    for (const auto& c : lfCases)
    {
        SCOPED_TRACE(c.stored);
        PanelFixture f;
        describe(f.state, "", true);
        f.out(0).LF = c.stored;
        f.make();
        EXPECT_EQ(rowState(f.panel->lfRow).selected, c.label);
        EXPECT_EQ(f.out(0).LF, c.applied);
    }
    const Case presenceCases[] = {{4000, "4K", 4000}, {2000, "2K", 2000}, {8000, "8K", 8000},
                                  {0, "OFF", 0},      {3000, "OFF", 0},   {nan, "OFF", 0}};
    for (const auto& c : presenceCases)
    {
        SCOPED_TRACE(c.stored);
        PanelFixture f;
        describe(f.state, "", true);
        f.out(0).presence_f = c.stored;
        f.make();
        EXPECT_EQ(rowState(f.panel->presenceRow).selected, c.label);
        EXPECT_EQ(f.out(0).presence_f, c.applied);
    }

    // Clicks: the label as a number of Hz, or of kHz; "OFF" is no peak.
    PanelFixture f;
    describe(f.state, "", true);
    f.make();
    const std::pair<const char*, float> lfClicks[] = {{"160", 160}, {"20", 20}, {"40", 40}};
    for (const auto& [label, hz] : lfClicks)
    {
        f.click(f.panel->lfRow, label);
        EXPECT_EQ(f.out(0).LF, hz) << label;
    }
    const std::pair<const char*, float> presenceClicks[] = {{"8K", 8000}, {"OFF", 0}, {"2K", 2000}};
    for (const auto& [label, hz] : presenceClicks)
    {
        f.click(f.panel->presenceRow, label);
        EXPECT_EQ(f.out(0).presence_f, hz) << label;
    }
    EXPECT_EQ(f.out(1).LF, 0) << "the view's output keeps its own filters";
    EXPECT_EQ(f.out(1).presence_f, 4000);
}

TEST(ConfigWithoutMicrophone, OrientationGoesToBothOutputsAndFallsBackOnOutputOne)
{
    PanelFixture f;
    describe(f.state, "", true, "Cardioid", "vertical");
    f.make();
    EXPECT_EQ(f.panel->rememberedOrientation, "vertical") << "the row's first notification";

    // Both beamformers have it.
    f.click(f.panel->orientationRow, "side-address");
    EXPECT_EQ(orientationName(f.out(0)), "side-address");
    EXPECT_EQ(orientationName(f.out(1)), "side-address");
    EXPECT_EQ(f.panel->rememberedOrientation, "side-address");

    // Output 1's first-order Ambisonics has no "undefined": its orientation 0.
    f.click(f.panel->beamformerRow, "Raw array input");
    EXPECT_EQ(rowState(f.panel->orientationRow).labels, std::vector<std::string>{"undefined"});
    f.out(1).orientation = 1;
    f.click(f.panel->orientationRow, "undefined");
    EXPECT_EQ(orientationName(f.out(0)), "undefined");
    EXPECT_EQ(f.out(1).beamformer, beamformerIndex("Ambisonics 1st order"));
    EXPECT_EQ(f.out(1).orientation, 0);
    EXPECT_EQ(f.panel->rememberedOrientation, "side-address") << "a row of one button is no choice";
    EXPECT_TRUE(f.panel->lastError().empty()) << f.panel->lastError();
}

TEST(ConfigWithoutMicrophone, FailingSettersAreCaughtAndTheRowsShowTheDescription)
{
    PanelFixture f;
    describe(f.state, "", true, "Cardioid", "side-address");
    f.make();

    // A label that names no beamformer: the setter throws inside the click.
    onUi([&] { f.panel->beamformerRow.update({"Cardioid", "No such beamformer"}, "Cardioid", {}, {}); });
    settlePanel(*f.panel);
    f.click(f.panel->beamformerRow, "No such beamformer");
    EXPECT_EQ(f.panel->lastError(), "Beamformer not found");
    EXPECT_EQ(f.out(0).beamformer, beamformerIndex("Cardioid"));
    EXPECT_EQ(orientationName(f.out(0)), "side-address");
    auto bf = rowState(f.panel->beamformerRow);
    EXPECT_EQ(bf.labels.size(), tervik::getConfigFile()->getNbeamformers()) << "rebuilt from the description";
    EXPECT_EQ(bf.selected, "Cardioid");

    // An orientation that output 0's beamformer lacks.
    onUi([&] { f.panel->orientationRow.update({"side-address", "upside down"}, "side-address", {}, {}); });
    settlePanel(*f.panel);
    f.click(f.panel->orientationRow, "upside down");
    EXPECT_EQ(f.panel->lastError(), "Orientation not found");
    EXPECT_EQ(orientationName(f.out(0)), "side-address");
    EXPECT_EQ(f.panel->rememberedOrientation, "side-address");
    const auto orientation = rowState(f.panel->orientationRow);
    EXPECT_EQ(orientation.labels, bothOrientations);
    EXPECT_EQ(orientation.selected, "side-address");

    // The description is free again and the panel still works.
    ASSERT_TRUE(f.state.mutex.try_lock());
    f.state.mutex.unlock();
    f.click(f.panel->beamformerRow, "Hypercardioid");
    EXPECT_EQ(f.out(0).beamformer, beamformerIndex("Hypercardioid"));
    EXPECT_EQ(orientationName(f.out(0)), "side-address");
}

TEST(ConfigWithoutMicrophone, LogoIsAsWideAsTheBeamformerGrid)
{
    PanelFixture f;
    describe(f.state, "", true);
    f.make();
    const auto& lf = tervik::LookAndFeel::getInstance();
    onUi(
        [&]
        {
            auto& p = *f.panel;
            ASSERT_EQ(p.beamformerRow.buttons.size(), 33);
            EXPECT_EQ(p.beamformerRow.rows, 5);
            EXPECT_EQ(p.beamformerRow.cols, 7);
            EXPECT_EQ(p.logo.logoWidth, 221);
            EXPECT_EQ(p.logo.getWidth(), 221);
            EXPECT_EQ(p.logo.getHeight(), 67);
            // Logo group and Microphone row end where the grid below them ends.
            EXPECT_EQ(p.topRow.getWidth(), p.beamformerRow.getWidth() + 2 * (lf.spacing / 2));
            EXPECT_EQ(p.getWidth(), p.leftColumn.getWidth() + p.rightColumn.getWidth());

            // 30 beamformers: six columns.
            std::vector<std::string> labels;
            for (int i = 0; i < 30; ++i)
                labels.push_back(tervik::test::beamformerName(i));
            p.beamformerRow.update(labels, "Omnidirectional", {}, {});
            p.resized();
            EXPECT_EQ(p.beamformerRow.cols, 6);
            EXPECT_EQ(p.logo.logoWidth, 171);
            EXPECT_EQ(p.logo.getWidth(), 171);
            // The rule matches the grid exactly at seven columns only: one pixel
            // short here.
            EXPECT_EQ(p.topRow.getWidth() + 1, p.beamformerRow.getWidth() + 2 * (lf.spacing / 2));

            // An empty grid gives the logo no width rather than a negative one.
            p.beamformerRow.update({}, "", {}, {});
            p.resized();
            EXPECT_EQ(p.logo.logoWidth, 0);
        });
    settleChain();
}

TEST(ConfigWithoutMicrophone, AnimateComparesTheAccelerometerWithTheOrientation)
{
    PanelFixture f;
    describe(f.state, "", true, "Cardioid", "vertical");
    f.make();
    ASSERT_FALSE(f.slot.load());

    // No current input: nothing to compare with, level 0, whatever was shown.
    onUi(
        [&]
        {
            f.panel->orientationRow.setError(2);
            f.panel->animate();
            EXPECT_EQ(f.panel->orientationRow.error, 0);
        });

    // Accelerometer vectors of length 1 (and none at all); every orientation of
    // the configuration checks the vector's y component against its length.
    struct Case
    {
        const char* beamformer;
        const char* orientation;
        float x, y, z;
        int level;
    };
    const auto side = [](float y) { return std::sqrt(1.0f - y * y); };
    const Case cases[] = {
        {"Cardioid", "vertical", side(0.95f), 0.95f, 0, 0}, // c = 0.945: white
        {"Cardioid", "vertical", 0, 0.7f, side(0.7f), 1},   // c = 0.697: orange
        {"Cardioid", "vertical", side(0.3f), 0.3f, 0, 2},   // c = 0.299: red
        {"Cardioid", "vertical", 0, 0, 0, 2},               // c = 0: red
        {"Cardioid", "vertical", 0, -1, 0, 2},              // upside down
        {"Cardioid", "side-address", 0, 1, 0, 0},           // the same check for both mountings
        {"Cardioid", "side-address", side(0.7f), 0.7f, 0, 1},
        {"Raw array input", "undefined", 0, -1, 0, 0}, // rank 0: always white
        {"Raw array input", "undefined", 0, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.beamformer) + " " + c.orientation + " y " + std::to_string(c.y));
        f.out(0).setBeamformer(c.beamformer);
        f.out(0).setOrientation(c.orientation);
        f.slot.store(std::make_shared<StillInput>(c.x, c.y, c.z));
        const int level = onUi(
            [&]
            {
                f.panel->orientationRow.setError(c.level == 0 ? 1 : 0); // something else first
                f.panel->animate();
                return f.panel->orientationRow.error;
            });
        EXPECT_EQ(level, c.level);
    }

    // A button selected by a click shows the level too, although the level
    // itself did not change (both orientations have the same check).
    f.out(0).setBeamformer("Cardioid");
    f.out(0).setOrientation("vertical");
    const auto red = tervik::LookAndFeel::getInstance().statusColours[2];
    const auto onColour = [&](const char* label)
    {
        for (auto* b : f.panel->orientationRow.buttons)
            if (b->getButtonText() == label) return b->findColour(juce::TextButton::buttonOnColourId);
        return juce::Colour();
    };
    f.slot.store(std::make_shared<StillInput>(side(0.3f), 0.3f, 0));
    onUi([&] { f.panel->animate(); });
    f.click(f.panel->orientationRow, "side-address"); // its rebuild drops the still input
    f.slot.store(std::make_shared<StillInput>(side(0.3f), 0.3f, 0));
    onUi(
        [&]
        {
            f.panel->animate();
            EXPECT_EQ(f.panel->orientationRow.error, 2);
            EXPECT_EQ(f.panel->orientationRow.getSelectedLabel(), "side-address");
            EXPECT_EQ(onColour("side-address"), red);
        });

    // Without output 0 the row keeps its level.
    f.state.eraseOutput(0);
    onUi(
        [&]
        {
            f.panel->orientationRow.setError(1);
            f.panel->animate();
            EXPECT_EQ(f.panel->orientationRow.error, 1);
        });
    f.slot.store(nullptr);
}

namespace
{
// An orientation with `rank` whose "rot" has t in its first and third columns
// (row 1), so that g = (0, 1024, 0) gives c = t exactly: 1024^2 + 0.01 rounds
// to 1024^2 in single precision.
JSON::BasicValueRef<char> orientationWith(double rank, float t)
{
    char text[200];
    std::snprintf(text, sizeof text, R"({"rank": %g, "rot": [[0, 0, 0], [%.9g, 0, %.9g], [0, 0, 0]]})", rank,
                  static_cast<double>(t), static_cast<double>(t));
    return JSON::decode<char>(text);
}

int levelAt(double rank, float t)
{
    const float g[3] = {0.0f, 1024.0f, 0.0f};
    return tervik::orientationLevel(orientationWith(rank, t), g);
}
} // namespace

TEST(OrientationLevel, ThresholdsAreTheSinglePrecisionCosines)
{
    const auto degrees = [](double d) { return static_cast<float>(std::cos(d * std::numbers::pi / 180.0)); };
    const float below = 0.0f, above = 2.0f;
    const float cos70 = std::nextafter(degrees(70), below); // one unit in the last place below
    const float cos30 = std::nextafter(degrees(30), above); // one above
    const float cos20 = degrees(20);
    const float half = std::nextafter(0.5f, below);
    // The constants the check is written with.
    EXPECT_EQ(cos70, 0.34202012f);
    EXPECT_EQ(cos30, 0.86602545f);
    EXPECT_EQ(cos20, 0.9396926f);
    EXPECT_EQ(half, 0.49999997f);

    struct Case
    {
        double rank;
        float c;
        int level;
    };
    const Case cases[] = {
        // Rank 2: |c| below cos 70 white, below cos 30 orange, else red.
        {2, std::nextafter(cos70, below), 0},
        {2, cos70, 1},
        {2, -cos70, 1},
        {2, std::nextafter(cos30, below), 1},
        {2, cos30, 2},
        {2, -1.0f, 2},
        {2.9, 0.0f, 0}, // "rank" is truncated
        // Rank 3: signed c above cos 20 white, above just-below-0.5 orange, else red.
        {3, std::nextafter(cos20, above), 0},
        {3, cos20, 1},
        {3, 0.5f, 1},
        {3, half, 2},
        {3, -1.0f, 2},
        {3.5, 1.0f, 0},
        // Other ranks: white.
        {0, 0.0f, 0},
        {1, 0.0f, 0},
        {4, 0.0f, 0},
        {-3, 0.0f, 0},
        {1e300, 0.0f, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(levelAt(c.rank, c.c), c.level) << "rank " << c.rank << " c " << c.c;
}

TEST(OrientationLevel, WithoutARotationTheLevelIsZero)
{
    const float up[3] = {0.0f, -1.0f, 0.0f}; // red for a rank-3 orientation with (0, 1, 0)
    ASSERT_EQ(tervik::orientationLevel(
                  JSON::decode<char>(R"({"rank": 3, "rot": [[1, 0, 0], [0, 0, 1], [0, 1, 0]]})"), up),
              2);
    const char* shapes[] = {
        R"({"rank": 3})",
        R"({"rank": 3, "rot": null})",
        R"({"rank": 3, "rot": 1})",
        R"({"rank": 3, "rot": [[1, 0, 0], [0, 0, 1]]})",
        R"({"rank": 3, "rot": [[1, 0, 0], [0, 0, 1], [0, 1]]})",
        R"({"rank": 3, "rot": [[1, 0, 0], [0, 0, 1], [0, 1, 0, 0]]})",
        R"({"rank": 3, "rot": [[1, 0, 0], [0, 0, 1], [0, "1", 0]]})",
        R"({"rank": 3, "rot": [[1, 0, 0], [0, 0, 1], {"a": 1}]})",
        R"({"rank": 3, "rot": {"0": [1, 0, 0]}})",
        R"({"rank": "three", "rot": [[1, 0, 0], [0, 0, 1], [0, 1, 0]]})",
        R"([1, 2, 3])",
        R"("rot")",
        R"(null)",
    };
    for (const char* text : shapes)
        EXPECT_EQ(tervik::orientationLevel(JSON::decode<char>(text), up), 0) << text;
}
