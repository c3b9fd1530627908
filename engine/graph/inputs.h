// Inputs of the live graph: the head that owns the input filter stage whose
// ring of block spectra every output reads, and the list of rendered outputs.
// The live microphone's input (DeviceInput) is on the engine's JUCE side
// (deviceinput_juce.h); a recording's input (FileInput) is here.
#pragma once

#include "core/cyclicalbuffer.h"
#include "core/parallel.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tervik
{
class MetaDiskAudio;
class MetaFilterIn;
struct ConfigFile;
class Output;
struct InputState;
struct Metadata;

// An input of the graph. Built only by the graph rebuild and held by
// std::shared_ptr. The accessors read metadata that the feeding thread may be
// updating (relaxed atomics): any thread, no lock, no allocation.
class InputBase
{
public:
    InputBase() = default;
    InputBase(const InputBase&) = delete;
    InputBase& operator=(const InputBase&) = delete;
    virtual ~InputBase() = default;

    // Read from getMetadata() (0, or zeros, for an input without metadata).
    virtual float getTemp() noexcept;             // temperature, degrees C, from the metadata
    virtual void getAcc(float* out) noexcept;     // accelerometer x, y, z into out[0..2]
    virtual std::uint16_t getProduct() noexcept;  // product code of the metadata
    virtual float getFs() noexcept = 0;           // sample rate, Hz
    virtual bool sameState(InputState& s) = 0;    // still matches the description (rebuild thread)
    virtual Metadata* getMetadata() noexcept = 0; // the input's metadata; null when it has none

    double procInterval = 0.0; // processing interval the input was built with, seconds
    // Guards `outputs`. Readers copy the shared pointers under it and render
    // after releasing it.
    std::mutex outputMutex;
    std::vector<std::shared_ptr<Output>> outputs; // in slot order; empty entries allowed
    std::int32_t nIntervalBuffer = 1;             // ring rows it was built with
    std::shared_ptr<MetaFilterIn> filterIn;       // the input filter stage
    // One block of interleaved input frames on its way to the input filter
    // (frames x channels floats, frame-major); sized by the rebuild for as many
    // frames as the ring of block spectra holds.
    std::vector<float> frames;
};

// The input of a recording. A timer on the message thread (or the export
// thread) refills its frame ring from disk with readFromFile; the audio thread
// (or the export thread) drains it into the input filter with proc. Positions
// are absolute frame numbers of the recording.
class FileInput : public InputBase
{
public:
    // Frames of a file ring of `seconds` at fs Hz: (int)(fs * seconds) in single
    // precision, the one rule of the rebuild and of sameState. 0 when the product
    // is not a number of frames an int can count.
    static int ringFrames(float fs, float seconds) noexcept;

    // The rebuild's new input on `recording` (owned by its document, which must
    // outlive the input) for description s: fs = the recording's rate, block
    // ceil(fs * procInterval), an input filter with nIntervalBuffer rows on the
    // filter sets of `config`, a frame ring of ringFrames(fs, fileBufferSeconds)
    // rows of the recording's channels, both ring counters at the recording's
    // position in frames. A rate outside the sound-file layer's 1 .. 1000000 Hz or
    // not a number, a channel count other than its metadata's or outside 1 ..
    // 65535, a processing interval or ring that gives no frame or more than an int
    // counts: std::invalid_argument, before anything is allocated. Also throws what
    // the input filter throws ("beamDims", std::bad_alloc). Rebuild thread;
    // allocates.
    FileInput(MetaDiskAudio& recording, const InputState& s, const ConfigFile& config);
    ~FileInput() override;

    float getFs() noexcept override;
    // Same recording, processing interval, ring width (the recording's channels)
    // and ring capacity (ringFrames of the description's fileBufferSeconds).
    bool sameState(InputState& s) override;
    Metadata* getMetadata() noexcept override;

    // Refills the ring from the recording, continuing where the ring's writer
    // stands: clears the recording's end-of-file flag, sets its position to the
    // ring's frame counter, and inserts the free rows in chunks of at most 4096,
    // each read from disk, stripped of its metadata bits (which update the
    // recording's metadata) and zero past the end of the recording. The argument
    // has no effect. Message thread (document timer) or export thread, holding the
    // document's mutex; no allocation.
    void readFromFile(float);

    // Takes n frames from the reader (zeros for frames not in the ring) and passes
    // them to the input filter, in pieces of at most the frame buffer's size.
    // n <= 0 (also a negative count converted to unsigned long) does nothing.
    // Audio thread or export thread; no allocation, no lock.
    void proc(unsigned long n, ParallelPool& pool);

    // The frame ring: row width = the recording's channels; its frame counter is
    // the file frame of the next frame to be read from disk. Written only by
    // readFromFile.
    CyclicalBufferWriter<float> ring;
    // Its reader: the file frame of the next frame to be rendered. Read only by proc.
    CyclicalBufferReader<float> reader;
    MetaDiskAudio* const recording; // non-owning
};
} // namespace tervik
