/*
 * Builds a fixed list of named sets of beam recipes, which catalogue() returns. Loudspeaker
 * layouts become sets of Progressive beams, one per speaker, each carrying the same max-rE pattern
 * list for orders 0 to maxOrder. Classic microphone setups become Fixed or Spaced beams with a
 * single coefficient list. Other families carry only their family and a few fields such as ear or
 * acn. The list is built once, on the first call, and then shared by every caller.
 */
#include "catalogue.h"

#include "sphharm.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik::beamdesign
{
namespace
{
constexpr double kDeg = std::numbers::pi / 180.0;

// A Fixed beam holds one coefficient list rather than a pattern list per order; the coefficients
// start at order 0.
BeamRecipe fixedBeam(const std::string& label, double az, double el, std::vector<double> coefficients)
{
    BeamRecipe b;
    b.label = label;
    b.family = Family::Fixed;
    b.azimuth = az;
    b.elevation = el;
    b.coefficients = std::move(coefficients);
    return b;
}

// Patterns of order 0..3 that are 1 on axis and 0.5 (-6 dB) at the same angle,
// so that every blend of them has that -6 dB angle too: the "solo" beam keeps
// its width while higher orders, as they become available, clean up its back.
std::vector<std::vector<double>> constantWidthPatterns(double halfWidthDeg)
{
    // Each order's factor is solved for its free parameter so the whole product is 1 at c = 1 and
    // 0.5 at c = c6. With halfWidthDeg = 75, c6 ≈ 0.2588, a ≈ 0.325, h ≈ 0.629, b ≈ 0.723 and g ≈
    // 1.354.
    const double c6 = std::cos(halfWidthDeg * kDeg);
    // order 1: a + (1 - a) c
    const double a = (0.5 - c6) / (1.0 - c6);
    // order 2: (1 + c)/2 * (b + (1 - b) c)
    const double h = 0.5 + 0.5 * c6;
    // b solves h (b + (1 - b) c6) = 0.5, since the factor (1 + c)/2 already equals h at c6; g does
    // the same with h squared.
    const double b = (0.5 / h - c6) / (1.0 - c6);
    // order 3: ((1 + c)/2)^2 * (g + (1 - g) c)
    const double g = (0.5 / (h * h) - c6) / (1.0 - c6);
    // Order 0 is the constant 1, an omni. The other orders are passed to legendreCoefficients at
    // their own order.
    return {
        {1.0},
        legendreCoefficients([a](double c) { return a + (1 - a) * c; }, 1),
        legendreCoefficients([b](double c) { return (0.5 + 0.5 * c) * (b + (1 - b) * c); }, 2),
        legendreCoefficients([g](double c) { return (0.25 * (1 + c) * (1 + c)) * (g + (1 - g) * c); }, 3)};
}

// Max-rE patterns of order 0..maxOrder, each normalised to 1 on axis.
std::vector<std::vector<double>> maxRePatterns(int maxOrder)
{
    std::vector<std::vector<double>> out;
    for (int N = 0; N <= maxOrder; ++N)
    {
        const std::vector<double> g = maxReWeights(N);
        std::vector<double> a(N + 1);
        double axis = 0;
        for (int n = 0; n <= N; ++n)
        {
            // Coefficient n is (2n + 1) times the max-rE weight g[n]. axis accumulates their sum,
            // and dividing by it makes each list sum to 1.
            a[n] = (2 * n + 1) * g[n];
            axis += a[n];
        }
        for (double& v : a)
            v /= axis;
        out.push_back(a);
    }
    return out;
}

// One Progressive beam per speaker, with the speaker's label and direction. Each beam gets a copy
// of the same maxOrder + 1 patterns, computed once per set.
SetRecipe layoutSet(const std::string& name, const std::vector<Speaker>& speakers, int maxOrder,
                    const std::string& description)
{
    SetRecipe s{name, {}, description};
    const auto patterns = maxRePatterns(maxOrder);
    for (const Speaker& sp : speakers)
    {
        BeamRecipe b;
        b.label = sp.label;
        b.family = Family::Progressive;
        b.azimuth = sp.azimuth;
        b.elevation = sp.elevation;
        b.patterns = patterns;
        s.beams.push_back(b);
    }
    return s;
}

// 32 near-uniform directions: the 12 vertices of an icosahedron and the 20
// centres of its faces (a pentakis dodecahedron), sorted by falling elevation
// and then by azimuth counter-clockwise from the front.
std::vector<Speaker> sps32Directions()
{
    // The 12 icosahedron vertices are the cyclic permutations of (0, ±1, ±phi). They stay
    // unnormalised in v for the face search below, where neighbouring vertices are exactly 2
    // apart.
    const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Vec3> v;
    for (int s1 : {-1, 1})
        for (int s2 : {-1, 1})
        {
            v.push_back({0, double(s1), s2 * phi});
            v.push_back({double(s1), s2 * phi, 0});
            v.push_back({s2 * phi, 0, double(s1)});
        }
    std::vector<Vec3> dirs;
    for (Vec3 p : v)
    {
        // Projects onto the unit sphere: (0, 1, phi) has length sqrt(1 + phi^2) ≈ 1.902, giving
        // elevation asin(1.618 / 1.902) ≈ 58.3 degrees at azimuth 90.
        const double n = std::sqrt(model::dot(p, p));
        dirs.push_back({p.x / n, p.y / n, p.z / n});
    }
    const auto dist2 = [](const Vec3& a, const Vec3& b)
    { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z); };
    // A face is a triple of raw vertices pairwise at squared distance 4. With i < j < k, each
    // triple is tested once, so the 20 faces are each found once, and their normalised sums are
    // the face centres.
    for (int i = 0; i < 12; ++i)
        for (int j = i + 1; j < 12; ++j)
            for (int k = j + 1; k < 12; ++k)
                if (std::abs(dist2(v[i], v[j]) - 4) < 1e-9 && std::abs(dist2(v[j], v[k]) - 4) < 1e-9 &&
                    std::abs(dist2(v[i], v[k]) - 4) < 1e-9)
                {
                    Vec3 c{v[i].x + v[j].x + v[k].x, v[i].y + v[j].y + v[k].y, v[i].z + v[j].z + v[k].z};
                    const double n = std::sqrt(model::dot(c, c));
                    dirs.push_back({c.x / n, c.y / n, c.z / n});
                }
    std::vector<std::pair<double, double>> azel;
    for (const Vec3& d : dirs)
    {
        // Azimuth is wrapped into [0, 360) for sorting. Values within 1e-9 of zero, including tiny
        // negatives that escape the wrap, are snapped to 0 so the front never sorts as 360.
        double az = std::atan2(d.y, d.x) / kDeg;
        if (az < -1e-9) az += 360.0;
        azel.push_back({std::asin(std::clamp(d.z, -1.0, 1.0)) / kDeg, std::abs(az) < 1e-9 ? 0.0 : az});
    }
    std::sort(azel.begin(), azel.end(),
              [](const auto& a, const auto& b)
              {
                  // Elevations within 1e-6 of each other count as one ring, and higher rings come
                  // first. Within a ring, azimuth rises from 0.
                  if (std::abs(a.first - b.first) > 1e-6) return a.first > b.first;
                  return a.second < b.second;
              });
    std::vector<Speaker> out;
    for (const auto& [el, az] : azel)
        out.push_back({"", az > 180.0 ? az - 360.0 : az, el});
    return out;
}

// Sets are appended in the order catalogue() returns them. Azimuths are in degrees with positive
// to the left (Left 30, Right -30), and elevation is positive upward.
std::vector<SetRecipe> build()
{
    std::vector<SetRecipe> sets;
    // This is the elevation of a cube corner (±1, ±1, ±1)/sqrt(3), whose tangent is 1/sqrt(2);
    // SPS8 uses it for its top and bottom layers.
    const double cubeEl = std::atan(1.0 / std::sqrt(2.0)) / kDeg; // 35.26 degrees

    // The last numeric argument of each layoutSet call is the highest pattern order its beams may
    // blend.
    sets.push_back(layoutSet("ATMOS7_0_2",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"Left side", 90, 0},
                              {"Right side", -90, 0},
                              {"Left surround", 135, 0},
                              {"Right surround", -135, 0},
                              {"Top middle left", 90, 45},
                              {"Top middle right", -90, 45}},
                             2, "7.0.2: 7.0 plus a top-middle pair"));
    sets.push_back(layoutSet("ATMOS7_0_4",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"Left side", 90, 0},
                              {"Right side", -90, 0},
                              {"Left surround", 135, 0},
                              {"Right surround", -135, 0},
                              {"Top front left", 45, 45},
                              {"Top front right", -45, 45},
                              {"Top rear left", 135, 45},
                              {"Top rear right", -135, 45}},
                             2, "7.0.4: 7.0 plus four top speakers"));
    sets.push_back(layoutSet("AURO9_0",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"Left surround", 110, 0},
                              {"Right surround", -110, 0},
                              {"Height left", 30, 30},
                              {"Height right", -30, 30},
                              {"Height left surround", 110, 30},
                              {"Height right surround", -110, 30}},
                             2, "Auro 9.0: 5.0 plus a height layer of four"));
    sets.push_back(layoutSet("AURO11_0",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"Left surround", 110, 0},
                              {"Right surround", -110, 0},
                              {"Height left", 30, 30},
                              {"Height right", -30, 30},
                              {"Height center", 0, 30},
                              {"Top", 0, 90},
                              {"Height left surround", 110, 30},
                              {"Height right surround", -110, 30}},
                             2, "Auro 11.0: 5.0, a height layer of five and the top speaker"));
    sets.push_back(layoutSet("AURO13_0",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"Left side", 90, 0},
                              {"Right side", -90, 0},
                              {"Left surround", 135, 0},
                              {"Right surround", -135, 0},
                              {"Height left", 30, 30},
                              {"Height right", -30, 30},
                              {"Height center", 0, 30},
                              {"Top", 0, 90},
                              {"Height left surround", 110, 30},
                              {"Height right surround", -110, 30}},
                             2, "Auro 13.0: 7.0, a height layer of five and the top speaker"));

    // fig8 is 0 + 1 cos and cardioid is 0.5 + 0.5 cos, each written as the order-0 coefficient
    // followed by the order-1 coefficient.
    const auto fig8 = std::vector<double>{0.0, 1.0};
    const auto cardioid = std::vector<double>{0.5, 0.5};
    sets.push_back({"BLUMLEIN",
                    {fixedBeam("Left", 45, 0, fig8), fixedBeam("Right", -45, 0, fig8)},
                    "figures-of-eight at +-45 degrees"});
    sets.push_back({"CARDIOID", {fixedBeam("", 0, 0, cardioid)}, "cardioid 0.5 + 0.5 cos"});
    sets.push_back({"FIG8-0", {fixedBeam("", 0, 0, fig8)}, "figure-of-eight towards the front"});
    sets.push_back({"FIG8-90", {fixedBeam("", 90, 0, fig8)}, "figure-of-eight towards the left"});
    {
        BeamRecipe b;
        b.family = Family::HighDirectivity;
        // Maximum-directivity (hypercardioid) patterns of order 0..8, blended in
        // as the orders become available: at every frequency the narrowest beam
        // that the gain limit allows, 1 on axis.
        for (int N = 0; N <= 8; ++N)
        {
            // The odd numbers 1, 3, ..., 2N + 1 sum to (N + 1)^2, so each list sums to 1. For N =
            // 1 this gives {0.25, 0.75}, the same coefficients as HYPERCARDIOID below.
            std::vector<double> a(N + 1);
            for (int n = 0; n <= N; ++n)
                a[n] = (2.0 * n + 1.0) / ((N + 1.0) * (N + 1.0));
            b.patterns.push_back(a);
        }
        sets.push_back({"HIDIR", {b}, "maximum directivity towards the front within the gain limit"});
    }
    {
        BeamRecipe l, r;
        l.family = r.family = Family::Binaural;
        l.label = "Left ear";
        r.label = "Right ear";
        // Binaural beams carry no pattern. ear is set to 1 for the right ear, while the left beam
        // keeps the default.
        r.ear = 1;
        sets.push_back({"HRTF", {l, r}, "the two ears of the MIT KEMAR dummy head"});
    }
    sets.push_back({"HYPERCARDIOID", {fixedBeam("", 0, 0, {0.25, 0.75})}, "hypercardioid 0.25 + 0.75 cos"});
    sets.push_back(layoutSet("IMAX6",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"Over center", 0, 30},
                              {"Rear left", 110, 0},
                              {"Rear right", -110, 0}},
                             1, "IMAX 6: L, R, C, top centre and two surrounds"));
    sets.push_back(layoutSet("IMAX12",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"High center", 0, 30},
                              {"Left surround", 135, 0},
                              {"Right surround", -135, 0},
                              {"Left side", 90, 0},
                              {"Right side", -90, 0},
                              {"High left", 30, 30},
                              {"High right", -30, 30},
                              {"High left surround", 135, 30},
                              {"High right surround", -135, 30}},
                             2, "IMAX 12: screen, side, surround and height channels"));
    {
        BeamRecipe b;
        b.family = Family::LowNoise;
        sets.push_back({"LOWNOISE", {b}, "maximum white-noise gain towards the front"});
    }
    sets.push_back({"OMNI", {fixedBeam("", 0, 0, {1.0})}, "omnidirectional"});
    {
        BeamRecipe l = fixedBeam("Left", 55, 0, cardioid), r = fixedBeam("Right", -55, 0, cardioid);
        l.family = r.family = Family::Spaced;
        // Offsets of ±0.085 put the two capsules 0.17 apart, the 17 cm of the description. The
        // left beam takes the positive offset, matching its positive azimuth.
        l.offset = 0.085;
        r.offset = -0.085;
        sets.push_back({"ORTF", {l, r}, "cardioids at +-55 degrees, 17 cm apart"});
    }
    sets.push_back(layoutSet("SPS8",
                             {{"Top front left", 45, cubeEl},
                              {"Top front right", -45, cubeEl},
                              {"Top back left", 135, cubeEl},
                              {"Top back right", -135, cubeEl},
                              {"Bottom front left", 45, -cubeEl},
                              {"Bottom front right", -45, -cubeEl},
                              {"Bottom back left", 135, -cubeEl},
                              {"Bottom back right", -135, -cubeEl}},
                             1, "the eight corners of a cube"));
    sets.push_back(
        layoutSet("SPS32", sps32Directions(), 4, "32 near-uniform directions (pentakis dodecahedron)"));
    sets.push_back(layoutSet("SURROUND5_0",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"Left surround", 110, 0},
                              {"Right surround", -110, 0}},
                             2, "5.0"));
    sets.push_back(layoutSet("SURROUND7_0",
                             {{"Left", 30, 0},
                              {"Right", -30, 0},
                              {"Center", 0, 0},
                              {"Left side", 90, 0},
                              {"Right side", -90, 0},
                              {"Left surround", 135, 0},
                              {"Right surround", -135, 0}},
                             3, "7.0"));
    {
        // 16 beams, ACN 0 to 15, which is (3 + 1)^2: every component up to third order.
        SetRecipe toa{"TOA", {}, "third-order AmbiX: ACN order, SN3D"};
        for (int acn = 0; acn < 16; ++acn)
        {
            BeamRecipe b;
            b.family = Family::Ambisonic;
            b.acn = acn;
            b.label = "ACN " + std::to_string(acn);
            toa.beams.push_back(b);
        }
        sets.push_back(toa);
    }
    sets.push_back(layoutSet(
        "VARNOK22_0",
        {{"Front left", 60, 0},           {"Front right", -60, 0},         {"Front center", 0, 0},
         {"Back left", 135, 0},           {"Back right", -135, 0},         {"Front left center", 30, 0},
         {"Front right center", -30, 0},  {"Back center", 180, 0},         {"Side left", 90, 0},
         {"Side right", -90, 0},          {"Top front left", 45, 30},      {"Top front right", -45, 30},
         {"Top front center", 0, 30},     {"Top center", 0, 90},           {"Top back left", 135, 30},
         {"Top back right", -135, 30},    {"Top side left", 90, 30},       {"Top side right", -90, 30},
         {"Top back center", 180, 30},    {"Bottom front center", 0, -30}, {"Bottom front left", 45, -30},
         {"Bottom front right", -45, -30}},
        3, "22.2 without its two LFE channels"));
    // Each VOICE beam is -6 dB at 75 degrees off axis, so 150 degrees separate its -6 dB points at
    // every order it blends. The copies below differ only in azimuth, with elevation left at its
    // default.
    const auto solo = constantWidthPatterns(75.0);
    for (int az : {0, 60, 90, 120, 180, 240, 270, 300})
    {
        BeamRecipe b;
        b.family = Family::Progressive;
        b.azimuth = az;
        b.patterns = solo;
        sets.push_back({"VOICE" + std::to_string(az), {b}, "solo beam of constant width"});
    }
    sets.push_back({"XY",
                    {fixedBeam("Left", 45, 0, cardioid), fixedBeam("Right", -45, 0, cardioid)},
                    "cardioids at +-45 degrees"});
    return sets;
}
} // namespace

const std::vector<SetRecipe>& catalogue()
{
    // build() runs once, on the first call, and C++11 makes that initialisation thread-safe. Every
    // caller then gets a reference to the same list.
    static const std::vector<SetRecipe> sets = build();
    return sets;
}
} // namespace tervik::beamdesign
