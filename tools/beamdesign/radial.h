// Per-order roll-off of the spherical-harmonic orders ("radial filters").
//
// Order n of a plane wave reaches the capsules with the weight (2n+1) i^n b_n,
// which falls like (ka)^n at low frequencies. Extracting it needs the inverse
// of that weight: an integrator of order n, far longer than the filters, at
// the low end, and a growing gain at the high end (b_n falls like 1/ka).
// For each order the tool therefore designs one short filter H_n (taps -99..99
// at the filter rate, energy beyond +-90 penalised) whose product with the
// order's weight follows a zero-phase high-pass of order n+1 at the order's
// crossover, a soft gain limit and the roll-off towards 20 kHz. The realised
// product r_n(f) = H_n(f) (2n+1) i^n b_n is what every beam's order-n part is
// scaled by, so each order's contribution is as short as H_n is.
//
// The first order has a second form for the beams that the engine compacts
// (engine/dsp/compaction.h): their output's cascade carries the de-emphasis
// shelf D5, whose integrator below 1 kHz is exactly the first order's 1/ka,
// so their taps hold Y_1 = H_1 / D5 only. That filter is short however low
// the first order reaches, and r_1 = Y_1 D5 (3 i b_1) is flat down to the
// output's low cut instead of rippling above a crossover that 199 taps cannot
// hold (+-1.1 dB from 250 Hz to 1.5 kHz with the crossover at 117 Hz).
#pragma once

#include "dsp.h"

#include <vector>

namespace tervik::beamdesign
{
class RollOffs
{
public:
    static constexpr int kMaxOrder = 8;
    static constexpr double kGainLimitDb = 20.0; // above the crossovers
    // Order 0 needs at most 23.7 dB, at the grid's Nyquist frequency: a limit
    // above it leaves the omnidirectional part whole up to the top roll-off.
    static constexpr double kOrderZeroGainLimitDb = 34.0;
    // Crossover: the frequency at which the order's weight falls to this level.
    static constexpr double kCrossoverLevelDb = -17.5;

    // Designs the roll-offs of orders 0..kMaxOrder and evaluates them on the
    // bins of a size-fftSize transform at the filter rate.
    explicit RollOffs(int fftSize);

    // r_n at bin k (0..fftSize/2).
    cd at(int order, int bin) const { return r_[std::size_t(order) * bins_ + bin]; }
    // r_1 of a compacted beam, Y_1 D5 (3 i b_1), at bin k; at bin 0 its limit.
    cd compactedFirstAt(int bin) const { return compacted_[std::size_t(bin)]; }
    double crossover(int order) const { return crossover_[order]; }
    // Taps -99..99 of H_n (index t + 99).
    const std::vector<double>& filter(int order) const { return taps_[order]; }

private:
    int bins_;
    std::vector<cd> r_;
    std::vector<double> crossover_;
    std::vector<std::vector<double>> taps_;
    std::vector<cd> compacted_;
};
} // namespace tervik::beamdesign
