#include "document/recorder.h"

#include "audio/processor.h"

#include "core/errorcodes.h"
#include "dsp/resample.h"
#include "formats/metadata.h"
#include "graph/deviceinput_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"
#include "recording/diskaudio.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>

namespace
{
// Frames resampled and written at a time.
constexpr std::int64_t kChunkFrames = 8192;
// How often the thread looks at the ring while a take runs: what a crash can
// keep from the disk besides the header's lag.
constexpr auto kPeriod = std::chrono::milliseconds(10);
// A stopped take whose callback renders nothing for this long ends with what
// it has (a device that died without saying so). Measured on the processor's
// clock (AppProcessor::now): where a test pumps the devices in simulated time,
// a test thread starved of CPU is not a dead device.
constexpr auto kNoRender = std::chrono::seconds(2);
// The rows the six-tap interpolator reads around a frame's point c (resample
// at c + 0.5, which gives the signal at c): floor(c) - 2 to floor(c) + 3.
constexpr std::int64_t kBefore = tervik::kResampleTaps - tervik::kResampleReach - 1;
constexpr std::int64_t kAfter = tervik::kResampleReach;
} // namespace

void RecordingFlags::update(const tervik::MetaDiskAudio& r) noexcept
{
    overlay = r.tmpFile != nullptr;
    segments = !r.segments.empty();
    tmpNamed = !r.tmpName.empty();
}

// One take, on the recorder's thread. Rows are the record output's (capture
// frames plus the output's delay); frames are the recording's.
struct Recorder::Take
{
    AppProcessor* source = nullptr;
    std::int64_t at = 0;           // the recording's frame of take frame 0
    std::int64_t fromCapture = -1; // the capture frame of Rec; -1: none known
    std::weak_ptr<tervik::SoundDev> capture;
    bool stopping = false;
    std::int64_t untilCapture = -1; // the capture frame of Stop; -1: where rendering ends
    std::weak_ptr<tervik::SoundDev> stopCapture;

    // The record output being read and what of its rows belongs to the take.
    std::shared_ptr<tervik::InputBase> input;
    std::shared_ptr<tervik::Output> output;
    std::shared_ptr<tervik::SoundDev> microphone;
    std::int64_t delay = 0;
    std::int64_t gapFrom = LLONG_MIN, from = LLONG_MIN; // rows in [gapFrom, from) are gone
    bool gapBusy = true; // the gap is the callback's catch-up after a stall (else a restart)

    bool begun = false;
    std::int64_t start = 0; // the row of take frame 0
    double ratio = 1;       // rows per frame of the recording
    int channels = 0;
    std::int64_t stopRow = LLONG_MAX; // frames at or past it are not in the take
    std::int64_t j = 0;               // frames written

    std::optional<Loss> loss; // the silence being written
    std::uint64_t renders = 0;
    tervik::SteadyTime lastRender{}; // the processor's time when `renders` last moved

    // The point of frame k in rows.
    double point(std::int64_t k) const noexcept
    {
        return static_cast<double>(start) + ratio * static_cast<double>(k);
    }
    // The first frame whose point is at or past `row`.
    std::int64_t firstAt(std::int64_t row) const noexcept
    {
        if (row == LLONG_MAX) return LLONG_MAX;
        if (static_cast<double>(row) <= point(0)) return 0;
        auto k = static_cast<std::int64_t>(std::ceil((static_cast<double>(row) - point(0)) / ratio));
        while (k > 0 && point(k - 1) >= static_cast<double>(row))
            --k;
        while (point(k) < static_cast<double>(row))
            ++k;
        return k;
    }
};

namespace
{
// The live microphone's frame count now (-1 without a live input), and which
// microphone counts it.
std::int64_t captureCount(AppProcessor& source, std::weak_ptr<tervik::SoundDev>& who)
{
    const std::shared_ptr<tervik::InputBase> input = source.currentInput.load();
    auto* live = dynamic_cast<tervik::DeviceInput*>(input.get());
    if (live == nullptr || !live->soundDev) return -1;
    who = live->soundDev;
    return live->soundDev->ring.loadWriteCount();
}

bool same(const std::weak_ptr<tervik::SoundDev>& a, const std::shared_ptr<tervik::SoundDev>& b)
{
    return b != nullptr && !a.owner_before(b) && !b.owner_before(a);
}
} // namespace

Recorder::Recorder(tervik::MetaDiskAudio& r, std::mutex& m, RecordingFlags& f)
    : recording(r), recordingMutex(m), flags(f)
{
}

Recorder::~Recorder()
{
    {
        std::lock_guard lock(commandMutex);
        quit = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

std::int64_t Recorder::start(AppProcessor& source, std::int64_t at)
{
    std::int64_t key = -1;
    {
        std::lock_guard lock(commandMutex);
        // Held before the key is read: the callback renders the record output
        // from a frame at or before it on.
        if (holding != &source)
        {
            if (holding != nullptr) holding->record.release();
            source.record.hold();
            holding = &source;
        }
        std::weak_ptr<tervik::SoundDev> who;
        key = captureCount(source, who);
        source.record.wantFrom(key);
        command.start = true;
        command.source = &source;
        command.at = at;
        command.fromCapture = key;
        command.capture = who;
        command.stop = false;
        ++takesStarted;
        lastStopped = false;
        active = true;
        if (!thread.joinable()) thread = std::thread([this] { run(); });
    }
    wake.notify_all();
    return key;
}

std::int64_t Recorder::stop()
{
    std::int64_t key = -1;
    {
        std::lock_guard lock(commandMutex);
        if (lastStopped) return -1;
        std::weak_ptr<tervik::SoundDev> who;
        key = captureCount(*command.source, who);
        if (key >= 0) command.source->record.want(key);
        command.stop = true;
        command.untilCapture = key;
        command.stopCapture = who;
        lastStopped = true;
    }
    wake.notify_all();
    return key;
}

void Recorder::finish()
{
    std::unique_lock lock(commandMutex);
    // A take that runs (no Stop since its Rec) does not end by itself.
    const std::uint64_t target = lastStopped ? takesStarted : takesStarted - 1;
    done.wait(lock, [&] { return takesDone >= target; });
}

void Recorder::sync()
{
    std::unique_lock lock(commandMutex);
    // The pass under way may have read the ring before the call: the one after it.
    const std::uint64_t target = passes + 2;
    syncWanted = true;
    wake.notify_all();
    done.wait(lock,
              [&]
              {
                  if (!(taking || command.start)) return true;
                  if (passes >= target) return true;
                  syncWanted = true;
                  return false;
              });
}

Recorder::Status Recorder::poll()
{
    std::lock_guard lock(statusMutex);
    Status s = std::move(status);
    status = Status{};
    status.end = s.end;
    s.busy = active.load();
    return s;
}

void Recorder::publish(std::int64_t end, bool wroteFirst, const std::string& error)
{
    std::lock_guard lock(statusMutex);
    if (end >= 0)
    {
        status.moved = true;
        status.end = end;
    }
    status.wroteFirst = status.wroteFirst || wroteFirst;
    for (const Loss& l : losses)
        status.losses.push_back(l);
    losses.clear();
    if (!error.empty()) status.error = error;
}

void Recorder::run()
{
    std::unique_lock lock(commandMutex);
    std::optional<Take> take;
    for (;;)
    {
        if (take) takeStop(*take);
        if (command.start && take && !take->stopping)
        {
            // Rec again without a Stop: the running take ends where the new one begins.
            take->stopping = true;
            take->untilCapture = command.fromCapture;
            take->stopCapture = command.capture;
        }
        // A new take begins once the one before has written its last frame.
        if (command.start && !take)
        {
            take.emplace();
            take->source = command.source;
            take->at = command.at;
            take->fromCapture = command.fromCapture;
            take->capture = command.capture;
            take->lastRender = take->source->now();
            command.start = false;
        }
        if (quit)
        {
            if (take) take->source->record.done(take->untilCapture);
            releaseHold();
            takesDone = takesStarted;
            active = false;
            taking = false;
            command.start = false;
            done.notify_all();
            return;
        }
        taking = take.has_value();
        if (!take)
        {
            done.notify_all();
            wake.wait(lock);
            continue;
        }
        syncWanted = false;
        lock.unlock();
        const bool goesOn = step(*take);
        lock.lock();
        ++passes;
        if (!goesOn)
        {
            take->source->record.done(take->untilCapture);
            take.reset();
            taking = false;
            ++takesDone;
            active = command.start;
            if (!command.start) releaseHold();
            done.notify_all();
            continue;
        }
        done.notify_all();
        wake.wait_for(lock, kPeriod,
                      [&]
                      { return quit || command.stop || syncWanted || (command.start && take->stopping); });
    }
}

void Recorder::releaseHold()
{
    if (holding != nullptr)
    {
        holding->record.wantFrom(-1);
        holding->record.release();
    }
    holding = nullptr;
}

void Recorder::takeStop(Take& take)
{
    if (!command.stop) return;
    take.stopping = true;
    take.untilCapture = command.untilCapture;
    take.stopCapture = command.stopCapture;
    command.stop = false;
}

bool Recorder::step(Take& take)
{
    try
    {
        AppProcessor& source = *take.source;
        // Taken first: what the callback rendered before it stopped is in the
        // write counts read below.
        const bool attached = source.attached();
        const std::shared_ptr<tervik::InputBase> input = source.currentInput.load();
        std::shared_ptr<tervik::Output> out;
        if (input)
        {
            std::lock_guard lock(input->outputMutex);
            if (RecordPath::kSlot < input->outputs.size()) out = input->outputs[RecordPath::kSlot];
        }
        const RecordPath::Run run = source.record.settled(take.output.get());
        const tervik::SteadyTime now = source.now();
        if (run.renders != take.renders)
        {
            take.renders = run.renders;
            take.lastRender = now;
        }

        // The held output while the callback renders it; when it has moved on to
        // another output, the held one's rows are final: every frame they hold,
        // then the new output's.
        if (take.output) produce(take, run);
        if (out && out != take.output && run.output == out.get() && !out->fresh.load() &&
            dynamic_cast<tervik::DeviceInput*>(input.get()) != nullptr)
        {
            const std::string error = bind(take, input, out, source.record.settled(out.get()));
            if (!error.empty()) throw error;
            produce(take, source.record.settled(out.get()));
        }

        if (take.stopping)
        {
            if (take.begun && take.untilCapture >= 0 && same(take.stopCapture, take.microphone))
                take.stopRow = take.untilCapture + take.delay;
            const bool reached = take.begun && take.point(take.j) >= static_cast<double>(take.stopRow);
            const bool rendering = attached && now - take.lastRender < kNoRender;
            if (reached || !rendering)
            {
                if (take.loss) losses.push_back(*take.loss);
                take.loss.reset();
                // Other programs see the take's whole length in the header now.
                {
                    std::lock_guard lock(recordingMutex);
                    if (recording.tmpFile != nullptr) supdate(recording.tmpFile);
                }
                publish(-1, false, {});
                return false;
            }
        }
    }
    catch (...)
    {
        const std::string text = tervik::exceptionText();
        // Where the recording stands now: a short write kept its whole frames.
        std::int64_t end = -1;
        {
            std::lock_guard lock(recordingMutex);
            if (recording.info.channels > 0) end = recording.pos / recording.info.channels;
            flags.update(recording);
        }
        if (take.loss) losses.push_back(*take.loss);
        take.loss.reset();
        publish(end, false, text);
        return false;
    }
    return true;
}

std::string Recorder::bind(Take& take, const std::shared_ptr<tervik::InputBase>& input,
                           const std::shared_ptr<tervik::Output>& out, const RecordPath::Run& run)
{
    auto* live = dynamic_cast<tervik::DeviceInput*>(input.get());
    const bool sameMicrophone = take.microphone && live->soundDev == take.microphone;
    const std::int64_t endOfHeld = take.output ? take.output->ring.loadWriteCount() : LLONG_MIN;
    take.input = input;
    take.output = out;
    take.microphone = live->soundDev;
    take.delay = run.delay;
    take.from = run.from;
    if (!take.begun)
    {
        take.begun = true;
        {
            std::lock_guard lock(recordingMutex);
            take.channels = recording.info.channels;
            take.ratio = static_cast<double>(input->getFs()) / static_cast<double>(recording.info.rate);
        }
        if (!(take.ratio > 0) || !std::isfinite(take.ratio) || take.channels <= 0)
            return "the recording has no rate";
        const int width = static_cast<int>(out->ring.getRowWidth());
        if (width != take.channels)
            return "the record output has " + std::to_string(width) + " channels, the recording " +
                   std::to_string(take.channels);
        // From the row of the key's frame; a device that starts with the key
        // gives its first rows (their interpolation window inside the run).
        std::int64_t first = run.from + kBefore;
        take.gapFrom = LLONG_MIN;
        if (take.fromCapture >= 0 && same(take.capture, take.microphone))
        {
            const std::int64_t key = take.fromCapture + take.delay;
            first = std::max(first, key);
            if (key < run.from)
            {
                // The output was built after the Rec, later than the input's
                // ring of spectra reaches back: the frames before its run are
                // gone, written as silence so the take still starts at its Rec.
                first = key;
                take.gapFrom = key - kBefore - kAfter;
                take.gapBusy = true;
            }
        }
        take.start = first;
        take.source->record.wantFrom(-1);
        {
            std::lock_guard lock(statusMutex);
            status.from = first - take.delay;
        }
    }
    else if (sameMicrophone)
    {
        // The capture counts on: the rows the callback did not render are gone.
        take.gapFrom = std::min(endOfHeld, run.from);
        take.gapBusy = false;
    }
    else
    {
        // Another microphone counts anew: the take goes on from its first rows.
        take.start = run.from + kBefore -
                     static_cast<std::int64_t>(std::floor(take.ratio * static_cast<double>(take.j)));
        take.gapFrom = LLONG_MIN;
    }
    return {};
}

void Recorder::produce(Take& take, const RecordPath::Run& run)
{
    tervik::Output& out = *take.output;
    const bool rendered = run.output == &out;
    if (rendered && run.from != take.from)
    {
        // The callback realigned the held output (its capture reader jumped).
        take.gapFrom = run.gapFrom;
        take.from = run.from;
        take.gapBusy = true;
    }
    const std::int64_t written = out.ring.loadWriteCount();
    // A Stop given before that count was read is taken now, not at the next
    // pass: the rows rendered after it must not go into the take (a thread
    // that was held up between two passes found them written).
    {
        std::lock_guard lock(commandMutex);
        takeStop(take);
    }
    const auto capacity = static_cast<std::int64_t>(out.ring.getCapacity());
    const auto width = static_cast<std::size_t>(take.channels);
    if (take.stopping && take.untilCapture >= 0 && same(take.stopCapture, take.microphone))
        take.stopRow = take.untilCapture + take.delay;

    for (;;)
    {
        // Frames whose last row is written, up to the Stop.
        const std::int64_t j1 =
            std::min({take.firstAt(take.stopRow), take.firstAt(written - kAfter), take.j + kChunkFrames});
        if (j1 <= take.j) return;
        const std::int64_t n = j1 - take.j;
        const auto r0 = static_cast<std::int64_t>(std::floor(take.point(take.j))) - kBefore;
        const auto r1 = static_cast<std::int64_t>(std::floor(take.point(j1 - 1))) + kAfter + 1;

        // A private ring with the rows, copied from the output's.
        tervik::CyclicalBufferWriter<float> copy;
        copy.setRowWidth(width);
        copy.resize(static_cast<std::uint64_t>(r1 - r0));
        copy.storeWriteCount(r0);
        std::int64_t position = r0;
        copy.processInsert(static_cast<int>(r1 - r0),
                           [&](int count, float* to)
                           {
                               if (to == nullptr || count <= 0) return;
                               out.ring.extractProcess(
                                   count,
                                   [&](int k, float* held)
                                   {
                                       if (k <= 0) return;
                                       if (held != nullptr)
                                           std::copy(held, held + static_cast<std::size_t>(k) * width, to);
                                       else
                                           std::fill(to, to + static_cast<std::size_t>(k) * width, 0.0f);
                                       to += static_cast<std::size_t>(k) * width;
                                   },
                                   position);
                           });
        // Rows older than the ring's capacity below the write count after the
        // copy may have been written over while they were copied.
        const std::int64_t intact = take.source->record.settled(&out).written - capacity;
        // A frame is gone when a row of its window is: overwritten, or in the gap.
        const auto frameLost = [&](std::int64_t k)
        {
            const auto c = static_cast<std::int64_t>(std::floor(take.point(k)));
            return c - kBefore < intact || (c - kBefore < take.from && take.gapFrom <= c + kAfter);
        };

        block.assign(static_cast<std::size_t>(n) * width, 0.0f);
        tervik::CyclicalBufferReader<float> reader(&copy, r0);
        for (std::int64_t k = take.j; k < j1;)
        {
            // A stretch of frames that are all whole, or all gone.
            const bool gone = frameLost(k);
            std::int64_t e = k + 1;
            while (e < j1 && frameLost(e) == gone)
                ++e;
            float* to = block.data() + static_cast<std::size_t>(k - take.j) * width;
            if (!gone)
            {
                tervik::resample(reader, to, take.point(k) + 0.5, take.ratio, static_cast<int>(e - k),
                                 take.channels);
                if (take.loss) losses.push_back(*take.loss);
                take.loss.reset();
            }
            else if (take.loss)
                take.loss->frames += e - k;
            else
            {
                const auto c = static_cast<std::int64_t>(std::floor(take.point(k)));
                take.loss = Loss{take.at + k, e - k, c < intact || take.gapBusy};
            }
            k = e;
        }

        std::int64_t end = 0;
        bool first = false;
        {
            std::lock_guard lock(recordingMutex);
            tervik::MetadataWords words{};
            if (const tervik::Metadata* m = take.input->getMetadata())
            {
                words = tervik::metadataWords(*m);
                recording.resetFrom(*m, take.channels);
            }
            else
                recording.reset(take.channels);
            tervik::embedMetadata(block.data(), static_cast<int>(n), take.channels, words,
                                  recording.writeBits, recording.writeScale);
            recording.pos = (take.at + take.j) * take.channels;
            recording.eof = false;
            first = recording.tmpFile == nullptr;
            try
            {
                // Throws on a short write, with every whole frame before it kept.
                recording.record(block.data(), n * take.channels);
            }
            catch (...)
            {
                flags.update(recording);
                throw;
            }
            flags.update(recording);
            end = recording.pos / take.channels;
        }
        take.j = j1;
        publish(end, first, {});
    }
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
