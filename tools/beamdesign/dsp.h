// Small numeric helpers of the design tool: a radix-2 FFT in double precision
// and the frequency shapes shared by the design stages.
#pragma once

#include <complex>
#include <vector>

namespace tervik::beamdesign
{
using cd = std::complex<double>;

// In-place complex FFT of a power-of-two size; forward uses exp(-2 pi i k n / N),
// the inverse is unscaled.
void fft(std::vector<cd>& x, bool inverse);

// Roll-off towards the top of the filter grid: 1 up to 18.6 kHz, a raised
// cosine down to 0 at the grid's Nyquist frequency (20101 Hz). The grid's
// frequencies scale with the speed of sound: at 0 degrees C the flat band
// reaches 17.8 kHz and the roll-off costs 0.4 dB at 18 kHz.
double topRollOff(double frequencyHz);

// Smooth saturation of a gain: x for small x, 1 for large x (x >= 0).
double softLimit(double x);
} // namespace tervik::beamdesign
