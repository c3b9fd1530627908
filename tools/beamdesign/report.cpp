#include "report.h"

#include "sphharm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tervik::beamdesign
{
namespace
{
using model::Vec3;

struct Metrics
{
    double level = 0, di = 0, wng = 0, gain = 0, frontBack = 0;
    double error = NAN, correlation = NAN, relLevel = NAN; // against the ideal pattern
};

// The ideal (not rolled-off) pattern of a beam at a world direction, or false
// when the beam has none (maximum directivity, maximum white-noise gain, ears).
bool idealPattern(const BeamSpec& b, const Vec3& world, double kWave, cd& out)
{
    const Vec3 look = model::directionFromAzEl(b.azimuth, b.elevation);
    std::vector<double> pl(10);
    switch (b.family)
    {
    case Family::Fixed:
    case Family::Spaced:
    {
        legendre(model::dot(world, look), int(b.coefficients.size()), pl.data());
        double v = 0;
        for (std::size_t n = 0; n < b.coefficients.size(); ++n)
            v += b.coefficients[n] * pl[n];
        out = b.family == Family::Spaced ? v * std::polar(1.0, kWave * b.offset * world.y) : cd(v);
        return true;
    }
    case Family::Progressive:
    {
        const auto& a = b.patterns.back();
        legendre(model::dot(world, look), int(a.size()), pl.data());
        double v = 0;
        for (std::size_t n = 0; n < a.size(); ++n)
            v += a[n] * pl[n];
        out = v;
        return true;
    }
    case Family::Ambisonic:
    {
        double y[16];
        shSN3D(3, world, y);
        out = y[b.acn];
        return true;
    }
    default:
        return false;
    }
}

std::vector<double> thirdOctaves()
{
    std::vector<double> f;
    for (int k = -13; k <= 12; ++k)
        f.push_back(1000.0 * std::pow(2.0, k / 3.0));
    return f;
}

std::string fmt(double v, int decimals = 1)
{
    if (std::isnan(v)) return "-";
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(decimals);
    s << v;
    return s.str();
}

double db(double power)
{
    return 10.0 * std::log10(std::max(power, 1e-30));
}

// Realised response of one beam at one frequency, for world directions.
class Probe
{
public:
    Probe(const std::vector<float>& taps, model::Orientation o, double f)
        : rot_(model::orientationRotation(o)), H_(model::kCapsules), field_(f, model::kReferenceSpeedOfSound)
    {
        model::filterResponses(taps.data(), model::kCapsules, f, model::kFilterRate, H_.data());
    }
    cd at(const Vec3& world) const
    {
        std::vector<cd> p(model::kCapsules);
        field_.capsulePressures(model::worldToArray(rot_, world), p.data());
        cd o = 0;
        for (int c = 0; c < model::kCapsules; ++c)
            o += H_[c] * p[c];
        return o;
    }
    double level(const Vec3& world) const { return db(std::norm(at(world))); }
    double noise() const
    {
        double s = 0;
        for (const cd& h : H_)
            s += std::norm(h);
        return s;
    }

private:
    model::Mat3 rot_;
    std::vector<cd> H_;
    model::SphereField field_;
};

// Correlation with the AmbiX pattern of an ACN channel and the level against it
// (dB), over a grid of world directions.
std::pair<double, double> ambisonicMatch(const Probe& p, int acn, const std::vector<Vec3>& grid)
{
    double real = 0, ideal = 0, y[16];
    cd cross = 0;
    for (const Vec3& d : grid)
    {
        shSN3D(3, d, y);
        const cd v = p.at(d);
        real += std::norm(v);
        ideal += y[acn] * y[acn];
        cross += v * y[acn];
    }
    return {std::abs(cross) / std::sqrt(real * ideal), db(real / ideal)};
}

// Third-octave centres within [lo, hi] and both ends.
std::vector<double> bandOf(double lo, double hi)
{
    std::vector<double> f{lo};
    for (int k = -14; k <= 13; ++k)
    {
        const double c = 1000.0 * std::pow(2.0, k / 3.0);
        if (c > lo && c < hi) f.push_back(c);
    }
    f.push_back(hi);
    return f;
}

// The figures that the proof tests check, worst over both orientations, and a
// few more per family.
void writeProofFigures(std::ostream& out, const std::vector<SetSpec>& sets, const Designer& designer,
                       const std::vector<std::vector<float>>& filters)
{
    const auto& columns = designer.columns();
    const auto find = [&](const std::string& set, int beam, model::Orientation o) -> const std::vector<float>&
    {
        for (std::size_t j = 0; j < columns.size(); ++j)
            if (sets[columns[j].set].name == set && columns[j].beam == beam && columns[j].orientation == o)
                return filters[j];
        throw std::runtime_error("no beam " + set);
    };
    const model::Orientation both[2] = {model::Orientation::Vertical, model::Orientation::SideAddress};
    const Vec3 front{1, 0, 0}, backDir{-1, 0, 0};
    const std::vector<Vec3> grid = spiralGrid(400);
    const auto range = [](double lo, double hi) { return fmt(lo, 2) + " .. " + fmt(hi, 2); };

    out << "\n## Figures per beam family (worst of both orientations)\n\n| beam | figure | reached | floor "
           "|\n"
           "|---|---|---|---|\n";
    {
        double axis = 0, spread = 0;
        for (auto o : both)
            for (double f : bandOf(50, 10000))
            {
                const Probe p(find("OMNI", 0, o), o, f);
                axis = std::max(axis, std::abs(p.level(front)));
                if (f <= 8000)
                    for (const Vec3& d : grid)
                        spread = std::max(spread, std::abs(p.level(d)));
            }
        out << "| OMNI | on-axis deviation 50 Hz-10 kHz (dB) | " << fmt(axis, 2) << " | 1 |\n"
            << "| OMNI | deviation in all directions up to 8 kHz (dB) | " << fmt(spread, 2) << " | 1 |\n";
    }
    {
        double fbHigh = 1e9, fbLow = 1e9, lo = 1e9, hi = -1e9;
        for (auto o : both)
            for (double f : bandOf(150, 10000))
            {
                const Probe p(find("CARDIOID", 0, o), o, f);
                const double a = p.level(front), fb = a - p.level(backDir);
                lo = std::min(lo, a);
                hi = std::max(hi, a);
                if (f <= 8000) (f >= 300 ? fbHigh : fbLow) = std::min(f >= 300 ? fbHigh : fbLow, fb);
            }
        out << "| CARDIOID | front-to-back 300 Hz-8 kHz (dB) | " << fmt(fbHigh) << " | 20 |\n"
            << "| CARDIOID | front-to-back 150-300 Hz (dB) | " << fmt(fbLow) << " | 10 |\n"
            << "| CARDIOID | on-axis 150 Hz-10 kHz (dB) | " << range(lo, hi) << " | +-2 |\n";
    }
    for (const char* set : {"HYPERCARDIOID"})
    {
        double fb = 1e9;
        for (auto o : both)
            for (double f : bandOf(300, 8000))
            {
                const Probe p(find(set, 0, o), o, f);
                // A hypercardioid's nulls are at 109.5 degrees; its rear lobe is -6 dB.
                fb = std::min(fb, p.level(front) - p.level(backDir));
            }
        out << "| HYPERCARDIOID | front-to-back 300 Hz-8 kHz (dB; ideal 6.0) | " << fmt(fb) << " | - |\n";
    }
    {
        const double s = std::sqrt(0.5);
        struct Fig
        {
            const char* set;
            Vec3 look;
            std::vector<Vec3> nulls;
        };
        const Fig figs[] = {
            {"FIG8-0", {1, 0, 0}, {{0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, s, s}}},
            {"FIG8-90", {0, 1, 0}, {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}, {s, 0, -s}}}};
        for (const Fig& fig : figs)
        {
            double depth = 1e9;
            for (auto o : both)
                for (double f : bandOf(200, 8000))
                {
                    const Probe p(find(fig.set, 0, o), o, f);
                    for (const Vec3& n : fig.nulls)
                        depth = std::min(depth, p.level(fig.look) - p.level(n));
                }
            out << "| " << fig.set << " | null depth 200 Hz-8 kHz (dB) | " << fmt(depth) << " | 20 |\n";
        }
    }
    for (int order = 0; order <= 3; ++order)
    {
        const double from = order <= 1 ? 300 : order == 2 ? 1000 : 2500;
        double corr = 1e9, lo = 1e9, hi = -1e9;
        for (auto o : both)
            for (int acn = order * order; acn < (order + 1) * (order + 1); ++acn)
                for (double f : bandOf(from, 8000))
                {
                    const auto [c, level] = ambisonicMatch(Probe(find("TOA", acn, o), o, f), acn, grid);
                    corr = std::min(corr, c);
                    lo = std::min(lo, level);
                    hi = std::max(hi, level);
                }
        out << "| TOA order " << order << " | correlation from " << fmt(from, 0) << " Hz to 8 kHz | "
            << fmt(corr, 3) << " | 0.9 |\n| TOA order " << order << " | level against AmbiX (dB) | "
            << range(lo, hi) << " | +-3 |\n";
    }
    {
        double di = 1e9, wng = 1e9;
        for (auto o : both)
        {
            for (double f : bandOf(4000, 8000))
            {
                const Probe p(find("HIDIR", 0, o), o, f);
                double mean = 0;
                for (const Vec3& d : grid)
                    mean += std::norm(p.at(d));
                di = std::min(di, db(std::norm(p.at(front)) * grid.size() / mean));
            }
            for (double f : bandOf(1000, 8000))
            {
                const Probe p(find("LOWNOISE", 0, o), o, f);
                wng = std::min(wng, db(std::norm(p.at(front)) / p.noise()));
            }
        }
        out << "| HIDIR | directivity index 4-8 kHz (dB) | " << fmt(di) << " | 15 |\n"
            << "| LOWNOISE | white-noise gain 1-8 kHz (dB) | " << fmt(wng) << " | 18 |\n";
    }
    {
        // How far each floor extends: the lowest third-octave from which (or the
        // highest up to which) it holds in both orientations.
        const auto lowestFrom = [&](double hi, const std::function<bool(double)>& holds)
        {
            double from = hi;
            for (int k = 13; k >= -16; --k)
            {
                const double f = 1000.0 * std::pow(2.0, k / 3.0);
                if (f > hi) continue;
                if (!holds(f)) break;
                from = f;
            }
            return from;
        };
        const auto toa = [&](int order, double f)
        {
            for (auto o : both)
                for (int acn = order * order; acn < (order + 1) * (order + 1); ++acn)
                {
                    const auto [c, level] = ambisonicMatch(Probe(find("TOA", acn, o), o, f), acn, grid);
                    if (c < 0.9 || std::abs(level) > 3.0) return false;
                }
            return true;
        };
        for (int order = 0; order <= 3; ++order)
            out << "| TOA order " << order << " | correlation >= 0.9 and level within +-3 dB from (Hz) | "
                << fmt(lowestFrom(8000, [&](double f) { return toa(order, f); }), 0) << " | "
                << (order <= 1   ? 300
                    : order == 2 ? 1000
                                 : 2500)
                << " |\n";
        const auto cardioid = [&](double f, double floor)
        {
            for (auto o : both)
            {
                const Probe p(find("CARDIOID", 0, o), o, f);
                if (p.level(front) - p.level(backDir) < floor) return false;
            }
            return true;
        };
        out << "| CARDIOID | front-to-back >= 20 dB from (Hz) | "
            << fmt(lowestFrom(8000, [&](double f) { return cardioid(f, 20.0); }), 0) << " | 300 |\n"
            << "| CARDIOID | front-to-back >= 10 dB from (Hz) | "
            << fmt(lowestFrom(8000, [&](double f) { return cardioid(f, 10.0); }), 0) << " | 150 |\n";
        const auto directivity = [&](double f)
        {
            for (auto o : both)
            {
                const Probe p(find("HIDIR", 0, o), o, f);
                double mean = 0;
                for (const Vec3& d : grid)
                    mean += std::norm(p.at(d));
                if (db(std::norm(p.at(front)) * grid.size() / mean) < 15.0) return false;
            }
            return true;
        };
        out << "| HIDIR | directivity index >= 15 dB from (Hz) | " << fmt(lowestFrom(8000, directivity), 0)
            << " | 4000 |\n";
        double omniTop = 0;
        for (int k = -13; k <= 13; ++k)
        {
            const double f = 1000.0 * std::pow(2.0, k / 3.0);
            bool ok = true;
            for (auto o : both)
            {
                const Probe p(find("OMNI", 0, o), o, f);
                for (const Vec3& d : grid)
                    ok = ok && std::abs(p.level(d)) <= 1.0;
            }
            if (!ok) break;
            omniTop = f;
        }
        out << "| OMNI | within +-1 dB in all directions up to (Hz) | " << fmt(omniTop, 0) << " | 8000 |\n";
    }
    {
        // Half-angle at -6 dB in the horizontal plane: constant for the solo beam.
        std::string widths;
        for (double f : {150.0, 300.0, 1000.0, 3000.0, 8000.0})
        {
            const Probe p(find("VOICE0", 0, model::Orientation::Vertical), model::Orientation::Vertical, f);
            const double axis = p.level(front);
            double a = 0;
            while (a < 180 && p.level(model::directionFromAzEl(a, 0)) > axis - 6.02)
                a += 0.5;
            widths += fmt(f, 0) + " Hz " + fmt(a, 1) + " deg; ";
        }
        out << "| VOICE | -6 dB half-angle (design 75 deg) | " << widths << " | - |\n";
    }
    {
        double ild = 1e9, itdLo = 1e9, itdHi = -1e9;
        for (auto o : both)
        {
            const Vec3 left{0, 1, 0};
            for (double f : {2000.0, 4000.0, 8000.0})
                ild = std::min(ild, Probe(find("HRTF", 0, o), o, f).level(left) -
                                        Probe(find("HRTF", 1, o), o, f).level(left));
            const double f = 500;
            const double lead = std::arg(Probe(find("HRTF", 0, o), o, f).at(left) /
                                         Probe(find("HRTF", 1, o), o, f).at(left)) /
                                (2 * std::numbers::pi * f);
            itdLo = std::min(itdLo, lead * 1e3);
            itdHi = std::max(itdHi, lead * 1e3);
        }
        out << "| HRTF | level difference of the ears for a source at the left, 2-8 kHz (dB) | " << fmt(ild)
            << " | - |\n| HRTF | interaural delay at 500 Hz, source at the left (ms) | "
            << range(itdLo, itdHi) << " | - |\n";
    }
    {
        std::string leads;
        for (double az : {30.0, 55.0, 90.0})
        {
            const auto o = model::Orientation::Vertical;
            const Vec3 s = model::directionFromAzEl(az, 0);
            const double f = 400;
            const double lead =
                std::arg(Probe(find("ORTF", 0, o), o, f).at(s) / Probe(find("ORTF", 1, o), o, f).at(s)) /
                (2 * std::numbers::pi * f);
            leads +=
                fmt(az, 0) + " deg " + fmt(lead * 1e3, 2) + " ms (spacing " +
                fmt(0.17 * std::sin(az * std::numbers::pi / 180) / model::kReferenceSpeedOfSound * 1e3, 2) +
                "); ";
        }
        out << "| ORTF | channel lead at 400 Hz | " << leads << " | - |\n";
    }
}
} // namespace

void writeReport(const std::string& folder, const std::vector<SetSpec>& sets, const Designer& designer,
                 const std::vector<std::vector<float>>& filters, const DummyHead& head, int threads)
{
    namespace fs = std::filesystem;
    fs::create_directories(folder + "/polar");
    const auto& columns = designer.columns();
    const int C = model::kCapsules;
    const std::vector<double> freqs = thirdOctaves();
    const std::vector<Vec3> grid = spiralGrid(600); // array frame, unlike the design's grid

    // metrics[column][frequency]
    std::vector<std::vector<Metrics>> metrics(columns.size(), std::vector<Metrics>(freqs.size()));
    std::vector<double> outside(columns.size()), maxGain(columns.size());
    // The dummy head's targets at the report's directions, per orientation.
    DummyHead::Lookup headLookup[2];
    for (int o = 0; o < 2; ++o)
    {
        const model::Mat3 rot = model::orientationRotation(o == 0 ? model::Orientation::Vertical
                                                                  : model::Orientation::SideAddress);
        std::vector<Vec3> world(grid.size());
        for (std::size_t d = 0; d < grid.size(); ++d)
            world[d] = model::arrayToWorld(rot, grid[d]);
        headLookup[o] = head.lookup(world);
    }
    const auto parallel = [threads](std::size_t count, const auto& job)
    {
        std::atomic<std::size_t> next{0};
        auto worker = [&]
        {
            for (std::size_t i; (i = next++) < count;)
                job(i);
        };
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t)
            pool.emplace_back(worker);
        worker();
        for (auto& t : pool)
            t.join();
    };

    // Energy beyond taps -90..+90 and the largest gain, sum over capsules of
    // |H_c|^2 on a 2048-point grid (19.6 Hz steps).
    parallel(columns.size(),
             [&](std::size_t j)
             {
                 double eAll = 0, eOut = 0;
                 for (int t = 0; t < model::kFilterTaps; ++t)
                 {
                     const int time = t - model::kFilterCentreTap;
                     for (int c = 0; c < C; ++c)
                     {
                         const double v = filters[j][std::size_t(t) * C + c];
                         eAll += v * v;
                         if (std::abs(time) > 90) eOut += v * v;
                     }
                 }
                 outside[j] = db(eOut / std::max(eAll, 1e-30));
                 std::vector<double> power(1025, 0.0);
                 std::vector<cd> x(2048);
                 for (int c = 0; c < C; ++c)
                 {
                     std::fill(x.begin(), x.end(), cd(0.0));
                     for (int t = 0; t < model::kFilterTaps; ++t)
                         x[t] = filters[j][std::size_t(t) * C + c];
                     fft(x, false);
                     for (int k = 0; k <= 1024; ++k)
                         power[k] += std::norm(x[k]);
                 }
                 maxGain[j] = db(*std::max_element(power.begin(), power.end()));
             });

    // Patterns, frequency by frequency: the capsule pressures of the report's
    // directions once per frequency, then every beam.
    parallel(freqs.size(),
             [&](std::size_t fi)
             {
                 const double f = freqs[fi];
                 const double kWave = 2.0 * std::numbers::pi * f / model::kReferenceSpeedOfSound;
                 const model::SphereField field(f, model::kReferenceSpeedOfSound);
                 std::vector<cd> P(grid.size() * C), H(C), p(C), ear(grid.size());
                 for (std::size_t d = 0; d < grid.size(); ++d)
                     field.capsulePressures(grid[d], &P[d * C]);
                 const int bin = int(std::lround(f * Designer::kFftSize / model::kFilterRate));
                 for (std::size_t j = 0; j < columns.size(); ++j)
                 {
                     const Column& col = columns[j];
                     const BeamSpec& beamSpec = sets[col.set].beams[col.beam];
                     const model::Mat3 rot = model::orientationRotation(col.orientation);
                     const Vec3 look = model::worldToArray(
                         rot, model::directionFromAzEl(beamSpec.azimuth, beamSpec.elevation));
                     model::filterResponses(filters[j].data(), C, f, model::kFilterRate, H.data());
                     const auto beam = [&](const Vec3& u)
                     {
                         field.capsulePressures(u, p.data());
                         cd s = 0;
                         for (int c = 0; c < C; ++c)
                             s += H[c] * p[c];
                         return s;
                     };
                     const int o = col.orientation == model::Orientation::Vertical ? 0 : 1;
                     if (beamSpec.family == Family::Binaural)
                         head.target(headLookup[o], beamSpec.ear, std::min(bin, Designer::kFftSize / 2),
                                     ear.data());
                     Metrics m;
                     const cd onAxis = beam(look);
                     double mean = 0, noise = 0, err = 0, ideal = 0, real = 0, count = 0;
                     cd cross = 0;
                     for (std::size_t d = 0; d < grid.size(); ++d)
                     {
                         cd v = 0;
                         for (int c = 0; c < C; ++c)
                             v += H[c] * P[d * C + c];
                         mean += std::norm(v);
                         cd t;
                         if (beamSpec.family == Family::Binaural)
                         {
                             // Ears: magnitudes only (the phase is free above 2 kHz).
                             ideal += std::norm(ear[d]);
                             real += std::norm(v);
                             cross += std::abs(v) * std::abs(ear[d]);
                             if (std::abs(ear[d]) > 0.03)
                             {
                                 err += std::abs(db(std::norm(v) / std::norm(ear[d])));
                                 ++count;
                             }
                         }
                         else if (idealPattern(beamSpec, model::arrayToWorld(rot, grid[d]), kWave, t))
                         {
                             err += std::norm(v - t);
                             ideal += std::norm(t);
                             real += std::norm(v);
                             cross += v * std::conj(t);
                         }
                     }
                     mean /= double(grid.size());
                     for (const cd& h : H)
                         noise += std::norm(h);
                     m.level = db(std::norm(onAxis));
                     m.di = db(std::norm(onAxis) / mean);
                     m.wng = db(std::norm(onAxis) / noise);
                     m.gain = db(noise);
                     m.frontBack = db(std::norm(onAxis) / std::norm(beam({-look.x, -look.y, -look.z})));
                     if (ideal > 0)
                     {
                         m.error = beamSpec.family == Family::Binaural ? err / std::max(count, 1.0)
                                                                       : db(err / ideal);
                         m.correlation = std::abs(cross) / std::sqrt(ideal * real);
                         m.relLevel = db(real / ideal);
                     }
                     metrics[j][fi] = m;
                 }
             });

    std::ofstream table(folder + "/beams.md");
    table
        << "# Realised beams, measured from the taps through the array model\n\n"
           "level: on-axis level (dB); DI: directivity index (dB); WNG: white-noise gain (dB);\n"
           "gain: white-noise amplification sum |H_c|^2 (dB); FB: front-to-back ratio (dB);\n"
           "err, corr, rel: error (dB), correlation and level (dB) against the ideal pattern; for the ears\n"
           "err is the mean magnitude error (dB) against the dummy head, corr the correlation of "
           "magnitudes.\n";
    for (std::size_t j = 0; j < columns.size(); ++j)
    {
        const Column& col = columns[j];
        const BeamSpec& beamSpec = sets[col.set].beams[col.beam];
        table << "\n## " << sets[col.set].name << " " << model::orientationName(col.orientation) << " beam "
              << col.beam << (beamSpec.label.empty() ? "" : " (" + beamSpec.label + ")") << "\n\n"
              << "Energy beyond taps +-90: " << fmt(outside[j]) << " dB; largest gain: " << fmt(maxGain[j])
              << " dB\n\n| f (Hz) | level | DI | WNG | gain | FB | err | corr | rel |\n"
              << "|---|---|---|---|---|---|---|---|---|\n";
        for (std::size_t fi = 0; fi < freqs.size(); ++fi)
        {
            const Metrics& m = metrics[j][fi];
            table << "| " << fmt(freqs[fi], 0) << " | " << fmt(m.level, 2) << " | " << fmt(m.di) << " | "
                  << fmt(m.wng) << " | " << fmt(m.gain) << " | " << fmt(m.frontBack) << " | " << fmt(m.error)
                  << " | " << fmt(m.correlation, 3) << " | " << fmt(m.relLevel, 2) << " |\n";
        }
    }

    std::ofstream summary(folder + "/summary.md");
    summary << "# Summary of the realised beams\n";
    writeProofFigures(summary, sets, designer, filters);
    // Per beam: the extremes over the bands the tests look at.
    summary << "\n## Every beam\n\n"
               "| set | orientation | beam | level 50-10k (dB) | DI 1k/4k/8k (dB) | WNG min 1-8k (dB) | "
               "FB min 300-8k (dB) | corr min 300-8k | energy out (dB) | max gain (dB) |\n"
               "|---|---|---|---|---|---|---|---|---|---|\n";
    for (std::size_t j = 0; j < columns.size(); ++j)
    {
        const Column& col = columns[j];
        double lmin = 1e9, lmax = -1e9, wmin = 1e9, fbmin = 1e9, cmin = 1e9;
        double di1 = 0, di4 = 0, di8 = 0;
        for (std::size_t fi = 0; fi < freqs.size(); ++fi)
        {
            const double f = freqs[fi];
            const Metrics& m = metrics[j][fi];
            if (f >= 49 && f <= 10100)
            {
                lmin = std::min(lmin, m.level);
                lmax = std::max(lmax, m.level);
            }
            if (f >= 990 && f <= 8100) wmin = std::min(wmin, m.wng);
            if (f >= 290 && f <= 8100)
            {
                fbmin = std::min(fbmin, m.frontBack);
                if (!std::isnan(m.correlation)) cmin = std::min(cmin, m.correlation);
            }
            if (std::abs(f - 1000) < 1) di1 = m.di;
            if (std::abs(f - 4000) < 40) di4 = m.di;
            if (std::abs(f - 8000) < 80) di8 = m.di;
        }
        summary << "| " << sets[col.set].name << " | " << model::orientationName(col.orientation) << " | "
                << col.beam << " | " << fmt(lmin) << " .. " << fmt(lmax) << " | " << fmt(di1) << " / "
                << fmt(di4) << " / " << fmt(di8) << " | " << fmt(wmin) << " | " << fmt(fbmin) << " | "
                << (cmin > 1e8 ? std::string("-") : fmt(cmin, 3)) << " | " << fmt(outside[j]) << " | "
                << fmt(maxGain[j]) << " |\n";
    }

    // Polar plots: horizontal cut and the vertical cut through the look azimuth.
    const double plotFreqs[3] = {500.0, 2000.0, 8000.0};
    const char* colours[3] = {"#1f77b4", "#2ca02c", "#d62728"};
    for (std::size_t j = 0; j < columns.size();)
    {
        const std::size_t first = j;
        while (j < columns.size() && columns[j].set == columns[first].set &&
               columns[j].orientation == columns[first].orientation)
            ++j;
        const int beams = int(j - first);
        const int panel = 220;
        std::ofstream svg(folder + "/polar/" + sets[columns[first].set].name + "-" +
                          model::orientationName(columns[first].orientation) + ".svg");
        svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << 2 * panel + 20 << "\" height=\""
            << beams * panel + 40 << "\" font-family=\"sans-serif\" font-size=\"10\">\n"
            << "<text x=\"10\" y=\"14\">" << sets[columns[first].set].name << " "
            << model::orientationName(columns[first].orientation)
            << ": horizontal (left) and vertical (right) cuts, 0 to -30 dB; 500 Hz blue, 2 kHz green, 8 kHz "
               "red</text>\n";
        for (int b = 0; b < beams; ++b)
        {
            const Column& col = columns[first + b];
            const BeamSpec& beamSpec = sets[col.set].beams[col.beam];
            const model::Mat3 rot = model::orientationRotation(col.orientation);
            for (int cut = 0; cut < 2; ++cut)
            {
                const double cx = 10 + panel * cut + panel / 2.0, cy = 30 + panel * b + panel / 2.0, R = 95;
                for (int ring = 0; ring <= 3; ++ring)
                    svg << "<circle cx=\"" << cx << "\" cy=\"" << cy << "\" r=\"" << R * (1 - ring / 3.0)
                        << "\" fill=\"none\" stroke=\"#ccc\"/>\n";
                svg << "<text x=\"" << cx - R << "\" y=\"" << cy - R + 4 << "\">" << col.beam << " "
                    << beamSpec.label << (cut ? " (vertical)" : "") << "</text>\n";
                for (int fi = 0; fi < 3; ++fi)
                {
                    std::vector<cd> H(C), p(C);
                    model::filterResponses(filters[first + b].data(), C, plotFreqs[fi], model::kFilterRate,
                                           H.data());
                    const model::SphereField field(plotFreqs[fi], model::kReferenceSpeedOfSound);
                    svg << "<polyline fill=\"none\" stroke=\"" << colours[fi] << "\" points=\"";
                    for (int a = 0; a <= 360; a += 3)
                    {
                        const double ang = a * std::numbers::pi / 180.0;
                        Vec3 w;
                        if (cut == 0)
                            w = {std::cos(ang), std::sin(ang), 0};
                        else
                        {
                            const double az = beamSpec.azimuth * std::numbers::pi / 180.0;
                            w = {std::cos(ang) * std::cos(az), std::cos(ang) * std::sin(az), std::sin(ang)};
                        }
                        field.capsulePressures(model::worldToArray(rot, w), p.data());
                        cd s = 0;
                        for (int c = 0; c < C; ++c)
                            s += H[c] * p[c];
                        const double level =
                            std::clamp(20 * std::log10(std::max(std::abs(s), 1e-9)), -30.0, 6.0);
                        const double rr = R * (level + 30) / 30;
                        // Front up, left to the left (horizontal); up to the top (vertical).
                        const double px = cut == 0 ? cx - rr * std::sin(ang) : cx + rr * std::cos(ang);
                        const double py = cut == 0 ? cy - rr * std::cos(ang) : cy - rr * std::sin(ang);
                        svg << fmt(px) << "," << fmt(py) << " ";
                    }
                    svg << "\"/>\n";
                }
            }
        }
        svg << "</svg>\n";
    }
}
} // namespace tervik::beamdesign
