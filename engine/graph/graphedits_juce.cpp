#include "graph/graphedits_juce.h"

#include "core/errorcodes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <system_error>

namespace tervik
{
void applyViewOutput(InputState& state, bool on)
{
    if (!on)
    {
        state.eraseOutput(kViewSlot);
        return;
    }
    auto view = state.makeOutput(kViewSlot);
    view->LF = 0;
    view->bufferSize = kViewRing;
    view->setBeamformer(kViewBeamformer);
}

std::optional<OutputRate> planOutputRate(double rate, int blockFrames, double spectrumSeconds,
                                         int oversample) noexcept
{
    if (!(rate > 0.0) || !std::isfinite(rate) || blockFrames <= 0) return std::nullopt;
    OutputRate r;
    r.rate = rate;
    r.procInterval = blockFrames / rate;
    r.nIntervalBuffer =
        static_cast<std::int32_t>(std::min(std::ceil(spectrumSeconds / r.procInterval), double(INT_MAX)));
    r.bufferSize = std::max<std::int64_t>(16 * static_cast<std::int64_t>(blockFrames),
                                          static_cast<std::int64_t>(std::min(rate / 20.0, double(INT_MAX))));
    r.maxDly = static_cast<double>(r.bufferSize) / rate;
    r.oversample = oversample;
    return r;
}

void applyOutputRate(InputState& state, const OutputRate& rate, bool clock)
{
    OutputState& out0 = *state.outputs.at(kMonitorSlot);
    out0.bufferSize = rate.bufferSize;
    out0.oversample = rate.oversample;
    out0.readerRate = static_cast<float>(rate.rate); // its kernels stop below the reader's Nyquist frequency
    state.procInterval = rate.procInterval;
    state.nIntervalBuffer = rate.nIntervalBuffer;
    if (!clock) return;
    ClockState& clock0 = *state.clocks.at(0);
    // The longest block sets the clock's period; shorter ones count their frames.
    clock0.pnom = rate.procInterval;
    clock0.outputRate = rate.rate;
    clock0.T = 10;
    clock0.p = 1e-4;
    clock0.maxDly = rate.maxDly;
}

std::string GraphEdits::Outcome::error() const
{
    if (changeError.empty()) return rebuildError;
    return rebuildError.empty() ? changeError : changeError + "; " + rebuildError;
}

GraphEdits::Outcome GraphEdits::run(InputSlot& target, const std::function<void(InputState&)>& change)
{
    Outcome outcome;
    try
    {
        InputState::Token token(state.mutex, target, state);
        try
        {
            change(state);
        }
        catch (...)
        {
            // What the change did before it failed is rebuilt all the same.
            outcome.changeError = exceptionText();
        }
        token.release();
    }
    catch (...)
    {
        outcome.rebuildError = exceptionText();
    }
    return outcome;
}

GraphEdits::Outcome GraphEdits::edit(const std::function<void(InputState&)>& change)
{
    return run(slot, change);
}

GraphEdits::Outcome GraphEdits::editOutputsOfCurrent(const std::function<void(InputState&)>& change)
{
    InputSlot target;
    target.store(slot.load());
    return run(target, change);
}

GraphEdits::Outcome GraphEdits::rebuild()
{
    return edit([](InputState&) {});
}

GraphEdits::Outcome GraphEdits::setMicrophone(const std::string& serial)
{
    return edit(
        [&](InputState& s)
        {
            if ((s.serialNumber.empty() && !s.anyDev) || serial.empty()) return;
            s.recording = nullptr; // live input
            s.serialNumber = serial;
            s.anyDev = false;
        });
}

namespace
{
// Output slot i, or null.
OutputState* slotOf(InputState& s, int i)
{
    return static_cast<std::size_t>(i) < s.outputs.size() ? s.outputs[static_cast<std::size_t>(i)].get()
                                                          : nullptr;
}
} // namespace

GraphEdits::Outcome GraphEdits::setBeamformer(const std::string& name,
                                              const std::string& preferredOrientation)
{
    return edit(
        [&](InputState& s)
        {
            OutputState* out0 = slotOf(s, kMonitorSlot);
            if (out0 == nullptr) return;
            out0->setBeamformer(name); // keeps the orientation by name, else orientation 0
            try
            {
                out0->setOrientation(preferredOrientation);
            }
            catch (...)
            {
                // this beamformer lacks it, or none is preferred
            }
        });
}

GraphEdits::Outcome GraphEdits::setOrientation(const std::string& name)
{
    return edit(
        [&](InputState& s)
        {
            if (OutputState* out0 = slotOf(s, kMonitorSlot)) out0->setOrientation(name);
            if (OutputState* view = slotOf(s, kViewSlot))
            {
                try
                {
                    view->setOrientation(name);
                }
                catch (const std::error_code&)
                {
                    view->orientation = 0; // the view's beamformer lacks it
                }
            }
        });
}

GraphEdits::Outcome GraphEdits::setLowCut(float hz)
{
    return edit(
        [hz](InputState& s)
        {
            if (OutputState* out0 = slotOf(s, kMonitorSlot)) out0->LF = hz;
        });
}

GraphEdits::Outcome GraphEdits::setPresence(float hz)
{
    return edit(
        [hz](InputState& s)
        {
            if (OutputState* out0 = slotOf(s, kMonitorSlot)) out0->presence_f = hz;
        });
}

GraphEdits::Outcome GraphEdits::setOutputRate(const OutputRate& rate, bool live)
{
    return edit(
        [&](InputState& s)
        {
            applyOutputRate(s, rate, live);
            if (live) s.start = true;
        });
}

GraphEdits::Outcome GraphEdits::setRunning(bool start)
{
    return edit([start](InputState& s) { s.start = start; });
}

GraphEdits::Outcome GraphEdits::setViewOutput(bool on)
{
    return edit([on](InputState& s) { applyViewOutput(s, on); });
}
} // namespace tervik
