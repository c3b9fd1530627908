/*
 * Reads a two-receiver SOFA set through libmysofa and turns it into per-direction, per-ear spectra
 * at the designer's bins. The constructor does all the preparation in one pass: it finds each
 * response's onset, removes their mean, and takes a DFT of each response with its own onset
 * cancelled. It then forms a solid-angle-weighted power average, smooths and floors it, and
 * applies the average's minimum-phase inverse to every spectrum. lookup picks the three nearest
 * measurements and weights per world direction, and target blends those spectra and puts the
 * interpolated onset back. A Lookup is therefore only meaningful with the object that made it.
 */
#include "dummyhead.h"

#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace tervik::beamdesign
{
namespace
{
// Lets unique_ptr release the loaded set with mysofa_free on every exit path, including the throws
// below.
struct SofaDeleter
{
    void operator()(MYSOFA_HRTF* h) const { mysofa_free(h); }
};

// Onset of an impulse response: the first sample reaching 20 % of its peak,
// refined by linear interpolation of the crossing, in samples.
double onset(const float* h, int n)
{
    // For an all-zero response the peak and the level are both 0, so sample 0 already matches and
    // the onset is 0.
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, std::abs(h[i]));
    const float level = 0.2f * peak;
    for (int i = 0; i < n; ++i)
        if (std::abs(h[i]) >= level)
        {
            if (i == 0) return 0.0;
            const double a = std::abs(h[i - 1]), b = std::abs(h[i]);
            // The loop stops at the first sample reaching the level, so a < level <= b and the
            // fraction lies in (0, 1]. Example: level 0.2, previous 0.1, current 0.3 gives i - 1 +
            // 0.5 samples.
            return i - 1 + (level - a) / std::max(1e-30, b - a);
        }
    return 0.0;
}
} // namespace

DummyHead::DummyHead(const std::string& sofaPath, int fftSize) : bins_(fftSize / 2 + 1), fftSize_(fftSize)
{
    int err = 0;
    std::unique_ptr<MYSOFA_HRTF, SofaDeleter> sofa(mysofa_load(sofaPath.c_str(), &err));
    // Both a null result and a nonzero error code count as failure; the libmysofa error code goes
    // into the message.
    if (!sofa || err != MYSOFA_OK)
        throw std::runtime_error("cannot read the dummy head " + sofaPath + " (libmysofa error " +
                                 std::to_string(err) + ")");
    // Everything below indexes two ears per measurement and reads the first sampling rate, so both
    // are required.
    if (sofa->R != 2 || sofa->DataSamplingRate.elements < 1)
        throw std::runtime_error("the dummy head file does not hold two ears");
    // Rewrites SourcePosition in place so each triple reads azimuth, elevation, radius. The
    // direction and ring code below reads entries 0 and 1 of each triple.
    mysofa_tospherical(sofa.get()); // azimuth, elevation in degrees, radius
    count_ = int(sofa->M);
    const int n = int(sofa->N);
    const double rate = sofa->DataSamplingRate.values[0];

    dirs_.resize(count_);
    for (int m = 0; m < count_; ++m)
        dirs_[m] = model::directionFromAzEl(sofa->SourcePosition.values[3 * m],
                                            sofa->SourcePosition.values[3 * m + 1]);

    double common = 0.0;
    for (int e = 0; e < 2; ++e)
    {
        onset_[e].resize(count_);
        for (int m = 0; m < count_; ++m)
        {
            // DataIR is laid out measurement, then receiver, then sample, so response (m, e)
            // starts at (2m + e)·n. The onset is converted from samples to seconds at the file's
            // own rate.
            onset_[e][m] = onset(sofa->DataIR.values + (std::size_t(m) * 2 + e) * n, n) / rate;
            common += onset_[e][m];
        }
    }
    // Mean over all 2·count_ onsets. After subtracting it, onset_ is relative to the common delay
    // and may be negative.
    common /= 2.0 * count_;
    for (int e = 0; e < 2; ++e)
        for (double& t : onset_[e])
            t -= common;

    // Spectra at the design bins with each response's own onset removed.
    const double fs = model::kFilterRate;
    aligned_.assign(std::size_t(count_) * 2 * bins_, 0.0);
    for (int m = 0; m < count_; ++m)
        for (int e = 0; e < 2; ++e)
        {
            const float* h = sofa->DataIR.values + (std::size_t(m) * 2 + e) * n;
            // Adding common back gives the response's full onset in file time. This is the delay
            // the phase factor below has to cancel.
            const double shift = onset_[e][m] + common; // seconds from the file's time 0
            for (int k = 0; k < bins_; ++k)
            {
                // w is the angular frequency of bin k on the filter-rate grid. Stepping the phasor
                // by w/rate evaluates the DTFT of the file-rate response at that frequency, so the
                // file and filter rates need not match.
                const double w = 2.0 * std::numbers::pi * k * fs / fftSize_;
                const cd step = std::polar(1.0, -w / rate);
                cd rot = 1.0, sum = 0.0;
                for (int i = 0; i < n; ++i)
                {
                    sum += double(h[i]) * rot;
                    rot *= step;
                }
                // The factor exp(i w shift) removes the linear phase of the onset delay. This
                // leaves spectra that can be blended across directions while the delay is
                // interpolated separately.
                aligned_[(std::size_t(m) * 2 + e) * bins_ + k] = sum * std::polar(1.0, w * shift);
            }
        }

    // Diffuse-field power average, each measurement weighted by the solid angle
    // of its share of its elevation ring.
    std::vector<double> weight(count_);
    for (int m = 0; m < count_; ++m)
    {
        // Weight = width in sin(elevation) of a ±5 degree band around this elevation, split
        // equally among the measurements within 0.01 degrees of it. Example: elevation 0 with 36
        // measurements on its ring gives (sin 5° - sin(-5°))/36 ≈ 0.174/36 ≈ 0.0048.
        const double el = sofa->SourcePosition.values[3 * m + 1];
        int ring = 0;
        for (int j = 0; j < count_; ++j)
            ring += std::abs(sofa->SourcePosition.values[3 * j + 1] - el) < 0.01;
        // Clamping to ±90 degrees keeps a band near a pole inside the sphere.
        const double lo = std::max(-90.0, el - 5.0) * std::numbers::pi / 180.0,
                     hi = std::min(90.0, el + 5.0) * std::numbers::pi / 180.0;
        weight[m] = (std::sin(hi) - std::sin(lo)) / ring;
    }
    std::vector<double> logMag(fftSize_);
    for (int k = 0; k < bins_; ++k)
    {
        double p = 0.0, wsum = 0.0;
        for (int m = 0; m < count_; ++m)
            for (int e = 0; e < 2; ++e)
            {
                p += weight[m] * std::norm(aligned_[(std::size_t(m) * 2 + e) * bins_ + k]);
                wsum += weight[m];
            }
        // Half the log of the mean power is the log of the RMS magnitude. The 1e-12 floor keeps
        // the log finite for bins with no energy.
        logMag[k] = 0.5 * std::log(std::max(p / wsum, 1e-12));
    }
    // Third-octave smoothing of the log magnitude, then at most 20 dB of boost
    // relative to the band 500 Hz to 2 kHz (the measurement is weak at the
    // lowest bins).
    std::vector<double> smooth(bins_);
    for (int k = 0; k < bins_; ++k)
    {
        // Averages the bins within a sixth of an octave on each side, using bin numbers as
        // frequency. Because lo and hi are held at 1 or above, bin 0 takes bin 1's value alone and
        // the DC bin never enters any average.
        const double lo = std::max(1.0, k / std::pow(2.0, 1.0 / 6.0)),
                     hi = std::max(1.0, k * std::pow(2.0, 1.0 / 6.0));
        double s = 0.0;
        int cnt = 0;
        for (int j = int(std::floor(lo)); j <= int(std::ceil(hi)) && j < bins_; ++j)
        {
            s += logMag[j];
            ++cnt;
        }
        smooth[k] = s / cnt;
    }
    double mid = 0.0;
    int midCount = 0;
    for (int k = 0; k < bins_; ++k)
        if (k * fs / fftSize_ >= 500.0 && k * fs / fftSize_ <= 2000.0)
        {
            mid += smooth[k];
            ++midCount;
        }
    // max(1, midCount) avoids a division by zero when no bin falls between 500 Hz and 2 kHz.
    mid /= std::max(1, midCount);
    // 20 dB in the natural log of magnitude is 20·ln10/20 = ln10 ≈ 2.30. Raising every value to at
    // least mid - 2.30 caps the inverse applied below at 20 dB of boost.
    for (double& v : smooth)
        v = std::max(v, mid - 20.0 * std::log(10.0) / 20.0);
    // Minimum phase by folding the real cepstrum.
    std::vector<cd> c(fftSize_);
    // Mirrors the half spectrum into a real, even full spectrum, so the inverse transform yields a
    // real cepstrum.
    for (int k = 0; k < fftSize_; ++k)
        c[k] = smooth[k <= fftSize_ / 2 ? k : fftSize_ - k];
    fft(c, true);
    for (int i = 0; i < fftSize_; ++i)
    {
        // Divides by fftSize_ because the inverse FFT is unscaled. Folding keeps c[0] and c[N/2],
        // doubles the causal half and zeroes the rest. The exponential of the transformed result
        // is then a minimum-phase response with the same magnitude.
        const double v = c[i].real() / fftSize_;
        c[i] = i == 0 || i == fftSize_ / 2 ? v : i < fftSize_ / 2 ? 2.0 * v : 0.0;
    }
    // After the forward transform, the real part of c is the smoothed log magnitude and the
    // imaginary part is the matching minimum phase.
    fft(c, false);
    for (int k = 0; k < bins_; ++k)
    {
        // 1/exp(c) inverts that minimum-phase filter. It is applied alike to every measurement and
        // ear, which flattens the weighted power average up to the smoothing and the boost cap.
        const cd eq = 1.0 / std::exp(c[k]);
        for (int m = 0; m < count_; ++m)
            for (int e = 0; e < 2; ++e)
                aligned_[(std::size_t(m) * 2 + e) * bins_ + k] *= eq;
    }
}

// In one pass over all measurements, each direction keeps its three smallest angles in sorted
// order by insertion. With fewer than three measurements, the unused slots keep index 0 and angle
// 1e9, which gives them negligible weight.
DummyHead::Lookup DummyHead::lookup(const std::vector<model::Vec3>& world) const
{
    Lookup l;
    l.index.resize(world.size() * 3);
    l.weight.resize(world.size() * 3);
    l.delay[0].resize(world.size());
    l.delay[1].resize(world.size());
    for (std::size_t i = 0; i < world.size(); ++i)
    {
        int best[3] = {0, 0, 0};
        double angle[3] = {1e9, 1e9, 1e9};
        for (int m = 0; m < count_; ++m)
        {
            const double a = std::acos(std::clamp(model::dot(world[i], dirs_[m]), -1.0, 1.0));
            for (int s = 0; s < 3; ++s)
                if (a < angle[s])
                {
                    for (int r = 2; r > s; --r)
                    {
                        angle[r] = angle[r - 1];
                        best[r] = best[r - 1];
                    }
                    angle[s] = a;
                    best[s] = m;
                    break;
                }
        }
        double w[3], sum = 0.0;
        for (int s = 0; s < 3; ++s)
        {
            // Inverse-angle weights. Example: angles in the ratio 1:2:2 give weights 0.5, 0.25,
            // 0.25. The 1e-6 floor lets a direction that coincides with a measurement take almost
            // all the weight instead of dividing by zero.
            w[s] = 1.0 / std::max(angle[s], 1e-6);
            sum += w[s];
        }
        for (int s = 0; s < 3; ++s)
        {
            l.index[3 * i + s] = best[s];
            l.weight[3 * i + s] = w[s] / sum;
        }
        for (int e = 0; e < 2; ++e)
        {
            // Onsets are interpolated with the same weights, so target can restore exactly the
            // delay that the aligned spectra lack.
            double d = 0.0;
            for (int s = 0; s < 3; ++s)
                d += l.weight[3 * i + s] * onset_[e][best[s]];
            l.delay[e][i] = d;
        }
    }
    return l;
}

void DummyHead::target(const Lookup& l, int ear, int bin, cd* out) const
{
    const double w = 2.0 * std::numbers::pi * bin * double(model::kFilterRate) / fftSize_;
    // Below 150 Hz the head is all but transparent: unit magnitude and the
    // interaural delay; the measurement takes over by 300 Hz.
    const double f = bin * double(model::kFilterRate) / fftSize_;
    // Crossfade weight of the measurement: 0 up to 150 Hz, then a raised cosine reaching 1 at 300
    // Hz. Example: at 225 Hz it is 0.5 - 0.5·cos(π/2) = 0.5.
    const double measured = f <= 150.0   ? 0.0
                            : f >= 300.0 ? 1.0
                                         : 0.5 - 0.5 * std::cos(std::numbers::pi * (f - 150.0) / 150.0);
    // out must hold one entry per direction of the lookup.
    const std::size_t n = l.delay[ear].size();
    for (std::size_t i = 0; i < n; ++i)
    {
        cd v = 0.0;
        for (int s = 0; s < 3; ++s)
            v += l.weight[3 * i + s] * aligned_[(std::size_t(l.index[3 * i + s]) * 2 + ear) * bins_ + bin];
        // Blends unity with the interpolated spectrum, then delays it by the interpolated onset
        // through exp(-i w delay). At the lowest bins this keeps the interaural delay while the
        // magnitude stays 1.
        v = (1.0 - measured) + measured * v;
        out[i] = v * std::polar(1.0, -w * l.delay[ear][i]);
    }
}
} // namespace tervik::beamdesign
