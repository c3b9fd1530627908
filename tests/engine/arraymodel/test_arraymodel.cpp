// The array model against independent references: the known minimum Coulomb
// energy of 84 points, the rigid-sphere series built from the closed-form
// spherical Hankel functions, its physical limits, the frames of the two
// mountings, and the time-domain renderer against the frequency-domain model.
#include "arraymodel/arraymodel.h"
#include "arraymodel/planewave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace
{
using namespace tervik::model;
using cd = std::complex<double>;

// h_n of the second kind from its closed form (a finite sum), in long double:
// h_n(x) = i^(n+1) e^(-ix) / x * sum_k (n+k)! / (k! (n-k)!) (-i / (2x))^k.
std::complex<long double> hankel2(int n, long double x)
{
    using cl = std::complex<long double>;
    cl sum = 0, term = 1; // term = (n+k)!/(k!(n-k)!) (-i/(2x))^k
    for (int k = 0; k <= n; ++k)
    {
        sum += term;
        term *= cl(0, -1) / (2 * x) * (long double)((n + k + 1) * (n - k)) / (long double)(k + 1);
    }
    cl ipow = 1;
    for (int i = 0; i <= n; ++i)
        ipow *= cl(0, 1);
    return ipow * std::exp(cl(0, -x)) / x * sum;
}

// Surface pressure of a unit plane wave on a rigid sphere at angle theta from
// the arrival direction: sum (2n+1) i^n b_n P_n(cos), b_n = -i / (x^2 h_n'(x)),
// with h_n' = n/x h_n - h_{n+1} (the other recurrence than the model's).
cd referencePressure(double ka, double theta)
{
    const long double x = ka, t = std::cos(theta);
    std::complex<long double> sum = 0, in = 1;
    long double p0 = 1, p1 = t;
    for (int n = 0; n < int(ka) + 40; ++n)
    {
        const long double pn = n == 0 ? 1.0L : p1;
        const auto deriv = (long double)n / x * hankel2(n, x) - hankel2(n + 1, x);
        sum += (long double)(2 * n + 1) * in * std::complex<long double>(0, -1) / (x * x * deriv) * pn;
        in *= std::complex<long double>(0, 1);
        if (n >= 1)
        {
            const long double p2 = ((2 * n + 1) * t * p1 - n * p0) / (n + 1);
            p0 = p1;
            p1 = p2;
        }
    }
    return cd(double(sum.real()), double(sum.imag()));
}

TEST(ArrayModel, CapsulesAreTheMinimumEnergySetOf84Points)
{
    const auto& caps = capsuleDirections();
    double energy = 0, closest = 10;
    for (int i = 0; i < kCapsules; ++i)
    {
        EXPECT_NEAR(dot(caps[i], caps[i]), 1.0, 1e-12) << i;
        for (int j = i + 1; j < kCapsules; ++j)
        {
            const Vec3 d{caps[i].x - caps[j].x, caps[i].y - caps[j].y, caps[i].z - caps[j].z};
            const double r = std::sqrt(dot(d, d));
            energy += 1 / r;
            closest = std::min(closest, r);
        }
    }
    // The published minimum of the Thomson problem for 84 points.
    EXPECT_NEAR(energy, 3103.465124431, 1e-6);
    // Neighbouring capsules about 16 mm apart on the 42 mm sphere.
    EXPECT_GT(closest * kSphereRadius, 0.0145);
}

TEST(ArrayModel, SurfacePressureMatchesClosedFormSeries)
{
    for (double ka : {0.02, 0.3, 1.0, 3.0, 7.5, 15.0, 30.0})
        for (double deg : {0.0, 30.0, 60.0, 90.0, 120.0, 150.0, 180.0})
        {
            const cd ref = referencePressure(ka, deg * std::numbers::pi / 180);
            const cd got = surfacePressure(ka, std::cos(deg * std::numbers::pi / 180));
            EXPECT_NEAR(std::abs(got - ref), 0.0, 1e-9 * std::max(1.0, std::abs(ref))) << ka << " " << deg;
        }
}

TEST(ArrayModel, SurfacePressureLimits)
{
    // Low frequencies: p = 1 + 3/2 i ka cos(theta) to first order.
    const double ka = 1e-3;
    for (double deg : {0.0, 60.0, 180.0})
    {
        const cd p = surfacePressure(ka, std::cos(deg * std::numbers::pi / 180));
        EXPECT_NEAR(p.real(), 1.0, 1e-5);
        EXPECT_NEAR(p.imag(), 1.5 * ka * std::cos(deg * std::numbers::pi / 180), 1e-7);
    }
    // High frequencies: pressure doubling facing the wave (+6 dB), with the
    // front capsule leading the centre by ka radians.
    for (double kaHigh : {40.0, 60.0})
    {
        const cd front = surfacePressure(kaHigh, 1.0);
        EXPECT_NEAR(20 * std::log10(std::abs(front)), 6.02, 0.5) << kaHigh;
        EXPECT_NEAR(std::arg(front * std::polar(1.0, -kaHigh)), 0.0, 0.1) << kaHigh;
    }
    // A capsule sees the same pressure as the series at its angle.
    const SphereField field(3000.0, kReferenceSpeedOfSound);
    std::vector<cd> p(kCapsules);
    const Vec3 u = directionFromAzEl(37, -21);
    field.capsulePressures(u, p.data());
    for (int c = 0; c < kCapsules; c += 7)
        EXPECT_NEAR(std::abs(p[c] - referencePressure(field.ka(), std::acos(dot(capsuleDirections()[c], u)))),
                    0.0, 1e-9);
}

TEST(ArrayModel, SpeedOfSoundAndRawSamples)
{
    EXPECT_NEAR(speedOfSound(25.0), kReferenceSpeedOfSound, 1e-4);
    EXPECT_NEAR(speedOfSound(0.0), 331.3, 1e-12);
    EXPECT_NEAR(speedOfSound(-20.0), 331.3 * std::sqrt(1 - 20 / 273.15), 1e-12);
    // Pressure / 63.2455 on the 24-bit grid, clipped at full scale.
    EXPECT_EQ(rawCapsuleSample(kCapsuleScale * 0.5), 0.5f);
    EXPECT_EQ(rawCapsuleSample(kCapsuleScale * 3.2 / 8388608.0), float(3.0 / 8388608.0));
    EXPECT_EQ(rawCapsuleSample(kCapsuleScale * 2.0), float(1.0 - 1.0 / 8388608.0));
    EXPECT_EQ(rawCapsuleSample(-kCapsuleScale * 2.0), -1.0f);
}

TEST(ArrayModel, OrientationFrames)
{
    struct Case
    {
        Orientation o;
        Vec3 world, array;
    };
    // Up is the array's +y in both mountings; the front is +x (vertical) or +z.
    const Case cases[] = {
        {Orientation::Vertical, {1, 0, 0}, {1, 0, 0}},    {Orientation::Vertical, {0, 0, 1}, {0, 1, 0}},
        {Orientation::Vertical, {0, 1, 0}, {0, 0, -1}},   {Orientation::SideAddress, {1, 0, 0}, {0, 0, 1}},
        {Orientation::SideAddress, {0, 0, 1}, {0, 1, 0}}, {Orientation::SideAddress, {0, 1, 0}, {1, 0, 0}},
    };
    for (const Case& c : cases)
    {
        const Mat3 rot = orientationRotation(c.o);
        const Vec3 a = worldToArray(rot, c.world);
        EXPECT_NEAR(a.x, c.array.x, 1e-15);
        EXPECT_NEAR(a.y, c.array.y, 1e-15);
        EXPECT_NEAR(a.z, c.array.z, 1e-15);
        const Vec3 w = arrayToWorld(rot, a);
        EXPECT_NEAR(dot(w, c.world), 1.0, 1e-15);
        // A proper rotation: determinant +1.
        const double det = rot[0][0] * (rot[1][1] * rot[2][2] - rot[1][2] * rot[2][1]) -
                           rot[0][1] * (rot[1][0] * rot[2][2] - rot[1][2] * rot[2][0]) +
                           rot[0][2] * (rot[1][0] * rot[2][1] - rot[1][1] * rot[2][0]);
        EXPECT_EQ(det, 1.0);
    }
    const Vec3 left = directionFromAzEl(90, 0), up = directionFromAzEl(123, 90);
    EXPECT_NEAR(left.y, 1.0, 1e-15);
    EXPECT_NEAR(up.z, 1.0, 1e-15);
    EXPECT_STREQ(orientationName(Orientation::SideAddress), "side-address");
}

// Steady-state sinusoids through the renderer against the model's pressures.
TEST(PlaneWaveRenderer, SinusoidsMatchTheModel)
{
    for (double rate : {48000.0, 96000.0})
        for (double fraction : {0.004, 0.05, 0.2, 0.45, 0.78})
        {
            const double f = std::round(fraction * rate / 2 / 25) * 25; // whole cycles in 0.04 s
            const Vec3 u = directionFromAzEl(-70, 25);
            const int frames = int(rate * 0.2);
            std::vector<float> x(frames);
            for (int t = 0; t < frames; ++t)
                x[t] = float(std::cos(2 * std::numbers::pi * f * t / rate));
            const std::vector<float> y = renderPlaneWave(x.data(), frames, u, rate, 10.0);
            const SphereField field(f, speedOfSound(10.0));
            std::vector<cd> p(kCapsules);
            field.capsulePressures(u, p.data());
            // Correlate 0.04 s with the complex exponential, clear of the start
            // and of the end (where the acausal part of the response sees silence).
            const int n = int(rate * 0.04), start = frames / 2;
            for (int c = 0; c < kCapsules; c += 5)
            {
                cd acc = 0;
                for (int t = start; t < start + n; ++t)
                    acc += double(y[std::size_t(t) * kCapsules + c]) *
                           std::polar(1.0, -2 * std::numbers::pi * f * t / rate);
                acc *= 2.0 / n;
                EXPECT_NEAR(20 * std::log10(std::abs(acc) / std::abs(p[c])), 0.0, 0.005)
                    << rate << " " << f << " " << c;
                EXPECT_NEAR(std::arg(acc / p[c]), 0.0, 0.0006) << rate << " " << f << " " << c;
            }
        }
}

TEST(PlaneWaveRenderer, SourcesAddAndChunkingDoesNotMatter)
{
    const double rate = 96000;
    const int frames = 3000;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise;
    std::vector<float> a(frames), b(frames);
    for (int t = 0; t < frames; ++t)
    {
        a[t] = noise(rng);
        b[t] = noise(rng);
    }
    const Vec3 ua = directionFromAzEl(10, 0), ub = directionFromAzEl(200, -60);

    PlaneWaveRenderer both(rate, 3);
    both.setDirection(0, ua);
    both.setDirection(2, ub);
    std::vector<float> sum(std::size_t(frames) * kCapsules);
    // Irregular chunks, with the middle source silent.
    for (int done = 0, chunk = 1; done < frames; chunk = chunk * 7 % 509 + 1)
    {
        const int n = std::min(chunk, frames - done);
        const float* src[3] = {a.data() + done, nullptr, b.data() + done};
        both.process(src, n, sum.data() + std::size_t(done) * kCapsules);
        done += n;
    }

    PlaneWaveRenderer one(rate, 1);
    std::vector<float> ya(sum.size()), yb(sum.size());
    one.setDirection(0, ua);
    const float* sa[1] = {a.data()};
    one.process(sa, frames, ya.data());
    one.reset();
    one.setDirection(0, ub);
    const float* sb[1] = {b.data()};
    one.process(sb, frames, yb.data());
    double err = 0, ref = 0;
    for (std::size_t i = 0; i < sum.size(); ++i)
    {
        err += std::pow(double(sum[i]) - ya[i] - yb[i], 2);
        ref += std::pow(double(ya[i]) + yb[i], 2);
    }
    EXPECT_LT(err / ref, 1e-11);
    // The first block is the buffering delay: silence.
    for (int i = 0; i < PlaneWaveRenderer::kBlock * kCapsules; ++i)
        ASSERT_EQ(sum[i], 0.0f) << i;
}

TEST(PlaneWaveRenderer, ImpulseArrivesFirstAtTheFacingCapsule)
{
    // A click from a capsule's own direction reaches it a/c before the centre
    // and the opposite side of the sphere after it.
    const double rate = 96000;
    const int frames = 600;
    std::vector<float> x(frames, 0.0f);
    x[100] = 1.0f;
    const Vec3 u = capsuleDirections()[5];
    const std::vector<float> y = renderPlaneWave(x.data(), frames, u, rate, 25.0);
    int facing = 0, opposite = 0;
    double best = 0;
    for (int c = 0; c < kCapsules; ++c)
        if (dot(capsuleDirections()[c], u) < best)
        {
            best = dot(capsuleDirections()[c], u);
            opposite = c;
        }
    const auto peak = [&](int c)
    {
        int at = 0;
        for (int t = 1; t < frames; ++t)
            if (std::abs(y[std::size_t(t) * kCapsules + c]) > std::abs(y[std::size_t(at) * kCapsules + c]))
                at = t;
        return at;
    };
    facing = peak(5);
    const double lead = kSphereRadius / kReferenceSpeedOfSound * rate; // 11.6 frames
    EXPECT_NEAR(facing, 100 - lead, 1.0);
    EXPECT_GT(peak(opposite), 100);
}
} // namespace
