// The document's gain fader in the settings' terms: positions on the widget
// kit's fader scale (faderScale, +50 dB at the top, -90 dB at the bottom, knee
// -50 dB at 0.1) and the linear gain the audio callback applies. The fader's
// value is a position from 0 to 1; its bottom is a gain of exactly 0. The
// mapping is the scale's own (VU::levelToPosition, VU::positionToLevel), the
// one the monitor panel's fader uses.
//
// Plain functions; any thread; no allocation.
#pragma once

// Position of a linear gain on the scale, 0 to 1; 0 below 1e-12 and for a
// gain that is not a finite number.
double faderPositionOfGain(float gain) noexcept;

// Gain of a position: 0 at exactly 0, else the scale's inverse mapping.
float gainOfFaderPosition(double position) noexcept;

// The largest gain the fader can show (its top, +50 dB).
float largestFaderGain() noexcept;
