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
