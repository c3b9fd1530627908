// Frequency-response resampling: a measured impulse response kept as a finely
// sampled half spectrum and evaluated on the bins of a transform of another size
// and rate, for the temperature-scaled convolution kernels.
#pragma once

#include "fft/fft.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace tervik
{
// Temperatures the in-band metadata can carry (signed 8.8 fixed point), degrees C.
inline constexpr float kMinTemperature = -128.0f;
inline constexpr float kMaxTemperature = 127.99609375f;

// Speed of sound in m/s, 331.3 * sqrt(1 + T / 273.15) in single precision, with the
// temperature clamped to kMinTemperature .. kMaxTemperature (infinities too) and
// NaN taken as 25 degrees C (the filter sets' nominal): whatever the
// metadata says, the result is finite and positive (241 .. 409 m/s).
// Any thread, no allocation.
float speedOfSound(float celsius) noexcept;

// The filters' effective sample rate in Hz at a temperature: speedOfSound(T)
// times k * 0.5 / pi (k in rad/m, from the filter set's dimensions), the product
// in double, returned as float. Finite and positive for every temperature when k
// is; the stretch ratio fs / result is then finite and positive too.
// Any thread (the audio thread's kernel refresh too), no allocation.
float effectiveFilterRate(float celsius, float k) noexcept;

// Continues a spectrum as a geometric series: for each channel c (of `channels`
// interleaved), X[(k-1)*channels + c] = X[c - channels] * q^k for k = 1 .. count,
// with q = r[c]^p = exp(p * (log|r[c]| + j arg r[c])) in single precision. The
// entry just before X is read, so X must not be the start of its array. A zero
// r[c] continues with zeros; so does a q that is not finite (p <= 0 with a zero
// r, overflow). Any thread, no allocation.
void xpol(std::complex<float>* X, int count, const std::complex<float>* r, float p, int channels) noexcept;

// One impulse response (or several interleaved ones) held as the half spectrum
// of a zero-padded transform of size S, and evaluated at any frequency scale with
// the six-tap quintic interpolator, continued geometrically above the stored band.
class Resample_IRF
{
public:
    // Builds the stored spectrum from n taps per channel, interleaved (tap t of
    // channel c at taps[t * channels + c]); a null taps pointer means all zero.
    // n <= 0 or channels <= 0 leaves an empty object, whose get writes zeros.
    // Set-up thread (allocates, transforms); throws std::bad_alloc, and
    // std::overflow_error for n above some 17 million taps.
    void setTaps(const float* taps, int n, int channels);
    // The same with a transform object of the caller's, re-planned only when its
    // size or channel count differs: building many responses of one length
    // plans once. The result is the same as without it.
    void setTaps(const float* taps, int n, int channels, FFT& fft);

    // Builds count single-response objects at once: irfs[c] becomes what
    // irfs[c].setTaps(column c of taps, n, 1) makes, bit for bit, from one
    // multichannel transform (count channels through fft, re-planned when its
    // size or channel count differs). taps holds n x count floats, interleaved
    // (tap t of response c at taps[t * count + c]). Set-up thread (allocates);
    // throws like setTaps, and then leaves every object empty.
    static void setTapsEach(Resample_IRF* irfs, int count, const float* taps, int n, FFT& fft);

    // Writes n/2 + 1 bins times `channels` into X (bin-major, channels
    // interleaved): the response at the bins of a size-n transform, target bin j
    // taken at stored bin j * S / n * ratio. Callers pass ratio = fs / fsEff (see
    // effectiveFilterRate). Bins within the stored band are interpolated, the rest
    // continued from the last one (or zero when continuation is off). A ratio that
    // is not finite and positive, or a size-0 target, writes zeros; n < 0 writes
    // nothing. Never prints; a bin whose window would leave the stored band is
    // clamped to the band's top and counted in clampedBins.
    // The thread that owns the object (the audio thread's kernel refresh too):
    // no allocation, no lock.
    void get(std::complex<float>* X, int n, float ratio) noexcept;

    int getFftSize() const noexcept { return fftSize; }
    int getChannels() const noexcept { return channels; }
    // Bins computed with a clamped window since setTaps (rounding at the top of
    // the stored band). For diagnostics and tests; read on the owner's thread.
    std::uint64_t getClampedBins() const noexcept { return clampedBins; }

    // Entry e of channel c at spectrum[e * channels + c], entries 0 .. S/2 + 6:
    // entry e holds bin e - 2 of the size-S transform, unscaled (entries 0 and 1
    // are the guard bins -2 and -1, the conjugates of bins 2 and 1; entries S/2 + 2
    // and up are the continuation that replaces the Nyquist bin).
    std::vector<std::complex<float>> spectrum;
    // Continue target bins beyond the stored band (true after setTaps).
    bool extrapolate = false;
    // Per channel: the unit phasor of the average ratio between neighbouring
    // stored bins, or 0 when there is none (an all-zero response).
    std::vector<std::complex<float>> binRatio;

private:
    // From the unscaled transform bins of size S (bin m of channel c at
    // B[m * stride + c], m = 0 .. S/2) of C = `channels` responses: fills
    // spectrum and binRatio and sets the sizes. Set-up; allocates.
    void build(const std::complex<float>* B, std::size_t stride, int S, int C);
    static int storedSize(int n);

    int fftSize = 0;  // S, a multiple of 4 (0 = empty)
    int channels = 0; // interleaved responses
    std::uint64_t clampedBins = 0;
};
} // namespace tervik
