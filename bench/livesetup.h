// The live input the benchmarks measure: the simulated microphone opened by a
// graph rebuild with one monitor output, as the application and the plug-in
// build it; `more` adds outputs in the same edit. Allocates; benchmark
// programs only.
#pragma once

#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"
#include "graph/output.h"

#include "sim/simrender.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tervik::bench
{
inline std::shared_ptr<tervik::DeviceInput>
openLiveMonitor(tervik::InputState& s, tervik::InputSlot& slot, double rate, int block, int intervals,
                const char* beamformer, const std::function<void(tervik::InputState&)>& more = {})
{
    {
        tervik::InputState::Token token(s.mutex, slot, s);
        s.procInterval = block / rate;
        s.nIntervalBuffer = intervals;
        s.start = true;
        auto clock = std::make_shared<tervik::ClockState>();
        clock->pnom = s.procInterval;
        clock->maxDly = 8192 / rate;
        s.clocks = {clock};
        auto monitor = s.makeOutput(0);
        monitor->setBeamformer(beamformer);
        monitor->bufferSize = 8192;
        if (more) more(s);
        token.release();
    }
    return std::dynamic_pointer_cast<tervik::DeviceInput>(slot.load());
}

// One second of a simulated scene's capture signal, channel by channel, looped;
// each block is copied into the same buffers, as a driver's are (not timed).
class LoopedCapture
{
public:
    LoopedCapture(const char* sceneText, double micRate, int micBlock) : rate(micRate), block(micBlock)
    {
        const tervik::sim::SimScene scene = tervik::sim::parseScene(sceneText);
        tervik::sim::SceneRenderer renderer(scene, micRate, 84, 1);
        const int frames = static_cast<int>(micRate) + micBlock;
        std::vector<float> interleaved(static_cast<std::size_t>(frames) * 84);
        renderer.render(interleaved.data(), frames);
        channels.assign(84, std::vector<float>(static_cast<std::size_t>(frames)));
        for (std::size_t t = 0; t < static_cast<std::size_t>(frames); ++t)
            for (std::size_t c = 0; c < 84; ++c)
                channels[c][t] = interleaved[t * 84 + c];
        buffers.assign(84, std::vector<float>(static_cast<std::size_t>(micBlock)));
        for (auto& b : buffers)
            pointers.push_back(b.data());
    }

    // The block starting at frame t (modulo one second) in the device's buffers.
    const float* const* at(std::int64_t t)
    {
        const std::size_t offset = static_cast<std::size_t>(t % static_cast<std::int64_t>(rate));
        for (std::size_t c = 0; c < 84; ++c)
            std::copy_n(channels[c].data() + offset, block, buffers[c].data());
        return pointers.data();
    }

private:
    double rate;
    int block;
    std::vector<std::vector<float>> channels, buffers;
    std::vector<const float*> pointers;
};
} // namespace tervik::bench
