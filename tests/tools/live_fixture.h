// What the two end-to-end runs of the live monitor share: the application's
// live description, the analysis of a rendered block against the clock's span,
// and copying an output's ring rows out as a document timer would.
#pragma once

#include "graph/inputstate.h"
#include "graph/output.h"

#include "helpers.h"

#include "simhost.h"
#include "simview.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace live
{
constexpr double kPi = std::numbers::pi;
constexpr double kDeviceRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kInterval = kBlock / kDeviceRate;
constexpr double kMicRate = 96000.0;
constexpr int kTapChannels = 5; // the cardioid, then W, Y, Z, X

using helpers::dB;

// The application's live description: one clock, the microphone started.
using tervik::sim::describeLive;
static_assert(tervik::sim::ViewFeed::kDeviceRate == kDeviceRate &&
              tervik::sim::ViewFeed::kDeviceBlock == kBlock);

inline std::shared_ptr<tervik::OutputState> output(tervik::InputState& s, int slot, const char* beamformer,
                                                   std::int64_t ring)
{
    auto o = s.makeOutput(slot);
    o->setBeamformer(beamformer);
    o->bufferSize = ring;
    return o;
}

// Complex amplitude of the sinusoid at hz over n samples of channel c, by a
// direct DFT in double.
inline std::complex<double> amplitude(const float* x, int channels, int c, int n, double hz, double rate)
{
    std::complex<double> sum = 0;
    for (int i = 0; i < n; ++i)
        sum += double(x[std::size_t(i) * std::size_t(channels) + std::size_t(c)]) *
               std::polar(1.0, -2 * kPi * hz * i / rate);
    return 2.0 * sum / double(n);
}

// A sine of hz in channel c of a tapped block, demodulated at the microphone
// times the clock gave the block's frames (frame j at start + j (end - start) /
// N, Hann window): for a steady source the result has the same phase and
// magnitude in every block that holds exactly the clock's stretch of the
// microphone's signal.
inline std::complex<double> residual(const tervik::sim::LiveMonitor& monitor,
                                     const tervik::sim::LiveMonitor::Block& b, int channel, double hz)
{
    const float* x = monitor.tap.data() + b.tapFrame * monitor.tapChannels;
    const double dt = (b.end - b.start) / kBlock;
    std::complex<double> sum = 0;
    for (int j = 0; j < kBlock; ++j)
    {
        const double w = 0.5 - 0.5 * std::cos(2 * kPi * (j + 0.5) / kBlock);
        sum += w * double(x[std::size_t(j) * std::size_t(monitor.tapChannels) + std::size_t(channel)]) *
               std::polar(1.0, -2 * kPi * hz * (b.start + j * dt));
    }
    return 2.0 * sum / (kBlock / 2.0);
}

// The worst phase (rad) and level (dB) of a set of residuals against their
// median phase and magnitude. Needs at least one residual.
struct Spread
{
    double phase = 0, level = 0;
};
inline Spread spread(const std::vector<std::complex<double>>& r)
{
    std::vector<double> phases, mags;
    for (const auto& v : r)
        phases.push_back(std::arg(v * std::conj(r.front()))), mags.push_back(std::abs(v));
    const std::size_t mid = r.size() / 2;
    std::nth_element(phases.begin(), phases.begin() + std::ptrdiff_t(mid), phases.end());
    std::nth_element(mags.begin(), mags.begin() + std::ptrdiff_t(mid), mags.end());
    const std::complex<double> centre = std::polar(1.0, phases[mid]) * r.front() / std::abs(r.front());
    Spread s;
    for (const auto& v : r)
    {
        s.phase = std::max(s.phase, std::abs(std::arg(v * std::conj(centre))));
        s.level = std::max(s.level, std::abs(dB(std::abs(v) / mags[mid])));
    }
    return s;
}

// Copies the rows [from, to) of an output's ring into dst (rows x width, from
// ring row `origin` on); rows the ring no longer holds are counted.
inline std::int64_t copyRows(const tervik::Output& out, std::int64_t from, std::int64_t to,
                             std::int64_t origin, std::vector<float>& dst)
{
    const std::size_t width = std::size_t(out.ring.getRowWidth());
    std::int64_t lost = 0;
    std::int64_t position = from, cursor = from - origin; // cursor: dst row of the next run
    out.ring.extractProcess(
        int(to - from),
        [&](int count, float* rows)
        {
            if (count <= 0) return;
            if (rows)
                std::copy(rows, rows + std::size_t(count) * width,
                          dst.begin() + std::ptrdiff_t(cursor * std::int64_t(width)));
            else
                lost += count;
            cursor += count;
        },
        position);
    return lost;
}
} // namespace live
