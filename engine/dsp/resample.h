// Resamplers that read a rendered output's frame ring at positions and rates of the
// consumer's choosing: the six-tap interpolator for the audio paths, and a nearest-
// earlier-frame pick of the newest frames for meters and the sound-field view.
//
// Ring positions are row indices of the ring (frames at the ring's own rate),
// fractional where stated. A row is read only while the ring holds it: rows with a
// negative index, rows already overwritten and rows not yet written read as zero.
#pragma once

#include "core/cyclicalbuffer.h"

namespace tervik
{
// The six-tap interpolator's window: point p reads rows floor(p + 0.5) - 3 to
// floor(p + 0.5) + 2, and its reader ends kResampleReach rows past the point.
inline constexpr int kResampleTaps = 6;
inline constexpr int kResampleReach = 3;

// Writes `frames` frames of `chans` floats to out (frame-major, interleaved: sample c
// of frame j at out[j * chans + c]); frame j is the ring interpolated at position
// pos + j * step with the six-tap quintic weights. A position p yields the signal at
// p - 0.5 (a constant half-frame delay): p = k + 0.5 gives row k exactly. A negative
// pos starts at 0 (only the start is clamped). Rows not held contribute nothing; the
// rows that are held keep their weights. Channels beyond the ring's row width, and
// frames at a position that is not a finite number, stay zero. The reader's position
// ends three rows past the last frame's interpolation point.
// Any consumer thread (one per reader); lock-free, no allocation.
void resample(CyclicalBufferReader<float>& reader, float* out, double pos, double step, int frames,
              int chans) noexcept;

// The band-limited reader's window: point p reads rows floor(p - 0.5) - 7 to
// floor(p - 0.5) + 8, so its reader ends kBandLimitedReach rows past p - 0.5.
inline constexpr int kBandLimitedTaps = 16;
inline constexpr int kBandLimitedReach = 8;

// As resample(), with a 16-tap Kaiser-windowed sinc (cutoff at half the ring's
// rate, beta 11.8) instead of the six-tap interpolator, for consumers that read
// an output whose kernels band-limit it (dsp/bandlimit.h) at another rate: for a
// ring holding nothing above a quarter of its rate (24 kHz at 96 kHz), the
// images and the passband error of every position stay below -105 dB, where the
// six-tap read errs by -48 dB at 20 kHz and -34 dB at 24 kHz. Positions keep
// resample()'s half-frame delay (p = k + 0.5 gives row k exactly), so the two
// read the same instants; the other rules are resample()'s too. Any consumer
// thread (one per reader); lock-free, no allocation.
void resampleBandLimited(CyclicalBufferReader<float>& reader, float* out, double pos, double step, int frames,
                         int chans) noexcept;

// Writes n frames of the ring's row width to dst (frame-major, interleaved), covering
// the newest ceil(n * ratio) rows of the ring, ratio = inputFs / rate (single
// precision): frame j is the row floor(j * ratio) after the oldest of them, the nearest
// earlier frame of the re-timed signal. Every frame is written: zeros where the ring
// has no row (not yet produced that many rows, overwritten, or an unusable ratio).
// Moves no persistent position. inputFs is the rendering input's rate, without the
// oversampling factor. Any consumer thread; lock-free, no allocation.
void quickResampleRing(const CyclicalBufferWriter<float>& ring, float inputFs, float rate, int n,
                       float* dst) noexcept;
} // namespace tervik
