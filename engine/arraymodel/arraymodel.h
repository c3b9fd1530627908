// Physical model of the 84-capsule array: capsule positions, coordinate frames,
// speed of sound and the plane-wave response of a rigid sphere.
//
// Headless and dependency-free; linked by the filter-set design tool, the tests
// and the simulated microphone. All functions are pure and thread-safe; none of
// them allocates unless its comment says so.
//
// Conventions (docs/array-model.md explains them at length):
// - World frame: x front, y left, z up (AmbiX). Azimuth counter-clockwise from
//   the front (towards +y), elevation up from the horizontal plane, in degrees.
// - Array frame: the frame of the capsule table. A world direction maps into
//   the array frame by the orientation's rotation: d_array = rot * d_world.
// - A plane wave "from direction u" travels towards -u; u is a unit vector in
//   the array frame pointing at the source.
// - Spectra use X(f) = sum_t x(t) exp(-i 2 pi f t). Pressure is relative to the
//   pressure the same wave would have at the array centre without the array, so
//   every capsule reads 1 at 0 Hz. The unit of a capsule signal is "scaled
//   capsule units", the unit after the engine's gain kCapsuleScale.
#pragma once

#include <array>
#include <complex>

namespace tervik::model
{
constexpr int kCapsules = 84;
constexpr double kSphereRadius = 0.042; // m, capsules flush on a rigid sphere
// Gain the engine applies to raw capsule samples (sqrt(4000), single precision).
constexpr double kCapsuleScale = 63.245552062988281;
// Speed of sound at 25 degrees C, single precision: the filter sets' reference.
constexpr double kReferenceSpeedOfSound = 346.12921142578125;
// Filter-set grid: the WAVE rate field and the taps per filter.
constexpr int kFilterRate = 40202;
constexpr int kFilterTaps = 199;
// Filters are causal: tap t stands for time t - kFilterCentreTap, so the
// 199 taps cover times -99..99 around the middle tap. The engine reads taps as
// delays 0..198 and removes the common delay when it windows the kernels.
constexpr int kFilterCentreTap = kFilterTaps / 2;

struct Vec3
{
    double x, y, z;
};

// Rotation matrix by rows: d_array = rot * d_world.
using Mat3 = std::array<std::array<double, 3>, 3>;

// The two mountings of the microphone (the configuration's orientations).
enum class Orientation
{
    Vertical,
    SideAddress
};

// Speed of sound in air at temperatureC (degrees C): 331.3 sqrt(1 + T/273.15) m/s.
double speedOfSound(double temperatureC) noexcept;

// Unit vectors of the 84 capsules in the array frame; capsule c is channel c of
// a filter set and of the raw array. A checked-in table of minimum-energy points.
const std::array<Vec3, kCapsules>& capsuleDirections() noexcept;

// The orientation's rotation (columns: world axes in array coordinates).
Mat3 orientationRotation(Orientation o) noexcept;
// File-name suffix of the orientation: "vertical" or "side-address".
const char* orientationName(Orientation o) noexcept;

Vec3 worldToArray(const Mat3& rot, const Vec3& world) noexcept; // rot * d
Vec3 arrayToWorld(const Mat3& rot, const Vec3& array) noexcept; // rot^T * d
// World-frame unit vector of an azimuth and elevation in degrees (AmbiX).
Vec3 directionFromAzEl(double azimuthDeg, double elevationDeg) noexcept;
double dot(const Vec3& a, const Vec3& b) noexcept;

// --- Rigid sphere --------------------------------------------------------------
//
// A unit plane wave from u gives on the sphere surface at unit normal x
//   p(x) = sum_n (2n+1) i^n b_n(ka) P_n(x . u),   b_n(ka) = -i / ((ka)^2 h_n'(ka))
// with h_n the spherical Hankel function of the second kind (outgoing waves in
// this sign convention). b_0 -> 1 and b_n -> 0 (n > 0) as ka -> 0.

// Number of series terms (orders 0..result-1) that give the surface pressure to
// better than 1e-10 relative at this ka.
int seriesTerms(double ka) noexcept;

// b_n(ka) for n = 0..count-1 into b. ka >= 0; at ka = 0, b_0 = 1 and the rest 0.
void modeStrengths(double ka, int count, std::complex<double>* b) noexcept;

// Surface pressure at an angle with cosine cosAngle from the arrival direction.
std::complex<double> surfacePressure(double ka, double cosAngle) noexcept;

// Pressures of the 84 capsules at one frequency, evaluated for many directions.
// Construction computes the series once (no allocation: at most kMaxTerms terms).
class SphereField
{
public:
    static constexpr int kMaxTerms = 128; // covers ka up to about 90 (over 100 kHz)

    // frequencyHz >= 0, speedOfSound in m/s.
    SphereField(double frequencyHz, double speedOfSound) noexcept;
    // The field at a given ka = 2 pi f a / c.
    static SphereField atKa(double ka) noexcept;

    double ka() const noexcept { return ka_; }
    int terms() const noexcept { return terms_; }
    // (2n+1) i^n b_n: the weight of P_n(x . u) in the surface pressure.
    std::complex<double> weight(int n) const noexcept { return weight_[n]; }

    // Pressure at surface normal x (unit, array frame) for a wave from u.
    std::complex<double> pressure(const Vec3& x, const Vec3& u) const noexcept;
    // out[c] for c = 0..83: the capsule pressures for a wave from u (array frame).
    void capsulePressures(const Vec3& u, std::complex<double>* out) const noexcept;

private:
    double ka_;
    int terms_;
    std::array<std::complex<double>, kMaxTerms> weight_;
};

// Raw capsule sample of a pressure in scaled capsule units: divided by
// kCapsuleScale and rounded to the 24-bit grid (2^-23 steps), clipped to
// [-1, 1 - 2^-23]. The metadata bits are not set here.
float rawCapsuleSample(double pressure) noexcept;
} // namespace tervik::model

namespace tervik::model
{
// Frequency responses of the 84 filters of one beam of a filter set.
// taps points at capsule 0 of the beam in frame 0; frames are frameStride floats
// apart (84 x beams in a file) and capsule c is at offset c. Tap t stands for
// time t - kFilterCentreTap (the common delay of the middle tap is left out).
// frequencyHz on the filter grid
// whose rate is filterRate (kFilterRate at the reference speed of sound).
// out[c] for c = 0..83. No allocation.
void filterResponses(const float* taps, int frameStride, double frequencyHz, double filterRate,
                     std::complex<double>* out) noexcept;
} // namespace tervik::model
