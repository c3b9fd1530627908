// Beamformer kernel set-up: from a beamformer's filter sets in the product
// configuration to the convolution kernels and IIR cascades of one output.
//
// Every kernel (beam b, capsule c) is the product of three per-bin stages on a
// transform of size N: 0, a circular advance by the truncation shift with the
// gain of the transform pair removed; 1, the presence peak; 2, the measured
// filter resampled to the temperature's effective filter rate. docs/output.md
// explains the steps.
#pragma once

#include "fft.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace tervik
{
struct ConfigFile;

// The product of per-bin stage spectra, kept with its prefix products so that
// replacing the last stage costs one product per bin.
//
// stageSpectra and prefix: `stages` rows of size/2 + 1 bins each, row-major
// (bin k of row s at s * (size/2 + 1) + k). prefix row s = stage 0 x ... x
// stage s, bin by bin; the composed spectrum is prefix row `top`.
class ComposeIR
{
public:
    int size = 0;   // N, the transform size of the spectra
    int stages = 0; // number of stages (3 in the output filter)
    int top = 0;    // highest stage whose prefix row is current
    std::vector<std::complex<float>> stageSpectra;
    std::vector<std::complex<float>> prefix;

    // top = 0; with size and stages non-zero, sizes both vectors to
    // stages * (size/2 + 1) and sets every entry to 1. Set-up; allocates.
    void reset();

    // Copies size/2 + 1 bins from X into stage s and brings the prefix rows up to
    // date (rows above the previous top first take the previous top's row). An s
    // outside 0 .. stages-1 changes nothing. The output's render thread (kernel
    // refresh) or set-up: no allocation.
    void setH(int s, const std::complex<float>* X) noexcept;

    // The composed spectrum, size/2 + 1 bins (prefix row top).
    std::complex<float>* composed() noexcept { return prefix.data() + std::size_t(top) * bins(); }
    const std::complex<float>* composed() const noexcept { return prefix.data() + std::size_t(top) * bins(); }
    std::size_t bins() const noexcept { return std::size_t(size / 2 + 1); }
};

// Scratch of the truncation search: the energy profile over the N taps of all
// composed kernels, and the shift that keeps the T taps holding most of it.
class Trunc
{
public:
    // N >= 1. Set-up; allocates (one size-N transform, two vectors of N floats).
    explicit Trunc(int N);

    FFT fft;                   // size N, one channel
    std::vector<float> energy; // N: sum over kernels of tap^2, tap index 0 .. N-1
    std::vector<float> buffer; // N: taps of the kernel last added

    // Adds the squared taps of one spectrum (N/2 + 1 bins, read only) to
    // `energy`. Returns false, adding nothing, when a bin's real part is NaN.
    bool add(std::complex<float>* H);

    // Circular centroid of `energy`, in taps: N * atan2(sum e sin, sum e cos) / 2 pi,
    // in (-N/2, N/2].
    float getCentroid() const;

    // First tap of the T-tap window: the whole circle cut opposite the centroid,
    // then narrowed by dropping the end with less energy (the left one on a tie)
    // until T taps remain. T >= N keeps the whole circle.
    int window(int T) const;
};

// The taps of one beamformer orientation, read from its filter sets.
struct BeamTaps
{
    int taps = 0;          // taps per filter: frames of the filter-set files; 0 for none
    int nchin = 0;         // capsules per beam (the configuration's "nchin")
    int beams = 0;         // output channels (nchin for the raw array)
    float k = 0.0f;        // the filter sets' k (rad/m), see ConfigFile::getBeamDims
    bool raw = false;      // the raw array: no filters, capsule i to output i
    std::vector<bool> lfe; // per beam, the beam's "LFE" flag
    // taps x beams x nchin floats, frame-major: tap t of beam b, capsule c at
    // (t * beams + b) * nchin + c.
    std::vector<float> data;
};

// Reads the taps of beamformer bf, orientation orient from the configuration
// and its filter sets. Consecutive beams naming the same file read it once.
// Every fault of the configuration or a file is error 9 ("Config file error"):
// "beams" missing or false, "nchin" missing, 0 or other than `channels`, a file
// that is missing or not WAVE, one whose frame count differs from the first
// beam's file or is 0, whose channel count is not a multiple of "nchin", whose
// data holds fewer than frames x channels samples, or a "channel" outside the
// file's beams. An orientation without beams gives beams = 0 and no taps,
// except for the raw array ("Raw array input"), which gives beams = nchin.
// Set-up thread; allocates.
BeamTaps loadBeamTaps(const ConfigFile& config, int bf, int orient, int channels);
} // namespace tervik
