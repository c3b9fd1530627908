/*
 * Implements the metadata accessors shared by all inputs and the recording's input. The
 * recording's input checks the recording's header, sizes a frame ring and the input filter from
 * it, then moves frames from disk into the ring (readFromFile) and from the ring through the frame
 * buffer into the input filter (proc). The ring's write count and the reader's read position are
 * both absolute file frames, so their difference is the number of unread frames. The constructor
 * sets both to the same start frame before either side runs.
 */
#include "graph/inputs.h"

#include "dsp/bandlimit.h"
#include "dsp/convolution.h"
#include "formats/metadata.h"
#include "graph/inputstate.h"
#include "recording/diskaudio.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace tervik
{
float InputBase::getTemp() noexcept
{
    const Metadata* m = getMetadata();
    return m ? m->temperature.load(std::memory_order_relaxed) : 0.0f;
}

void InputBase::getAcc(float* out) noexcept
{
    const Metadata* m = getMetadata();
    for (int i = 0; i < 3; ++i)
        out[i] = m ? m->acc[i].load(std::memory_order_relaxed) : 0.0f;
}

std::uint16_t InputBase::getProduct() noexcept
{
    const Metadata* m = getMetadata();
    return m ? m->product.load(std::memory_order_relaxed) : std::uint16_t{0};
}

namespace
{
constexpr int kRefillChunk = 4096; // rows inserted per processing insert

// A positive count of frames that an int holds, from a product computed by the
// caller; garbage (not a number, <= 0, too large) gives 0.
int framesOf(double value) noexcept
{
    // Both comparisons fail for NaN, so NaN gives 0. For example, 480.0 gives 480, 0.5 gives 0,
    // and 3e9 gives 0.
    return value >= 1.0 && value <= double(INT_MAX) ? int(value) : 0;
}

int checkedBlock(float fs, double procInterval)
{
    // ceil rounds up, so the block covers the whole interval: 44100 Hz at 0.0101 s gives 445.41,
    // which becomes 446 frames.
    const int B = framesOf(std::ceil(double(fs) * procInterval));
    if (B == 0) throw std::invalid_argument("processing interval gives no block");
    return B;
}
} // namespace

int FileInput::ringFrames(float fs, float seconds) noexcept
{
    // The product is taken in float so that the constructor and sameState get the same count from
    // equal seconds; for example, 48000 Hz at 1.0 s gives 48000 rows.
    const float rows = fs * seconds;
    return framesOf(std::isfinite(rows) ? double(rows) : 0.0);
}

FileInput::FileInput(MetaDiskAudio& rec, const InputState& s, const ConfigFile& config) : recording(&rec)
{
    // The header fields of a recording are not trusted: the sizes below are made
    // from them, so anything outside what the sound-file layer itself writes is
    // refused before a byte is allocated.
    const float fs = rec.info.rate;
    const int channels = rec.info.channels;
    // The test is written negated so that a NaN rate fails it too.
    if (!(fs >= 1.0f && fs <= 1.0e6f)) throw std::invalid_argument("recording's rate");
    if (channels < 1 || channels > 65535 || channels != rec.channels)
        throw std::invalid_argument("recording's channel count");
    // A NaN or infinite interval would make the block size meaningless, so it is refused here.
    if (!(s.procInterval > 0.0) || !std::isfinite(s.procInterval))
        throw std::invalid_argument("processing interval");
    const int B = checkedBlock(fs, s.procInterval);
    const int rows = ringFrames(fs, s.fileBufferSeconds);
    if (rows == 0) throw std::invalid_argument("file ring gives no frame");

    procInterval = s.procInterval;
    nIntervalBuffer = s.nIntervalBuffer;
    filterIn = std::make_shared<MetaFilterIn>(fs, B, s.nIntervalBuffer, rec, config, bandLimitRoom(fs));
    const ConvMtxIn& conv = *filterIn->conv;
    // Holds as many frames as the ring of block spectra: conv.n frames per row times its capacity,
    // with channels floats per frame. proc cuts its pieces at this size.
    frames.assign(std::size_t(conv.n) * conv.ring.getCapacity() * std::size_t(channels), 0.0f);
    ring.setRowWidth(std::uint64_t(channels));
    ring.resize(std::uint64_t(rows));
    // rec.pos counts interleaved samples, so it is divided by channels to get frames; for example,
    // 9600 samples at 2 channels is frame 4800.
    const std::int64_t first = s.fileFirstFrame >= 0 ? s.fileFirstFrame : rec.pos / channels;
    // Writer and reader start at the same frame, so the ring starts empty and the first refill
    // fills its whole capacity.
    ring.storeWriteCount(first);
    reader.setWriter(&ring);
    reader.storeReadPosition(first);
}

FileInput::~FileInput() = default;

float FileInput::getFs() noexcept
{
    return recording->info.rate;
}

Metadata* FileInput::getMetadata() noexcept
{
    return recording;
}

bool FileInput::sameState(InputState& s)
{
    // Capacity is compared through the same ringFrames rule the constructor used, so an unchanged
    // fileBufferSeconds matches exactly.
    return recording == s.recording && procInterval == s.procInterval &&
           ring.getRowWidth() == std::uint64_t(recording->info.channels) &&
           ring.getCapacity() == std::uint64_t(ringFrames(recording->info.rate, s.fileBufferSeconds));
}

void FileInput::readFromFile(float)
{
    MetaDiskAudio& rec = *recording;
    const int channels = int(ring.getRowWidth());
    rec.eof = false;
    // Disk reading resumes at the writer's frame, converted to samples; for example, frame 4800 at
    // 2 channels gives 9600.
    rec.pos = ring.loadWriteCount() * channels;
    // Free rows are capacity minus unread frames. With capacity 48000, write count 50000 and read
    // position 10000, this gives 8000 free rows, inserted as chunks of 4096 and then 3904.
    std::int64_t free =
        std::int64_t(ring.getCapacity()) - (ring.loadWriteCount() - reader.loadReadPosition());
    while (free > 0)
    {
        const int n = int(std::min<std::int64_t>(free, kRefillChunk));
        ring.processInsert(n,
                           [&](int count, float* rows)
                           {
                               if (rows == nullptr || count <= 0) return;
                               const int got = rec.read(rows, count).first;
                               if (got > 0) rec.extract(rows, got);
                               // After a short read at the end of the file, the remaining rows are
                               // zeroed. For example, count 4096 with got 1000 zeroes 3096 frames.
                               std::fill(rows + std::size_t(got) * std::size_t(channels),
                                         rows + std::size_t(count) * std::size_t(channels), 0.0f);
                           });
        free -= n;
    }
}

void FileInput::proc(unsigned long n, ParallelPool& pool)
{
    const std::size_t channels = std::size_t(ring.getRowWidth());
    // The number of frames the buffer holds.
    const unsigned long capacity = channels > 0 ? frames.size() / channels : 0;
    // A negative count handed over as unsigned long: nothing to take.
    if (capacity == 0 || static_cast<long>(n) <= 0) return;
    while (n > 0)
    {
        // Each piece is capped at the buffer size; n = 10000 with capacity 4096 gives pieces of
        // 4096, 4096 and 1808.
        const int k = int(std::min(n, capacity));
        reader.extractZero(k, frames.data());
        filterIn->proc(frames.data(), k, pool);
        n -= static_cast<unsigned long>(k);
    }
}
} // namespace tervik
