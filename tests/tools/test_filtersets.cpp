// Proof of the generated filter sets: every file has the exact layout, and
// every realised beam, measured from its taps through the array model (not
// from the design's own arithmetic), behaves as its beamformer promises, in
// both mountings. A beam the engine compacts is measured as the engine renders
// it: the taps its compaction makes of the file, followed by the de-emphasis
// shelf (engine/dsp/compaction.h; the output's low cut left out).
#include "arraymodel/arraymodel.h"
#include "dsp/compaction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

namespace
{
using namespace tervik::model;
using cd = std::complex<double>;

const Orientation kOrientations[] = {Orientation::Vertical, Orientation::SideAddress};

// The catalogue: set name and beam count.
const std::map<std::string, int> kSets = {
    {"ATMOS7_0_2", 9},  {"ATMOS7_0_4", 11}, {"AURO9_0", 9},     {"AURO11_0", 11},
    {"AURO13_0", 13},   {"BLUMLEIN", 2},    {"CARDIOID", 1},    {"FIG8-0", 1},
    {"FIG8-90", 1},     {"HIDIR", 1},       {"HRTF", 2},        {"HYPERCARDIOID", 1},
    {"IMAX6", 6},       {"IMAX12", 12},     {"LOWNOISE", 1},    {"OMNI", 1},
    {"ORTF", 2},        {"SPS8", 8},        {"SPS32", 32},      {"SURROUND5_0", 5},
    {"SURROUND7_0", 7}, {"TOA", 16},        {"VARNOK22_0", 22}, {"VOICE0", 1},
    {"VOICE60", 1},     {"VOICE90", 1},     {"VOICE120", 1},    {"VOICE180", 1},
    {"VOICE240", 1},    {"VOICE270", 1},    {"VOICE300", 1},    {"XY", 2},
};

std::uint32_t u32(const std::string& b, int at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | std::uint8_t(b[at + i]);
    return v;
}
std::uint16_t u16(const std::string& b, int at)
{
    return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

std::string readFile(const std::string& set, Orientation o)
{
    const std::string path =
        std::string(TERVIK_FILTERSET_DIR) + "/" + set + "-2-" + orientationName(o) + ".wav";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One beam's taps: 199 frames x 84 capsules.
struct Beam
{
    std::vector<float> taps;
    Mat3 rot;
    bool compacted = false;
    std::vector<float> rendered; // compacted: the taps the engine's compaction makes, same layout

    explicit Beam(const std::string& set, Orientation o, int beam) : rot(orientationRotation(o))
    {
        const std::string bytes = readFile(set, o);
        const int channels = kCapsules * kSets.at(set);
        taps.resize(std::size_t(kFilterTaps) * kCapsules);
        for (int t = 0; t < kFilterTaps; ++t)
            std::memcpy(&taps[std::size_t(t) * kCapsules],
                        bytes.data() + 58 + (std::size_t(t) * channels + std::size_t(beam) * kCapsules) * 4,
                        kCapsules * 4);
        std::vector<float> rows(taps.size());
        for (int t = 0; t < kFilterTaps; ++t)
            for (int c = 0; c < kCapsules; ++c)
                rows[std::size_t(c) * kFilterTaps + t] = taps[std::size_t(t) * kCapsules + c];
        compacted = tervik::carriesLowSlope(rows.data(), kCapsules, kFilterTaps);
        if (compacted)
        {
            rendered.resize(taps.size());
            tervik::Deemphasiser(kFilterTaps, kCapsules, float(kFilterRate))
                .apply(rows.data(), rendered.data());
        }
    }
    // The 84 responses as the engine renders them, f > 0.
    std::vector<cd> filters(double f) const
    {
        std::vector<cd> H(kCapsules);
        filterResponses((compacted ? rendered : taps).data(), kCapsules, f, kFilterRate, H.data());
        if (compacted)
        {
            const cd shelf = tervik::deemphasisShelf(f, kFilterRate);
            for (cd& h : H)
                h *= shelf;
        }
        return H;
    }
    // The file's own taps at f, as an output without a low cut renders them.
    std::vector<cd> tapResponses(double f) const
    {
        std::vector<cd> H(kCapsules);
        filterResponses(taps.data(), kCapsules, f, kFilterRate, H.data());
        return H;
    }
};

// Realised responses of a beam at one frequency, for world directions.
struct Measurement
{
    const Beam& beam;
    double f;
    std::vector<cd> H;
    SphereField field;

    Measurement(const Beam& b, double frequency)
        : beam(b), f(frequency), H(b.filters(frequency)), field(frequency, kReferenceSpeedOfSound)
    {
    }
    cd at(const Vec3& world) const
    {
        std::vector<cd> p(kCapsules);
        field.capsulePressures(worldToArray(beam.rot, world), p.data());
        cd o = 0;
        for (int c = 0; c < kCapsules; ++c)
            o += H[c] * p[c];
        return o;
    }
    double noise() const
    {
        double s = 0;
        for (const cd& h : H)
            s += std::norm(h);
        return s;
    }
};

// Sum over the capsules of |H_c(f)|^2 of the file's taps.
double tapGain(const Beam& beam, double f)
{
    double s = 0;
    for (const cd& h : beam.tapResponses(f))
        s += std::norm(h);
    return s;
}

double db(double power)
{
    return 10 * std::log10(power);
}

// A 1/24-octave grid through 1 kHz within [lo, hi], plus both ends: fine
// enough that no dip between its points goes unseen.
std::vector<double> band(double lo, double hi)
{
    std::vector<double> f{lo};
    for (int k = -24 * 6; k <= 24 * 5; ++k)
    {
        const double c = 1000 * std::pow(2.0, k / 24.0);
        if (c > lo && c < hi) f.push_back(c);
    }
    f.push_back(hi);
    return f;
}

std::vector<Vec3> sphereGrid(int n)
{
    std::vector<Vec3> g(n);
    const double golden = std::numbers::pi * (3 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i)
    {
        const double z = 1 - (2 * i + 1.0) / n, r = std::sqrt(1 - z * z);
        g[i] = {r * std::cos(golden * i), r * std::sin(golden * i), z};
    }
    return g;
}

// AmbiX (ACN, SN3D) of orders 0..3, closed forms.
double ambix(int acn, const Vec3& d)
{
    const double x = d.x, y = d.y, z = d.z, s3 = std::sqrt(3.0);
    switch (acn)
    {
    case 0:
        return 1;
    case 1:
        return y;
    case 2:
        return z;
    case 3:
        return x;
    case 4:
        return s3 * x * y;
    case 5:
        return s3 * y * z;
    case 6:
        return (3 * z * z - 1) / 2;
    case 7:
        return s3 * x * z;
    case 8:
        return s3 / 2 * (x * x - y * y);
    case 9:
        return std::sqrt(5.0 / 8) * y * (3 * x * x - y * y);
    case 10:
        return std::sqrt(15.0) * x * y * z;
    case 11:
        return std::sqrt(3.0 / 8) * y * (5 * z * z - 1);
    case 12:
        return z * (5 * z * z - 3) / 2;
    case 13:
        return std::sqrt(3.0 / 8) * x * (5 * z * z - 1);
    case 14:
        return std::sqrt(15.0) / 2 * z * (x * x - y * y);
    default:
        return std::sqrt(5.0 / 8) * x * (x * x - 3 * y * y);
    }
}

TEST(FilterSets, FilesHaveTheExactLayout)
{
    ASSERT_EQ(kSets.size(), 32u);
    for (const auto& [set, beams] : kSets)
        for (Orientation o : kOrientations)
        {
            const std::string b = readFile(set, o);
            const std::uint32_t channels = kCapsules * beams;
            ASSERT_EQ(b.size(), 58u + 66864u * beams) << set << " " << orientationName(o);
            EXPECT_EQ(b.substr(0, 4), "RIFF");
            EXPECT_EQ(u32(b, 4), b.size() - 8);
            EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
            EXPECT_EQ(u32(b, 16), 18u);
            EXPECT_EQ(u16(b, 20), 3u);
            EXPECT_EQ(u16(b, 22), channels);
            EXPECT_EQ(u32(b, 24), 40202u);
            EXPECT_EQ(u32(b, 28), 160808u);
            EXPECT_EQ(u16(b, 32), 4 * channels);
            EXPECT_EQ(u16(b, 34), 32u);
            EXPECT_EQ(u16(b, 36), 0u);
            EXPECT_EQ(b.substr(38, 4), "fact");
            EXPECT_EQ(u32(b, 42), 4u);
            EXPECT_EQ(u32(b, 46), 199u);
            EXPECT_EQ(b.substr(50, 4), "data");
            EXPECT_EQ(u32(b, 54), 199u * channels * 4);
            // Finite samples, and no beam left empty.
            for (int beam = 0; beam < beams; ++beam)
            {
                double energy = 0;
                for (int t = 0; t < 199; ++t)
                    for (int c = 0; c < kCapsules; ++c)
                    {
                        float v;
                        std::memcpy(
                            &v, b.data() + 58 + (std::size_t(t) * channels + beam * kCapsules + c) * 4, 4);
                        ASSERT_TRUE(std::isfinite(v));
                        energy += double(v) * v;
                    }
                EXPECT_GT(energy, 1e-6) << set << " beam " << beam;
            }
        }
}

TEST(FilterSets, EveryBeamIsShortAndWithinTheGainLimit)
{
    for (const auto& [set, beams] : kSets)
        for (Orientation o : kOrientations)
            for (int b = 0; b < beams; ++b)
            {
                const Beam beam(set, o, b);
                double all = 0, outside = 0, bound = 0;
                for (int c = 0; c < kCapsules; ++c)
                {
                    double absSum = 0;
                    for (int t = 0; t < kFilterTaps; ++t)
                    {
                        const double v = beam.taps[std::size_t(t) * kCapsules + c];
                        const int time = t - kFilterCentreTap;
                        all += v * v;
                        if (std::abs(time) > 90) outside += v * v;
                        absSum += std::abs(v);
                    }
                    bound += absSum * absSum;
                }
                const double limit = set == "OMNI" || set == "LOWNOISE" ? -40.0 : -30.0;
                EXPECT_LE(db(outside / all), limit) << set << " " << orientationName(o) << " beam " << b;
                // sum_c |H_c(f)|^2 <= sum_c (sum_t |h_c(t)|)^2 at every frequency;
                // where that bound is not enough, look at a fine frequency grid.
                // (The taps themselves: a compacted beam's shelf lifts its gain
                // towards 0 Hz, down to where the output's low cut ends it.)
                if (db(bound) > 40.0)
                {
                    for (double f = 0; f <= kFilterRate / 2.0; f += 20.0)
                        ASSERT_LE(db(tapGain(beam, f)), 40.0)
                            << set << " " << orientationName(o) << " beam " << b << " " << f << " Hz";
                }
            }
}

TEST(FilterSets, OmniIsFlatOnAxisAndInEveryDirection)
{
    const std::vector<Vec3> grid = sphereGrid(200);
    for (Orientation o : kOrientations)
    {
        const Beam omni("OMNI", o, 0);
        for (double f : band(50, 10000))
        {
            const Measurement m(omni, f);
            EXPECT_NEAR(db(std::norm(m.at({1, 0, 0}))), 0.0, 1.0) << orientationName(o) << " " << f;
            if (f <= 8000)
            {
                for (const Vec3& d : grid)
                    ASSERT_NEAR(db(std::norm(m.at(d))), 0.0, 1.0) << orientationName(o) << " " << f;
            }
        }
    }
}

TEST(FilterSets, CardioidFrontToBackAndOnAxis)
{
    for (Orientation o : kOrientations)
    {
        const Beam cardioid("CARDIOID", o, 0);
        for (double f : band(150, 10000))
        {
            const Measurement m(cardioid, f);
            const double front = db(std::norm(m.at({1, 0, 0}))), back = db(std::norm(m.at({-1, 0, 0})));
            EXPECT_NEAR(front, 0.0, 2.0) << orientationName(o) << " " << f;
            if (f <= 8000)
            {
                EXPECT_GE(front - back, f >= 300 ? 20.0 : 10.0) << orientationName(o) << " " << f;
            }
        }
    }
}

TEST(FilterSets, FigureOfEightNulls)
{
    struct Case
    {
        const char* set;
        Vec3 look;
        std::vector<Vec3> nulls;
    };
    const double s = std::sqrt(0.5);
    const Case cases[] = {
        {"FIG8-0", {1, 0, 0}, {{0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, s, s}}},
        {"FIG8-90", {0, 1, 0}, {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}, {s, 0, -s}}},
    };
    for (const Case& c : cases)
        for (Orientation o : kOrientations)
        {
            const Beam fig8(c.set, o, 0);
            for (double f : band(200, 8000))
            {
                const Measurement m(fig8, f);
                const double axis = db(std::norm(m.at(c.look)));
                for (const Vec3& n : c.nulls)
                    EXPECT_GE(axis - db(std::norm(m.at(n))), 20.0)
                        << c.set << " " << orientationName(o) << " " << f;
            }
        }
}

TEST(FilterSets, AmbisonicsMatchAmbiXPatternAndLevel)
{
    const std::vector<Vec3> grid = sphereGrid(400);
    for (Orientation o : kOrientations)
    {
        std::vector<Beam> beams;
        for (int acn = 0; acn < 16; ++acn)
            beams.emplace_back("TOA", o, acn);
        for (double f : band(300, 8000))
        {
            // The capsule pressures of the grid once per frequency, for all 16 channels.
            const SphereField field(f, kReferenceSpeedOfSound);
            std::vector<cd> pressures(grid.size() * kCapsules);
            for (std::size_t d = 0; d < grid.size(); ++d)
                field.capsulePressures(worldToArray(beams[0].rot, grid[d]), &pressures[d * kCapsules]);
            for (int acn = 0; acn < 16; ++acn)
            {
                const int order = int(std::sqrt(double(acn)));
                if (f < (order <= 1 ? 300 : order == 2 ? 1000 : 2500)) continue;
                const std::vector<cd> H = beams[acn].filters(f);
                double real = 0, ideal = 0;
                cd cross = 0;
                for (std::size_t d = 0; d < grid.size(); ++d)
                {
                    cd v = 0;
                    for (int c = 0; c < kCapsules; ++c)
                        v += H[c] * pressures[d * kCapsules + c];
                    const double t = ambix(acn, grid[d]);
                    real += std::norm(v);
                    ideal += t * t;
                    cross += v * t;
                }
                EXPECT_GE(std::abs(cross) / std::sqrt(real * ideal), 0.9)
                    << orientationName(o) << " ACN " << acn << " " << f;
                EXPECT_NEAR(db(real / ideal), 0.0, 3.0) << orientationName(o) << " ACN " << acn << " " << f;
            }
        }
    }
}

TEST(FilterSets, HighDirectivityAndLowNoise)
{
    const std::vector<Vec3> grid = sphereGrid(1000);
    for (Orientation o : kOrientations)
    {
        const Beam hidir("HIDIR", o, 0);
        for (double f : band(4000, 8000))
        {
            const Measurement m(hidir, f);
            double mean = 0;
            for (const Vec3& d : grid)
                mean += std::norm(m.at(d));
            mean /= double(grid.size());
            EXPECT_GE(db(std::norm(m.at({1, 0, 0})) / mean), 15.0) << orientationName(o) << " " << f;
        }
        const Beam lownoise("LOWNOISE", o, 0);
        for (double f : band(1000, 8000))
        {
            const Measurement m(lownoise, f);
            EXPECT_GE(db(std::norm(m.at({1, 0, 0})) / m.noise()), 18.0) << orientationName(o) << " " << f;
        }
    }
}

// Every beam that has a look direction delivers the wave's pressure from there
// at mid frequencies and has its strongest response there.
TEST(FilterSets, BeamsLookWhereTheyShould)
{
    struct Case
    {
        const char* set;
        int beam;
        double azimuth, elevation;
    };
    const double cube = std::atan(std::sqrt(0.5)) * 180 / std::numbers::pi;
    const Case cases[] = {
        {"CARDIOID", 0, 0, 0},        {"HYPERCARDIOID", 0, 0, 0}, {"FIG8-90", 0, 90, 0},
        {"HIDIR", 0, 0, 0},           {"LOWNOISE", 0, 0, 0},      {"VOICE0", 0, 0, 0},
        {"VOICE60", 0, 60, 0},        {"VOICE90", 0, 90, 0},      {"VOICE120", 0, 120, 0},
        {"VOICE180", 0, 180, 0},      {"VOICE240", 0, 240, 0},    {"VOICE270", 0, 270, 0},
        {"VOICE300", 0, 300, 0},      {"XY", 0, 45, 0},           {"XY", 1, -45, 0},
        {"BLUMLEIN", 0, 45, 0},       {"BLUMLEIN", 1, -45, 0},    {"ORTF", 0, 55, 0},
        {"ORTF", 1, -55, 0},          {"SURROUND5_0", 0, 30, 0},  {"SURROUND5_0", 1, -30, 0},
        {"SURROUND5_0", 2, 0, 0},     {"SURROUND5_0", 3, 110, 0}, {"SURROUND5_0", 4, -110, 0},
        {"SURROUND7_0", 5, 135, 0},   {"SPS8", 0, 45, cube},      {"SPS8", 7, -135, -cube},
        {"AURO11_0", 8, 0, 90},       {"VARNOK22_0", 7, 180, 0},  {"VARNOK22_0", 19, 0, -30},
        {"ATMOS7_0_4", 10, -135, 45},
    };
    const std::vector<Vec3> grid = sphereGrid(300);
    for (const Case& c : cases)
        for (Orientation o : kOrientations)
        {
            const Beam beam(c.set, o, c.beam);
            const Vec3 look = directionFromAzEl(c.azimuth, c.elevation);
            const Measurement mid(beam, 1000);
            EXPECT_NEAR(db(std::norm(mid.at(look))), 0.0, 1.0)
                << c.set << " " << c.beam << " " << orientationName(o);
            const Measurement high(beam, 2000);
            const double axis = db(std::norm(high.at(look)));
            for (const Vec3& d : grid)
                ASSERT_LE(db(std::norm(high.at(d))), axis + 0.5)
                    << c.set << " " << c.beam << " " << orientationName(o);
        }
}

// The ears: the near ear is louder and earlier for a source on its side.
TEST(FilterSets, DummyHeadEars)
{
    for (Orientation o : kOrientations)
    {
        const Beam left("HRTF", o, 0), right("HRTF", o, 1);
        for (double side : {1.0, -1.0})
        {
            const Vec3 source{0, side, 0};
            const Beam& near = side > 0 ? left : right;
            const Beam& far = side > 0 ? right : left;
            for (double f : {2000.0, 4000.0, 8000.0})
                EXPECT_GE(db(std::norm(Measurement(near, f).at(source)) /
                             std::norm(Measurement(far, f).at(source))),
                          6.0)
                    << orientationName(o) << " " << side << " " << f;
            // Interaural delay at 500 Hz: the near ear leads by a few tenths of a millisecond.
            const double f = 500;
            const double lead = std::arg(Measurement(near, f).at(source) / Measurement(far, f).at(source)) /
                                (2 * std::numbers::pi * f);
            EXPECT_GT(lead, 0.4e-3) << orientationName(o) << " " << side;
            EXPECT_LT(lead, 0.9e-3) << orientationName(o) << " " << side;
        }
        // Frontal sound at mid frequencies arrives at about its own level.
        EXPECT_NEAR(db(std::norm(Measurement(left, 500).at({1, 0, 0}))), 0.0, 3.0) << orientationName(o);
    }
}

// The spaced pair: two cardioids at +-55 degrees whose capsules sit 17 cm
// apart, so that a source at azimuth a reaches the nearer one 0.17 m sin(a) / c
// earlier. Each beam peaks within 5 degrees of its axis and keeps its level
// there within 1.5 dB from 200 Hz to 10 kHz. Where the design keeps the
// spacing (to 3.2 kHz; checked to 3 kHz) the time difference follows the real
// pair's for every source of the front half-plane: within 0.05 ms from 800 Hz,
// 0.065 ms from 420 Hz and 0.13 ms from 200 Hz (the goal of 0.05 ms is missed
// below 800 Hz, see docs/array-model.md). Above the fade (5.3 kHz) the pair is
// coincident.
TEST(FilterSets, OrtfPairKeepsItsAxesAndTimeDifference)
{
    const double step = 0.5;
    std::vector<Vec3> ring;
    for (double a = -180; a < 180; a += step)
        ring.push_back(directionFromAzEl(a, 0));
    const auto index = [&](double az) { return std::size_t(std::lround((az + 180) / step)); };
    for (Orientation o : kOrientations)
    {
        const Beam left("ORTF", o, 0), right("ORTF", o, 1);
        for (double f : band(200, 10000))
        {
            const SphereField field(f, kReferenceSpeedOfSound);
            const std::vector<cd> hl = left.filters(f), hr = right.filters(f);
            std::vector<cd> l(ring.size()), r(ring.size()), p(kCapsules);
            for (std::size_t q = 0; q < ring.size(); ++q)
            {
                field.capsulePressures(worldToArray(left.rot, ring[q]), p.data());
                for (int c = 0; c < kCapsules; ++c)
                {
                    l[q] += hl[c] * p[c];
                    r[q] += hr[c] * p[c];
                }
            }
            std::size_t peakL = 0, peakR = 0;
            for (std::size_t q = 1; q < ring.size(); ++q)
            {
                if (std::abs(l[q]) > std::abs(l[peakL])) peakL = q;
                if (std::abs(r[q]) > std::abs(r[peakR])) peakR = q;
            }
            EXPECT_NEAR(peakL * step - 180, 55.0, 5.0) << orientationName(o) << " " << f << " Hz";
            EXPECT_NEAR(peakR * step - 180, -55.0, 5.0) << orientationName(o) << " " << f << " Hz";
            EXPECT_NEAR(db(std::norm(l[index(55)])), 0.0, 1.5) << orientationName(o) << " " << f << " Hz";
            EXPECT_NEAR(db(std::norm(r[index(-55)])), 0.0, 1.5) << orientationName(o) << " " << f << " Hz";

            // The worst source of the front half-plane at this frequency.
            const double w = 2 * std::numbers::pi * f;
            double worst = 0, worstLead = 0;
            int worstAt = 0, worstLeadAt = 0;
            for (int az = -90; az <= 90; ++az)
            {
                const double lead = std::arg(l[index(az)] / r[index(az)]) / w;
                const double pair = 0.17 * std::sin(az * std::numbers::pi / 180) / kReferenceSpeedOfSound;
                const double error = std::remainder(w * (lead - pair), 2 * std::numbers::pi) / w;
                if (std::abs(error) > worst) std::tie(worst, worstAt) = std::make_tuple(std::abs(error), az);
                if (std::abs(lead) > worstLead)
                    std::tie(worstLead, worstLeadAt) = std::make_tuple(std::abs(lead), az);
            }
            if (f <= 3000)
            {
                EXPECT_LE(worst, f >= 800   ? 0.05e-3
                                 : f >= 420 ? 0.065e-3
                                            : 0.13e-3)
                    << orientationName(o) << " " << f << " Hz, source at " << worstAt;
            }
            else if (f >= 5500)
            {
                EXPECT_LE(worstLead, 0.01e-3)
                    << orientationName(o) << " " << f << " Hz, source at " << worstLeadAt;
            }
        }
    }
}
} // namespace

// The solo beam keeps its width: -6 dB at 75 degrees off axis (narrower than a
// cardioid's 90) at every frequency once the first order is fully there, to
// within the ripple of the first order's roll-off.
TEST(FilterSets, SoloBeamHasConstantWidth)
{
    for (const char* set : {"VOICE0", "VOICE240"})
        for (Orientation o : kOrientations)
        {
            const Beam beam(set, o, 0);
            const double look = set == std::string("VOICE0") ? 0 : 240;
            for (double f : band(300, 8000))
            {
                const Measurement m(beam, f);
                const double axis = db(std::norm(m.at(directionFromAzEl(look, 0))));
                double angle = 0;
                while (angle < 180 && db(std::norm(m.at(directionFromAzEl(look + angle, 0)))) > axis - 6.02)
                    angle += 0.25;
                EXPECT_NEAR(angle, 75.0, 6.0) << set << " " << angle << " " << orientationName(o) << " " << f;
            }
        }
}
