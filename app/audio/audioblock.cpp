/*
 * Arithmetic with no device: how far a playback block moves and feeds, and the sizes a device
 * start plans.
 */
#include "audio/audioblock.h"

#include <algorithm>
#include <climits>
#include <cmath>

PlaybackFeed::Step PlaybackFeed::next(double seconds, float fs) const noexcept
{
    Step s;
    s.start = playPos.load();
    // With playPos 1000 and a 512-frame block at 48 kHz (0.010667 s) of a 44.1 kHz file, 470.4 is
    // added, giving newPos 1470.4 and want 1476.
    s.newPos = s.start + static_cast<double>(static_cast<float>(seconds) * fs);
    s.want = static_cast<std::int64_t>(s.newPos + 6.0);
    s.frames = s.want - fetchedTo.load();
    return s;
}

std::optional<DeviceStartPlan> planDeviceStart(double rate, int blockFrames, bool live,
                                               float recordingRate) noexcept
{
    // A 44.1 kHz recording on a 48 kHz device gives 2; 48 kHz on 48 kHz, or any live start, gives
    // 1.
    const int oversample =
        !live && recordingRate <= 48000.0f && static_cast<double>(recordingRate) != rate ? 2 : 1;
    const auto figures = tervik::planOutputRate(rate, blockFrames, live ? 0.5 : 2.0, oversample);
    if (!figures) return std::nullopt;
    DeviceStartPlan p;
    static_cast<tervik::OutputRate&>(p) = *figures;
    p.live = live;
    p.blockFrames = blockFrames;
    p.pnom = p.procInterval;
    return p;
}

std::int64_t liveMonitorRing(const DeviceStartPlan& plan, double microphoneRate) noexcept
{
    const double rows =
        std::ceil(microphoneRate * plan.oversample * (plan.maxDly + 2 * plan.procInterval + 0.005));
    // The negated test also sends NaN to the plan's bufferSize.
    if (!(rows < 1e12)) return plan.bufferSize;
    return std::max(plan.bufferSize, static_cast<std::int64_t>(rows));
}
