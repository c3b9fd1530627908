// The document timer's transport steps without a window: the recorder (the
// record output, graph slot 2, resampled to the document's rate, the in-band
// metadata put back into the sample bits, and the block written into the
// recording's overlay) and the refill of playback (the file input's ring from
// the recording, and the end of the file).
//
// Positions: `recordEnd` counts frames at the document's rate, `recordReadPos`
// rows of the record output's ring (frames at the input's rate); frame k of the
// recording is the ring at ratio x k, ratio = input rate / document rate, so
// consecutive blocks join without a lost or doubled frame. Six rows are kept
// back each tick: the six-tap interpolator's look-ahead.
//
// Threads: message thread (the document's timer), holding no lock on entry:
// each step takes the document's mutex around the recording's file and
// position (the export thread reads the same recording under it) and renders
// the record output outside it. recordBuffer grows to the largest block seen
// and is reused; nothing else allocates, apart from the overlay's creation and
// a new segment (DiskAudio::record).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tervik
{
class FileInput;
class InputBase;
class MetaDiskAudio;
class Output;
} // namespace tervik

class Recorder
{
public:
    // What one tick did, for the position bar and the user.
    struct Tick
    {
        bool ran = false;         // a step ran (false: nothing to do, bar unchanged)
        bool anchored = false;    // the first tick after Rec: nothing written, duration = length
        double duration = 0;      // with anchored: the bar's new duration, seconds
        double seconds = 0;       // the recording's position: the bar's position, and its
                                  // duration when longer
        std::int64_t written = 0; // frames written in this tick
        // Not empty when the recording has to stop: the error text the recording
        // threw ("Disk full", "Write error", "No such tmp file", ...). What was
        // written before stays in the recording, ending on a whole frame.
        std::string error;
    };

    // One recording step: renders `record` (the input's output 2), then, under
    // `mutex`, anchors (first tick after Rec) or writes the frames that arrived
    // since the last tick into `recording` at its position. `input` is the
    // record output's input (rate and metadata). Never throws: failures are
    // returned in Tick::error with everything written so far kept.
    Tick record(tervik::InputBase& input, tervik::Output& record, tervik::MetaDiskAudio& recording,
                std::mutex& mutex);

    // The first tick after Rec only anchors (set by the transport under the
    // document's mutex, with the recording's position taken from the bar).
    bool recordStartPending = false;
    std::int64_t recordEnd = 0;      // end of the last written block, frames at the document's rate
    double recordReadPos = 0;        // read position in the record output's ring, ring frames
    std::vector<float> recordBuffer; // the block being written: frames x channels, interleaved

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
};
