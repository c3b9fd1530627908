// A recording of a microphone driven past full scale keeps its metadata: the
// recorder clamps every sample to the file's range before it puts the word bit
// in, so clipping never overwrites the bit. The microphone hears a 200 Hz sine
// from the front at +6 dBFS (it clips its own samples at full scale; the raw
// array rendering then overshoots it), at 31.5 degrees C.
#include "recorder_fixture.h"

using namespace apptest;
using namespace apptest::rec;

namespace
{
const auto* const environment = ::testing::AddGlobalTestEnvironment(
    new SceneEnvironment("mic=00A1B2;pace=manual;temp=31.5;src=sine:200@az0,6dBFS;tone=off"));
} // namespace

TEST(RecorderClipping, ClippedSamplesKeepTheirWords)
{
    App app(48000.0);
    app.startRecording();
    for (int k = 0; k < 31; ++k)
        app.tick();
    const juce::File saved = app.files.file("loud.tervik");
    // Stop, and the devices pumped until the take holds its last frame.
    app.stopRecording();
    app.saveAs(saved);
    const Read r = readFile(saved.getFullPathName().toStdString());
    ASSERT_EQ(r.info.channels, 84);
    ASSERT_GT(r.info.frames, 40000);
    // The recording clips: many samples at the ends of the 24-bit range.
    std::int64_t atLimit = 0;
    for (std::size_t i = 0; i < r.ints.size(); ++i)
        atLimit += (i % 84) < 80 && (r.ints[i] >> 8 >= 8388606 || r.ints[i] >> 8 <= -8388607);
    EXPECT_GT(atLimit, static_cast<std::int64_t>(r.ints.size() / 100)) << "the scene does not clip";
    // Every frame carries product 2 and 31.5 degrees C (0x1F80).
    std::int64_t wrong = 0;
    for (std::int64_t f = 0; f < r.info.frames; ++f)
        wrong += wordAt(r, f, 0, 24) != 2 || wordAt(r, f, 1, 24) != 0x1F80;
    EXPECT_EQ(wrong, 0);
    ui->call(
        [&]
        {
            Document reopened(app.core.get());
            ASSERT_TRUE(reopened.open(saved.getFullPathName().toStdString()));
            EXPECT_EQ(reopened.model.audioFile.temperature.load(), 31.5f);
        });
}
