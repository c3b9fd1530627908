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
    // Crossover: the frequency at which the order's weight falls to this level.
    static constexpr double kCrossoverLevelDb = -16.0;

    // Designs the roll-offs of orders 0..kMaxOrder and evaluates them on the
    // bins of a size-fftSize transform at the filter rate.
    explicit RollOffs(int fftSize);

    // r_n at bin k (0..fftSize/2).
    cd at(int order, int bin) const { return r_[std::size_t(order) * bins_ + bin]; }
    double crossover(int order) const { return crossover_[order]; }
    // Taps -99..99 of H_n (index t + 99).
    const std::vector<double>& filter(int order) const { return taps_[order]; }

private:
    int bins_;
    std::vector<cd> r_;
    std::vector<double> crossover_;
    std::vector<std::vector<double>> taps_;
};
} // namespace tervik::beamdesign
