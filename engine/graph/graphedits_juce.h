// The vocabulary of graph edits: every change a host makes to its graph
// description (microphone, beamformer, orientation, low cut, presence, the
// device's rate and block, the view output, start and stop) is one call here,
// which takes the description's token, changes it and rebuilds the live graph
// when the token goes. The application's callback and documents, the plug-in's
// processor and editor and the configuration panel edit their graph only
// through a GraphEdits, so edit() is the one place a token is taken: a rebuild
// prepared on a worker and swapped in later changes edit() alone.
//
// Output slots: 0 the monitor output (what a device or host plays), 1 the view
// output (first-order Ambisonics for the sound-field view), 2 the record output
// (the raw capsules for the application's recorder).
//
// Failures: no call throws. A change that throws part-way keeps what it changed
// before, and that is rebuilt all the same; the outcome names the change's
// failure, then the rebuild's. A rebuild that throws leaves the current input
// as it was (the description keeps the change).
//
// Prepared edits: the calls that take a `Done` (beamformer, orientation, low
// cut, presence, any change by editPrepared or editOutputsPrepared) build the
// outputs the change needs on a worker while the current input and its old
// outputs play on; the worker then posts the swap to the editing thread,
// which applies the change and rebuilds under the token with those outputs
// (lists swapped, nothing built).
// A prepared edit requested while another runs supersedes it: the newer
// build includes every change still pending, in order, and the older build's
// outputs are dropped. A change that would replace the input (another
// microphone, rate or ring), or that needs nothing built (an unknown name, a
// value the output already has), is applied at once with the pending ones,
// as before. A change that throws is reported in the outcome of the swap that
// applies it. `done` runs on the editing thread, after the swap, with the
// outcome of the edit that applied it (also for a superseded request); not at
// all when the GraphEdits is destroyed first. An edit that must be done when
// its call returns, after those requested before it, is editAfterPending.
//
// A device start (editInputPrepared) replaces the input: the worker builds the
// new input, starts it and waits for its microphone's first block when its
// outputs need the temperature, builds the outputs and posts the swap. Every
// prepared edit requested while it is pending joins that build (a newer build
// with all pending changes in order), so a click or a stop during a start
// lands in what is being built and nothing is applied twice.
//
// Threads: the editing thread (the message thread; the plug-in's audio thread
// when processBlock re-prepares; a device's start and stop thread). Every call
// but locked() and the prepared ones rebuilds on the calling thread, allocates,
// and waits for the description's mutex. Prepared edits: the message thread
// only (or whatever thread `post` delivers to, one thread); the request copies
// the description under its mutex, the swap takes the token; the worker thread
// (started at the first prepared edit, joined by the destructor, which waits
// for a build in flight) builds outputs and inputs. applyViewOutput, applyOutputRate and
// planOutputRate touch no token: they are the pieces of compound edits and of
// descriptions that nothing runs yet.
#pragma once

#include "graph/inputstate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tervik
{
inline constexpr int kMonitorSlot = 0;
inline constexpr int kViewSlot = 1;
inline constexpr int kRecordSlot = 2;

// The view output's settings: "Ambisonics 1st order" without low cut, a ring of
// 9600 frames (two ticks of the view at 96 kHz and then some).
inline constexpr const char* kViewBeamformer = "Ambisonics 1st order";
inline constexpr std::int64_t kViewRing = 9600;

// Makes the view output in slot 1 (on) or empties the slot (off). Throws what
// OutputState::setBeamformer throws (no configuration: error 5); allocates.
void applyViewOutput(InputState& state, bool on);

// What a device or host of `rate` Hz running blocks of `blockFrames` asks of the
// graph.
struct OutputRate
{
    double rate = 0;                  // Hz of the device or host
    double procInterval = 0;          // blockFrames / rate, seconds
    std::int32_t nIntervalBuffer = 1; // ring of block spectra: ceil(spectrumSeconds / procInterval) rows
    std::int64_t bufferSize = 0;      // output 0's ring: max(16 blocks, rate / 20) frames
    double maxDly = 0;                // clock 0's largest delay: bufferSize / rate, seconds
    std::int32_t oversample = 1;      // output 0's oversampling
};

// The figures for a device of `rate` Hz and blocks of `blockFrames`, with a
// ring of block spectra of `spectrumSeconds` and output 0 oversampled
// `oversample`-fold. Nothing when the rate or the block is not a positive
// number (a device that reports none): nothing may divide by it.
std::optional<OutputRate> planOutputRate(double rate, int blockFrames, double spectrumSeconds,
                                         int oversample = 1) noexcept;

// Writes the figures into the description: the processing interval and the
// spectrum ring, output 0's ring, oversampling and reader's rate (its band
// limit) and, with `clock` (a live input, which follows the device's clock),
// clock 0's period (the interval), output rate, window (10 s), tail
// probability (1e-4) and largest delay. Output 0 and, with
// `clock`, clock 0 must exist (std::out_of_range otherwise).
void applyOutputRate(InputState& state, const OutputRate& rate, bool clock);

class GraphEdits
{
public:
    // What an edit left.
    struct Outcome
    {
        std::string changeError;  // the change threw (what it changed before stays): its reason
        std::string rebuildError; // the rebuild threw (the current input stays): its reason
        bool ok() const noexcept { return changeError.empty() && rebuildError.empty(); }
        // The change's reason, then the rebuild's ("a; b"); empty when ok.
        std::string error() const;
    };

    // The outcome of a prepared edit, on the editing thread.
    using Done = std::function<void(const Outcome&)>;
    // Delivers a function to the editing thread later; false when it cannot
    // (the message loop is gone). Default: juce::MessageManager::callAsync.
    using Post = std::function<bool(std::function<void()>)>;

    // Edits `description`, whose live graph's current input is `current`; both
    // belong to the host and outlive this object.
    GraphEdits(InputState& description, InputSlot& current) noexcept : state(description), slot(current) {}
    // Stops and joins the worker (waits for a build in flight); pending
    // prepared edits are dropped, their `done` not called.
    ~GraphEdits();
    GraphEdits(const GraphEdits&) = delete;
    GraphEdits& operator=(const GraphEdits&) = delete;

    // Where the worker's swaps go (tests drive the editing thread by hand).
    // Before the first prepared edit.
    void setPost(Post post);

    // `change` prepared off the editing thread, then applied and swapped in
    // (see above). The description stays as it was until the swap.
    void editPrepared(std::function<void(InputState&)> change, Done done);
    // A change that replaces the input (a device start), prepared: the worker
    // builds the input the changed description asks for and, when
    // `afterFirstBlock` and it is a microphone that has not delivered a block
    // since the program started, starts it and waits (at most 200 ms, on the
    // worker) for its first block before building the outputs, so that they
    // are set up at the temperature it reports. Until the swap the current
    // input stays in the slot as it is.
    void editInputPrepared(std::function<void(InputState&)> change, Done done, bool afterFirstBlock);
    // The same for a change of outputs alone (editOutputsOfCurrent): it never
    // replaces the current input, also when it cannot be prepared and is
    // applied at once (unless a pending change of another kind goes with it).
    void editOutputsPrepared(std::function<void(InputState&)> change, Done done);
    // The prepared edits still pending, then `change`, now, under one token:
    // for an edit whose caller relies on it being done when the call returns
    // (a document that goes), after the changes requested before it. Their
    // callers hear the outcome, which this returns too. Editing thread.
    Outcome editAfterPending(const std::function<void(InputState&)>& change);
    // Prepared edits requested and not yet swapped in.
    bool pending() const noexcept { return !pendingChanges.empty(); }
    // Nothing pending and no build on the worker, not even a superseded one:
    // nothing reads what the description pointed to (a document's recording).
    // Editing thread; takes the worker's mutex for a moment.
    bool idle() const;

    // The one token: `change` edits the description, then the graph is rebuilt
    // and the result becomes the current input.
    Outcome edit(const std::function<void(InputState&)>& change);
    // The same, except that the rebuild's result is not stored: the current
    // input gets the changed outputs when it still matches the description, and
    // an input the rebuild would build instead is dropped (a document adding
    // its outputs never replaces the input that a device start chose).
    Outcome editOutputsOfCurrent(const std::function<void(InputState&)>& change);
    // Under the description's mutex without a rebuild: reads, and changes that
    // the next rebuild takes up (settings restored before anything runs).
    template <class Read> decltype(auto) locked(Read&& read)
    {
        const std::lock_guard lock(state.mutex);
        return read(state);
    }

    // A rebuild without a change: picks up microphones that came or went.
    Outcome rebuild();
    // The live input on the microphone of this serial number (empty: nothing
    // changes), while the description asks for a microphone at all (a serial or
    // any device); a recording to play is then dropped.
    Outcome setMicrophone(const std::string& serial);
    // Output 0's beamformer by name; its orientation by name is kept when the
    // new beamformer has it, else `preferredOrientation` when it has that, else
    // its first. An unknown name (error 5) changes nothing.
    Outcome setBeamformer(const std::string& name, const std::string& preferredOrientation = {});
    // Output 0's orientation by name (unknown: error 6, nothing changes); the
    // view output's too, or its first when its beamformer lacks that name.
    Outcome setOrientation(const std::string& name);
    // Output 0's low cut-off, Hz (0: none).
    Outcome setLowCut(float hz);
    // Output 0's presence peak centre, Hz (0: no peak).
    Outcome setPresence(float hz);
    // The same four, prepared (editPrepared).
    void setBeamformer(const std::string& name, const std::string& preferredOrientation, Done done);
    void setOrientation(const std::string& name, Done done);
    void setLowCut(float hz, Done done);
    void setPresence(float hz, Done done);
    // The device's or host's rate and block (applyOutputRate). `live`: the
    // input is the microphone, whose clock 0 follows the device and whose stream
    // runs from here on (start).
    Outcome setOutputRate(const OutputRate& rate, bool live);
    // The microphone stream runs (start) or stops.
    Outcome setRunning(bool start);
    // The view output on or off (applyViewOutput).
    Outcome setViewOutput(bool on);

    InputState& description() noexcept { return state; }
    InputSlot& currentInput() noexcept { return slot; }

private:
    struct Worker;
    Outcome run(InputSlot& target, const std::function<void(InputState&)>& change);
    enum class Kind
    {
        outputs, // outputs of the current input alone
        any,     // any change; prepared when it keeps the input
        input,   // replaces the input: always prepared
    };
    // Queues a prepared change and starts its build, or applies it at once.
    void request(std::function<void(InputState&)> change, Done done, Kind kind);
    // Applies every pending change with the outputs (and the input) built
    // ahead, and tells their callers; the outcome.
    Outcome swapIn(std::vector<std::shared_ptr<Output>> built, std::shared_ptr<InputBase> input = nullptr);

    InputState& state;
    InputSlot& slot;
    Post post;
    std::shared_ptr<Worker> worker;
    // Prepared edits not yet applied, in request order; editing thread only.
    std::vector<std::function<void(InputState&)>> pendingChanges;
    std::vector<Done> pendingDone;
    // Every pending change is of outputs alone (editOutputsPrepared).
    bool pendingOutputsOnly = true;
    // A pending change replaces the input (editInputPrepared), and whether its
    // outputs wait for the microphone's first block.
    bool pendingInput = false;
    bool pendingFirstBlock = false;
};
} // namespace tervik
