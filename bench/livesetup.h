// The live input the benchmarks measure: the simulated microphone opened by a
// graph rebuild with one monitor output, as the application and the plug-in
// build it; `more` adds outputs in the same edit. Allocates; benchmark
// programs only.
#pragma once

#include "graph/deviceinput_juce.h"
#include "graph/inputstate.h"
#include "graph/output.h"

#include <functional>
#include <memory>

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
} // namespace tervik::bench
