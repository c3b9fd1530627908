// The configuration panel on a live graph: one simulated microphone (manual
// pace) found by discovery, the graph rebuilt by every choice, the rows filling
// through their notifications, what a beamformer click sets up, the
// orientation remembered across the raw array, the accelerometer of the
// microphone's metadata on the Orientation row, and rebuild failures caught in
// the row's handler; a beamformer built off the message thread, superseded by
// a second click.
#include "config_fixture.h"

#include "graph/deviceinput_juce.h"
#include "graph/output.h"

#include <ctime>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

using tervik::test::beamformerIndex;
using tervik::test::describe;
using tervik::test::onUi;
using tervik::test::orientationName;
using tervik::test::PanelFixture;
using tervik::test::rowState;
using tervik::test::settlePanel;

namespace
{
const auto* const microphones =
    ::testing::AddGlobalTestEnvironment(new tervik::test::Microphones("mic=00A1B2;pace=manual;tone=off"));

const std::vector<std::string> bothOrientations{"vertical", "side-address"};

std::shared_ptr<tervik::Output> liveOutput(const tervik::InputSlot& slot, std::size_t i)
{
    const auto input = slot.load();
    if (!input || i >= input->outputs.size()) return nullptr;
    return input->outputs[i];
}

// Notes, at every notification of a row, the live graph's output 0 before the
// panel handles it (JUCE calls a list's listeners last-added first).
struct OutputWatcher : ButtonRow::Listener
{
    explicit OutputWatcher(tervik::InputSlot& s) : slot(s) {}
    void buttonRowChanged(ButtonRow* row) override
    {
        labels.push_back(row->getSelectedLabel().toStdString());
        seen.push_back(liveOutput(slot, 0));
    }
    tervik::InputSlot& slot;
    std::vector<std::string> labels;
    std::vector<std::shared_ptr<tervik::Output>> seen;
};
} // namespace

TEST(Config, RowsFillThroughTheNotificationChainAndBuildTheGraph)
{
    PanelFixture f;
    describe(f.state, "00A1B2", false, "Omnidirectional", "side-address");
    // Right after construction the Microphone branch has filled the Beamformer
    // row and rebuilt the graph; the Orientation row waits for the Beamformer
    // row's notification.
    const auto [beamformers, orientations] = onUi(
        [&]
        {
            f.panel = std::make_unique<Config>(f.state, f.slot);
            return std::make_pair(f.panel->beamformerRow.buttons.size(),
                                  f.panel->orientationRow.buttons.size());
        });
    EXPECT_EQ(beamformers, 33);
    EXPECT_EQ(orientations, 0);
    const auto input = f.slot.load();
    ASSERT_TRUE(input);
    EXPECT_EQ(input->getMetadata()->serialNumber(), "00A1B2");
    ASSERT_GE(input->outputs.size(), 2u);
    EXPECT_TRUE(input->outputs[0] && input->outputs[1]);

    settlePanel(*f.panel);
    const auto orientation = rowState(f.panel->orientationRow);
    EXPECT_EQ(orientation.labels, bothOrientations);
    EXPECT_EQ(orientation.selected, "side-address");
    EXPECT_EQ(f.panel->rememberedOrientation, "side-address");
    EXPECT_EQ(rowState(f.panel->beamformerRow).selected, "Omnidirectional");
    // The chain re-applied what the description holds: nothing was rebuilt.
    EXPECT_EQ(f.slot.load(), input);
    EXPECT_EQ(liveOutput(f.slot, 0), input->outputs[0]);

    const auto mic = rowState(f.panel->microphoneRow);
    EXPECT_EQ(mic.labels, std::vector<std::string>{"00A1B2"});
    EXPECT_EQ(mic.selected, "00A1B2");
    EXPECT_EQ(mic.error, 0);
    onUi(
        [&]
        {
            auto* button = f.panel->microphoneRow.buttons[0];
            EXPECT_NE(button->icon, nullptr) << "the product icon";
            EXPECT_EQ(button->findColour(juce::TextButton::buttonOnColourId),
                      tervik::LookAndFeel::getInstance().statusColours[0]);
            EXPECT_EQ(button->getTooltip(), "00A1B2");
        });
    EXPECT_TRUE(f.panel->lastError().empty()) << f.panel->lastError();
}

TEST(Config, ChosenSerialThatIsNotConnectedIsAnExtraRedButton)
{
    PanelFixture f;
    describe(f.state, "00FFEE", false);
    f.make();
    EXPECT_FALSE(f.slot.load()) << "the chosen microphone is not there";

    const auto mic = rowState(f.panel->microphoneRow);
    EXPECT_EQ(mic.labels, (std::vector<std::string>{"00A1B2", "00FFEE"}));
    EXPECT_EQ(mic.selected, "00FFEE");
    EXPECT_EQ(mic.error, 2);
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            auto& buttons = f.panel->microphoneRow.buttons;
            EXPECT_NE(buttons[0]->icon, nullptr);
            EXPECT_EQ(buttons[1]->icon, nullptr) << "not connected: no product icon";
            EXPECT_EQ(buttons[1]->findColour(juce::TextButton::buttonOnColourId), lf.statusColours[2]);
        });

    // Choosing the connected one opens it.
    f.click(f.panel->microphoneRow, "00A1B2");
    EXPECT_EQ(f.state.serialNumber, "00A1B2");
    ASSERT_TRUE(f.slot.load());
    EXPECT_EQ(f.slot.load()->getMetadata()->serialNumber(), "00A1B2");
    onUi([&] { f.panel->updateConnected(); });
    settlePanel(*f.panel);
    const auto after = rowState(f.panel->microphoneRow);
    EXPECT_EQ(after.labels, std::vector<std::string>{"00A1B2"});
    EXPECT_EQ(after.selected, "00A1B2");
    EXPECT_EQ(after.error, 0);
}

TEST(Config, AnyMicrophoneShowsTheConnectedOneUnselected)
{
    PanelFixture f;
    describe(f.state, "", true);
    f.make();
    const auto mic = rowState(f.panel->microphoneRow);
    EXPECT_EQ(mic.labels, std::vector<std::string>{"00A1B2"});
    EXPECT_EQ(mic.selected, "");
    ASSERT_TRUE(f.slot.load()) << "any microphone will do";
    EXPECT_EQ(f.state.serialNumber, "");
    EXPECT_TRUE(f.state.anyDev);

    f.click(f.panel->microphoneRow, "00A1B2");
    EXPECT_EQ(f.state.serialNumber, "00A1B2");
    EXPECT_FALSE(f.state.anyDev);
}

TEST(Config, BeamformerClickSetsUpTheNewBeamformerOnceWithTheRememberedOrientation)
{
    PanelFixture f;
    describe(f.state, "00A1B2", false, "Omnidirectional", "side-address");
    f.make();
    const auto input = f.slot.load();
    ASSERT_TRUE(input);
    const auto monitor = liveOutput(f.slot, 0);
    const auto view = liveOutput(f.slot, 1);
    ASSERT_TRUE(monitor && view);

    OutputWatcher watcher(f.slot);
    onUi([&] { f.panel->beamformerRow.addListener(&watcher); });
    f.click(f.panel->beamformerRow, "Cardioid");
    onUi([&] { f.panel->beamformerRow.removeListener(&watcher); });

    // The radio group first reports the old button: applied again, it changes
    // no setting, so its release keeps the running output; the new one is set
    // up by the second notification, once.
    ASSERT_EQ(watcher.labels, (std::vector<std::string>{"Omnidirectional", "Cardioid"}));
    EXPECT_EQ(watcher.seen[0], monitor);
    EXPECT_EQ(watcher.seen[1], monitor) << "a kernel set-up for the old beamformer";
    const auto cardioid = liveOutput(f.slot, 0);
    ASSERT_TRUE(cardioid);
    EXPECT_NE(cardioid, monitor);
    EXPECT_EQ(cardioid->beamformer, beamformerIndex("Cardioid"));
    EXPECT_EQ(cardioid->orientation, 1);

    EXPECT_EQ(f.out(0).beamformer, beamformerIndex("Cardioid"));
    EXPECT_EQ(orientationName(f.out(0)), "side-address");
    EXPECT_EQ(f.slot.load(), input);
    EXPECT_EQ(liveOutput(f.slot, 1), view) << "the view's output runs on";
    const auto orientation = rowState(f.panel->orientationRow);
    EXPECT_EQ(orientation.labels, bothOrientations);
    EXPECT_EQ(orientation.selected, "side-address");
    EXPECT_EQ(rowState(f.panel->beamformerRow).selected, "Cardioid");
    EXPECT_TRUE(f.panel->lastError().empty()) << f.panel->lastError();
}

// A beamformer is built on the edits' worker: the click returns at once with
// the row showing the pending choice while the old output plays and the
// description keeps the old one; a second click meanwhile supersedes the
// first, and the rows follow once the choice is in.
TEST(Config, BeamformerIsBuiltOffTheMessageThreadAndASecondClickSupersedesIt)
{
    PanelFixture f;
    describe(f.state, "00A1B2", false, "Omnidirectional", "vertical");
    f.make();
    const auto input = f.slot.load();
    const auto monitor = liveOutput(f.slot, 0);
    ASSERT_TRUE(input && monitor);

    // On the message thread: the click, and what it left before that thread
    // could run the swap.
    const auto clickOn = [&f](const std::string& label)
    {
        for (auto* b : f.panel->beamformerRow.buttons)
            if (b->getButtonText().toStdString() == label) return f.panel->beamformerRow.buttonClicked(b);
        ADD_FAILURE() << "no button " << label;
    };
    struct Seen
    {
        bool pending;
        std::string selected;
        int described;
        std::shared_ptr<tervik::Output> playing;
        double cpuSeconds;
    };
    const Seen seen = onUi(
        [&]
        {
            timespec a{}, b{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
            clickOn("SPS32");
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
            return Seen{f.panel->pending(), f.panel->beamformerRow.getSelectedLabel().toStdString(),
                        f.out(0).beamformer, liveOutput(f.slot, 0),
                        double(b.tv_sec - a.tv_sec) + 1e-9 * double(b.tv_nsec - a.tv_nsec)};
        });
    EXPECT_TRUE(seen.pending);
    EXPECT_EQ(seen.selected, "SPS32") << "the row shows the pending choice";
    EXPECT_EQ(seen.described, beamformerIndex("Omnidirectional"));
    EXPECT_EQ(seen.playing, monitor) << "the old output plays";

    onUi([&] { clickOn("Surround 5.1"); });
    tervik::test::settlePanel(*f.panel);
    EXPECT_FALSE(onUi([&] { return f.panel->pending(); }));
    EXPECT_EQ(f.out(0).beamformer, beamformerIndex("Surround 5.1"));
    const auto now = liveOutput(f.slot, 0);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->beamformer, beamformerIndex("Surround 5.1"));
    EXPECT_EQ(f.slot.load(), input);
    EXPECT_EQ(rowState(f.panel->beamformerRow).selected, "Surround 5.1");
    EXPECT_EQ(rowState(f.panel->orientationRow).labels.size(),
              std::size_t(tervik::getConfigFile()->getNorientations(beamformerIndex("Surround 5.1"))))
        << "the Orientation row follows the choice once it is in";
    EXPECT_TRUE(f.panel->lastError().empty()) << f.panel->lastError();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(seen.cpuSeconds, 0.016) << "the click's own CPU time on the message thread";
#endif
}

TEST(Config, RawArrayAndBackRestoresTheOrientation)
{
    PanelFixture f;
    describe(f.state, "00A1B2", false, "Cardioid", "side-address");
    f.make();
    ASSERT_TRUE(f.slot.load());

    f.click(f.panel->beamformerRow, "Raw array input");
    EXPECT_EQ(f.out(0).beamformer, beamformerIndex("Raw array input"));
    EXPECT_EQ(orientationName(f.out(0)), "undefined");
    EXPECT_EQ(rowState(f.panel->orientationRow).labels, std::vector<std::string>{"undefined"});
    EXPECT_EQ(f.out(1).orientation, 0) << "the view's beamformer has no \"undefined\"";
    EXPECT_EQ(f.panel->rememberedOrientation, "side-address");
    const auto raw = liveOutput(f.slot, 0);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->ring.getRowWidth(), 84u);

    f.click(f.panel->beamformerRow, "Cardioid");
    EXPECT_EQ(f.out(0).beamformer, beamformerIndex("Cardioid"));
    EXPECT_EQ(orientationName(f.out(0)), "side-address");
    EXPECT_EQ(orientationName(f.out(1)), "side-address") << "the Orientation row's notification";
    EXPECT_EQ(rowState(f.panel->orientationRow).selected, "side-address");
    EXPECT_NE(liveOutput(f.slot, 0), raw);
    EXPECT_TRUE(f.panel->lastError().empty()) << f.panel->lastError();
}

TEST(Config, OrientationRowShowsTheMicrophonesAccelerometer)
{
    PanelFixture f;
    describe(f.state, "00A1B2", false, "Omnidirectional", "vertical");
    f.make();
    const auto input = f.slot.load();
    ASSERT_TRUE(input);
    const auto level = [&]
    {
        return onUi(
            [&]
            {
                f.panel->animate();
                return f.panel->orientationRow.error;
            });
    };

    // Before the microphone has delivered a block its vector is zero: red.
    float g[3];
    input->getAcc(g);
    if (g[0] == 0 && g[1] == 0 && g[2] == 0)
    {
        EXPECT_EQ(level(), 2);
    }

    // The simulated vertical mounting reports (0, 1, 0) g in its metadata.
    auto mic = std::dynamic_pointer_cast<tervik::DeviceInput>(input);
    ASSERT_TRUE(mic);
    auto& device = dynamic_cast<tervik::sim::SimAudioDevice&>(*mic->soundDev->device);
    ASSERT_GT(device.pump(4), 0) << "the graph started the microphone";
    input->getAcc(g);
    EXPECT_EQ(g[0], 0.0f);
    EXPECT_EQ(g[1], 1.0f);
    EXPECT_EQ(g[2], 0.0f);
    EXPECT_EQ(level(), 0);
    f.click(f.panel->orientationRow, "side-address"); // the same check for both
    EXPECT_EQ(level(), 0);
}

TEST(Config, RebuildFailuresAreCaughtAndTheEditStays)
{
    const tervik::ConfigFile& embedded = *tervik::getConfigFile();
    std::vector<std::string> cardioidFiles;
    const int cardioid = beamformerIndex("Cardioid");
    for (int o = 0; o < embedded.getNorientations(cardioid); ++o)
    {
        const auto beams = embedded.getBeams(cardioid, o);
        for (unsigned b = 0; b < beams.size(); ++b)
            cardioidFiles.push_back(beams.lookup(b).lookup("filename"));
    }
    // A RIFF header whose WAVE chunk holds no format: not a readable filter set.
    const std::string junk("RIFF\x10\0\0\0WAVEjunkjunk", 20);
    struct Case
    {
        const char* what;
        std::function<std::string()> load;
        const char* reason;
    };
    const Case cases[] = {
        {"damaged filter set", [&] { return junk; }, "Config file error"},
        {"std::runtime_error", []() -> std::string { throw std::runtime_error("disk on fire"); },
         "disk on fire"},
        {"text", []() -> std::string { throw "no such file"; }, "no such file"},
        {"std::bad_alloc", []() -> std::string { throw std::bad_alloc(); }, "std::bad_alloc"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        tervik::ConfigFile config;
        config.root = embedded.root;
        config.loader = [&](const std::string& name)
        {
            for (const auto& file : cardioidFiles)
                if (name == file) return c.load();
            return embedded.loader(name);
        };
        PanelFixture f;
        f.state.config = &config;
        describe(f.state, "00A1B2", false, "Omnidirectional", "side-address");
        f.make();
        const auto input = f.slot.load();
        ASSERT_TRUE(input);
        const auto monitor = liveOutput(f.slot, 0);

        f.click(f.panel->beamformerRow, "Cardioid");
        EXPECT_EQ(f.panel->lastError(), c.reason);
        // The edit stays in the description and on the rows; the live graph
        // keeps running as it was.
        EXPECT_EQ(f.out(0).beamformer, cardioid);
        EXPECT_EQ(orientationName(f.out(0)), "side-address");
        EXPECT_EQ(rowState(f.panel->beamformerRow).selected, "Cardioid");
        const auto orientation = rowState(f.panel->orientationRow);
        EXPECT_EQ(orientation.labels, bothOrientations);
        EXPECT_EQ(orientation.selected, "side-address");
        EXPECT_EQ(f.slot.load(), input);
        EXPECT_EQ(liveOutput(f.slot, 0), monitor);
        ASSERT_TRUE(f.state.mutex.try_lock()) << "the token was released";
        f.state.mutex.unlock();

        // Back to a beamformer that builds: the running output matches again.
        f.click(f.panel->beamformerRow, "Omnidirectional");
        EXPECT_EQ(f.out(0).beamformer, beamformerIndex("Omnidirectional"));
        EXPECT_EQ(liveOutput(f.slot, 0), monitor);
    }
}
