// The processing-graph description: which input to render, how often blocks
// are processed, and the settings of every output and clock slot.
//
// Plain values edited on the message thread (or a device's start/stop thread)
// while the description's mutex is held; the graph rebuild reads them and
// builds the live objects (inputs, outputs, clocks) from them.
#pragma once

#include "clock/clockstate.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tervik
{
struct ConfigFile;
class InputBase;
struct InputState;
class Output;
class MetaDiskAudio;

// A host's current input of the live graph. Written by every token release and
// read by the audio callbacks and timers of other threads: a reader always gets
// either the old or the new input with a valid reference count. The pointer is
// guarded by a flag held only to copy or swap it (a reference count's increment
// or two pointers), never while an input is built or destroyed; the old input is
// released after the swap, on the writer's thread.
class InputSlot
{
public:
    InputSlot() = default;
    InputSlot(const InputSlot&) = delete;
    InputSlot& operator=(const InputSlot&) = delete;

    // A reference to the current input (empty when there is none). Any thread,
    // the audio threads included; no allocation, waits only for a swap.
    std::shared_ptr<InputBase> load() const noexcept
    {
        Hold hold(busy);
        return input;
    }
    // Makes `next` the current input and returns the previous one. Any thread; no
    // allocation.
    std::shared_ptr<InputBase> exchange(std::shared_ptr<InputBase> next) noexcept
    {
        {
            Hold hold(busy);
            input.swap(next);
        }
        return next;
    }
    // Makes `next` the current input; the previous one is released on this thread.
    void store(std::shared_ptr<InputBase> next) noexcept { exchange(std::move(next)); }

private:
    // Holds the flag: spins, then yields while another thread copies or swaps.
    struct Hold
    {
        explicit Hold(std::atomic_flag& f) noexcept : flag(f)
        {
            for (int spins = 0; flag.test_and_set(std::memory_order_acquire); ++spins)
                if (spins >= 64) std::this_thread::yield();
        }
        ~Hold() { flag.clear(std::memory_order_release); }
        std::atomic_flag& flag;
    };
    mutable std::atomic_flag busy;
    std::shared_ptr<InputBase> input;
};

// The settings of one output slot. Created only by InputState::makeOutput.
// The rebuild reuses a rendered output while beamformer, orientation, the
// filter settings, oversample and readerRate stay equal (bufferSize is not
// compared).
struct OutputState
{
    float LF = 80.0f;       // low-frequency cut-off, Hz; 0 = no low cut
    float LFE_f = 80.0f;    // LFE crossover frequency, Hz
    std::int32_t LFE_n = 4; // LFE crossover order
    // Centre of the presence peak, Hz; 0 = no peak. The peak applies to every
    // beamformer, the raw array included: an output that must carry the capsule
    // signals unchanged (a recorder's) sets 0.
    float presence_f = 4000.0f;
    float presence_boost = 2.0f; // presence peak gain, dB
    float presence_Q = 2.0f;     // presence peak quality factor
    std::int64_t bufferSize = 0; // capacity of the rendered output's ring, frames
    std::int32_t oversample = 1; // integer oversampling factor of the rendered output
    // Rate in Hz at which the output's consumer reads it (the device's, the
    // host's, an export's): the kernels stop at its Nyquist frequency, and at
    // 24 kHz at most, above the filter sets' band (dsp/bandlimit.h). 0 = not
    // said (the sound-field view's and the recorder's outputs): the kernels as
    // the filter sets give them.
    float readerRate = 0.0f;
    InputState* owner = nullptr;  // the description whose makeOutput made it; non-owning
    std::int32_t beamformer = 0;  // index into the configuration's beamformers
    std::int32_t orientation = 0; // index into that beamformer's orientations

    // Selects the first beamformer of the configuration with this display name
    // and continues as setBeamformer(int). No such name: error 5, nothing
    // changes. Editing thread, under the token; allocates.
    void setBeamformer(const std::string& name);
    // i outside the configuration's beamformers (or no configuration): error 5,
    // nothing changes. Otherwise the orientation of the same name in the new
    // beamformer is kept selected, orientation 0 when it has none of that name.
    void setBeamformer(int i);
    // The first orientation of the current beamformer with this name; none:
    // error 6, nothing changes.
    void setOrientation(const std::string& name);
    // 0 <= i < orientations of the current beamformer, else error 6 and nothing
    // changes.
    void setOrientation(int i);
};

// The description of one graph. Copyable (each slot is copied into a new shared
// object; the copy has its own unlocked mutex).
//
// Edits are made under a Token, whose release rebuilds the live graph (update).
// update and Token are defined on the engine's JUCE side (graph_juce.cpp): the
// live input they build is an audio device.
struct InputState
{
    double procInterval = 0.0;                         // nominal input block, seconds; 0 = graph inactive
    std::int32_t nIntervalBuffer = 1;                  // rows of the input's ring of block spectra
    double captureSeconds = 1.0;                       // the capture ring's least length, seconds: a stall of
                                                       // the output device's callback up to it loses no frame
    bool start = false;                                // the microphone stream should run
    bool noCal = false;                                // carried along; nothing reads it
    std::vector<std::shared_ptr<ClockState>> clocks;   // clock slots; empty slots allowed
    std::vector<std::shared_ptr<OutputState>> outputs; // output slots; the index is the identity
    std::mutex mutex;                                  // held by every edit of this description
    std::string serialNumber;           // hexadecimal serial of the microphone to open; empty = none
    bool anyDev = true;                 // fall back to any microphone; accept a running one
    MetaDiskAudio* recording = nullptr; // recording to play (non-owning), when no microphone is wanted
    float fileBufferSeconds = 1.0f;     // a file input's frame ring, seconds
    // The frame a new file input starts at, taken by the caller on the thread
    // that owns the recording (a build on the worker must not read its
    // position while that thread seeks); -1 = the recording's position.
    std::int64_t fileFirstFrame = -1;
    // The product configuration whose filter sets the rebuild uses (non-owning,
    // must outlive every input built from it); null = the process-wide one.
    const ConfigFile* config = nullptr;
    // Outputs built ahead by prepareOutputs (on a worker) for the next rebuild:
    // update takes one instead of building a slot's output when it was made on
    // the chosen input for the same settings and ring. The token's release
    // empties the list. Not copied.
    std::vector<std::shared_ptr<Output>> prepared;
    // An input built ahead by prepareInput (on a worker) for the next rebuild:
    // update takes it instead of building one when the current input does not
    // match the description and it does. The token's release clears it. Not
    // copied.
    std::shared_ptr<InputBase> preparedInput;

    InputState() = default;
    InputState(const InputState& other);
    InputState& operator=(const InputState&) = delete;

    // New settings with the defaults, owner = this, in slot i (the list grows
    // with empty slots; a previous object in slot i is released). i < 0 throws
    // std::out_of_range. Editing thread, under the token; allocates.
    std::shared_ptr<OutputState> makeOutput(int i);
    // Slot i becomes empty when it exists (the list does not shrink).
    void eraseOutput(int i);

    // Rebuilds the live graph from this description, keeping what still matches:
    // returns `current` itself when it still matches (sameState), else a new input
    // (a live one on the microphone named by serialNumber, or the first one when
    // anyDev is set; otherwise a file input on `recording`), or nothing when no
    // input is wanted or the new input cannot be built. procInterval 0 returns
    // `current` untouched. Of the chosen input, every clock and output whose
    // settings are unchanged keeps running with its state; the others are built
    // anew. A live input is started or stopped after the `start` flag; a live
    // `current` that is not the result gives its start back here, on this thread.
    // Throws what building an output throws (a damaged filter set: error 9;
    // std::bad_alloc); the graph is then as it was, `current` unchanged. The
    // editing thread with the description locked (by a Token), or a private copy
    // (the export thread); never an audio thread; allocates.
    std::shared_ptr<InputBase> update(std::shared_ptr<InputBase> current);

    // Whether update, with `current` as the current input, keeps it (sameState)
    // and builds no output anew but finds every changed slot in `prepared`:
    // then the rebuild is only the swap of lists. Under the description's lock
    // or on a private copy; no allocation beyond the lists' copies.
    bool rebuildIsSwap(InputBase* current);

    // One edit of a description: locks its mutex for the edit and the rebuild.
    // Not copyable. Made on the stack or by std::unique_ptr by the editing code.
    class Token
    {
    public:
        // Locks `mutex` (the description's). Also destroys graph objects that audio
        // threads handed back (releaseRetired). Editing thread; waits for the lock.
        Token(std::mutex& mutex, InputSlot& slot, InputState& state);
        // Releases when release() was not called; a failure is then reported on
        // standard output and the slot keeps its input.
        ~Token();
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

        // Rebuilds the graph from the description with the slot's input, stores
        // the result into the slot and unlocks. When the rebuild throws, the slot
        // is unchanged, the mutex is unlocked all the same and the exception
        // reaches the caller. A second call does nothing.
        void release();

    private:
        std::unique_lock<std::mutex> lock; // owns the lock while the token is held
        InputSlot& slot;
        InputState& state;
        bool released = false;
    };
};
// The outputs that update would build anew for description `wanted` on
// `current` (an input that wanted keeps: sameState), built now: the expensive
// part of a rebuild (filter sets read, kernels composed), for a worker, so that
// the editing thread's rebuild only swaps them in (InputState::prepared). Slots
// whose output current already has with the same settings are skipped. Any
// thread but an audio thread (`wanted` a private copy, `current` held by the
// caller); allocates; throws what building an output throws.
std::vector<std::shared_ptr<Output>> prepareOutputs(const InputState& wanted,
                                                    const std::shared_ptr<InputBase>& current);
// The input update would build for description `wanted` when no current input
// matches it, built now and not started (InputState::preparedInput): opens the
// microphone, reads the input's filter set. Null when it cannot be built (as
// update gives no input then). Any thread but an audio thread (`wanted` a
// private copy); allocates.
std::shared_ptr<InputBase> prepareInput(InputState& wanted);
} // namespace tervik
