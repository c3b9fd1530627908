// The record output (graph slot 2, the raw capsules) rendered in the output
// device's callback, right after the live path's input stage, into its ring of
// at least two seconds; the recorder (document/recorder.h) reads that ring on a
// thread of its own. Rendered where the spectra are made, the output never
// falls behind its input (a window that stalls the message thread cannot make
// it skip a block), and a recorder that stalls (a disk that pauses) has the
// whole ring to catch up in.
//
// Ring rows: row r of the record output's ring holds capture frame r - delay
// (the raw array's kernels are a pure delay of `delay` frames): rows count
// capture frames, as the live path numbers every output's rows. A run of rows
// begins where the callback (re)aligns the output: a new output, an output it
// renders for the first time, or a jump of the capture reader (the live path's
// catch-up after a stall or a device start). The rows of a run hold its frames
// from `from` on; rows between the end of the previous run of the same output
// (`gapFrom`) and `from` hold nothing the microphone sent in order.
//
// Only while a recorder holds the path (a take runs or is about to), or while
// the output's tone canceller is still learning, is the output rendered: its
// 84 channels cost the callback several times what the monitor output does,
// and nobody reads them between takes. A render after a pause starts a run one
// block spectrum earlier than the block's own, so that the frame a Rec key
// read after hold() is in the run with the reader's reach before it; the tone
// canceller's phase moves on by the frames skipped.
//
// Threads: render on the output device's audio thread (no allocation; locks
// only the input's output list to copy a shared pointer, as the live path
// does). settled() on any other thread: it waits, yielding, while a render is
// in progress (a fraction of a device block). The recorder reads the ring
// itself; a row it copied is intact when it is not older than the ring's
// capacity below the write count that settled() returns afterwards (no render
// ran on, or wrote past, it meanwhile).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tervik
{
class DeviceInput;
class Output;
class ParallelPool;
} // namespace tervik

class RecordPath
{
public:
    // The record output's slot in the graph description.
    static constexpr std::size_t kSlot = 2;
    // Seconds of microphone frames the record output's ring holds (the
    // recorder's margin against a disk or a thread that stalls).
    static constexpr double kRingSeconds = 2.5;

    // The output the callback renders and the run its rows belong to.
    struct Run
    {
        const tervik::Output* output = nullptr; // null: none rendered yet
        std::int64_t gapFrom = 0;               // end of the previous run of this output, rows
        std::int64_t from = 0;                  // first row of this run holding its frames
        std::int64_t delay = 0;                 // rows between a capture frame and its row
        std::int64_t written = 0;               // the held output's write count, rows
        std::uint64_t renders = 0;              // renders so far (advances with every block)
    };

    // Audio thread, after the live path's block on `live`: renders the record
    // output of `live` (when it has one) from every block spectrum waiting,
    // realigning it first when it starts a run. `made` is the rows of block
    // spectra the input stage made in this block (more than one while it
    // catches up), `caughtUp` whether the capture reader jumped (the live
    // path's report). No allocation.
    void render(tervik::DeviceInput& live, int made, bool caughtUp, tervik::ParallelPool& pool) noexcept;

    // Any thread but the audio thread: the published run, taken while no render
    // is in progress, with `written` the write count of `held` (an output the
    // caller keeps alive; 0 for null) at that moment. Never allocates.
    Run settled(const tervik::Output* held) const noexcept;

    // The delay of a raw-array output's pure-delay kernels, rows: the kernels
    // are the identity advanced by the truncation shift. Any thread.
    static std::int64_t delayOf(const tervik::Output& output) noexcept;

    // A take that was stopped at capture frame `frame` still needs the rows up
    // to it (and the interpolator's reach past it) rendered: the device is not
    // stopped before (AppCore). The recorder calls want() at Stop and done() when
    // its take has ended (with the frame it wanted). Any thread; no allocation.
    void want(std::int64_t frame) noexcept { wanted.store(frame); }
    void done(std::int64_t frame) noexcept { wanted.compare_exchange_strong(frame, -1); }
    // Rows wanted by a stopped take are not rendered yet. Any thread.
    bool rowsWanted() const noexcept;

    // The capture frame of a take's Rec (-1: none): a run that starts after it
    // (the record output was built after the Rec, or resumes late) begins
    // earlier, from the spectra the input's ring still holds, so that the
    // take's frames from its Rec on are rendered late rather than lost. The
    // recorder sets it at Rec and clears it when no take needs the path. Any
    // thread; no allocation.
    void wantFrom(std::int64_t frame) noexcept { firstWanted.store(frame); }

    // A recorder's take is running or about to start: render() renders from its
    // next block on; release() when the take has ended. A Rec reads its key
    // after hold(). Any thread; no allocation.
    void hold() noexcept { holders.fetch_add(1); }
    void release() noexcept { holders.fetch_sub(1); }
    bool held() const noexcept { return holders.load() > 0; }

private:
    std::atomic<std::uint64_t> sequence{0}; // odd while the audio thread renders
    std::atomic<const tervik::Output*> output{nullptr};
    std::atomic<std::int64_t> gapFrom{0}, from{0}, delay{0};
    std::atomic<std::int64_t> renderedTo{0};      // the rendered output's write count after a render
    std::atomic<std::int64_t> wanted{-1};         // capture frame a stopped take ends at; -1: none
    std::atomic<std::int64_t> firstWanted{-1};    // capture frame a starting take begins at; -1: none
    std::atomic<int> holders{0};                  // recorders with a take running or starting
    const tervik::Output* last = nullptr;         // audio thread: the output rendered last
    bool paused = false;                          // audio thread: blocks went unrendered since `last`
    const tervik::Output* pausedOutput = nullptr; // audio thread: the output rendered before the pause
};
