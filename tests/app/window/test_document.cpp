// The document panel without a window or a device: the gain a new document
// shows and keeps, the view and record outputs it shares with the other
// documents, its layout, opening files, and the transport commands that must
// refuse.
#include "app/app_fixture.h"
#include "app/files_fixture.h"
#include "settings/gainmapping.h"
#include "window/commandids.h"
#include "window/document.h"

#include "device/sounddev_list_juce.h"
#include "formats/configfile.h"
#include "helpers.h"
#include "sim/simaudio.h"
#include "widgets/widget_fixture.h"

#include <cmath>
#include <memory>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace document_tests
{

using namespace apptest;
using tervik::test::onUi;

namespace
{
// Answers nothing; keeps what would have been shown.
struct RecordedDialogs : Dialogs
{
    void message(Icon icon, const juce::String& title, const juce::String& text, juce::Component*) override
    {
        shown.push_back({icon, title, text});
    }
    void ask(const juce::String&, const juce::String&, const juce::StringArray&, juce::Component*,
             std::function<void(int)>) override
    {
    }
    void choose(const juce::String&, const juce::File&, const juce::String&, int,
                std::function<void(const juce::Array<juce::File>&)>) override
    {
    }
    struct Shown
    {
        Icon icon;
        juce::String title, text;
    };
    std::vector<Shown> shown;
};

// An application without a device (rate 0) whose boxes are recorded.
struct Headless
{
    Headless()
    {
        core = std::make_unique<AppCore>();
        auto recorder = std::make_unique<RecordedDialogs>();
        dialogs = recorder.get();
        core->dialogs = std::move(recorder);
    }
    std::unique_ptr<AppCore> core;
    RecordedDialogs* dialogs = nullptr;
};
} // namespace

TEST(Document, GainIsOneTheFaderCanShow)
{
    struct Case
    {
        float gain;
        double position;
        float kept;
    };
    const Case cases[] = {
        {1.0f, 0.55, 1.0f},      // 0 dB in the fader's middle; the gain stays 1
        {0.0f, 0.0, 0.0f},       // the bottom is silence
        {1e6f, 1.0, 316.22777f}, // above the top: the top
        {0.5f, faderPositionOfGain(0.5f), gainOfFaderPosition(faderPositionOfGain(0.5f))},
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                Headless app;
                app.core->gain = c.gain;
                Document doc(app.core.get());
                EXPECT_NEAR(doc.monitor.fader.getValue(), c.position, 1e-6) << c.gain;
                EXPECT_NEAR(app.core->gain.load(), c.kept, c.kept * 1e-6f) << c.gain;
                EXPECT_NEAR(doc.monitor.shownGain.get(), std::min(c.gain, 1e6f), 0.01f) << c.gain;
                // Moving the fader sets the application gain and the meters' gain.
                doc.monitor.fader.setValue(0.0, juce::sendNotificationSync);
                EXPECT_EQ(app.core->gain.load(), 0.0f);
                EXPECT_EQ(doc.monitor.shownGain.get(), 0.0f);
                doc.monitor.fader.setValue(0.55, juce::sendNotificationSync);
                EXPECT_NEAR(app.core->gain.load(), 1.0f, 1e-6f);
            });
}

TEST(Document, ViewAndRecordOutputsAreSharedAndGoWithTheLastDocument)
{
    onUi(
        [&]
        {
            Headless app;
            tervik::InputState& s = app.core->processor.inputState;
            const auto& config = *tervik::getConfigFile();
            auto first = std::make_unique<Document>(app.core.get());
            ASSERT_GE(s.outputs.size(), 3u);
            ASSERT_TRUE(s.outputs[0]) << "the monitor output is the application's";
            ASSERT_TRUE(s.outputs[1]);
            ASSERT_TRUE(s.outputs[2]);
            const tervik::OutputState& view = *s.outputs[1];
            EXPECT_EQ(config.getBeamformerName(view.beamformer), "Ambisonics 1st order");
            EXPECT_EQ(view.LF, 0.0f);
            EXPECT_EQ(view.bufferSize, 9600);
            const tervik::OutputState& record = *s.outputs[2];
            EXPECT_EQ(config.getBeamformerName(record.beamformer), "Raw array input");
            EXPECT_EQ(record.LF, 0.0f);
            EXPECT_EQ(record.presence_f, 0.0f)
                << "recordings are the raw capsules, without the presence peak";
            // The recorder's margin: at least 2 s of the 96 kHz microphone.
            EXPECT_EQ(record.bufferSize,
                      static_cast<std::int64_t>(std::ceil(RecordPath::kRingSeconds * 96000.0)));
            EXPECT_GE(record.bufferSize, 2 * 96000);

            auto second = std::make_unique<Document>(app.core.get());
            EXPECT_EQ(app.core->liveDocuments, 2);
            first.reset();
            EXPECT_TRUE(s.outputs[1] && s.outputs[2]) << "the other document still needs them";
            second.reset();
            EXPECT_EQ(app.core->liveDocuments, 0);
            EXPECT_FALSE(s.outputs[1]);
            EXPECT_FALSE(s.outputs[2]);
            EXPECT_TRUE(s.outputs[0]) << "the monitor output stays";
        });
}

TEST(Document, LayoutAndWidgets)
{
    onUi(
        [&]
        {
            Headless app;
            Document doc(app.core.get());
            const auto& lf = tervik::LookAndFeel::getInstance();
            juce::Rectangle<int> minimum;
            doc.checkBounds(minimum, {}, {}, false, false, false, false);
            EXPECT_EQ(doc.getWidth(), minimum.getWidth()) << "the document takes its flex minimum";
            EXPECT_EQ(doc.getHeight(), minimum.getHeight());
            EXPECT_GE(doc.positionBar.getWidth(), 290);
            EXPECT_EQ(doc.positionBar.getHeight(), lf.buttonSize);
            // The transport row in its order, the fader and the meters in the gain group.
            const juce::Component* order[] = {&doc.stopButton, &doc.playButton, &doc.rewButton,
                                              &doc.ffButton,   &doc.recButton,  &doc.monitorButton};
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(doc.transportRow.getChildComponent(i), order[i]) << i;
            for (int i = 1; i < 6; ++i)
                EXPECT_GT(order[i]->getX(), order[i - 1]->getX());
            EXPECT_EQ(doc.monitor.gainGroup.getText(), "Gain [Pa/FS]");
            EXPECT_EQ(doc.monitor.viewGroup.getText(), "Front");
            EXPECT_EQ(doc.monitor.backLabel.getText(), "Back");
            // The view at the look-and-feel's size, "Front" above it, "Back" below.
            EXPECT_EQ(doc.monitor.view.getParentComponent(), &doc.monitor.viewGroup);
            EXPECT_EQ(doc.monitor.view.getWidth(), lf.viewSize);
            EXPECT_EQ(doc.monitor.view.getHeight(), lf.viewSize);
            EXPECT_EQ(doc.monitor.view.analysisLength, 1600);
            EXPECT_EQ(doc.monitor.view.analysisRate, 24000.0f);
            EXPECT_LT(doc.monitor.view.getBottom(), doc.monitor.backLabel.getBottom());
            EXPECT_LT(doc.monitor.viewGroup.getBottom(), doc.barGroup.getY() + 1);
            EXPECT_EQ(doc.monitor.fader.getParentComponent(), &doc.monitor.gainGroup);
            EXPECT_EQ(doc.monitor.meters.getParentComponent(), &doc.monitor.gainGroup);
            EXPECT_EQ(doc.recButton.findColour(juce::TextButton::buttonColourId), juce::Colour(0xffbb4444));
            // The bar sits above the buttons.
            EXPECT_LT(doc.positionBar.getBottom(), doc.transportRow.getY() + doc.transportRow.getHeight());
            tervik::test::keep(tervik::test::snapshot(doc), "document.png");
        });
}

TEST(Document, OpenTable)
{
    const OpenTableFiles files;
    ASSERT_TRUE(files.write());
    struct Case
    {
        juce::File file;
        bool opens;
        const char* reason; // the message's end
        double duration;
    };
    const Case cases[] = {
        {files.good, true, nullptr, 1.5},
        {files.stereo, false, "Unrecognized device", 0},
        {files.missing, false, "No such file", 0},
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                Headless app;
                Document doc(app.core.get());
                doc.setBounds(doc.getBounds()); // laid out, so the bar has its width
                const std::string path = c.file.getFullPathName().toStdString();
                EXPECT_EQ(doc.open(path), c.opens) << path;
                EXPECT_DOUBLE_EQ(doc.positionBar.duration, c.duration) << path;
                EXPECT_EQ(doc.positionBar.seconds(), 0.0);
                // What the recording becomes is the model's (document/test_model.cpp).
                if (c.opens)
                {
                    EXPECT_TRUE(app.dialogs->shown.empty());
                    return;
                }
                ASSERT_EQ(app.dialogs->shown.size(), 1u) << path;
                EXPECT_EQ(app.dialogs->shown[0].title, "Tervik");
                EXPECT_EQ(app.dialogs->shown[0].text,
                          "Unable to open file " + c.file.getFullPathName() + ": " + c.reason);
            });
}

TEST(Document, TransportCommandsThatMustRefuse)
{
    onUi(
        [&]
        {
            Headless app;
            Document doc(app.core.get());
            EXPECT_EQ(doc.model.audioFile.info.rate, 0.0f) << "no output device, no rate";
            // Monitoring on (no device: the state changes, nothing runs).
            app.core->setMonitoring(true, &doc);
            ASSERT_TRUE(app.core->monitoring());
            // Play on an empty document (duration 0) does nothing.
            EXPECT_TRUE(doc.perform(juce::ApplicationCommandTarget::InvocationInfo(commandIds::play)));
            EXPECT_TRUE(app.core->monitoring()) << "monitoring is not lost";
            EXPECT_EQ(app.core->mode(), Mode::stop);
            // Nor does play asked of the transport directly.
            EXPECT_FALSE(app.core->setMode(Mode::play, &doc));
            EXPECT_TRUE(app.core->monitoring());
            // Rec without a rate: refused with a message, nothing changes.
            EXPECT_TRUE(doc.perform(juce::ApplicationCommandTarget::InvocationInfo(commandIds::rec)));
            EXPECT_EQ(app.core->mode(), Mode::stop);
            EXPECT_FALSE(doc.model.recording());
            ASSERT_EQ(app.dialogs->shown.size(), 1u);
            EXPECT_EQ(app.dialogs->shown[0].text,
                      "Recording needs an output device: choose one in Settings.");
            // Pause is not handled.
            EXPECT_FALSE(doc.perform(juce::ApplicationCommandTarget::InvocationInfo(commandIds::pause)));
            app.core->setMonitoring(false, &doc);
        });
}

TEST(Document, CommandTable)
{
    onUi(
        [&]
        {
            Headless app;
            Document doc(app.core.get());
            juce::Array<juce::CommandID> ids;
            doc.getAllCommands(ids);
            const juce::Array<juce::CommandID> expected{
                commandIds::close, commandIds::save,    commandIds::saveAs, commandIds::exportDocument,
                commandIds::pause, commandIds::play,    commandIds::stop,   commandIds::rec,
                commandIds::rew,   commandIds::monitor, commandIds::ff};
            EXPECT_EQ(ids, expected);
            struct Case
            {
                juce::CommandID id;
                const char* name;
                juce::KeyPress key;
            };
            const Case cases[] = {
                {commandIds::close, "Close", juce::KeyPress('w', juce::ModifierKeys::commandModifier, 0)},
                {commandIds::save, "Save", juce::KeyPress('s', juce::ModifierKeys::commandModifier, 0)},
                {commandIds::saveAs, "Save As...",
                 juce::KeyPress('s', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier,
                                0)},
                {commandIds::exportDocument, "Export...",
                 juce::KeyPress('e', juce::ModifierKeys::commandModifier, 0)},
                {commandIds::play, "Play", juce::KeyPress(juce::KeyPress::spaceKey)},
                {commandIds::rec, "Rec",
                 juce::KeyPress(juce::KeyPress::spaceKey, juce::ModifierKeys::altModifier, 0)},
                {commandIds::rew, "Rew",
                 juce::KeyPress(juce::KeyPress::leftKey, juce::ModifierKeys::commandModifier, 0)},
                {commandIds::ff, "FF",
                 juce::KeyPress(juce::KeyPress::rightKey, juce::ModifierKeys::commandModifier, 0)},
                {commandIds::stop, "Stop", {}},
                {commandIds::monitor, "Monitor", {}},
            };
            for (const Case& c : cases)
            {
                juce::ApplicationCommandInfo info(c.id);
                doc.getCommandInfo(c.id, info);
                EXPECT_EQ(info.shortName, c.name);
                if (c.key.isValid())
                {
                    ASSERT_EQ(info.defaultKeypresses.size(), 1) << c.name;
                    EXPECT_EQ(info.defaultKeypresses[0], c.key) << c.name;
                }
                else
                    EXPECT_TRUE(info.defaultKeypresses.isEmpty()) << c.name;
            }
            doc.gotFocus();
            EXPECT_TRUE(doc.focused);
            doc.lostFocus();
            EXPECT_FALSE(doc.focused);
        });
}

TEST(Document, TransportButtonsShowTheirDocumentsStateWhereverTheFocusIs)
{
    // Two documents, the focus on neither or on the other: each button shows
    // its own document's command state (the old binding through the focused
    // target struck Monitor out while monitoring went on), and a click acts on
    // its own document.
    // A microphone, unless an earlier test of this process already found none
    // (discovery scans once).
    setenv("TERVIK_SIMULATOR", "mic=00A1B2", 1);
    tervik::sim::installSimulator();
    const OpenTableFiles files;
    ASSERT_TRUE(files.write());
    std::unique_ptr<Headless> app;
    std::unique_ptr<Document> a, b;
    bool microphone = false;
    struct Shown
    {
        bool enabled, on;
    };
    const auto shown = [](const IlluButton& button) {
        return Shown{button.isEnabled(), button.getToggleState()};
    };
    onUi(
        [&]
        {
            app = std::make_unique<Headless>();
            a = std::make_unique<Document>(app->core.get());
            b = std::make_unique<Document>(app->core.get());
            microphone = !tervik::getDeviceList().empty();
            ASSERT_TRUE(a->open(files.good.getFullPathName().toStdString()));
            b->gotFocus();
            b->lostFocus();
            app->core->setMonitoring(true, a.get());
        });
    tervik::test::settle();
    onUi(
        [&]
        {
            for (Document* d : {a.get(), b.get()})
            {
                const auto monitor = shown(d->monitorButton);
                EXPECT_EQ(monitor.enabled, microphone) << "no focus anywhere";
                EXPECT_TRUE(monitor.on) << "monitoring is on";
                EXPECT_FALSE(shown(d->recButton).on);
                EXPECT_EQ(shown(d->recButton).enabled, microphone);
                EXPECT_TRUE(shown(d->stopButton).enabled);
            }
            EXPECT_TRUE(shown(a->playButton).enabled) << "1.5 s to play";
            EXPECT_FALSE(shown(b->playButton).enabled) << "nothing to play";
        });
    // Monitor of the other document: the transport's one switch goes off
    // (without a microphone the struck-out button refuses the click).
    onUi([&] { b->monitorButton.triggerClick(); });
    tervik::test::settle();
    onUi(
        [&]
        {
            EXPECT_EQ(app->core->monitoring(), !microphone);
            EXPECT_EQ(shown(a->monitorButton).on, !microphone);
            EXPECT_EQ(shown(b->monitorButton).on, !microphone);
            app->core->setMonitoring(false, a.get());
            // Play of the first document: its Play shows it, the other's not.
            a->playButton.triggerClick();
        });
    tervik::test::settle();
    onUi(
        [&]
        {
            const bool playing = app->core->mode() == Mode::play && app->core->currentDocument() == a.get();
            EXPECT_EQ(shown(a->playButton).on, playing);
            EXPECT_FALSE(shown(b->playButton).on);
            app->core->setMode(Mode::stop, a.get());
            b.reset();
            a.reset();
            app.reset();
        });
}

namespace
{
// Every control a user sees or works in the document, by name.
std::vector<std::pair<juce::String, juce::Component*>> controlsOf(Document& doc)
{
    std::vector<std::pair<juce::String, juce::Component*>> c = {{"position bar", &doc.positionBar},
                                                                {"Stop", &doc.stopButton},
                                                                {"Play", &doc.playButton},
                                                                {"Rew", &doc.rewButton},
                                                                {"FF", &doc.ffButton},
                                                                {"Rec", &doc.recButton},
                                                                {"Monitor", &doc.monitorButton},
                                                                {"view", &doc.monitor.view},
                                                                {"Back", &doc.monitor.backLabel},
                                                                {"fader", &doc.monitor.fader}};
    for (std::size_t i = 0; i < doc.monitor.meters.meters.size(); ++i)
        c.push_back({"meter " + juce::String(static_cast<int>(i)), doc.monitor.meters.meters[i].get()});
    return c;
}

// Each control is inside the document, no two overlap, and a group's title
// is not cut by its group.
void expectWholeAndApart(Document& doc, const std::string& where)
{
    const auto controls = controlsOf(doc);
    std::vector<juce::Rectangle<int>> areas;
    for (const auto& [name, c] : controls)
    {
        const auto r = doc.getLocalArea(c, c->getLocalBounds());
        EXPECT_FALSE(r.isEmpty()) << where << ": " << name;
        EXPECT_TRUE(doc.getLocalBounds().contains(r)) << where << ": " << name << " at " << r.toString()
                                                      << " outside " << doc.getLocalBounds().toString();
        areas.push_back(r);
    }
    for (std::size_t i = 0; i < areas.size(); ++i)
        for (std::size_t j = i + 1; j < areas.size(); ++j)
            EXPECT_FALSE(areas[i].intersects(areas[j]))
                << where << ": " << controls[i].first << " " << areas[i].toString() << " overlaps "
                << controls[j].first << " " << areas[j].toString();
    const auto& lf = tervik::LookAndFeel::getInstance();
    for (FlexGroup* g : {&doc.monitor.gainGroup, &doc.monitor.viewGroup})
    {
        const float title = juce::Font(static_cast<float>(lf.textHeight)).getStringWidthFloat(g->getText());
        EXPECT_LE(title, static_cast<float>(g->getWidth())) << where << ": \"" << g->getText() << "\" cut";
    }
}

void setMonitorBeamformer(AppCore& core, const std::string& name)
{
    core.processor.graph.locked([&](tervik::InputState& s) { s.outputs.at(0)->setBeamformer(name); });
}
} // namespace

// One meter per channel of the monitor output whether monitoring runs or not,
// every control whole and apart at each family's minimum size, and a display
// narrower than one row of meters wraps them into shorter rows.
TEST(Document, EveryFamilyFitsWithMonitorOnAndOff)
{
    struct Family
    {
        const char* beamformer;
        int channels;
    };
    const Family families[] = {
        {"Cardioid", 1},       {"X/Y Stereo", 2},       {"Ambisonics 3rd order", 16},
        {"Surround 22.2", 24}, {"Raw array input", 84},
    };
    // Widest content: no limit; a 1280 and a 1024 pixel wide user area less a
    // frame of a few pixels each side.
    const int widths[] = {0, 1280 - 10, 1024 - 10};
    onUi(
        [&]
        {
            Headless app;
            for (const Family& f : families)
                for (const int widest : widths)
                {
                    setMonitorBeamformer(*app.core, f.beamformer);
                    Document doc(app.core.get());
                    doc.setWidest(widest);
                    const std::string where =
                        std::string(f.beamformer) + " at " + std::to_string(widest) + " px";
                    // Monitor off: the meters come from the description.
                    ASSERT_EQ(doc.monitor.meters.meters.size(), static_cast<std::size_t>(f.channels))
                        << where;
                    const auto off = doc.getBounds();
                    expectWholeAndApart(doc, where + ", monitor off");
                    if (widest > 0)
                    {
                        EXPECT_LE(doc.getWidth(), widest) << where;
                    }
                    // Monitor on: the tick keeps the rendered output's count,
                    // which is the same; the window keeps its size.
                    doc.monitor.meters.setNumChannels(f.channels);
                    EXPECT_EQ(doc.getBounds(), off) << where;
                    expectWholeAndApart(doc, where + ", monitor on");
                    // Meters are never shorter than their scale can be read at.
                    for (const auto& m : doc.monitor.meters.meters)
                        EXPECT_GE(m->getHeight(), VUMeter_multichannel::kShortestMeter) << where;
                    if (f.channels == 84 && widest == 1024 - 10)
                    {
                        EXPECT_GT(doc.monitor.meters.meterRows(), 1) << where;
                        tervik::test::keep(tervik::test::snapshot(doc), "document-raw-1024.png");
                    }
                }
        });
}

// Without meters (no product configuration, or a count of 0) the gain group
// is still as wide as its title.
TEST(Document, GainTitleWholeWithoutMeters)
{
    onUi(
        [&]
        {
            Headless app;
            Document doc(app.core.get());
            doc.monitor.meters.setNumChannels(0);
            expectWholeAndApart(doc, "no meters");
        });
}
} // namespace document_tests
