// Compaction of integrating filters: a beam whose taps carry a slope across
// tap 0 (the tail of an integrator) has its filters divided by the 1000 Hz
// de-emphasis shelf D5 on the filters' own grid, and its IIR cascade puts the
// shelf back at the output rate (docs/output.md, kernel set-up step 3).
//
// What a compacted filter stands for: the taps y that the division gives,
// followed by D5. The division runs on the circle of `taps` points, where it
// is exact at every bin but 0; at bin 0, the shelf's pole, the taps' sum
// passes unchanged. The rendered response is then DTFT(y)(f) D5(f) at every
// frequency, not only at the circle's bins, and a filter written as the
// inverse (H_k = Y_k D5_k for k > 0, H_0 = Y_0) renders y D5 exactly. The
// filter-set design writes its integrating beams so (docs/array-model.md), and
// builds with this unit to check them.
//
// Set-up thread (the kernel set-up, the design tool, tests); everything here
// allocates only where its comment says so.
#pragma once

#include "fft/fft.h"

#include <complex>
#include <vector>

namespace tervik
{
// The emphasis frequency of compacted beams, Hz.
constexpr float kEmphasisHz = 1000.0f;

// D5 at frequencyHz on a grid of `rate` Hz: the shelf (z - a) / (z - 1) with
// a = exp(-2 pi kEmphasisHz / rate), unit gain at Nyquist, the design
// Deemphasis(0, 0, 0, false, kEmphasisHz, rate) evaluated in double at
// z = exp(2 pi i f / rate). Infinite at 0 Hz. Allocates (the design).
std::complex<double> deemphasisShelf(double frequencyHz, double rate);

// The compaction test over C filters of n taps, capsule-major (tap t of filter
// c at rows[c * n + t]): a linear ramp across the half of the taps around tap
// 0 (taps 3n/4 .. n-1 and 0 .. n/4 for odd n), its squared correlation summed
// over the filters, against their energy there. True when the ramp wins: the
// high-pass would leave the slope in the FIR. No allocation.
bool carriesLowSlope(const float* rows, int C, int n) noexcept;

// Divides a beam's C filters of `taps` taps by D5 on the circle at the
// filters' rate fsEff, all capsules in one channel-interleaved transform (each
// channel's result is the same as alone). taps >= 1, C >= 1.
class Deemphasiser
{
public:
    // Set-up; allocates (the transform, the bins).
    Deemphasiser(int taps, int C, float fsEff);

    // rows: C rows of taps (capsule-major); the compacted taps go to frames
    // (taps x C, frame-major: capsule c of tap t at t * C + c). Both hold
    // taps x C floats. No allocation.
    void apply(const float* rows, float* frames);

private:
    const int taps, C;
    FFT fft;
    std::vector<std::complex<float>> divisor; // taps/2 + 1: taps D5 at the circle's bins, bin 0: taps
    std::vector<std::complex<float>> bins;    // (taps/2 + 1) x C, channel-interleaved
};
} // namespace tervik
