// Time-domain simulation of the array: plane waves from given directions
// rendered into the 84 capsule signals by the rigid-sphere model.
//
// Each source's 84 capsule responses are FIR filters obtained by sampling the
// rigid-sphere pressure (arraymodel.h) on a 512-point grid, with a fixed delay
// and a raised-cosine taper from 0.8 to 1.0 times the Nyquist frequency (the
// continuous response is not band-limited). Rendering is overlap-add block
// convolution in the frequency domain: per 256-frame block one forward
// transform per source, the capsule spectra summed over sources, and one
// inverse transform of all 84 capsules (two real capsules per complex lane,
// vectorised across the lanes). At 96 kHz this runs about 30 times faster than
// real time for one source and about 24 times for four (bench_planewave).
#pragma once

#include "arraymodel/arraymodel.h"

#include <complex>
#include <memory>
#include <vector>

namespace tervik::model
{
class PlaneWaveRenderer
{
public:
    static constexpr int kBlock = 256;     // frames per internal block
    static constexpr int kFftSize = 512;   // transform size of the block convolution
    static constexpr int kFirDelay = 96;   // frames by which each FIR is delayed
    static constexpr int kFirLength = 257; // taps kept per capsule response

    // Set-up; allocates. sampleRate in Hz (> 0), maxSources >= 1, temperature in
    // degrees C (sets the speed of sound). All sources start from the front of
    // the array frame (+x) and the state is silent.
    PlaneWaveRenderer(double sampleRate, int maxSources, double temperatureC = 25.0);
    ~PlaneWaveRenderer();
    PlaneWaveRenderer(const PlaneWaveRenderer&) = delete;
    PlaneWaveRenderer& operator=(const PlaneWaveRenderer&) = delete;

    // Arrival direction of a source (unit vector, array frame). No allocation;
    // about 84 x 257 series sums (a few milliseconds). Call from any thread, but
    // not while process() runs; the change takes effect at the next block.
    void setDirection(int source, const Vec3& u) noexcept;
    // Changes the speed of sound and recomputes every source. No allocation;
    // tens of milliseconds. Same threading rule as setDirection.
    void setTemperature(double temperatureC) noexcept;

    // Output delay in frames: a source sample at frame t reaches the array
    // centre (in the model's time) at output frame t + latency().
    int latency() const noexcept { return kBlock + kFirDelay; }

    // Renders frames frames. sources[s] (s < maxSources) points at frames
    // samples of source s, the pressure the wave has at the array centre in
    // scaled capsule units; a null pointer is a silent source. out receives
    // frames x 84 floats, frame-major (capsule c of frame t at t * 84 + c), the
    // capsule pressures in scaled capsule units. Audio thread: no allocation, no
    // locks; any frame count.
    void process(const float* const* sources, int frames, float* out) noexcept;

    // Clears all signal state (not the directions). No allocation.
    void reset() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Renders a whole signal arriving from u (array frame) into the 84 capsule
// signals, with the renderer's latency removed: result[t * 84 + c] is capsule c
// at frame t, for the same number of frames as the input. Allocates; for tests
// and offline simulation.
std::vector<float> renderPlaneWave(const float* signal, int frames, const Vec3& u, double sampleRate,
                                   double temperatureC = 25.0);
} // namespace tervik::model
