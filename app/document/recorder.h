// The recorder of one recording, on a thread of its own, and the refill of
// playback.
//
// A take: Rec gives the capture frame of the key (the microphone's frame count
// then) and the recording's frame the take begins at (the bar); the recorder's
// thread then takes the record output's rows (graph slot 2, rendered by the
// output device's callback, audio/recordpath.h) from the row of that frame on,
// resamples them to the recording's rate with the six-tap interpolator (frame
// j of the take is the ring at row start + j x input rate / recording rate,
// exactly a row when the rates are equal), puts the metadata words into the
// lowest bit of channels 0 to 79 at the file's resolution and writes them into
// the recording's overlay, until the frame of the Stop key. Nothing a window
// does can shorten a take: the recorder waits for no message, and the ring
// holds RecordPath::kRingSeconds of frames for a disk or a thread that pauses.
// Frames that are gone all the same (the recorder fell behind by more than the
// ring, or the capture jumped: a device restart, the callback's catch-up after
// a stall) are written as silence of exactly their length, the take goes on,
// and the window is told where and how long. A record output built after the
// Rec (on the graph edits' worker) renders the take's first frames late from
// the input's ring of spectra (RecordPath::wantFrom); those the ring no longer
// held are such a loss. A take's length is the frames
// between its Rec and its Stop, to the frame; a take whose device stops before
// the Stop frame was rendered (recording without monitoring stops the device)
// ends with the last frame rendered.
//
// A take that cannot go on (disk full, no overlay possible, a write error)
// stops: the error is reported once, everything written is kept, ending on a
// whole frame.
//
// Threads: start, stop, finish and poll on the message thread; they never wait
// on the disk (finish does, by contract: closing and saving need the take's
// last frame). The recorder's thread holds the recording's mutex around each
// write (the export thread reads the recording under it) and takes the status
// mutex only to publish. The thread allocates its buffers and, through the
// recording, the overlay and its segments.
#pragma once

#include "audio/recordpath.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AppProcessor;

namespace tervik
{
class FileInput;
class InputBase;
class MetaDiskAudio;
class Output;
class SoundDev;
} // namespace tervik

// What the window may read of a recording without its mutex: kept up to date
// under the mutex by whoever changes the recording (the model on the message
// thread, the recorder on its thread).
struct RecordingFlags
{
    std::atomic<bool> overlay{false};  // the overlay is open
    std::atomic<bool> segments{false}; // recorded blocks live in the overlay
    std::atomic<bool> tmpNamed{false}; // the overlay has a name (it was made)

    // From the recording's fields; the caller holds its mutex.
    void update(const tervik::MetaDiskAudio& recording) noexcept;
};

class Recorder
{
public:
    // Frames the recording lost: written as silence, reported to the user.
    struct Loss
    {
        std::int64_t at = 0;     // the recording's frame where the silence begins
        std::int64_t frames = 0; // its length, frames of the recording
        bool busy = true;        // the recorder fell behind (else the capture jumped)
    };

    // What the recorder did since the last poll.
    struct Status
    {
        bool busy = false;       // a take runs or has not written its last frame yet
        bool moved = false;      // the take wrote frames: `end` is new
        std::int64_t end = 0;    // the recording's frame after the last one written
        bool wroteFirst = false; // the first block made the overlay
        std::int64_t from = -1;  // a take began: the capture frame of its first frame
        std::string error;       // not empty: the take stopped ("Disk full", "Write error", ...)
        std::vector<Loss> losses;
    };

    // `recording`, its mutex and its flags belong to the owner and outlive the
    // recorder. Starts no thread. Message thread.
    Recorder(tervik::MetaDiskAudio& recording, std::mutex& mutex, RecordingFlags& flags);
    // Ends a take without waiting for its last frame and joins the thread.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Rec: a take into the recording from frame `at` on (frames at the
    // recording's rate), reading the live graph of `source` from the capture
    // frame of this moment (the first rendered frame, when the microphone does
    // not run yet). A take still running is ended there first. Returns the
    // capture frame of the key (-1: none known). Message thread; starts the
    // thread the first time; never waits on the disk.
    std::int64_t start(AppProcessor& source, std::int64_t at);
    // Stop: the take ends at the capture frame of this moment (or where the
    // callback stops rendering). Returns that frame (-1: none known). Message
    // thread; returns at once.
    std::int64_t stop();
    // Waits until a take that was stopped has written its last frame and the
    // status is final (close, open, save). Message thread; waits on the disk.
    void finish();
    // Takes what happened since the last poll. Message thread; waits only for
    // the recorder to publish (never on the disk).
    Status poll();
    // A take runs or is finishing. Any thread.
    bool busy() const noexcept { return active.load(); }
    // Waits until the take has written every frame the record output held at
    // the call (a pass of the thread that began after it), or returns at once
    // without a take. For callers that drive the devices themselves (tests in
    // simulated time). Any thread but the recorder's; waits on the disk.
    void sync();

    // One playback step: refills `file`'s ring from `recording` and reports where
    // playback stands. `playFrames` is the audio callback's play position in
    // frames of the recording. Holds `mutex` throughout. Message thread.
    struct Refill
    {
        double seconds = 0; // the bar's new position
        bool ended = false; // the file input has consumed past the last frame: stop
    };
    static Refill refill(tervik::FileInput& file, tervik::MetaDiskAudio& recording, double playFrames,
                         std::mutex& mutex);

private:
    struct Take;
    void run();
    // One pass over what has arrived; returns false when the take is over.
    bool step(Take& take);
    // No take runs or waits any more: the record path may pause. Under commandMutex.
    void releaseHold();
    // A Stop waiting in the command goes to the take. Under commandMutex.
    void takeStop(Take& take);
    // Writes every frame of the take that the held output's rows allow (up to
    // `written`, its write count when `run` was taken).
    void produce(Take& take, const RecordPath::Run& run);
    // Goes on with the record output `out` of `input`, which the callback now
    // renders (`run`); the first one begins the take. Returns an error text, or
    // empty.
    std::string bind(Take& take, const std::shared_ptr<tervik::InputBase>& input,
                     const std::shared_ptr<tervik::Output>& out, const RecordPath::Run& run);
    // Adds what the take did to the status.
    void publish(std::int64_t end, bool wroteFirst, const std::string& error);

    tervik::MetaDiskAudio& recording;
    std::mutex& recordingMutex;
    RecordingFlags& flags;

    // Commands from the message thread, under `commandMutex`.
    struct Command
    {
        bool start = false;
        AppProcessor* source = nullptr;
        std::int64_t at = 0;
        std::int64_t fromCapture = -1;
        std::weak_ptr<tervik::SoundDev> capture;
        bool stop = false;
        std::int64_t untilCapture = -1;
        std::weak_ptr<tervik::SoundDev> stopCapture;
    };
    std::mutex commandMutex;
    std::condition_variable wake;
    Command command;
    bool quit = false;
    std::uint64_t takesStarted = 0, takesDone = 0; // under commandMutex
    bool lastStopped = true;                       // no Rec since the last Stop
    std::condition_variable done;                  // takesDone or passes advanced
    std::uint64_t passes = 0;                      // steps done, under commandMutex
    bool taking = false;                           // the thread holds a take, under commandMutex
    bool syncWanted = false;                       // sync() waits, under commandMutex
    AppProcessor* holding = nullptr;               // whose record path start() holds, under commandMutex

    std::atomic<bool> active{false};
    std::mutex statusMutex;
    Status status; // under statusMutex

    std::vector<Loss> losses; // silences written since the last publish
    std::vector<float> block; // one written block: frames x channels, interleaved
    std::thread thread;
};
