// Band limits of rendered outputs: a zero-phase Kaiser-windowed low-pass folded
// into an output's kernels, so that a consumer reading the output below its
// rendering rate finds nothing above its Nyquist frequency, and so that no
// kernel carries anything above the filter sets' design band (the filters end
// at fsEff / 2, 19.2 to 20.8 kHz from 0 to 45 degrees C; above it the kernels
// held only the continuation of the top bin). docs/output.md explains the
// choices and their figures.
//
// Sizes (all at fs, the kernels' rate, the input's): room = taps an input half
// carries beyond the filters' own kernel length Tk, so T = Tk + room. A beam's
// kernel (Tk taps, as without a band limit) is delayed by room / 2 taps and
// convolved with the low-pass of at most room + 1 taps: it fills T exactly. Every
// beam on an input with room takes that delay, whatever its reader's rate and
// whether it has a band limit, so its latency does not depend on them. The raw
// array's kernel (a delayed impulse) keeps its delay: the low-pass is centred
// on it.
//
// Everything here runs on the set-up thread and allocates; nothing throws but
// std::bad_alloc.
#pragma once

#include <complex>
#include <vector>

namespace tervik
{
inline constexpr double kBandPass = 20000.0;         // passband edge, Hz
inline constexpr double kBandDesignStop = 24000.0;   // stop band of readers at 48 kHz and above, Hz
inline constexpr double kBandSharpestStop = 22050.0; // the lowest standard reader's (44.1 kHz) Nyquist, Hz
inline constexpr double kBandAttenuation = 100.0;    // dB at the sharpest design's stop band
inline constexpr double kBandMaxAttenuation = 140.0; // dB: below this, float kernels round anyway

// One output's band limit.
struct BandLimit
{
    double pass = 0.0;        // passband edge, Hz (the low-pass is 1 to within 10^(-attenuation/20) below it)
    double stop = 0.0;        // the stop band starts here, Hz
    double attenuation = 0.0; // dB from stop on
    // The low-pass, taps 0 .. M-1 (M odd) centred on tap (M - 1) / 2, unit gain at
    // DC; empty = no band limit.
    std::vector<double> lowPass;

    explicit operator bool() const noexcept { return !lowPass.empty(); }

    // The low-pass delayed by `delay` taps on bins 0 .. L/2 of a size-L transform
    // at fs, exactly the transform of its taps below `stop`, 0 from `stop` on;
    // without a low-pass, the delay alone on every bin.
    std::vector<std::complex<float>> response(int L, double fs, int delay) const;
    // The highest bin of a size-L transform at fs that response() leaves non-zero.
    int topBin(int L, double fs) const noexcept;
};

// Taps of room an input half at fs carries for the band limit: the length less
// one of the sharpest standard design (pass 20 kHz, stop 22.05 kHz,
// kBandAttenuation; even). 302 at 96 kHz, 152 at 48 kHz.
int bandLimitRoom(double fs) noexcept;

// The band limit of an output whose kernels run at fs (the input's rate), are
// rendered at fs x U and are read at readerRate Hz, in `room` taps. Beams (raw
// false): stop = min(readerRate / 2, 24 kHz, fs / 2); pass = 20 kHz, or lower
// when the room cannot hold the transition at kBandAttenuation (readers below
// 44.1 kHz); the attenuation as high as the room allows, at most
// kBandMaxAttenuation. The raw array (raw true): only when readerRate / 2 is
// below fs / 2, with stop = readerRate / 2 and the same rule for pass. No band
// limit (empty) for a reader rate that is not a positive number (an output
// whose consumer has not said: the sound-field view's, the recorder's) or
// room < 2.
BandLimit bandLimitFor(double fs, int U, double readerRate, bool raw, int room);
} // namespace tervik
