// One document's recording apart from any window: the recording itself (an
// opened 84-channel sound file and the temporary overlay that recorded blocks
// go to), the mutex that guards it, its length as the position bar shows it,
// and the transport's stepping (the recorder while recording, the refill of the
// file input while playing).
//
// A document's window (window/document.h) shows and edits one model: it asks
// before anything is dropped, says what failed, and moves its bar to what the
// model reports. Tests build a model without a window.
//
// Recording runs on the recorder's own thread (document/recorder.h), from Rec
// (startRecording) to Stop (stopRecording); the window's timer only takes what
// it did (step). Closing, opening, recovery and saving a stopped take first wait
// until the take has written its last frame.
//
// Threads: message thread, holding no lock on entry; every method that touches
// the recording's files or position takes `mutex` itself. The recorder's thread
// writes the recording under `mutex`, the export thread reads it under `mutex`;
// the audio callback reads its rate and metadata through the file input. The
// flags that unsaved(), hasOverlay(), savable() and blank() read are atomics,
// so the window never waits for a write. Opening, saving and recovery allocate
// and do file I/O.
#pragma once

#include "audio/mode.h"
#include "document/recorder.h"

#include "recording/diskaudio.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AppProcessor;

namespace tervik
{
class InputBase;
} // namespace tervik

class DocumentModel
{
public:
    // An empty recording in the format of a new document: WAVE, 24-bit integer,
    // 84 channels, at `deviceRate` taken as a whole number (0 when it is not a
    // positive finite number: no device).
    static sfile_info emptyFormat(double deviceRate);

    explicit DocumentModel(double deviceRate);

    // The recording's length in seconds as the position bar shows it: the opened
    // file's, grown by recording; 0 for an empty document. Never a NaN or an
    // infinity.
    double duration() const noexcept { return length; }

    // Recorded blocks that live only in the overlay.
    bool unsaved() const noexcept { return flags.overlay || flags.segments; }
    // There is an overlay to save.
    bool hasOverlay() const noexcept { return flags.overlay; }
    // Save As has something to write: an overlay or a named file.
    bool savable() const noexcept { return flags.overlay || !audioFile.name.empty(); }
    // Holds nothing: no file name, no temporary file.
    bool blank() const noexcept { return audioFile.name.empty() && !flags.tmpNamed; }

    // Drops the recording and opens `path` (a regular file: WAVE, RF64,
    // AIFF/AIFC; 84 channels at a rate the sound-file layer accepts) at 0 s; the
    // duration becomes its length. Returns empty on success, else the reason
    // ("Unrecognized device" for a sound file the layer refuses, "No such file"
    // when nothing is there, else what is wrong: "a folder, not a sound file",
    // "not a sound file", "the header is cut off", ...): the recording is then
    // empty in the format of emptyFormat(deviceRate), duration 0.
    std::string open(const std::string& path, double deviceRate);
    // Empty when `path` is a regular file (it may still not be a sound file),
    // else why it cannot be opened ("No such file", "a folder, not a sound
    // file", ...). Any thread; looks at the file without opening it.
    static std::string refusal(const std::string& path);
    // Deletes the overlay and closes the base file; duration 0.
    void close();
    // DiskAudio::save under `name` (empty: the recording's own name), once a
    // stopped take has written its last frame (a take that runs goes on, into a
    // new overlay). Returns empty when saved, else the reason; the recording
    // stays unsaved then.
    std::string save(const std::string& name);
    // Adopts the temporary file `path` left by an earlier run (recovery): an
    // untitled recording over the whole file at 0 s. Throws what the recording
    // layer throws; the recording is then empty again, in its format before,
    // duration 0, and the file is left where it is.
    void adopt(const std::string& path);

    // True once per opened file, the first time a read (the first frame at
    // open, playback, an export) met samples that are not usable (NaN,
    // infinite, or far beyond full scale):
    // they were read as 0 and the window tells the user now. Takes `mutex`.
    bool takeInvalidSamplesNotice();

    // Rew: the recording's position to its start (nothing without channels).
    void rewind();
    // FF: the recording's position to its end; the seconds there, none without a
    // rate (nothing moves without channels). Throws the recording layer's text.
    std::optional<double> toEnd();
    // A document made while no output device was open has no rate: while it
    // holds nothing it takes the device's (Rec).
    void takeDeviceRate(double deviceRate);

    // Rec: a take from `seconds` into the recording (the bar) on, from the
    // capture frame of this moment of `source`'s live graph. Returns that frame
    // (-1: the microphone does not run yet; the take begins with its first
    // frame). Never waits on the disk.
    std::int64_t startRecording(AppProcessor& source, double seconds);
    // Stop: the take ends at the capture frame of this moment, which it
    // returns (-1: none known). Returns at once.
    std::int64_t stopRecording();
    // A take runs or has not written its last frame yet.
    bool recording() const noexcept { return recorder.busy(); }

    // What one step did, for the window.
    struct Step
    {
        bool lengthChanged = false;  // the bar's duration becomes duration()
        bool moved = false;          // the bar moves to `position`
        double position = 0;         // seconds
        bool savableChanged = false; // the first recorded block made an overlay
        std::int64_t takeFrom = -1;  // a take began with this capture frame
        // Not empty when the recording had to stop: the recording's error text
        // ("Disk full", "No such tmp file", ...); what was written is kept.
        std::string error;
        // Frames the recording lost (written as silence): where and how long.
        std::vector<Recorder::Loss> losses;
        bool ended = false; // playback consumed past the last frame: stop
    };
    // One step of the window's timer: what the recorder did since the last
    // step (the bar follows the take; an error or a loss to tell); and while
    // `mode` is play and not `held` (the user holds the bar), the refill of the
    // file input `input` from the recording up to the callback's play position
    // `playFrames` (Recorder::refill). Never throws for a recording that fails:
    // Step::error says why. Never waits on the recorder's writes.
    Step step(Mode mode, tervik::InputBase* input, double playFrames, bool held);

    // The recording: base file, overlay, position, format. Its position, end-of-
    // file flag and files are guarded by `mutex`.
    tervik::MetaDiskAudio audioFile;
    std::mutex mutex;
    RecordingFlags flags;
    // The recorder's thread and its takes: destroyed (joined) before the recording.
    Recorder recorder{audioFile, mutex, flags};

private:
    // Puts the flags in step with the recording; the caller holds `mutex`.
    void updateFlags() noexcept { flags.update(audioFile); }

    double length = 0; // seconds, finite
};
