// Export: renders recordings through the monitor output's beamformer into
// 32-bit float WAVE files at the output device's rate, one document after the
// other, as fast as reading, rendering and writing allow. No window: the export
// window (exportwindow.h) and the tests drive it alike.
//
// Each export builds a private graph from a copy of the application's graph
// description: a file input on the recording (2048-frame file ring, 0.01 s
// blocks) and output 0 with the monitor's beamformer, orientation, LF and
// presence (4096-frame ring; oversampled 2-fold when a recording of at most
// 48 kHz differs from the export rate). The recording is read from its start
// to its last frame whatever the document's own position, which is put back
// after every refill. Output 0's kernels stop below the export rate's Nyquist
// frequency (its readerRate). When the recording's rate times the oversampling
// is the export rate the rendered rows are written as they are, chunk by chunk;
// otherwise the band-limited reader resamples them. Every sample is multiplied
// by the document's gain and written as float without clipping.
//
// A target is written under a temporary name beside it (".<name>.XXXXXX") and
// renamed over it only when the whole file is written and closed, so a cancel,
// a full disk or a failed close never destroys a file the user agreed to
// overwrite; the partial file is removed. Each document ends written, cancelled,
// failed with a text, or not started (a cancel stops before the next one).
//
// Threads: ExportRun's constructor, cancel, join, results and the destructor on
// the message thread (the owner); its worker thread runs exportRecordings. The
// progress, level and state are atomics any thread may read. The worker reads
// a recording only while holding the document's mutex, and never holds a
// reference to a window: the owner keeps the documents alive and unchanged in
// identity (not closed, not re-opened) until the run is joined.
#pragma once

#include "graph/inputstate.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tervik
{
class MetaDiskAudio;
}

// One document to export. The recording and its mutex belong to the document,
// which outlives the run.
struct ExportJob
{
    tervik::MetaDiskAudio* recording = nullptr;
    std::mutex* recordingMutex = nullptr; // guards the recording's position, flags and files
    float gain = 1.0f;                    // linear, applied to every sample written
    double seconds = 0.0;                 // the document's duration: its share of the progress bar
    std::string target;                   // full path of the WAVE file to write
    // Not empty: the document is not exported and fails with this text (a
    // document without a name among the targets of a batch).
    std::string refusal;
};

struct ExportResult
{
    enum class Outcome
    {
        notStarted, // a cancel came before this document
        written,
        cancelled, // stopped while writing; nothing left on disk
        failed,    // `text` says why; nothing left on disk
    };
    Outcome outcome = Outcome::notStarted;
    std::string text;
    std::int64_t frames = 0; // frames written (at the export rate)
};

// What the worker and its owner share.
struct ExportProgress
{
    std::atomic<bool> cancel{false};   // set by the owner; the worker stops after its current block
    std::atomic<double> progress{0.0}; // 0 .. 1 of the whole list's duration
    std::atomic<float> maxLevel{0.0f}; // largest absolute sample written so far, after the gain
    std::atomic<int> current{-1};      // index of the document being exported, -1 before the first
    // Test seam: called by the worker after each block, with the document's
    // index and the frames rendered for it so far (written, or waiting in the
    // write batch). May block (a test holds the worker there to cancel at a
    // chosen point).
    std::function<void(int job, std::int64_t frames)> afterBlock;
};

// Frames of the export's file ring and of output 0's ring.
inline constexpr int kExportFileRing = 2048;
inline constexpr int kExportOutputRing = 4096;
inline constexpr double kExportInterval = 0.01;         // seconds per block
inline constexpr std::size_t kExportWriteBatch = 65536; // samples per write, at least

// Exports every job in order into its target on the calling thread; returns one
// result per job. `description` is the worker's own copy of the application's
// graph description (only output slot 0 is rendered; it is edited per
// document). exportRate > 0 in Hz. Allocates per document (the graph, one
// block buffer), never in the block loop.
std::vector<ExportResult> exportRecordings(tervik::InputState& description,
                                           const std::vector<ExportJob>& jobs, float exportRate,
                                           ExportProgress& shared);

// The worker thread of one export window. The constructor copies the
// description (under its mutex, keeping output slot 0 only) and starts the
// thread; the destructor cancels and joins.
class ExportRun
{
public:
    // `description` is the application's (locked here for the copy). Message
    // thread; allocates.
    ExportRun(tervik::InputState& description, std::vector<ExportJob> jobs, float exportRate,
              std::function<void(int, std::int64_t)> afterBlock = {});
    ~ExportRun();
    ExportRun(const ExportRun&) = delete;
    ExportRun& operator=(const ExportRun&) = delete;

    // Asks the worker to stop after its current block. Any thread.
    void cancel() noexcept { shared.cancel = true; }
    bool cancelled() const noexcept { return shared.cancel.load(); }
    // True once the worker has returned (every result is in). Any thread.
    bool finished() const noexcept { return done.load(); }
    // Waits for the worker. Message thread.
    void join();
    // The results; valid once finished() (empty before). Message thread.
    const std::vector<ExportResult>& results() const noexcept { return finished() ? out : none; }

    double progress() const noexcept { return shared.progress.load(); }
    float maxLevel() const noexcept { return shared.maxLevel.load(); }
    int current() const noexcept { return shared.current.load(); }
    int documents() const noexcept { return static_cast<int>(jobList.size()); }
    const std::vector<ExportJob>& jobs() const noexcept { return jobList; }

private:
    std::unique_ptr<tervik::InputState> copy;
    std::vector<ExportJob> jobList;
    float rate;
    ExportProgress shared;
    std::vector<ExportResult> out, none;
    std::atomic<bool> done{false};
    std::thread thread;
};

// The checks made before a batch or a single export starts, on the message
// thread. `targets` are the full paths to write, `openFiles` the files every
// open document reads (recordings and overlays). Returns the message to show
// and refuse the export with, or an empty text:
//   - two targets that are the same file (the same path, or existing files with
//     the same device and inode): "These documents would be exported to the same
//     file:\n<name>\nPlease rename one of them before exporting.";
//   - a target that is the same file as an open document's recording or overlay
//     (device and inode): "Cannot export to <name>: it is the recording of an open
//     document. Please choose another file or folder."
std::string checkExportTargets(const std::vector<std::string>& targets,
                               const std::vector<std::string>& openFiles);

// The file "Export..." proposes for the recording at `recording` rendered
// through the output named `output` (the monitor's beamformer): in the
// recording's folder, the recording's name less its extension, a space, the
// output's name ("export" when empty; '/' and control characters become '_')
// and ".wav"; where that file exists, " 2", " 3", ... before ".wav". So the
// proposal is never the recording itself, nor a file that a careless Save
// would overwrite (the chooser still asks before it replaces one the user
// picks). An empty `recording` (never saved): empty. Reads the folder.
std::string exportProposal(const std::string& recording, const std::string& output);

// The level text of the export window: "Max level: %+.0f dBFS" of 20 log10
// level; empty for a level that is not above 0.
std::string exportLevelText(float level);
