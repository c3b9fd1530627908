// Inputs of the live graph: the head that owns the input filter stage whose
// ring of block spectra every output reads, and the list of rendered outputs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tervik
{
class MetaFilterIn;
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

    virtual float getTemp() = 0;               // temperature, degrees C, from the metadata
    virtual void getAcc(float* out) = 0;       // accelerometer x, y, z into out[0..2]
    virtual std::uint16_t getProduct() = 0;    // product code of the metadata
    virtual float getFs() = 0;                 // sample rate, Hz
    virtual bool sameState(InputState& s) = 0; // still matches the description (rebuild thread)
    virtual Metadata* getMetadata() = 0;       // the input's metadata; null when it has none

    double procInterval = 0.0; // processing interval the input was built with, seconds
    // Guards `outputs`. Readers copy the shared pointers under it and render
    // after releasing it.
    std::mutex outputMutex;
    std::vector<std::shared_ptr<Output>> outputs; // in slot order; empty entries allowed
    std::int32_t nIntervalBuffer = 1;             // ring rows it was built with
    std::shared_ptr<MetaFilterIn> filterIn;       // the input filter stage
    // One block of interleaved input frames on its way to the input filter
    // (frames x channels floats, frame-major); sized by the rebuild.
    std::vector<float> frames;
};
} // namespace tervik
