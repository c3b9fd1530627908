// The live microphone's input of the graph.
#pragma once

#include "clock/sync.h"
#include "device/sounddev_juce.h"
#include "graph/inputs.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tervik
{
// Reads the capture ring of one microphone and shares the device with the other
// live inputs through its open and start counts. Built only by the graph rebuild
// (InputState::update), stopped; the rebuild starts and stops it. The audio
// callbacks read `reader` themselves and feed the input filter (there is no
// processing operation of its own); they copy clocks and outputs out of the lists
// under the lists' mutexes and step and render them without locks.
class DeviceInput : public InputBase, public ClockInput
{
public:
    // The rebuild's new input on `microphone` for description s. Opens the
    // microphone (SoundDev::open: only the first opener of the process opens it,
    // with a capture ring of ceil(nIntervalBuffer * fs * procInterval) rows but at
    // least captureSeconds and one second, so a later input with longer blocks
    // never outruns it);
    // the capture reader starts at the ring's present frame count; the input
    // filter takes blocks of ceil(fs * procInterval * 1.02) frames (one block per
    // callback keeps up with a microphone up to 2 % fast) with nIntervalBuffer rows
    // on the filter sets of `config`; the frame buffer holds the filter's frames
    // per block times its rows, 84 floats per frame. resync is set, no start held.
    // A processing interval that is not a positive number, or sizes an int cannot
    // count: std::invalid_argument before the device is touched. Throws error 1
    // when the device does not open, and what the input filter throws. Rebuild
    // thread (not the device's); allocates.
    DeviceInput(std::shared_ptr<SoundDev> microphone, const InputState& s, const ConfigFile& config);
    // Gives back a start it holds (which stops the device when it was the last).
    // Not on an audio thread: the graph's objects are retirable (core/retire.h).
    ~DeviceInput() override;

    float getFs() noexcept override;
    // False when the microphone's serial number differs from the description's and
    // anyDev is clear, or the processing interval differs; else whether
    // nIntervalBuffer is equal.
    bool sameState(InputState& s) override;
    Metadata* getMetadata() noexcept override;
    CaptureClock* captureClock() noexcept override { return soundDev.get(); }

    // Whether this input holds a start of its microphone: `started` and a positive
    // start count. Rebuild thread.
    bool holdsStart() const noexcept;
    // Takes one start when it holds none: resync, the reader jumps to the capture
    // ring's present frame count, the microphone's start count is raised and the
    // device started when it was 0 (both under the microphone's mutex). Rebuild
    // thread; may wait for the device.
    void takeStart();
    // Gives its start back (the count lowered and the device stopped at 0, under
    // the microphone's mutex); started becomes false. Rebuild thread, or the
    // destructor; waits until a running capture callback has returned.
    void giveBackStart();

    // This input holds one start of its microphone. Rebuild thread only.
    bool started = false;
    // Set at construction and by every start; the next output callback realigns
    // the capture reader and the outputs and clears it.
    std::atomic<bool> resync{true};
    // Guards `clocks`: readers copy the shared pointers under it and step the
    // clocks after releasing it.
    std::mutex clockMutex;
    std::vector<std::shared_ptr<Clock>> clocks; // in slot order; empty entries allowed
    std::shared_ptr<SoundDev> soundDev;
    // The input's reader of the capture ring (frames of 84 floats). Moved by the
    // output callback, and by takeStart.
    std::unique_ptr<CyclicalBufferReader<float>> reader;
};
} // namespace tervik
