// The document's gain fader: positions on the fader's dB scale (faderScale,
// +50 dB at the top, -90 dB at the bottom, knee -50 dB at 0.1) and the linear
// gain the audio callback applies. The fader's value is a position from 0 to 1;
// its bottom is a gain of exactly 0.
//
// Plain functions; any thread; no allocation.
#pragma once

// Position of a linear gain: 20 log10 g computed in single precision as
// logf(g) * 20 / 2.3025851, placed on the scale and clamped to 0..1; 0 below
// 1e-12 and for a gain that is not a number.
double faderPositionOfGain(float gain) noexcept;

// Gain of a position: -9999 dB at exactly 0, else the scale's inverse mapping;
// gain = expf of (dB / 20) x 2.302585093, the product formed in double precision
// and rounded to single precision before the exponential.
float gainOfFaderPosition(double position) noexcept;

// The largest gain the fader can show (its top, +50 dB).
float largestFaderGain() noexcept;
