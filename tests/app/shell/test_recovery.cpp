// Start-up recovery over a test temporary folder: which leftovers are taken,
// what a valid one becomes, and that no file, whatever it throws, ends the
// recovery of the others.
#include "app/app_fixture.h"
#include "app/windowless_app.h"
#include "shell/recovery.h"

#include "widgets/widget_fixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace apptest;
using tervik::test::onUi;
namespace fs = std::filesystem;

namespace
{
const std::string prefix = "tervikapp.tmpfile.";
const char* const recoveredText =
    "Recovered unsaved temporary file.\nSave the file to keep it,\nclose the file to delete it.";

// Cuts a WAVE file after `frames` whole 84-channel 24-bit frames and `extra`
// bytes of the next one.
void cutAfter(const juce::File& f, int frames, int extra)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE(f.loadFileAsData(bytes));
    const std::string text(static_cast<const char*>(bytes.getData()), bytes.getSize());
    const auto data = text.find("data");
    ASSERT_NE(data, std::string::npos);
    ASSERT_EQ(::truncate(f.getFullPathName().toRawUTF8(),
                         static_cast<off_t>(data + 8 + static_cast<std::size_t>(84 * 3 * frames + extra))),
              0);
}

// The folder's prefixed entries in the order the folder lists them.
std::vector<std::string> listed(const std::string& folder, const std::set<std::string>& names)
{
    std::vector<std::string> order;
    for (const auto& e : fs::directory_iterator(folder))
        if (names.count(e.path().filename().string())) order.push_back(e.path().string());
    return order;
}
} // namespace

TEST(Recovery, ValidOverlayNonSoundFileAndWhatIsSkipped)
{
    TempFolder tmp;
    TempFolder elsewhere;
    const auto at = [&](const std::string& name) { return tmp.path + "/" + name; };
    ASSERT_TRUE(writeArrayFile(tmp.file(prefix + "a1B2c3"), 48000.0, 0.5, 440.0, 0.01f));
    ASSERT_TRUE(writeArrayFile(tmp.file(prefix + "zz9999"), 48000.0, 0.25, 440.0, 0.01f));
    ASSERT_TRUE(writeArrayFile(tmp.file(prefix), 48000.0, 0.5, 440.0, 0.01f)); // exactly the prefix
    ASSERT_TRUE(writeArrayFile(tmp.file("take.wav"), 48000.0, 0.5, 440.0, 0.01f));
    std::ofstream(at(prefix + "notsnd")) << "not a sound file at all";
    // A link with the prefix to a valid recording, and a folder with the prefix.
    ASSERT_TRUE(writeArrayFile(elsewhere.file("target.wav"), 48000.0, 0.5, 440.0, 0.01f));
    ASSERT_EQ(::symlink((elsewhere.path + "/target.wav").c_str(), at(prefix + "link01").c_str()), 0);
    ASSERT_EQ(::mkdir(at(prefix + "dir001").c_str(), 0700), 0);
    const bool root = ::geteuid() == 0;
    if (root)
    {
        ASSERT_TRUE(writeArrayFile(tmp.file(prefix + "theirs"), 48000.0, 0.5, 440.0, 0.01f));
        ASSERT_EQ(::chown(at(prefix + "theirs").c_str(), 65534, 65534), 0);
    }

    const auto expected = listed(tmp.path, {prefix + "a1B2c3", prefix + "zz9999", prefix + "notsnd"});
    EXPECT_EQ(recovery::leftovers(tmp.path), expected);

    onUi(
        [&]
        {
            WindowlessApp app;
            const auto outcomes = recovery::reopenLeftovers(app, tmp.path, [&] { return app.cmd_new(); });
            ASSERT_EQ(outcomes.size(), 3u);
            ASSERT_EQ(app.documents.size(), 3u);
            ASSERT_EQ(app.boxes->shown.size(), 3u);
            for (std::size_t i = 0; i < outcomes.size(); ++i)
            {
                const auto& o = outcomes[i];
                const auto& box = app.boxes->shown[i];
                const Document& d = *app.documents[i];
                EXPECT_EQ(o.path, expected[i]);
                EXPECT_EQ(box.title, "Tervik");
                if (o.path == at(prefix + "notsnd"))
                {
                    // The warning, an empty document, the file kept for next time.
                    EXPECT_FALSE(o.recovered);
                    EXPECT_EQ(box.icon, Dialogs::Icon::warning);
                    EXPECT_EQ(box.text, "Unable to recover file: No such tmp file");
                    EXPECT_TRUE(d.model.audioFile.tmpName.empty());
                    EXPECT_EQ(d.model.audioFile.tmpFile, nullptr);
                    EXPECT_EQ(d.positionBar.duration, 0.0);
                    EXPECT_TRUE(fs::exists(o.path));
                }
                else
                {
                    // An untitled recording over the whole file, at 0 s.
                    const double seconds = o.path == at(prefix + "a1B2c3") ? 0.5 : 0.25;
                    EXPECT_TRUE(o.recovered);
                    EXPECT_EQ(box.icon, Dialogs::Icon::info);
                    EXPECT_EQ(box.text, recoveredText);
                    EXPECT_EQ(d.model.audioFile.tmpName, o.path);
                    EXPECT_TRUE(d.model.audioFile.name.empty());
                    EXPECT_NEAR(d.positionBar.duration, seconds, 1e-9);
                    EXPECT_EQ(d.model.audioFile.pos, 0);
                    EXPECT_EQ(d.model.audioFile.info.channels, 84);
                    ASSERT_EQ(d.model.audioFile.segments.size(), 1u);
                    EXPECT_EQ(d.model.audioFile.segments.begin()->first, 0);
                    EXPECT_EQ(d.model.audioFile.segments.begin()->second,
                              static_cast<std::int64_t>(seconds * 48000) * 84);
                }
            }
            // What was skipped is untouched.
            EXPECT_TRUE(fs::exists(elsewhere.path + "/target.wav"));
            // A recovered document is an unsaved recording: closed without saving,
            // its file is gone.
            Document& first = *app.documents[0];
            const std::string firstPath = outcomes[0].path;
            if (outcomes[0].recovered)
            {
                first.close(true, false);
                EXPECT_FALSE(fs::exists(firstPath));
            }
        });

    // Even handed the path directly, a link or another user's file is not opened.
    onUi(
        [&]
        {
            WindowlessApp app;
            Document* d = app.cmd_new();
            std::vector<std::string> refused = {at(prefix + "link01")};
            if (root) refused.push_back(at(prefix + "theirs"));
            for (const auto& path : refused)
            {
                EXPECT_THROW(recovery::adopt(*d, path), std::string) << path;
                EXPECT_TRUE(d->model.audioFile.tmpName.empty());
            }
        });
    if (!root) GTEST_SKIP() << "another user's file needs root to make";
}

// One file whose reading throws something other than a text (the engine also
// throws character arrays and error codes) must not end the recovery: every
// kind is caught for its own file, the warning shows its text, and the files
// after it are still recovered.
TEST(Recovery, EveryExceptionIsCaughtPerFile)
{
    TempFolder tmp;
    struct Kind
    {
        const char* name;
        std::function<void()> raise;
        const char* text;
    };
    const std::vector<Kind> kinds = {
        {"chars", [] { throw "Read error"; }, "Read error"},
        {"errorcode", [] { throw std::make_error_code(std::errc::io_error); }, "Input/output error"},
        {"systemerror", [] { throw std::system_error(std::make_error_code(std::errc::no_space_on_device)); },
         "No space left on device"},
        {"exception", [] { throw std::runtime_error("beamDims"); }, "beamDims"},
        {"badalloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"integer", [] { throw 42; }, "Unknown error"},
        {"nullchars", [] { throw static_cast<const char*>(nullptr); }, "Unknown error"},
    };
    for (const Kind& k : kinds)
    {
        // A truncated overlay: the header and part of its first frames.
        const juce::File f = tmp.file(prefix + k.name);
        ASSERT_TRUE(writeArrayFile(f, 48000.0, 0.01, 440.0, 0.01f));
        cutAfter(f, 3, 7);
    }
    ASSERT_TRUE(writeArrayFile(tmp.file(prefix + "intact"), 48000.0, 0.1, 440.0, 0.01f));

    onUi(
        [&]
        {
            WindowlessApp app;
            const auto outcomes = recovery::reopenLeftovers(
                app, tmp.path, [&] { return app.cmd_new(); },
                [&](Document& d, const std::string& path)
                {
                    recovery::adopt(d, path); // the real reading of the truncated file
                    for (const Kind& k : kinds)
                        if (path == tmp.path + "/" + prefix + k.name) k.raise();
                });
            ASSERT_EQ(outcomes.size(), kinds.size() + 1);
            for (std::size_t i = 0; i < outcomes.size(); ++i)
            {
                const auto& o = outcomes[i];
                const auto& box = app.boxes->shown[i];
                if (o.path == tmp.path + "/" + prefix + "intact")
                {
                    EXPECT_TRUE(o.recovered);
                    EXPECT_EQ(box.icon, Dialogs::Icon::info);
                    continue;
                }
                const auto kind =
                    std::find_if(kinds.begin(), kinds.end(),
                                 [&](const Kind& k) { return o.path == tmp.path + "/" + prefix + k.name; });
                ASSERT_NE(kind, kinds.end());
                EXPECT_FALSE(o.recovered) << kind->name;
                EXPECT_EQ(box.icon, Dialogs::Icon::warning);
                EXPECT_EQ(box.text, "Unable to recover file: " + juce::String(kind->text)) << kind->name;
            }
        });
}

TEST(Recovery, TruncatedOverlayIsRecoveredToItsLastWholeFrame)
{
    TempFolder tmp;
    const juce::File f = tmp.file(prefix + "cut123");
    ASSERT_TRUE(writeArrayFile(f, 48000.0, 0.01, 440.0, 0.01f));
    // The header promises 480 frames; 3 whole frames and 7 bytes are there.
    cutAfter(f, 3, 7);
    onUi(
        [&]
        {
            WindowlessApp app;
            const auto outcomes = recovery::reopenLeftovers(app, tmp.path, [&] { return app.cmd_new(); });
            ASSERT_EQ(outcomes.size(), 1u);
            EXPECT_TRUE(outcomes[0].recovered) << outcomes[0].error;
            EXPECT_NEAR(app.documents[0]->positionBar.duration, 3.0 / 48000.0, 1e-12);
        });
}

TEST(Recovery, MissingOrEmptyFolderRecoversNothing)
{
    TempFolder tmp;
    onUi(
        [&]
        {
            WindowlessApp app;
            EXPECT_TRUE(recovery::reopenLeftovers(app, tmp.path, [&] { return app.cmd_new(); }).empty());
            EXPECT_TRUE(
                recovery::reopenLeftovers(app, tmp.path + "/none", [&] { return app.cmd_new(); }).empty());
            EXPECT_TRUE(app.documents.empty());
            EXPECT_TRUE(app.boxes->shown.empty());
        });
}

// A recording that runs while recovery looks at the folder (of another
// instance, whatever environment it started with: here the lock is held by a
// program of its own, as another instance holds it, and by a recording of this
// process): it is neither offered, nor opened, nor deleted. Once its owner is
// gone (killed: nothing held), the same file is recovered as before.
TEST(Recovery, ALiveRecordingIsNeitherOfferedNorDeleted)
{
    TempFolder tmp;
    const std::string folderBefore = tervik::DiskAudio::tmpDir;
    tervik::DiskAudio::tmpDir = tmp.path;
    const sfile_info format = recordFormat(84, 48000.0f);
    std::vector<float> block(4800 * 84, 0.01f);

    // A recording of this process, and a file whose lock another process holds.
    auto live = std::make_unique<tervik::DiskAudio>(format);
    ASSERT_EQ(live->record(block.data(), static_cast<std::int64_t>(block.size())),
              static_cast<std::int64_t>(block.size()));
    const std::string ours = live->tmpName;
    const std::string theirs = tmp.path + "/" + prefix + "other1";
    ASSERT_TRUE(writeArrayFile(juce::File(juce::String(theirs)), 48000.0, 0.1, 440.0, 0.01f));
    juce::ChildProcess holder;
    // One process that holds the lock (flock(1) on a descriptor, then sleep in
    // the shell's place), so that killing it lets go.
    ASSERT_TRUE(holder.start(
        juce::StringArray{"sh", "-c", "exec 9<\"$0\" && flock -x 9 && exec sleep 60", juce::String(theirs)}));
    for (int i = 0; i < 500 && !tervik::DiskAudio::tmpInUse(theirs); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(tervik::DiskAudio::tmpInUse(theirs)) << "flock(1) took the lock";
    EXPECT_TRUE(tervik::DiskAudio::tmpInUse(ours));
    const auto size = [](const std::string& p) { return fs::exists(p) ? fs::file_size(p) : 0u; };
    const auto ourSize = size(ours), theirSize = size(theirs);

    EXPECT_TRUE(recovery::leftovers(tmp.path).empty());
    onUi(
        [&]
        {
            WindowlessApp app;
            EXPECT_TRUE(recovery::reopenLeftovers(app, tmp.path, [&] { return app.cmd_new(); }).empty());
            EXPECT_TRUE(app.documents.empty()) << "nothing offered";
            EXPECT_TRUE(app.boxes->shown.empty());
            // Adopting it all the same (the recovery of an older version, a race)
            // is refused, and leaves it where it is.
            Document* d = app.cmd_new();
            EXPECT_THROW(recovery::adopt(*d, theirs), std::string);
            EXPECT_TRUE(d->model.audioFile.tmpName.empty());
            app.documents.clear(); // a document's end deletes its overlay: none here
        });
    EXPECT_EQ(size(ours), ourSize);
    EXPECT_EQ(size(theirs), theirSize);
    // The live recording goes on.
    EXPECT_EQ(live->record(block.data(), static_cast<std::int64_t>(block.size())),
              static_cast<std::int64_t>(block.size()));

    // Both owners gone without a save (a crash): both recover.
    holder.kill();
    live->releaseTmp();
    live.reset();
    for (int i = 0; i < 500 && tervik::DiskAudio::tmpInUse(theirs); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(recovery::leftovers(tmp.path).size(), 2u);
    onUi(
        [&]
        {
            WindowlessApp app;
            const auto outcomes = recovery::reopenLeftovers(app, tmp.path, [&] { return app.cmd_new(); });
            ASSERT_EQ(outcomes.size(), 2u);
            for (const auto& o : outcomes)
                EXPECT_TRUE(o.recovered) << o.path << ": " << o.error;
            // Now the recovered recordings are owned here: another look finds none.
            EXPECT_TRUE(recovery::leftovers(tmp.path).empty());
        });
    tervik::DiskAudio::tmpDir = folderBefore;
}
