// The output device selector on device types the test describes: the type box
// only with two types, the device box without a "none" entry, Test only with a
// device (and the tone it plays), the rate and buffer-size texts and choices,
// the error box, and the control-panel buttons.
#include "fake_devices.h"
#include "settings/audiodeviceselector.h"
#include "widget_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using tervik::AudioDeviceSelectorComponent;
using tervik::test::FakeDeviceManager;
using tervik::test::FakeDeviceTraits;
using tervik::test::FakeDeviceType;
using tervik::test::onUi;
using tervik::test::settle;

namespace
{
using Devices = std::vector<std::pair<juce::String, FakeDeviceTraits>>;

// Builds one FakeDeviceType per pair, keeping the list order; that order sets the type box's items
// and ids, so the first type gets id 1 and is the one the manager opens first.
std::vector<std::unique_ptr<FakeDeviceType>> types(std::vector<std::pair<juce::String, Devices>> list)
{
    std::vector<std::unique_ptr<FakeDeviceType>> t;
    for (auto& [name, devices] : list)
        t.push_back(std::make_unique<FakeDeviceType>(name, devices));
    return t;
}

// Gathers the item texts in index order so a whole list can be checked with one comparison; an
// empty box gives an empty array.
juce::StringArray items(const juce::ComboBox& box)
{
    juce::StringArray texts;
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.add(box.getItemText(i));
    return texts;
}

// Gathers the item ids in index order; the tests expect them to start at 1, which leaves 0 to mean
// that nothing is selected.
std::vector<int> ids(const juce::ComboBox& box)
{
    std::vector<int> v;
    for (int i = 0; i < box.getNumItems(); ++i)
        v.push_back(box.getItemId(i));
    return v;
}

// The selector as the Settings window makes it, 500 wide, with its errors kept.
struct Selector
{
    // Creating and destroying the selector both go through onUi, like every check the tests make
    // on it.
    explicit Selector(std::vector<std::unique_ptr<FakeDeviceType>> t) : manager(std::move(t))
    {
        onUi(
            [this]
            {
                // No inputs, up to 256 outputs, no saved state, and the last argument set, so the
                // first device of the first type is opened here; this is why Speakers is already
                // selected, and why a device with an openError leaves no current device.
                manager.initialise(0, 256, nullptr, true);
                selector = std::make_unique<AudioDeviceSelectorComponent>(manager, 0, 0, 0, 256, false, false,
                                                                          true, false);
                // Errors are recorded as "title / text" instead of being shown; the failing-device
                // test compares against this joined form and counts the entries.
                selector->showError = [this](const juce::String& title, const juce::String& text)
                { errors.add(title + " / " + text); };
                // The layout numbers follow from this width: 35 % of 500 is 175 for the output
                // box's x, and 60 % is 300 for its span. The height of 450 is only an upper bound,
                // since the selector shrinks to fit its rows.
                selector->setBounds(20, 430, 500, 450);
            });
    }
    // The selector is dropped before the device is closed, so it goes while the manager it was
    // given is still running.
    ~Selector()
    {
        onUi(
            [this]
            {
                selector.reset();
                manager.closeAudioDevice();
            });
    }

    // Declared before selector, so that on destruction the selector is also released before the
    // manager.
    FakeDeviceManager manager;
    std::unique_ptr<AudioDeviceSelectorComponent> selector;
    // One entry per showError call.
    juce::StringArray errors;
};
} // namespace

TEST(DeviceSelector, OneTypeShowsNoTypeBoxAndTheOutputFirst)
{
    Selector s(types({{"Fake", {{"Speakers", {}}, {"Headphones", {}}}}}));
    onUi(
        [&]
        {
            EXPECT_EQ(s.selector->typeBox(), nullptr);
            for (auto* c : s.selector->getChildren())
            {
                const auto* label = dynamic_cast<juce::Label*>(c);
                EXPECT_TRUE(label == nullptr || label->getText() != "Audio device type:");
            }
            auto* panel = s.selector->panel();
            ASSERT_NE(panel, nullptr);
            // With no type box, the device panel takes the top row at y 15.
            EXPECT_EQ(panel->getY(), 15);
            ASSERT_NE(panel->outputBox(), nullptr);
            EXPECT_EQ(panel->outputBox()->getY(), 0);
            // 35 % of the width in, 60 % wide (with the Test button on its right).
            EXPECT_EQ(panel->outputBox()->getX(), 175);
            // The Test button ends at 175 + 300 = 475, so it shares the output box's 60 % span.
            EXPECT_EQ(panel->testButtonOrNull()->getRight(), 175 + 300);
            EXPECT_EQ(panel->outputLabel()->getText(), "Output:");
            // The selector fits its height to its rows.
            EXPECT_LT(s.selector->getHeight(), 450);
            // The selector is shorter than its 450 bounds, yet tall enough to hold the whole
            // panel.
            EXPECT_GE(s.selector->getHeight(), panel->getBottom());
        });
}

TEST(DeviceSelector, TwoTypesShowTheTypeBoxAndSwitchType)
{
    Selector s(
        types({{"First", {{"Speakers", {}}}}, {"Second", {{"Interface A", {}}, {"Interface B", {}}}}}));
    onUi(
        [&]
        {
            auto* box = s.selector->typeBox();
            ASSERT_NE(box, nullptr);
            // Types are listed in the order given, with ids 1 and 2, and the first one is
            // selected.
            EXPECT_EQ(items(*box), juce::StringArray({"First", "Second"}));
            EXPECT_EQ(ids(*box), std::vector<int>({1, 2}));
            EXPECT_EQ(box->getText(), "First");
            EXPECT_EQ(box->getY(), 15);
            bool labelled = false;
            // The label counts only if it has this exact text and is attached to the type box
            // itself.
            for (auto* c : s.selector->getChildren())
                if (auto* l = dynamic_cast<juce::Label*>(c))
                    labelled |= l->getText() == "Audio device type:" && l->getAttachedComponent() == box;
            EXPECT_TRUE(labelled);
            // The change reaches the selector asynchronously, which is why settle() comes before
            // the next checks.
            box->setSelectedId(2); // sends the change
        });
    settle();
    onUi(
        [&]
        {
            EXPECT_EQ(s.manager.getCurrentAudioDeviceType(), "Second");
            auto* panel = s.selector->panel();
            ASSERT_NE(panel, nullptr);
            EXPECT_EQ(items(*panel->outputBox()), juce::StringArray({"Interface A", "Interface B"}));
            // Switching type opens the new type's first device.
            EXPECT_EQ(panel->outputBox()->getText(), "Interface A");
            // With a type box present, the panel moves below it instead of sitting at 15.
            EXPECT_GT(panel->getY(), s.selector->typeBox()->getBottom());
        });
}

TEST(DeviceSelector, OutputBoxHasNoNoneEntryAndChoosesTheDevice)
{
    Selector s(types({{"Fake", {{"Speakers", {}}, {"Headphones", {}}}}}));
    onUi(
        [&]
        {
            auto* panel = s.selector->panel();
            auto* box = panel->outputBox();
            // Only the device names are listed, with no "none" entry, and ids start at 1.
            EXPECT_EQ(items(*box), juce::StringArray({"Speakers", "Headphones"}));
            EXPECT_EQ(ids(*box), std::vector<int>({1, 2}));
            EXPECT_EQ(box->getSelectedId(), 1);
            // Test is enabled because Speakers opened during initialise.
            EXPECT_TRUE(panel->testButtonOrNull()->isEnabled());
            box->setSelectedId(2);
        });
    settle();
    onUi(
        [&]
        {
            EXPECT_EQ(s.manager.getCurrentAudioDevice()->getName(), "Headphones");
            EXPECT_EQ(s.selector->panel()->outputBox()->getSelectedId(), 2);
            // Choosing a working device reports nothing.
            EXPECT_TRUE(s.errors.isEmpty());
        });
}

TEST(DeviceSelector, WithoutAnOutputDeviceTestIsDisabled)
{
    // The open fails with this message; as this is the only device, initialise leaves the manager
    // with none.
    FakeDeviceTraits broken;
    broken.openError = "The interface is unplugged";
    Selector s(types({{"Fake", {{"Unplugged", broken}}}}));
    onUi(
        [&]
        {
            EXPECT_EQ(s.manager.getCurrentAudioDevice(), nullptr);
            auto* panel = s.selector->panel();
            ASSERT_NE(panel, nullptr);
            // Nothing is selected (id 0) and the box text is empty, with no placeholder.
            EXPECT_EQ(panel->outputBox()->getSelectedId(), 0);
            EXPECT_EQ(panel->outputBox()->getText(), "");
            EXPECT_FALSE(panel->testButtonOrNull()->isEnabled());
            // Without a device there is nothing to list, so neither box exists.
            EXPECT_EQ(panel->sampleRateBox(), nullptr);
            EXPECT_EQ(panel->bufferSizeBox(), nullptr);
        });
}

TEST(DeviceSelector, DeviceThatFailsToOpenShowsTheErrorAndTheActualState)
{
    FakeDeviceTraits broken;
    broken.openError = "The interface is unplugged";
    Selector s(types({{"Fake", {{"Speakers", {}}, {"Unplugged", broken}}}}));
    // Chooses the second, failing device.
    onUi([&] { s.selector->panel()->outputBox()->setSelectedId(2); });
    settle();
    onUi(
        [&]
        {
            ASSERT_EQ(s.errors.size(), 1);
            // The title, then the device's openError after " / ".
            EXPECT_EQ(s.errors[0], "Error when trying to open audio device! / The interface is unplugged");
            // The boxes show what the manager runs: no device.
            auto* panel = s.selector->panel();
            EXPECT_EQ(s.manager.getCurrentAudioDevice(), nullptr);
            // The box shows the manager's real state, which is no device, not the item the user
            // picked.
            EXPECT_EQ(panel->outputBox()->getSelectedId(), 0);
            EXPECT_FALSE(panel->testButtonOrNull()->isEnabled());
            // Back to a working device.
            panel->outputBox()->setSelectedId(1);
        });
    settle();
    onUi(
        [&]
        {
            ASSERT_NE(s.manager.getCurrentAudioDevice(), nullptr);
            EXPECT_TRUE(s.selector->panel()->testButtonOrNull()->isEnabled());
            // Still one error: opening the working device again reports nothing new.
            EXPECT_EQ(s.errors.size(), 1);
        });
}

TEST(DeviceSelector, RatesAndBufferSizes)
{
    FakeDeviceTraits speakers;
    // The duplicate is kept rather than merged, so each 48000 entry gets its own id (2 and 3).
    speakers.rates = {44100.0, 48000.0, 48000.0, 96000.0}; // a rate listed twice
    speakers.sizes = {128, 512, 2048};
    Selector s(types({{"Fake", {{"Speakers", speakers}}}}));
    onUi(
        [&]
        {
            auto* panel = s.selector->panel();
            auto* rates = panel->sampleRateBox();
            ASSERT_NE(rates, nullptr);
            EXPECT_EQ(items(*rates), juce::StringArray({"44100 Hz", "48000 Hz", "48000 Hz", "96000 Hz"}));
            EXPECT_EQ(ids(*rates), std::vector<int>({1, 2, 3, 4}));
            // Id 2 is the first of the two 48000 entries.
            rates->setSelectedId(2);
        });
    settle();
    onUi(
        [&]
        {
            EXPECT_EQ(s.manager.getCurrentAudioDevice()->getCurrentSampleRate(), 48000.0);
            auto* sizes = s.selector->panel()->bufferSizeBox();
            ASSERT_NE(sizes, nullptr);
            // Milliseconds are worked out at the current 48000 Hz: 128/48000 = 2.67 ms shows as
            // 2.7, and 2048/48000 = 42.67 ms shows as 42.7. At 44100 Hz the first would read 2.9.
            EXPECT_EQ(items(*sizes), juce::StringArray({"128 samples (2.7 ms)", "512 samples (10.7 ms)",
                                                        "2048 samples (42.7 ms)"}));
            sizes->setSelectedId(2);
        });
    settle();
    onUi(
        [&]
        {
            EXPECT_EQ(s.manager.getCurrentAudioDevice()->getCurrentBufferSizeSamples(), 512);
            EXPECT_EQ(s.selector->panel()->bufferSizeBox()->getText(), "512 samples (10.7 ms)");
            // After both changes, each box still shows its chosen value.
            EXPECT_EQ(s.selector->panel()->sampleRateBox()->getText(), "48000 Hz");
            EXPECT_TRUE(s.errors.isEmpty());
        });
}

TEST(DeviceSelector, TestPlaysTheToneThroughTheDevice)
{
    Selector s(types({{"Fake", {{"Speakers", {}}}}}));
    onUi(
        [&]
        {
            auto* device = s.manager.device();
            ASSERT_NE(device, nullptr);
            // One value per output channel; two zeros means both channels are silent before Test.
            EXPECT_EQ(device->pump(), std::vector<float>({0.0f, 0.0f}));
            s.selector->panel()->testButtonOrNull()->triggerClick();
        });
    settle();
    onUi(
        [&]
        {
            // The tone fades in over its first tenth: a few blocks in, it sounds
            // on every channel, never above 0.5.
            std::vector<float> peak(2, 0.0f);
            // Because of the fade-in, the first blocks are quiet, so the peak over 20 blocks is
            // checked, per channel, rather than a single block.
            for (int i = 0; i < 20; ++i)
            {
                const auto p = s.manager.device()->pump();
                for (std::size_t c = 0; c < 2; ++c)
                    peak[c] = std::max(peak[c], p[c]);
            }
            for (float p : peak)
            {
                // The peak must be clearly audible yet never above half scale.
                EXPECT_GT(p, 0.05f);
                EXPECT_LE(p, 0.5f);
            }
        });
}

TEST(DeviceSelector, ControlPanelButtonsOnlyForADeviceThatHasOne)
{
    FakeDeviceTraits withPanel;
    withPanel.controlPanel = true;
    Selector s(types({{"Fake", {{"Plain", {}}, {"With panel", withPanel}}}}));
    // Taken from the manager to read its created count, which measures how many devices this type
    // has made.
    auto* type = dynamic_cast<FakeDeviceType*>(s.manager.getAvailableDeviceTypes()[0]);
    ASSERT_NE(type, nullptr);
    int created = 0;
    onUi(
        [&]
        {
            auto* panel = s.selector->panel();
            // A device without a control panel shows neither button.
            EXPECT_EQ(panel->controlPanelButton(), nullptr);
            EXPECT_EQ(panel->resetButton(), nullptr);
            panel->outputBox()->setSelectedId(2);
        });
    settle();
    onUi(
        [&]
        {
            auto* panel = s.selector->panel();
            ASSERT_NE(panel->controlPanelButton(), nullptr);
            ASSERT_NE(panel->resetButton(), nullptr);
            EXPECT_EQ(panel->controlPanelButton()->getButtonText(), "Control Panel");
            EXPECT_EQ(panel->resetButton()->getButtonText(), "Reset Device");
            // Reset sits to the right of Control Panel.
            EXPECT_GT(panel->resetButton()->getX(), panel->controlPanelButton()->getRight());
            // Reset closes the device and opens it again with the same set-up.
            created = type->created;
            panel->resetButton()->triggerClick();
        });
    settle();
    onUi(
        [&]
        {
            ASSERT_NE(s.manager.getCurrentAudioDevice(), nullptr);
            EXPECT_EQ(s.manager.getCurrentAudioDevice()->getName(), "With panel");
            EXPECT_TRUE(s.manager.getCurrentAudioDevice()->isOpen());
            // Exactly one new device was made, with the same name and open, so reset reopened
            // rather than switched.
            EXPECT_EQ(type->created, created + 1);
        });
}
