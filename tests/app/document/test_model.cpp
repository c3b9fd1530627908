// A document's model without a window, an application or a device: what
// opening a file makes of the recording (and what a refused file leaves), the
// end and the start of the recording, the rate a blank document takes, and
// saving onto the opened file under another spelling of its path.
#include "app/document/model_fixture.h"
#include "app/files_fixture.h"
#include "document/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>

using namespace apptest;

namespace
{
// Recordings' overlays in a folder of their own while it lives.
struct Overlays
{
    Overlays() { tervik::DiskAudio::tmpDir = folder.path; }
    ~Overlays() { tervik::DiskAudio::tmpDir = "/var/tmp"; }
    TempFolder folder;
};
} // namespace

TEST(DocumentModel, OpenTable)
{
    const OpenTableFiles files;
    ASSERT_TRUE(files.write());
    struct Case
    {
        juce::File file;
        const char* reason; // empty: opens
        double duration;
    };
    const Case cases[] = {
        {files.good, "", 1.5},
        {files.stereo, "Unrecognized device", 0},
        {files.missing, "No such file", 0},
    };
    for (const Case& c : cases)
    {
        const std::string path = c.file.getFullPathName().toStdString();
        SCOPED_TRACE(path);
        DocumentModel model(0.0);
        EXPECT_EQ(model.open(path, 0.0), c.reason);
        EXPECT_DOUBLE_EQ(model.duration(), c.duration);
        EXPECT_EQ(model.audioFile.pos, 0);
        if (std::string(c.reason).empty())
        {
            EXPECT_EQ(model.audioFile.name, path);
            EXPECT_EQ(model.audioFile.info.channels, 84);
            EXPECT_EQ(model.audioFile.info.rate, 48000.0f);
            continue;
        }
        // Empty again: no name, no file, the document's own format.
        EXPECT_EQ(model.audioFile.name, "");
        EXPECT_EQ(model.audioFile.baseFile, nullptr);
        EXPECT_EQ(model.audioFile.info.channels, 84);
        EXPECT_EQ(model.audioFile.info.sampleCode, 3);
    }
}

// FF puts the recording's position on its last frame and reports the seconds
// there; Rew puts it back on the first; closing leaves an empty document.
TEST(DocumentModel, EndStartAndClose)
{
    TempFolder tmp;
    const juce::File take = tmp.file("take.wav");
    ASSERT_TRUE(writeArrayFile(take, 44100.0, 0.5, 440.0, 0.01f));
    DocumentModel model(48000.0);
    ASSERT_EQ(model.open(take.getFullPathName().toStdString(), 48000.0), "");
    const std::optional<double> end = model.toEnd();
    ASSERT_TRUE(end.has_value());
    EXPECT_DOUBLE_EQ(*end, 22050.0 / 44100.0);
    EXPECT_EQ(model.audioFile.pos, 22050 * 84);
    model.rewind();
    EXPECT_EQ(model.audioFile.pos, 0);
    EXPECT_FALSE(model.audioFile.eof);
    EXPECT_TRUE(model.savable()) << "a named file can be saved elsewhere";
    model.close();
    EXPECT_EQ(model.audioFile.baseFile, nullptr);
    EXPECT_EQ(model.duration(), 0.0);
}

// A new document takes the output device's rate as a whole number; one made
// without a device (rate 0) takes the device's when Rec asks, while it holds
// nothing.
TEST(DocumentModel, TheRateOfANewDocument)
{
    struct Case
    {
        double atCreation, atRec;
        float rate;
    };
    const Case cases[] = {
        {48000.0, 96000.0, 48000.0f}, // has a rate: keeps it
        {0.0, 44100.0, 44100.0f},     // none: takes the device's
        {0.0, 47999.7, 47999.0f},     // as a whole number
        {0.0, 0.0, 0.0f},             // still no device
        {NAN, NAN, 0.0f},             // not a number: none
        {-48000.0, 0.0, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.atCreation << " then " << c.atRec);
        DocumentModel model(c.atCreation);
        EXPECT_EQ(model.audioFile.info.channels, 84);
        EXPECT_EQ(model.audioFile.info.sampleCode, 3);
        EXPECT_TRUE(model.blank());
        model.takeDeviceRate(c.atRec);
        EXPECT_EQ(model.audioFile.info.rate, c.rate);
    }
}

// Saving onto the opened file under another spelling of its path (relative to
// the working folder, with "..", with "//", through a symbolic link) writes the recording into that file in
// place: it is never truncated or replaced by what is copied from it, and the
// link stays a link.
TEST(DocumentModel, SaveRecognisesTheBaseFileUnderAnySpelling)
{
    TempFolder tmp;
    const juce::File sub = tmp.file("sub");
    ASSERT_TRUE(sub.createDirectory());
    const juce::File base = tmp.file("take.wav");
    const std::string link = tmp.path + "/link.wav";
    const std::string spellings[] = {
        std::filesystem::relative(base.getFullPathName().toStdString()).string(),
        tmp.path + "/sub/../take.wav",
        tmp.path + "//take.wav",
        link,
    };
    for (const std::string& spelling : spellings)
    {
        SCOPED_TRACE(spelling);
        ASSERT_TRUE(writeArrayFile(base, 48000.0, 1.0, 440.0, 0.1f));
        std::filesystem::remove(link);
        std::filesystem::create_symlink(base.getFullPathName().toStdString(), link);
        Overlays overlays;
        DocumentModel model(0.0);
        ASSERT_EQ(model.open(base.getFullPathName().toStdString(), 0.0), "");
        recordInto(model, 12000, 4800, 0.5f);
        EXPECT_EQ(model.save(spelling), "");
        EXPECT_FALSE(model.unsaved());
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
        const Sound s = readSound(base);
        ASSERT_EQ(s.samples.getNumSamples(), 48000) << "the base file kept its length";
        EXPECT_NEAR(s.samples.getSample(3, 12000 + 100), 0.5f, 1e-6f);
        // The samples around the block are the original's.
        EXPECT_NEAR(s.samples.getSample(3, 1000),
                    0.1f * std::sin(2 * std::numbers::pi * 440.0 * 1000 / 48000), 1e-6);
        EXPECT_NEAR(s.samples.getSample(3, 40000),
                    0.1f * std::sin(2 * std::numbers::pi * 440.0 * 40000 / 48000), 1e-6);
    }
}
