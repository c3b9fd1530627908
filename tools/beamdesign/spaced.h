// The spaced pair (ORTF): two first-order microphones in the horizontal
// plane, each heard as if its capsule sat `offset` metres to its side of the
// array centre, so that a source reaches the nearer one earlier. The two
// beams are mirror images across the x-z plane (look azimuth and offset
// negated); the design is done once, for the beam with the positive offset.
//
// The pattern is designed in the spherical-harmonic domain of the world frame
// (orthonormal, orders 0..8; only the harmonics even in z, as the pair lies in
// the horizontal plane). Target: the beam's pattern M(d) with the phase of its
// displaced capsule, exp(i k offset (d . y)).
//
// What the filter sets can hold decides the design. Each harmonic's
// coefficient is a short filter, a sum of basis functions (single taps near
// time 0 and low-pass pulses further out); the harmonic as realised is its
// order's roll-off filter convolved with that filter, cut to the filter-set
// window (taps -99..99, outer nine tapered) and weighted by the order's mode
// strength. The coefficients of all basis functions are fitted together over
// all bins, so every bin's result is exactly what the written taps deliver
// (up to the capsule fit, which realises orders 0..8 exactly below some
// 10 kHz). Per bin, weighted least squares over a grid of directions:
// - in the front half-space (x >= 0) the phase error, in radians and weighed
//   against a tolerance of the time difference (so that the pair's time
//   difference holds for every frontal source, even where one beam is weak),
//   and the magnitude error relative to M, more so near the look direction;
// - behind, the complex error, absolutely;
// - along the horizontal plane within 40 degrees of the look direction the
//   magnitude is tied to the shape of M (a cardioid is so flat on axis that a
//   0.3 dB tilt moves its peak by ten degrees), and the level on axis to M's;
// - a penalty on the gain of the capsule filters each harmonic needs.
// The first pass linearises magnitude and phase about the target, the later
// ones (Gauss-Newton) about the beam of the previous pass.
//
// Below some 800 Hz the array cannot hold the level, the axis and the time
// difference of a real pair all at once with filters of 199 taps (the second
// order, which the time difference needs there, rolls off below 647 Hz); the
// weights give the level and the axis the priority, and the time difference
// comes out within 0.13 ms down to 200 Hz (see docs/array-model.md).
//
// How far the array can hold the spacing: a first design keeps the full
// spacing at every frequency; the limit is the first frequency above 1 kHz at
// which the realised beam leaves its figures (peak within 5 degrees of the
// look azimuth, time difference to a real pair within 0.05 ms over the
// frontal half of the horizontal plane). The final design keeps the full
// spacing up to half an octave below the limit, a margin for the fade, and
// shrinks it to zero over the next three quarters of an octave (raised cosine
// over log frequency); above, the pair is coincident: the beam's pattern, each
// order rolled off, as for the other fixed patterns.
//
// Thread use: run() starts its own worker threads and must be called once
// before pattern() or the frequencies are read; afterwards the object is
// read-only and may be shared. Everything allocates; this is a build tool.
#pragma once

#include "catalogue.h"
#include "dsp.h"
#include "radial.h"

#include <functional>
#include <vector>

namespace tervik::beamdesign
{
class SpacedPair
{
public:
    static constexpr int kShCount = (RollOffs::kMaxOrder + 1) * (RollOffs::kMaxOrder + 1); // 81

    // What the realised beam (and its mirror partner) show along the horizontal
    // plane at one bin.
    struct Figures
    {
        double axisDeg = 0;     // azimuth of the largest magnitude minus the look azimuth
        double timeErrorMs = 0; // worst time difference minus the real pair's, front half-plane
        double timeErrorAzimuth = 0;
    };

    // beam: either Spaced beam of a pair in the catalogue (elevation 0).
    // rollOffs and fftSize as in the design. Throws std::invalid_argument for
    // an elevated beam.
    SpacedPair(const BeamRecipe& beam, const RollOffs& rollOffs, int fftSize);
    // Whether a beam is one of this pair's two.
    bool holds(const BeamRecipe& beam) const;

    // Designs every bin on the given number of threads.
    void run(int threads);

    // Realised pattern of one of the two beams at bin k (0..fftSize/2): 81
    // coefficients of the world frame's orthonormal spherical harmonics (ACN
    // order), each order's roll-off and the filter-set window included.
    const cd* pattern(const BeamRecipe& beam, int bin) const
    {
        return &(beam.offset < 0 ? mirror_ : pattern_)[std::size_t(bin) * kShCount];
    }

    // The first frequency above 1 kHz at which the full spacing leaves its
    // figures (the Nyquist frequency of the filter grid if it never does).
    double limitFrequency() const { return limit_; }
    // The spacing is complete up to holdFrequency() and zero from fadeEndFrequency().
    double holdFrequency() const { return hold_; }
    double fadeEndFrequency() const { return fadeEnd_; }
    // Share of the spacing that remains at a frequency.
    double spacingShare(double frequencyHz) const;

private:
    // Designs every bin with the spacing scaled by share(frequency).
    void solve(const std::function<double(double)>& share, int threads);
    // Normal equations of one bin in the real and imaginary parts of the
    // realised coefficients (2U x 2U, column-major, and 2U), linearised about
    // the target (first pass) or about the current realised beam.
    void normalEquations(int bin, double share, bool aboutBeam, double* gram, double* rhs) const;
    Figures measure(int bin, double share) const;
    // Realised coefficient of harmonic i (index into harmonic_) of the coincident pair.
    cd coincident(int bin, int i) const;

    BeamRecipe beam_; // as designed: offset >= 0
    const RollOffs& rollOffs_;
    int fftSize_;
    int bins_;
    double limit_ = 0, hold_ = 0, fadeEnd_ = 0;

    // Grid: directions with y >= 0 and z >= 0 first, then their mirrors (y negated).
    std::vector<model::Vec3> grid_;
    std::vector<int> harmonic_;  // ACN index of each harmonic used (even in z)
    std::vector<int> order_;     // its order
    std::vector<double> sh_;     // grid-major, harmonic_.size() per direction
    std::vector<double> target_; // M(d) on the grid
    // Horizontal plane: azimuths -180..179.75 in quarter degrees.
    std::vector<double> shHorizontal_;
    // Look direction and its neighbours +-5..40 degrees along the horizontal plane.
    std::vector<double> shapeAngle_;
    std::vector<double> shShape_;

    // Coefficient filters: per order the number of basis functions and, per
    // bin, each function's realised response E (roll-off, window, mode
    // strength included); offset_ gives each harmonic's first function.
    std::vector<int> functions_;
    std::vector<std::vector<cd>> basis_; // per order: bins x functions
    std::vector<int> offset_;

    std::vector<cd> realised_; // bins x harmonics used
    std::vector<cd> pattern_;  // bins x 81, the beam with the positive offset
    std::vector<cd> mirror_;   // bins x 81, its partner
};
} // namespace tervik::beamdesign
