/*
 * Models how a plane wave sounds on the 84-capsule rigid sphere and how a filter set responds at
 * one frequency. SphereField's constructor takes b_n from modeStrengths, truncated at
 * seriesTerms(ka), and stores (2n+1) i^n b_n per order. pressure() then sums these weights against
 * Legendre polynomials of the cosine between surface normal and arrival direction.
 * capsulePressures and surfacePressure both go through pressure(). filterResponses is separate: a
 * one-frequency DFT of a beam's taps.
 */
#include "arraymodel/arraymodel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik::model
{
double speedOfSound(double temperatureC) noexcept
{
    // Example: 0 degrees gives 331.3 m/s; 20 degrees gives 331.3 * sqrt(1.07322) = 343.2 m/s.
    return 331.3 * std::sqrt(1.0 + temperatureC / 273.15);
}

Mat3 orientationRotation(Orientation o) noexcept
{
    // Both mountings keep the array's y axis up; they differ in which array
    // axis faces the front.
    if (o == Orientation::Vertical) return {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};
    return {{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}};
}

const char* orientationName(Orientation o) noexcept
{
    return o == Orientation::Vertical ? "vertical" : "side-address";
}

Vec3 worldToArray(const Mat3& r, const Vec3& d) noexcept
{
    return {r[0][0] * d.x + r[0][1] * d.y + r[0][2] * d.z, r[1][0] * d.x + r[1][1] * d.y + r[1][2] * d.z,
            r[2][0] * d.x + r[2][1] * d.y + r[2][2] * d.z};
}

// Multiplies by the transpose, which undoes worldToArray because both orientation matrices are
// orthonormal.
Vec3 arrayToWorld(const Mat3& r, const Vec3& d) noexcept
{
    return {r[0][0] * d.x + r[1][0] * d.y + r[2][0] * d.z, r[0][1] * d.x + r[1][1] * d.y + r[2][1] * d.z,
            r[0][2] * d.x + r[1][2] * d.y + r[2][2] * d.z};
}

Vec3 directionFromAzEl(double azimuthDeg, double elevationDeg) noexcept
{
    const double az = azimuthDeg * std::numbers::pi / 180.0, el = elevationDeg * std::numbers::pi / 180.0;
    return {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
}

double dot(const Vec3& a, const Vec3& b) noexcept
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

int seriesTerms(double ka) noexcept
{
    // Example: ka = 1 gives ceil(1 + 6 + 14) = 21 terms and ka = 8 gives 34; the cap is kMaxTerms.
    return std::min(SphereField::kMaxTerms, static_cast<int>(std::ceil(ka + 6.0 * std::cbrt(ka) + 14.0)));
}

void modeStrengths(double ka, int count, std::complex<double>* b) noexcept
{
    // Negative ka also takes this low-frequency path.
    if (ka <= 0.0)
    {
        for (int n = 0; n < count; ++n)
            b[n] = n == 0 ? 1.0 : 0.0;
        return;
    }
    // h_n = j_n - i y_n; h_n' = h_{n-1} - (n+1)/x h_n, h_0' = -h_1.
    // Orders whose Neumann function overflows have b_n = 0 to double precision.
    const std::complex<double> minusI(0.0, -1.0);
    // h_n is carried over from the previous pass's h_{n+1}, so each order computes one new Hankel
    // value plus h_{n-1} for the derivative.
    std::complex<double> prev(std::sph_bessel(0, ka), -std::sph_neumann(0, ka));
    for (int n = 0; n < count; ++n)
    {
        const std::complex<double> h(std::sph_bessel(n + 1, ka), -std::sph_neumann(n + 1, ka));
        const std::complex<double> cur = prev; // h_n
        const std::complex<double> deriv =
            n == 0 ? -h
                   : std::complex<double>(std::sph_bessel(n - 1, ka), -std::sph_neumann(n - 1, ka)) -
                         double(n + 1) / ka * cur;
        b[n] = std::isfinite(std::abs(deriv)) ? minusI / (ka * ka * deriv) : 0.0;
        prev = h;
    }
}

std::complex<double> surfacePressure(double ka, double cosAngle) noexcept
{
    // Puts the normal on the z axis and the arrival direction in the y-z plane with the given
    // cosine; max() absorbs rounding when |cosAngle| is at or just over 1.
    return SphereField::atKa(ka).pressure({0, 0, 1},
                                          {0, std::sqrt(std::max(0.0, 1.0 - cosAngle * cosAngle)), cosAngle});
}

SphereField SphereField::atKa(double ka) noexcept
{
    // Frequency ka with speed 2 pi a makes 2 pi f a / c equal ka.
    return SphereField(ka, 2.0 * std::numbers::pi * kSphereRadius);
}

SphereField::SphereField(double frequencyHz, double speedOfSound) noexcept
    : ka_(2.0 * std::numbers::pi * frequencyHz * kSphereRadius / speedOfSound), terms_(seriesTerms(ka_))
{
    std::array<std::complex<double>, kMaxTerms> b;
    modeStrengths(ka_, terms_, b.data());
    std::complex<double> in(1.0, 0.0); // i^n
    for (int n = 0; n < terms_; ++n)
    {
        // The factor cycles 1, i, -1, -i as n rises.
        weight_[n] = double(2 * n + 1) * in * b[n];
        in *= std::complex<double>(0.0, 1.0);
    }
}

std::complex<double> SphereField::pressure(const Vec3& x, const Vec3& u) const noexcept
{
    // Rounding can push the dot of two unit vectors just past 1, which would make the Legendre
    // recursion grow.
    const double t = std::clamp(dot(x, u), -1.0, 1.0);
    // Legendre recursion: (n+1) P_{n+1} = (2n+1) t P_n - n P_{n-1}.
    double p0 = 1.0, p1 = t;
    std::complex<double> sum = weight_[0];
    // With a single term only P_0 contributes.
    if (terms_ > 1) sum += weight_[1] * t;
    for (int n = 1; n + 1 < terms_; ++n)
    {
        const double p2 = ((2 * n + 1) * t * p1 - n * p0) / (n + 1);
        sum += weight_[n + 1] * p2;
        p0 = p1;
        p1 = p2;
    }
    return sum;
}

void SphereField::capsulePressures(const Vec3& u, std::complex<double>* out) const noexcept
{
    const auto& caps = capsuleDirections();
    for (int c = 0; c < kCapsules; ++c)
        out[c] = pressure(caps[c], u);
}

float rawCapsuleSample(double pressure) noexcept
{
    constexpr double full = 8388608.0; // 2^23
    // Example: a pressure of kCapsuleScale gives 2^23, which the clamp turns into 1 - 2^-23.
    const double v = std::nearbyint(pressure / kCapsuleScale * full);
    return static_cast<float>(std::clamp(v, -full, full - 1.0) / full);
}
} // namespace tervik::model

namespace tervik::model
{
void filterResponses(const float* taps, int frameStride, double frequencyHz, double filterRate,
                     std::complex<double>* out) noexcept
{
    for (int c = 0; c < kCapsules; ++c)
        out[c] = 0.0;
    for (int t = 0; t < kFilterTaps; ++t)
    {
        // Tap 0 is time -99, so the phase is taken relative to the middle tap.
        const int time = t - kFilterCentreTap;
        const std::complex<double> e =
            std::polar(1.0, -2.0 * std::numbers::pi * frequencyHz * time / filterRate);
        const float* row = taps + std::size_t(t) * frameStride;
        for (int c = 0; c < kCapsules; ++c)
            out[c] += double(row[c]) * e;
    }
}
} // namespace tervik::model
