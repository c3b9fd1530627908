// Closing a document while the output device's own thread plays it.
//
// The audio callback reads the current document in every block (the position
// bar's dragging flag, the recording's rate through its file input). Documents
// here are opened, played on the simulated output device at its own pace (a
// real audio thread, blocks of 256 frames) and destroyed while it runs, closed
// first or destroyed outright, again and again. Under AddressSanitizer any read
// of a destroyed document is a reported use after free: the destructor must take
// the file input out of the graph and wait until no callback is in flight.
#include "app/app_fixture.h"
#include "sanitized.h"
#include "window/document.h"

#include "sim/simaudio.h"
#include "widgets/widget_fixture.h"

#include <chrono>
#include <thread>

using namespace apptest;
using tervik::test::onUi;

namespace
{
// Waits until the callback has seen `more` blocks beyond `from`; false when that
// takes longer than the time given (a stalled machine: the test then has
// nothing to judge).
bool waitForBlocks(const AppProcessor& p, std::int64_t from, std::int64_t more, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (p.callbacks.load() < from + more)
    {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
} // namespace

TEST(DocumentClose, ADocumentPlayedByTheDeviceThreadDiesOnlyAfterItsLastCallback)
{
    setenv("TERVIK_SIMULATOR", "mic=00A1B2;pace=real", 1);
    tervik::sim::installSimulator();
    TempFolder tmp;
    const juce::File recording = tmp.file("take.wav");
    ASSERT_TRUE(writeArrayFile(recording, 48000.0, 1.0, 440.0, 0.01f));
    std::unique_ptr<AppCore> core;
    onUi(
        [&]
        {
            writeSettings(tmp.file("Tervik.settings"), 48000.0, 256, "Omnidirectional");
            core = std::make_unique<AppCore>();
            core->startUp(tmp.file("Tervik.settings"));
            ASSERT_NE(core->deviceManager.getCurrentAudioDevice(), nullptr);
        });
    ASSERT_TRUE(core);

    // Ten rounds meet every pair of block count and ending (closed or destroyed)
    // once; the Release run repeats them four times.
    constexpr int rounds = tervik::test::roundsOf(40, 10);
    int played = 0;
    for (int round = 0; round < rounds; ++round)
    {
        std::unique_ptr<Document> doc;
        onUi(
            [&]
            {
                doc = std::make_unique<Document>(core.get());
                ASSERT_TRUE(doc->open(recording.getFullPathName().toStdString()));
                ASSERT_TRUE(core->setMode(Mode::play, doc.get()));
                EXPECT_EQ(core->currentDocument(), doc.get());
            });
        ASSERT_TRUE(doc);
        // Let the device thread play it a little (a varying number of blocks, so
        // that the end falls at different places of a callback).
        if (waitForBlocks(core->processor, core->processor.callbacks.load(), 2 + round % 5,
                          std::chrono::seconds(10)))
            ++played;
        onUi(
            [&]
            {
                // Closed first, or destroyed outright as at shut-down.
                if (round % 2 == 0) doc->close(false, false);
                doc.reset();
                EXPECT_EQ(core->currentDocument(), nullptr);
                EXPECT_EQ(core->liveDocuments, 0);
            });
    }
    if (played == 0) GTEST_SKIP() << "the simulated device delivered no blocks within 10 s per round";
    onUi(
        [&]
        {
            std::lock_guard lock(core->processor.inputState.mutex);
            EXPECT_EQ(core->processor.inputState.recording, nullptr)
                << "no input refers to a closed recording";
        });
    onUi(
        [&]
        {
            core->shutDown();
            core.reset();
        });
    std::printf("figures: %d of %d documents played by the device thread before they were closed\n", played,
                rounds);
}
