// The document's file commands without a window or a device: which commands
// are on in which state, what Save and Save As do, the save question (one per
// document, answered after the document may be gone), opening into a document
// that holds an unsaved recording, the open table, the refusals of files that
// cannot be used, and choosers answered after their document is gone. Saving
// onto the base file
// under another spelling of its path is the model's (document/test_model.cpp).
#include "app/app_fixture.h"
#include "app/document/model_fixture.h"
#include "app/scripted_dialogs.h"
#include "window/commandids.h"
#include "window/document.h"

#include "helpers.h"
#include "widgets/widget_fixture.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

// Own namespace: the file is compiled in one unit with others of its folder.
namespace document_commands_tests
{

using namespace apptest;
using tervik::test::onUi;

namespace
{
// An application without a device whose boxes the test answers; recordings'
// overlays in a folder of their own.
struct Headless
{
    Headless()
    {
        tervik::DiskAudio::tmpDir = tmp.path;
        core = std::make_unique<AppCore>();
        auto d = std::make_unique<ScriptedDialogs>();
        dialogs = d.get();
        core->dialogs = std::move(d);
    }
    ~Headless() { tervik::DiskAudio::tmpDir = "/var/tmp"; }
    TempFolder tmp, files;
    std::unique_ptr<AppCore> core;
    ScriptedDialogs* dialogs = nullptr;
};

// Records into the document's model (model_fixture.h).
void recordInto(Document& doc, std::int64_t frame, int frames, float value)
{
    apptest::recordInto(doc.model, frame, frames, value);
}

bool active(Document& doc, juce::CommandID id)
{
    juce::ApplicationCommandInfo info(id);
    doc.getCommandInfo(id, info);
    return (info.flags & juce::ApplicationCommandInfo::isDisabled) == 0;
}

bool perform(Document& doc, juce::CommandID id)
{
    return doc.perform(juce::ApplicationCommandTarget::InvocationInfo(id));
}

// A sound file written by libsndfile: 84 channels unless said otherwise.
bool writeSndfile(const juce::File& file, int format, int channels = 84, int rate = 48000, int frames = 4800)
{
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    std::vector<float> x(static_cast<std::size_t>(frames * channels), 0.01f);
    sf_writef_float(f, x.data(), frames);
    sf_close(f);
    return true;
}

// Overwrites bytes of a file at `offset`.
void patch(const juce::File& file, std::int64_t offset, const std::vector<unsigned char>& bytes)
{
    std::fstream s(file.getFullPathName().toStdString(), std::ios::in | std::ios::out | std::ios::binary);
    s.seekp(offset);
    s.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
} // namespace

// Save, Save As... and Close across the states of a document: which are on and
// what performing them does.
TEST(DocumentCommands, FileCommandsAcrossDocumentStates)
{
    enum class State
    {
        empty,
        unsavedUntitled, // recorded, never saved
        unsavedNamed,    // an opened file with recorded blocks
        saved,           // an opened file, nothing recorded since
    };
    enum class Does
    {
        nothing,
        chooser,  // the save chooser opens
        saves,    // saved under its name at once
        question, // the save question
        closes,   // closed without a question
        exports,  // the export chooser opens
    };
    struct Case
    {
        State state;
        juce::CommandID id;
        bool on;
        Does does;
    };
    const Case cases[] = {
        {State::empty, commandIds::save, false, Does::nothing},
        {State::empty, commandIds::saveAs, false, Does::nothing},
        {State::empty, commandIds::close, true, Does::closes},
        {State::unsavedUntitled, commandIds::save, true, Does::chooser},
        {State::unsavedUntitled, commandIds::saveAs, true, Does::chooser},
        {State::unsavedUntitled, commandIds::close, true, Does::question},
        {State::unsavedNamed, commandIds::save, true, Does::saves},
        {State::unsavedNamed, commandIds::saveAs, true, Does::chooser},
        {State::unsavedNamed, commandIds::close, true, Does::question},
        {State::saved, commandIds::save, true, Does::nothing}, // no overlay: nothing to write
        {State::saved, commandIds::saveAs, true, Does::chooser},
        {State::saved, commandIds::close, true, Does::closes},
        // Nothing recorded: off, not asked for a name and then failing.
        {State::empty, commandIds::exportDocument, false, Does::nothing},
        {State::unsavedUntitled, commandIds::exportDocument, true, Does::exports},
        {State::saved, commandIds::exportDocument, true, Does::exports},
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                SCOPED_TRACE(testing::Message()
                             << "state " << static_cast<int>(c.state) << " command 0x" << std::hex << c.id);
                Headless app;
                const juce::File file = app.files.file("take.wav");
                ASSERT_TRUE(writeArrayFile(file, 48000.0, 0.5, 440.0, 0.1f));
                const auto bytesBefore = file.getSize();
                Document doc(app.core.get());
                if (c.state == State::unsavedNamed || c.state == State::saved)
                {
                    ASSERT_TRUE(doc.open(file.getFullPathName().toStdString()));
                }
                if (c.state == State::unsavedUntitled || c.state == State::unsavedNamed)
                    recordInto(doc, 24000, 4800, 0.25f);
                EXPECT_EQ(active(doc, c.id), c.on);
                EXPECT_TRUE(perform(doc, c.id)) << "handled";
                const bool chooser = c.does == Does::chooser || c.does == Does::exports;
                EXPECT_EQ(app.dialogs->choosers.size(), chooser ? 1u : 0u);
                if (c.does == Does::exports)
                {
                    ASSERT_EQ(app.dialogs->choosers.size(), 1u);
                    EXPECT_EQ(app.dialogs->choosers[0].title, "Tervik export");
                    EXPECT_EQ(app.dialogs->choosers[0].pattern, "*.wav");
                    // Never the recording's own name, which the export would refuse.
                    const juce::File proposed = app.dialogs->choosers[0].initial;
                    if (c.state == State::saved)
                    {
                        EXPECT_NE(proposed, file);
                        EXPECT_EQ(proposed.getParentDirectory(), file.getParentDirectory());
                        EXPECT_TRUE(proposed.getFileName().startsWith("take ")) << proposed.getFullPathName();
                        EXPECT_TRUE(proposed.hasFileExtension(".wav"));
                        EXPECT_FALSE(proposed.exists());
                    }
                    else
                        EXPECT_EQ(proposed, juce::File()) << "no name to start from";
                    app.dialogs->choose(juce::File()); // cancelled
                }
                EXPECT_EQ(app.dialogs->questions.size(), c.does == Does::question ? 1u : 0u);
                EXPECT_TRUE(app.dialogs->shown.empty());
                const bool wasUnsaved = c.state == State::unsavedUntitled || c.state == State::unsavedNamed;
                EXPECT_EQ(doc.unsaved(), wasUnsaved && c.does != Does::saves);
                if (c.does == Does::saves)
                {
                    EXPECT_GT(file.getSize(), bytesBefore) << "grown in place";
                }
                if (c.does == Does::chooser)
                {
                    EXPECT_EQ(app.dialogs->choosers[0].title, "Tervik");
                    EXPECT_EQ(app.dialogs->choosers[0].pattern, "*.tervik");
                    EXPECT_NE(app.dialogs->choosers[0].flags & juce::FileBrowserComponent::saveMode, 0);
                    EXPECT_NE(
                        app.dialogs->choosers[0].flags & juce::FileBrowserComponent::warnAboutOverwriting, 0);
                    // Cancelled: nothing saved.
                    app.dialogs->choose(juce::File());
                    EXPECT_EQ(doc.unsaved(), wasUnsaved);
                }
                if (c.does == Does::closes)
                {
                    EXPECT_EQ(doc.model.audioFile.baseFile, nullptr);
                    EXPECT_EQ(doc.positionBar.duration, 0.0);
                }
                EXPECT_EQ(overlaysIn(app.tmp.path), doc.unsaved() ? 1 : 0);
            });
}

// Save As into a chosen file: the recording lives there, the window's recent
// list has it, the overlay is gone; Save after it writes into the same file.
TEST(DocumentCommands, SaveAsThenSave)
{
    onUi(
        [&]
        {
            Headless app;
            Document doc(app.core.get());
            recordInto(doc, 0, 4800, 0.25f);
            doc.saveAs(false, false);
            const juce::File chosen = app.files.file("first take.tervik");
            app.dialogs->choose(app.files.file("first take")); // the extension is added
            EXPECT_TRUE(app.dialogs->shown.empty());
            EXPECT_EQ(doc.model.audioFile.name, chosen.getFullPathName().toStdString());
            EXPECT_FALSE(doc.unsaved());
            EXPECT_EQ(overlaysIn(app.tmp.path), 0);
            EXPECT_EQ(readSound(chosen).samples.getNumSamples(), 4800);
            // More recorded past its end, then Save: into the same file.
            recordInto(doc, 4800, 2400, -0.25f);
            EXPECT_TRUE(active(doc, commandIds::save));
            EXPECT_TRUE(perform(doc, commandIds::save));
            EXPECT_TRUE(app.dialogs->choosers.empty()) << "a named recording saves without asking";
            const Sound s = readSound(chosen);
            ASSERT_EQ(s.samples.getNumSamples(), 7200);
            EXPECT_NEAR(s.samples.getSample(7, 100), 0.25f, 1e-6f);
            EXPECT_NEAR(s.samples.getSample(7, 7000), -0.25f, 1e-6f);
            EXPECT_EQ(overlaysIn(app.tmp.path), 0);
        });
}

// Save As with the name as typed: one without an extension gets ".tervik" (the
// Open chooser lists only those), one with any extension is kept. The chooser
// warned only about the typed name: a file under the completed name is
// replaced only when the user says so.
TEST(DocumentCommands, SaveAsCompletesANameWithoutExtension)
{
    struct Case
    {
        const char* typed;
        const char* saved;
    };
    const Case cases[] = {
        {"take", "take.tervik"},  {"take.tervik", "take.tervik"},
        {"take.wav", "take.wav"}, {"take two.TERVIK", "take two.TERVIK"},
        {"take.2", "take.2"}, // what the user typed after the dot is the extension
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                Headless app;
                Document doc(app.core.get());
                recordInto(doc, 0, 4800, 0.25f);
                doc.saveAs(false, false);
                app.dialogs->choose(app.files.file(c.typed));
                EXPECT_TRUE(app.dialogs->questions.empty()) << c.typed;
                EXPECT_EQ(doc.model.audioFile.name, app.files.file(c.saved).getFullPathName().toStdString())
                    << c.typed;
                EXPECT_EQ(readSound(app.files.file(c.saved)).samples.getNumSamples(), 4800) << c.typed;
            });

    // "take" typed while take.tervik exists: asked first.
    for (const int answer : {2, 1})
        onUi(
            [&]
            {
                Headless app;
                const juce::File existing = app.files.file("take.tervik");
                ASSERT_TRUE(existing.replaceWithText("kept"));
                Document doc(app.core.get());
                recordInto(doc, 0, 4800, 0.25f);
                doc.saveAs(false, false);
                app.dialogs->choose(app.files.file("take"));
                ASSERT_EQ(app.dialogs->questions.size(), 1u);
                EXPECT_EQ(app.dialogs->questions[0].text,
                          "take.tervik already exists. Do you want to replace it?");
                EXPECT_EQ(existing.loadFileAsString(), "kept") << "nothing written before the answer";
                app.dialogs->answer(answer);
                if (answer == 2)
                {
                    EXPECT_EQ(existing.loadFileAsString(), "kept");
                    EXPECT_TRUE(doc.unsaved());
                }
                else
                {
                    EXPECT_EQ(readSound(existing).samples.getNumSamples(), 4800);
                    EXPECT_FALSE(doc.unsaved());
                }
                EXPECT_FALSE(app.files.file("take").exists()) << "never the name as typed";
            });
}

// A save that fails says why and leaves the recording unsaved, the document open.
TEST(DocumentCommands, AFailedSaveKeepsTheRecording)
{
    onUi(
        [&]
        {
            Headless app;
            Document doc(app.core.get());
            recordInto(doc, 0, 4800, 0.25f);
            doc.save((app.files.path + "/no such folder/take.tervik"), true, false);
            ASSERT_EQ(app.dialogs->shown.size(), 1u);
            EXPECT_EQ(app.dialogs->shown[0].title, "Tervik");
            EXPECT_EQ(app.dialogs->shown[0].icon, Dialogs::Icon::warning);
            EXPECT_TRUE(app.dialogs->shown[0].text.startsWith("Unable to save: "))
                << app.dialogs->shown[0].text;
            EXPECT_TRUE(doc.unsaved()) << "the requested close does not happen";
            EXPECT_TRUE(app.dialogs->questions.empty());
            EXPECT_EQ(overlaysIn(app.tmp.path), 1);
        });
}

// The save question: one per document whatever closes and quits come while it
// is open; its answers; and an answer that arrives after the document is gone.
TEST(DocumentCommands, TheSaveQuestion)
{
    struct Case
    {
        const char* name;
        int answer; // 1 Save, 2 Don't save, 3 Cancel
        bool destroyFirst;
        bool closed;  // the recording is closed (its overlay deleted or saved)
        bool chooser; // Save on an untitled recording asks where
    };
    const Case cases[] = {
        {"save", 1, false, false, true},
        {"don't save", 2, false, true, false},
        {"cancel", 3, false, false, false},
        {"answered after the document is gone", 1, true, true, false},
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                SCOPED_TRACE(c.name);
                Headless app;
                auto doc = std::make_unique<Document>(app.core.get());
                recordInto(*doc, 0, 4800, 0.25f);
                doc->close(false, false);
                ASSERT_EQ(app.dialogs->questions.size(), 1u);
                const auto& q = app.dialogs->questions[0];
                EXPECT_EQ(q.title, "Tervik");
                EXPECT_EQ(q.text, "File has been changed. Would you like to save the changes?");
                EXPECT_EQ(q.buttons, juce::StringArray({"Save", "Don't save", "Cancel"}));
                // A second close and a quit while it is open ask nothing more.
                doc->close(false, false);
                doc->close(false, true);
                EXPECT_TRUE(perform(*doc, commandIds::close));
                EXPECT_EQ(app.dialogs->questions.size(), 1u) << "one question per document";
                EXPECT_TRUE(doc->unsaved()) << "nothing deleted without an answer";
                if (c.destroyFirst) doc.reset();
                app.dialogs->answer(c.answer);
                if (c.destroyFirst)
                {
                    EXPECT_TRUE(app.dialogs->choosers.empty());
                    EXPECT_EQ(overlaysIn(app.tmp.path), 0) << "the overlay went with the document";
                    return;
                }
                EXPECT_EQ(app.dialogs->choosers.size(), c.chooser ? 1u : 0u);
                if (c.chooser)
                {
                    const juce::File target = app.files.file("kept.tervik");
                    app.dialogs->choose(target);
                    EXPECT_EQ(readSound(target).samples.getNumSamples(), 4800);
                    EXPECT_FALSE(doc->unsaved());
                    EXPECT_EQ(doc->model.audioFile.baseFile, nullptr) << "saved, then closed";
                    EXPECT_TRUE(app.dialogs->questions.empty());
                    return;
                }
                EXPECT_EQ(doc->unsaved(), !c.closed);
                EXPECT_EQ(overlaysIn(app.tmp.path), c.closed ? 0 : 1);
                EXPECT_TRUE(app.dialogs->questions.empty());
                if (c.answer == 3)
                {
                    // Cancel left everything; a new close asks again.
                    doc->close(false, false);
                    EXPECT_EQ(app.dialogs->questions.size(), 1u);
                    app.dialogs->answer(2);
                    EXPECT_FALSE(doc->unsaved());
                }
            });
}

// Ctrl+W held through the save question: after Cancel the key is still down, X
// repeats it (a release, then a press, 40 ms apart) and those presses must not
// ask again; a press well after the key went up does. Time is the test's own.
TEST(DocumentCommands, AHeldCloseKeyAsksOnce)
{
    struct Press
    {
        juce::uint32 releasedAt; // ms the window saw the key go up before it; 0: not
        juce::uint32 at;         // ms
        bool asks;
    };
    struct Case
    {
        const char* name;
        bool downAtAnswer;
        std::vector<Press> presses; // after Cancel at 1000 ms
    };
    const Case cases[] = {
        {"repeats after Cancel",
         true,
         {{3990, 4000, false},
          {0, 4040, false},
          {4075, 4080, false},
          {0, 4120, false},
          {0, 4160, false},
          {0, 4200, false}}},
        {"released, then pressed again", true, {{3990, 4000, false}, {0, 4040, false}, {4050, 4400, true}}},
        {"released during the question", false, {{0, 1200, true}}},
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                SCOPED_TRACE(c.name);
                Headless app;
                auto doc = std::make_unique<Document>(app.core.get());
                juce::uint32 now = 0;
                doc->millis = [&now] { return now; };
                doc->keyIsDown = [&c](int) { return c.downAtAnswer; };
                recordInto(*doc, 0, 4800, 0.25f);
                const juce::KeyPress ctrlW('w', juce::ModifierKeys::commandModifier, 0);
                const auto pressClose = [&]
                {
                    juce::ApplicationCommandTarget::InvocationInfo info(commandIds::close);
                    info.invocationMethod = juce::ApplicationCommandTarget::InvocationInfo::fromKeyPress;
                    info.keyPress = ctrlW;
                    info.isKeyDown = true;
                    return doc->perform(info);
                };
                EXPECT_TRUE(pressClose());
                // Repeats while the question shows ask nothing more.
                now = 40;
                EXPECT_TRUE(pressClose());
                ASSERT_EQ(app.dialogs->questions.size(), 1u);
                now = 1000;
                app.dialogs->answer(3);
                EXPECT_TRUE(doc->unsaved());
                std::size_t asked = 0;
                for (const Press& p : c.presses)
                {
                    SCOPED_TRACE(p.at);
                    if (p.releasedAt != 0)
                    {
                        now = p.releasedAt;
                        doc->keyReleased();
                    }
                    now = p.at;
                    EXPECT_TRUE(pressClose());
                    if (p.asks) ++asked;
                    EXPECT_EQ(app.dialogs->questions.size(), asked);
                }
                // A close by the menu or the title bar is never a repeat.
                while (!app.dialogs->questions.empty())
                    app.dialogs->answer(3);
                now += 10;
                EXPECT_TRUE(perform(*doc, commandIds::close));
                EXPECT_EQ(app.dialogs->questions.size(), 1u);
            });
}

// Opening a file into a document that holds an unsaved recording asks first:
// Cancel keeps the recording, Don't save drops it and opens, Save saves it
// (choosing where for an untitled one) and then opens.
TEST(DocumentCommands, OpenIntoAnUnsavedRecordingAsksFirst)
{
    for (const int answer : {3, 2, 1})
        onUi(
            [&]
            {
                SCOPED_TRACE(answer);
                Headless app;
                const juce::File file = app.files.file("other.wav");
                ASSERT_TRUE(writeArrayFile(file, 48000.0, 0.5, 440.0, 0.1f));
                Document doc(app.core.get());
                recordInto(doc, 0, 4800, 0.25f);
                EXPECT_FALSE(doc.open(file.getFullPathName().toStdString())) << "not opened yet";
                ASSERT_EQ(app.dialogs->questions.size(), 1u);
                EXPECT_TRUE(doc.unsaved());
                EXPECT_EQ(overlaysIn(app.tmp.path), 1);
                EXPECT_FALSE(doc.open(file.getFullPathName().toStdString()));
                EXPECT_EQ(app.dialogs->questions.size(), 1u) << "one question";
                app.dialogs->answer(answer);
                if (answer == 1)
                {
                    const juce::File kept = app.files.file("kept.tervik");
                    app.dialogs->choose(kept);
                    EXPECT_EQ(readSound(kept).samples.getNumSamples(), 4800) << "the recording was saved";
                }
                if (answer == 3)
                {
                    EXPECT_TRUE(doc.unsaved());
                    EXPECT_EQ(overlaysIn(app.tmp.path), 1);
                    EXPECT_EQ(doc.model.audioFile.name, "");
                    return;
                }
                EXPECT_EQ(doc.model.audioFile.name, file.getFullPathName().toStdString()) << "opened";
                EXPECT_FALSE(doc.unsaved());
                EXPECT_EQ(overlaysIn(app.tmp.path), 0);
                EXPECT_NEAR(doc.positionBar.duration, 0.5, 1e-6);
                EXPECT_TRUE(app.dialogs->shown.empty());
            });
}

// What opens and what is refused, with the texts the user sees.
TEST(DocumentCommands, OpenTable)
{
    TempFolder tmp;
    const juce::File wave = tmp.file("take.wav"), rf64 = tmp.file("take.rf64"), aiff = tmp.file("take.aiff"),
                     wave16 = tmp.file("take16.wav"), stereo = tmp.file("stereo.wav"),
                     rate0 = tmp.file("rate0.wav"), channels0 = tmp.file("channels0.wav"),
                     negativeRate = tmp.file("negative.aiff"), text = tmp.file("notes.wav"),
                     missing = tmp.file("missing.wav");
    ASSERT_TRUE(writeSndfile(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
    ASSERT_TRUE(writeSndfile(rf64, SF_FORMAT_RF64 | SF_FORMAT_PCM_24));
    ASSERT_TRUE(writeSndfile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 84, 44100));
    ASSERT_TRUE(writeSndfile(wave16, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 84, 96000));
    ASSERT_TRUE(writeSndfile(stereo, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2));
    // A canonical WAVE header (libsndfile writes 84 channels as extensible,
    // with the fmt chunk at byte 12): the rate field at 24, channels at 22.
    ASSERT_TRUE(writeSndfile(rate0, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
    patch(rate0, 24, {0, 0, 0, 0});
    ASSERT_TRUE(writeSndfile(channels0, SF_FORMAT_WAV | SF_FORMAT_PCM_24));
    patch(channels0, 22, {0, 0});
    // AIFF's rate is an 80-bit float after "FORM", size, "AIFF", "COMM", size,
    // channels, frames and sample size: its sign bit at byte 28.
    ASSERT_TRUE(writeSndfile(negativeRate, SF_FORMAT_AIFF | SF_FORMAT_PCM_24));
    patch(negativeRate, 28, {0xC0});
    ASSERT_TRUE(text.replaceWithText("not a sound file at all, but long enough to be read as one"));
    struct Case
    {
        juce::File file;
        const char* reason; // null: opens
        double rate;
        int bits;
    };
    const Case cases[] = {
        {wave, nullptr, 48000, 24},
        {rf64, nullptr, 48000, 24},
        {aiff, nullptr, 44100, 24},
        {wave16, nullptr, 96000, 16},
        {stereo, "Unrecognized device", 0, 0},
        {rate0, "Unrecognized device", 0, 0},
        {channels0, "Unrecognized device", 0, 0},
        {negativeRate, "Unrecognized device", 0, 0},
        {missing, "No such file", 0, 0},
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                SCOPED_TRACE(c.file.getFileName());
                Headless app;
                Document doc(app.core.get());
                const std::string path = c.file.getFullPathName().toStdString();
                EXPECT_EQ(doc.open(path), c.reason == nullptr);
                if (c.reason == nullptr)
                {
                    EXPECT_TRUE(app.dialogs->shown.empty());
                    EXPECT_EQ(doc.model.audioFile.info.rate, c.rate);
                    EXPECT_EQ(doc.model.audioFile.writeBits, c.bits);
                    EXPECT_NEAR(doc.positionBar.duration, 4800.0 / c.rate, 1e-6);
                    EXPECT_TRUE(active(doc, commandIds::saveAs));
                    return;
                }
                ASSERT_EQ(app.dialogs->shown.size(), 1u);
                EXPECT_EQ(app.dialogs->shown[0].title, "Tervik");
                EXPECT_EQ(app.dialogs->shown[0].icon, Dialogs::Icon::none);
                EXPECT_EQ(app.dialogs->shown[0].text,
                          "Unable to open file " + c.file.getFullPathName() + ": " + c.reason);
                EXPECT_EQ(doc.model.audioFile.name, "") << "empty again";
                EXPECT_EQ(doc.positionBar.duration, 0.0);
                EXPECT_FALSE(active(doc, commandIds::save));
            });
    // Not a sound file: refused, whatever the reason given.
    onUi(
        [&]
        {
            Headless app;
            Document doc(app.core.get());
            EXPECT_FALSE(doc.open(text.getFullPathName().toStdString()));
            ASSERT_EQ(app.dialogs->shown.size(), 1u);
            EXPECT_TRUE(
                app.dialogs->shown[0].text.startsWith("Unable to open file " + text.getFullPathName()));
        });
}

// Files that exist but cannot be used: each refusal says what is wrong, and
// only a path where nothing is says "No such file". Nothing but a regular file
// is opened (a named pipe or a device would block or never end).
TEST(DocumentCommands, RefusalsSayWhatIsWrong)
{
    TempFolder tmp;
    const auto at = [&](const std::string& name) { return tmp.file(name); };
    const auto cutTo = [](const juce::File& f, off_t bytes)
    { return ::truncate(f.getFullPathName().toRawUTF8(), bytes) == 0; };
    const auto find = [](const juce::File& f, const char* id)
    {
        juce::MemoryBlock bytes;
        f.loadFileAsData(bytes);
        const std::string text(static_cast<const char*>(bytes.getData()), bytes.getSize());
        return static_cast<std::int64_t>(text.find(id));
    };
    ASSERT_TRUE(at("empty.wav").create().wasOk());
    ASSERT_TRUE(at("six.wav").replaceWithText("RIFF\x10\x00"));
    ASSERT_TRUE(writeSndfile(at("cut40.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24));
    ASSERT_TRUE(cutTo(at("cut40.wav"), 40));
    ASSERT_TRUE(writeSndfile(at("nodata.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24));
    ASSERT_TRUE(cutTo(at("nodata.wav"), find(at("nodata.wav"), "data")));
    ASSERT_TRUE(writeSndfile(at("fmt8.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24));
    patch(at("fmt8.wav"), 16, {8, 0, 0, 0}); // the "fmt " chunk's size: too short
    ASSERT_TRUE(writeSndfile(at("offset.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_24));
    const std::int64_t ssnd = find(at("offset.aiff"), "SSND");
    ASSERT_GT(ssnd, 0);
    patch(at("offset.aiff"), ssnd + 8, {0x7F, 0xFF, 0xFF, 0xF0}); // samples past the end
    ASSERT_TRUE(writeSndfile(at("cut.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_24));
    ASSERT_TRUE(cutTo(at("cut.aiff"), 30)); // inside "COMM"
    ASSERT_TRUE(
        at("notes.wav").replaceWithText("not a sound file at all, but long enough to be read as one"));
    ASSERT_TRUE(at("folder.wav").createDirectory().wasOk());
    ASSERT_EQ(::mkfifo(at("pipe.wav").getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_EQ(::symlink("loop.wav", at("loop.wav").getFullPathName().toRawUTF8()), 0);

    struct Case
    {
        juce::File file;
        const char* reason;
    };
    const Case cases[] = {
        {at("empty.wav"), "the file is empty"},
        {at("six.wav"), "the header is cut off"},
        {at("cut40.wav"), "the header is cut off"},
        {at("nodata.wav"), "the header is cut off"},
        {at("cut.aiff"), "the header is cut off"},
        {at("fmt8.wav"), "the header is damaged"},
        {at("offset.aiff"), "the header is damaged"},
        {at("notes.wav"), "not a sound file"},
        {at("folder.wav"), "a folder, not a sound file"},
        {at("pipe.wav"), "a named pipe, not a sound file"},
        {juce::File("/dev/zero"), "a device, not a sound file"},
        {at("loop.wav"), "a symbolic link that leads to itself, not a sound file"},
        {at("missing.wav"), "No such file"},
    };
    int noSuchFile = 0;
    for (const Case& c : cases)
        onUi(
            [&]
            {
                SCOPED_TRACE(c.file.getFullPathName());
                Headless app;
                Document doc(app.core.get());
                EXPECT_FALSE(doc.open(c.file.getFullPathName().toStdString()));
                ASSERT_EQ(app.dialogs->shown.size(), 1u);
                EXPECT_EQ(app.dialogs->shown[0].text,
                          "Unable to open file " + c.file.getFullPathName() + ": " + c.reason);
                noSuchFile += app.dialogs->shown[0].text.endsWith("No such file");
                EXPECT_EQ(doc.model.audioFile.name, "");
                EXPECT_EQ(doc.positionBar.duration, 0.0);
            });
    EXPECT_EQ(noSuchFile, 1) << "only the missing file";
}

// A document destroyed while its file chooser is open (the application shut
// it down, its window was closed): the chooser's answer touches nothing, saves
// nothing and exports nothing. Under AddressSanitizer a callback that kept the
// document by its address would read freed memory here.
TEST(DocumentCommands, AChooserAnsweredAfterItsDocumentIsGoneDoesNothing)
{
    struct Case
    {
        const char* name;
        std::function<void(Document&)> open; // opens the document's chooser
    };
    const Case cases[] = {
        {"Save As...", [](Document& d) { d.saveAs(false, false); }},
        {"Save of an untitled recording", [](Document& d) { d.save("", false, false); }},
        {"Export...", [](Document& d) { d.export_(); }},
    };
    for (const Case& c : cases)
        onUi(
            [&]
            {
                SCOPED_TRACE(c.name);
                Headless app;
                auto doc = std::make_unique<Document>(app.core.get());
                recordInto(*doc, 0, 4800, 0.25f);
                c.open(*doc);
                ASSERT_EQ(app.dialogs->choosers.size(), 1u);
                doc.reset();
                const juce::File target = app.files.file("target.wav");
                app.dialogs->choose(target);
                EXPECT_FALSE(target.exists());
                EXPECT_TRUE(app.core->exportWindows.empty());
                EXPECT_TRUE(app.dialogs->shown.empty());
            });
}
} // namespace document_commands_tests
