// A recording's input: the frame ring refilled from disk, drained into the
// input filter, and the rules by which the rebuild keeps it.
#include "graph/inputs.h"

#include "dsp/convolution.h"
#include "engine/sfile_fixture.h"
#include "formats/configfile.h"
#include "formats/metadata.h"
#include "graph/inputstate.h"
#include "recording/diskaudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using sfiletest::ScratchDir;
using tervik::FileInput;
using tervik::InputState;
using tervik::MetaDiskAudio;

constexpr int kCh = 84;

// Sample c of frame t, in scaled capsule units (the input's units after the bit
// is stripped): distinct, signed, well inside full scale.
float sampleAt(int t, int c)
{
    return 20.0f * std::sin(0.001f * float(t * 7 + c * 13));
}

class FileInputTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp.path.empty());
        saved = tervik::DiskAudio::tmpDir;
        tervik::DiskAudio::tmpDir = tmp.path;
        // A recording of kFrames frames made as the recorder makes it: the
        // metadata words in the lowest bits, scaled back to file units.
        std::vector<float> block(std::size_t(kFrames) * kCh);
        for (int t = 0; t < kFrames; ++t)
            for (int c = 0; c < kCh; ++c)
                block[std::size_t(t) * kCh + std::size_t(c)] = sampleAt(t, c);
        tervik::Metadata source(kCh);
        source.temperature = 23.5f;
        source.product = 2;
        tervik::embedMetadata(block.data(), kFrames, kCh, tervik::metadataWords(source), 24,
                              tervik::kMetadataWriteScale);
        ASSERT_EQ(recording.record(block.data(), std::int64_t(block.size())), std::int64_t(block.size()));
        recording.pos = 0;
    }
    void TearDown() override { tervik::DiskAudio::tmpDir = saved; }

    // A description that plays the recording with a ring of `ringFrames` frames.
    InputState describe(int ringFrames)
    {
        InputState s;
        s.procInterval = 0.01;
        s.nIntervalBuffer = 2;
        s.anyDev = false;
        s.recording = &recording;
        s.fileBufferSeconds = float(ringFrames) / 96000.0f;
        return s;
    }

    static constexpr int kFrames = 5000;
    ScratchDir tmp;
    std::string saved;
    MetaDiskAudio recording{sfile_info{0, 3, kCh, 96000.0f}};
};

TEST_F(FileInputTest, RefillReadsTheFreeRowsAndZeroesPastTheEnd)
{
    InputState s = describe(6000);
    FileInput input(recording, s, *tervik::getConfigFile());
    ASSERT_EQ(input.ring.getCapacity(), 6000u);
    ASSERT_EQ(input.ring.getRowWidth(), std::uint64_t(kCh));

    // Chunks of 4096 and 1904 rows: 5000 from the file, the rest of the last
    // chunk zeros; the counter advances by both whole chunks.
    input.readFromFile(0.0f);
    EXPECT_EQ(input.ring.loadWriteCount(), 6000);
    EXPECT_EQ(input.getTemp(), 23.5f) << "the metadata of the frames read";
    EXPECT_EQ(input.getProduct(), 2);
    std::vector<float> rows(std::size_t(6000) * kCh);
    tervik::CyclicalBufferReader<float> peek(&input.ring, 0);
    peek.extractZero(6000, rows.data());
    double worst = 0;
    for (int t = 0; t < kFrames; ++t)
        for (int c = 0; c < kCh; ++c)
            worst = std::max(worst,
                             double(std::abs(rows[std::size_t(t) * kCh + std::size_t(c)] - sampleAt(t, c))));
    // Three steps of the 24-bit grid in capsule units: the recorder's floor to an
    // even step and its bit, then the bit cleared again on reading.
    EXPECT_LE(worst, 3.0 * 63.2456 / 8388608.0);
    for (std::size_t i = std::size_t(kFrames) * kCh; i < rows.size(); ++i)
        ASSERT_EQ(rows[i], 0.0f) << "row " << i / kCh;

    // A full ring reads nothing.
    const std::int64_t pos = recording.pos;
    input.readFromFile(0.0f);
    EXPECT_EQ(input.ring.loadWriteCount(), 6000);

    // The reader asked for more than the ring holds: the missing frames are zeros.
    input.proc(7000, tervik::ParallelPool::single);
    EXPECT_EQ(input.reader.loadReadPosition(), 7000);
    const std::size_t chunk = input.frames.size() / kCh;
    const int last = int((7000 - 1) / chunk * chunk); // first frame of the last piece
    for (int t = last; t < 7000; ++t)
        for (int c = 0; c < kCh; ++c)
        {
            const float got = input.frames[std::size_t(t - last) * kCh + std::size_t(c)];
            if (t < kFrames)
                ASSERT_NEAR(got, sampleAt(t, c), 1e-4) << t;
            else
                ASSERT_EQ(got, 0.0f) << t;
        }
    // Every frame reached the input filter: one row per block of up to n frames
    // of every piece.
    const tervik::ConvMtxIn& conv = *input.filterIn->conv;
    std::int64_t rowsWritten = 0;
    for (int from = 0; from < 7000; from += int(chunk))
        rowsWritten += (std::min<int>(int(chunk), 7000 - from) + conv.n - 1) / conv.n;
    EXPECT_EQ(conv.ring.loadWriteCount(), rowsWritten);
    // The refill continues where the writer stands, past the end of the file.
    input.readFromFile(0.0f);
    EXPECT_EQ(input.ring.loadWriteCount(), 7000 + 6000);
    EXPECT_GT(recording.pos, pos);

    // A negative count that reached proc as unsigned long takes nothing.
    input.proc(static_cast<unsigned long>(-5L), tervik::ParallelPool::single);
    EXPECT_EQ(input.reader.loadReadPosition(), 7000);
}

TEST_F(FileInputTest, KeptWhileRecordingIntervalAndRingStay)
{
    InputState s = describe(4096);
    FileInput input(recording, s, *tervik::getConfigFile());
    EXPECT_TRUE(input.sameState(s));
    s.nIntervalBuffer = 9; // not compared for a recording
    EXPECT_TRUE(input.sameState(s));

    InputState ring = describe(4096);
    ring.fileBufferSeconds = 2.0f;
    EXPECT_FALSE(input.sameState(ring));
    InputState interval = describe(4096);
    interval.procInterval = 0.02;
    EXPECT_FALSE(input.sameState(interval));
    MetaDiskAudio another{sfile_info{0, 3, kCh, 96000.0f}};
    InputState other = describe(4096);
    other.recording = &another;
    EXPECT_FALSE(input.sameState(other));
}
} // namespace
