#include "monitorfeed.h"

#include "core/parallel.h"
#include "graph/graphedits_juce.h"
#include "graph/inputs.h"
#include "graph/output.h"

#include <algorithm>
#include <mutex>

MonitorFeed::Outputs MonitorFeed::outputsOf(tervik::InputBase& input)
{
    Outputs o;
    const std::lock_guard lock(input.outputMutex);
    const auto& list = input.outputs;
    if (list.size() > static_cast<std::size_t>(tervik::kMonitorSlot)) o.monitor = list[tervik::kMonitorSlot];
    if (list.size() > static_cast<std::size_t>(tervik::kViewSlot)) o.view = list[tervik::kViewSlot];
    return o;
}

MonitorFeed::Tick MonitorFeed::tick(const Outputs& outputs)
{
    Tick t;
    if (const auto& monitor = outputs.monitor)
    {
        t.meters = true;
        t.meterChannels = std::max(monitor->filter ? monitor->filter->beams : 0, 0);
        meters.assign(static_cast<std::size_t>(kMeterFrames) * static_cast<std::size_t>(t.meterChannels),
                      0.0f);
        if (t.meterChannels > 0)
            tervik::quickResample(*monitor, static_cast<float>(kRate), kMeterFrames, meters.data(), 0);
    }
    // The view output: rendered here from the spectra the audio thread made.
    const auto& v = outputs.view;
    if (v && v->filter && v->filter->beams == kViewChannels)
    {
        v->proc(tervik::ParallelPool::single);
        ++rendered;
        view.assign(static_cast<std::size_t>(kViewFrames) * kViewChannels, 0.0f);
        tervik::quickResample(*v, static_cast<float>(kRate), kViewFrames, view.data(), 0);
        t.view = true;
    }
    return t;
}
