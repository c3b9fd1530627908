// A graph input for tests: its own metadata and input filter stage, fed by the
// test through filterIn->proc.
#pragma once

#include "dsp/convolution.h"
#include "formats/metadata.h"
#include "graph/inputs.h"

#include <memory>

namespace fixture
{
class TestInput : public tervik::InputBase
{
public:
    // fs in Hz, nominal block B, ring rows, 84 channels at `temperature` degrees C;
    // `room` taps for the outputs' band limits (the graph's inputs have
    // tervik::bandLimitRoom(fs); without room outputs have none).
    TestInput(float fs, int B, int rows, const tervik::ConfigFile& config, float temperature = 25.0f,
              int channels = 84, int room = 0)
        : metadata(channels), rate(fs)
    {
        metadata.temperature = temperature;
        nIntervalBuffer = rows;
        filterIn = std::make_shared<tervik::MetaFilterIn>(fs, B, rows, metadata, config, room);
    }

    float getFs() noexcept override { return rate; }
    bool sameState(tervik::InputState&) override { return true; }
    tervik::Metadata* getMetadata() noexcept override { return &metadata; }

    // Appends frames x channels interleaved floats to the ring of block spectra.
    void feed(const float* frames, int count) { filterIn->proc(frames, count, tervik::ParallelPool::single); }

    tervik::Metadata metadata;
    float rate;
};
} // namespace fixture
