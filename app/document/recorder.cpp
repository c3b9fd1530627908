#include "document/recorder.h"

#include "core/errorcodes.h"
#include "core/parallel.h"
#include "dsp/resample.h"
#include "formats/metadata.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "recording/diskaudio.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

namespace
{
// Frames resampled and written at a time: bounds recordBuffer after a long
// stall of the timer (the frames the ring no longer holds are silence).
constexpr std::int64_t kChunkFrames = 8192;

// The six-tap interpolator reads this many rows past its point.
constexpr int kLookAhead = 6;

} // namespace

Recorder::Tick Recorder::record(tervik::InputBase& input, tervik::Output& record,
                                tervik::MetaDiskAudio& recording, std::mutex& mutex)
{
    Tick tick;
    try
    {
        record.proc(tervik::ParallelPool::single);

        std::lock_guard lock(mutex);
        const double rate = recording.info.rate;
        const int channels = recording.info.channels;
        const double fs = input.getFs();
        if (!(rate > 0) || !std::isfinite(rate) || channels <= 0 || !(fs > 0) || !std::isfinite(fs))
            return tick;
        const double ratio = fs / rate;
        const auto end =
            static_cast<std::int64_t>(static_cast<double>(record.ring.loadWriteCount() - kLookAhead) / ratio);
        tick.ran = true;

        if (recordStartPending)
        {
            recordStartPending = false;
            const std::int64_t start = recording.pos / channels;
            recording.seek(0, 2);
            tick.anchored = true;
            tick.duration = static_cast<float>(recording.pos / channels) / rate;
            recording.eof = false;
            recording.pos = start * channels;
        }
        else if (end > recordEnd)
        {
            const int width = static_cast<int>(record.ring.getRowWidth());
            if (width != channels)
                throw std::string("the record output has " + std::to_string(width) +
                                  " channels, the recording " + std::to_string(channels));
            // The words are taken once per tick: they change a few times a second.
            tervik::MetadataWords words{};
            if (const tervik::Metadata* m = input.getMetadata())
            {
                words = tervik::metadataWords(*m);
                recording.resetFrom(*m, channels);
            }
            else
                recording.reset(channels);

            tervik::CyclicalBufferReader<float> reader(&record.ring, record.ring.loadWriteCount());
            for (std::int64_t done = 0; done < end - recordEnd;)
            {
                const int n = static_cast<int>(std::min(kChunkFrames, end - recordEnd - done));
                recordBuffer.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels));
                tervik::resample(reader, recordBuffer.data(), ratio * static_cast<double>(recordEnd + done),
                                 ratio, n, channels);
                tervik::embedMetadata(recordBuffer.data(), n, channels, words, recording.writeBits,
                                      recording.writeScale);
                // Throws on a short write, with every whole frame before it kept.
                recording.record(recordBuffer.data(), static_cast<std::int64_t>(n) * channels);
                done += n;
                tick.written += n;
            }
        }
        tick.seconds = static_cast<float>(recording.pos / channels) / rate;
        recordReadPos = ratio * static_cast<double>(end);
        recordEnd = end;
    }
    catch (...)
    {
        tick.error = tervik::exceptionText();
        // Where the recording stands now (a short write kept its whole frames).
        std::lock_guard lock(mutex);
        if (recording.info.channels > 0 && recording.info.rate > 0)
            tick.seconds = static_cast<float>(recording.pos / recording.info.channels) / recording.info.rate;
    }
    return tick;
}

Recorder::Refill Recorder::refill(tervik::FileInput& file, tervik::MetaDiskAudio& recording,
                                  double playFrames, std::mutex& mutex)
{
    Refill r;
    std::lock_guard lock(mutex);
    const int channels = recording.info.channels;
    const double rate = recording.info.rate;
    if (channels <= 0 || !(rate > 0)) return r;
    file.readFromFile(0.0f);
    r.seconds = playFrames / rate;
    try
    {
        recording.seek(0, 2);
    }
    catch (...)
    {
        // The base file cannot be opened again: nothing more to play.
        r.ended = true;
        return r;
    }
    r.ended = file.reader.loadReadPosition() > recording.pos / channels;
    return r;
}
