/*
 * Measures every designed column through the array model on a dense frequency grid, then writes
 * the results as Markdown tables and SVG polar plots. writeReport first builds the sorted list of
 * frequencies and has one shared Measurer fill a Sample per frequency across threads. It then
 * computes tap-energy and gain figures per column and writes beams.md, summary.md (via
 * writeFigures plus per-beam extremes) and one polar SVG per set and orientation. Every figure
 * comes from renderedResponses, which for compacted columns includes the de-emphasis shelf.
 */
#include "report.h"

#include "sphharm.h"

#include "dsp/compaction.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace tervik::beamdesign
{
namespace
{
using model::Vec3;

// Frequencies: a 1/24-octave grid through 1 kHz from 25 Hz to 20 kHz, and the
// ends of every band a figure is taken over.
constexpr int kStepsPerOctave = 24;
constexpr double kLowestHz = 25.0, kHighestHz = 20000.0;
// Band ends are added as extra samples with onGrid false. The band figures then include their
// exact edges, while the "from" and "up to" searches, which look only at grid points, skip them.
const double kBandEnds[] = {50, 150, 200, 300, 1000, 2000, 2500, 4000, 8000, 10000};
constexpr int kGridDirections = 600;
// 360/0.5 gives 720 ring directions, starting at -180 degrees azimuth.
constexpr double kRingStepDeg = 0.5; // horizontal plane, for the axis and the pair's time difference

// Figures of one column at one frequency, all in dB except the correlation. The three compared
// against the ideal stay NaN when the beam has no ideal pattern, and fmt prints NaN as "-".
struct Metrics
{
    double level = 0, di = 0, wng = 0, gain = 0, frontBack = 0;
    double error = NAN, correlation = NAN, relLevel = NAN; // against the ideal pattern
};

// Figures of particular beams at one frequency, per orientation.
struct Special
{
    double omniAxis = NAN, omniSpread = NAN;     // dB: on axis; largest |level| over the grid
    double cardioidAxis = NAN, cardioidFB = NAN; // dB
    double hyperFB = NAN;
    double fig8Depth[2] = {NAN, NAN}; // FIG8-0, FIG8-90: smallest null depth (dB)
    // Per ambisonic order 0..3, the worst over that order's ACN channels: the smallest correlation
    // and the lowest and highest level.
    double toaCorrelation[4] = {NAN, NAN, NAN, NAN}, toaLow[4] = {NAN, NAN, NAN, NAN},
           toaHigh[4] = {NAN, NAN, NAN, NAN};
    double earDifference = NAN, earLead = NAN;    // HRTF, source at the left: dB, ms
    double ortfAxis = NAN;                        // degrees from +-55, worse of the two beams
    double ortfTime = NAN, ortfTimeAzimuth = NAN; // ms against the real pair, front half-plane
    double ortfLead[3] = {NAN, NAN, NAN};         // ms, sources at 30, 55, 90 degrees
    double voiceWidth = NAN;                      // VOICE0: -6 dB half-angle in the horizontal plane
};

// measure returns a fresh Sample, so onGrid has to be saved and restored around it by the caller.
struct Sample
{
    double f = 0;
    bool onGrid = false;          // a point of the 1/24-octave grid (not a band end)
    std::vector<Metrics> metrics; // per column
    Special special[2];           // per orientation
};

// The ideal (not rolled-off) pattern of a beam at a world direction, or false
// when the beam has none (maximum directivity, maximum white-noise gain, ears).
// The spaced pair's ideal is the real pair: its full spacing at every frequency.
bool idealPattern(const BeamRecipe& b, const Vec3& world, double kWave, cd& out)
{
    // For the Legendre families, the pattern is a series in the cosine between the world direction
    // and the look direction. pl receives P_0..P_{N-1} for the N coefficients.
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
        // exp(i kWave offset y) is the phase of a point displaced by offset along y. This turns
        // the ideal into a spaced microphone rather than a coincident one.
        out = b.family == Family::Spaced ? v * std::polar(1.0, kWave * b.offset * world.y) : cd(v);
        return true;
    }
    case Family::Progressive:
    {
        // Uses the last pattern in the recipe's list.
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
        // Real SN3D harmonics up to order 3 give 16 values, and the beam's ACN index picks one of
        // them.
        shSN3D(3, world, y);
        out = y[b.acn];
        return true;
    }
    default:
        // Returning false makes the caller skip the error, correlation and relative level, leaving
        // them NaN.
        return false;
    }
}

std::string fmt(double v, int decimals = 1)
{
    // NaN prints as "-", which is how missing figures appear in every table.
    if (std::isnan(v)) return "-";
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(decimals);
    s << v;
    return s.str();
}

std::string hz(double f)
{
    return fmt(f, 0) + " Hz";
}

double db(double power)
{
    // The 1e-30 floor turns zero power into -300 dB instead of minus infinity.
    return 10.0 * std::log10(std::max(power, 1e-30));
}

// The 84 responses the engine renders of column j at f > 0 (its output's low
// cut left out): the file's taps, or for a column it compacts the taps its
// compaction makes, followed by the de-emphasis shelf.
void renderedResponses(const Designer& designer, const std::vector<std::vector<float>>& filters, int j,
                       double f, cd* out)
{
    // out must hold kCapsules entries. The tap vectors are laid out tap-major and capsule-minor,
    // as the energy loop in writeReport also reads them.
    const int C = model::kCapsules;
    if (!designer.compacted(j))
    {
        model::filterResponses(filters[j].data(), C, f, model::kFilterRate, out);
        return;
    }
    model::filterResponses(designer.renderedTaps(j).data(), C, f, model::kFilterRate, out);
    // The same shelf value multiplies every capsule, since the shelf sits in the output path after
    // the capsules are summed.
    const cd shelf = deemphasisShelf(f, model::kFilterRate);
    for (int c = 0; c < C; ++c)
        out[c] *= shelf;
}

// The worst (smallest or largest) value of a figure and where it occurs.
struct Worst
{
    // Running extreme that ignores NaN inputs. low keeps the smallest value and high the largest,
    // with the first of equal values kept because the comparison is strict. where is an optional
    // note printed after the frequency.
    double value = NAN, f = NAN;
    std::string where;
    void low(double v, double at, const std::string& w = "")
    {
        if (!std::isnan(v) && (std::isnan(value) || v < value)) *this = {v, at, w};
    }
    void high(double v, double at, const std::string& w = "")
    {
        if (!std::isnan(v) && (std::isnan(value) || v > value)) *this = {v, at, w};
    }
    std::string str(int decimals = 1) const
    {
        if (std::isnan(value)) return "-";
        return fmt(value, decimals) + " at " + hz(f) + (where.empty() ? "" : ", " + where);
    }
};

template <typename Job> void parallelFor(std::size_t count, int threads, const Job& job)
{
    // Indices are handed out through one atomic counter shared by threads - 1 new threads and the
    // caller. Each index therefore runs exactly once, in no fixed order, and job must accept
    // concurrent calls with different indices. With threads <= 1 the caller does all the work.
    std::atomic<std::size_t> next{0};
    auto worker = [&]
    {
        // When next++ passes count, the worker stops; extra increments past count are harmless.
        for (std::size_t i; (i = next++) < count;)
            job(i);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(worker);
    worker();
    for (auto& t : pool)
        t.join();
}

// Measures every column at one frequency from its taps through the array model.
class Measurer
{
public:
    // Builds the read-only lookup tables once: the columns of each orientation, a map from (set
    // name, beam, orientation) to column, the horizontal ring, and the 16 SN3D values at each grid
    // direction. measure only reads these tables, which is why it can run from several threads at
    // once.
    Measurer(const std::vector<SetRecipe>& sets, const Designer& designer,
             const std::vector<std::vector<float>>& filters, const DummyHead& head)
        : sets_(sets), designer_(designer), filters_(filters), head_(head),
          grid_(spiralGrid(kGridDirections)), headLookup_(head.lookup(grid_))
    {
        const auto& columns = designer.columns();
        for (std::size_t j = 0; j < columns.size(); ++j)
        {
            // Index 0 is the vertical orientation; every other orientation maps to 1.
            const int o = columns[j].orientation == model::Orientation::Vertical ? 0 : 1;
            byOrientation_[o].push_back(int(j));
            const std::string& name = sets[columns[j].set].name;
            // If two columns share a key, the later one wins.
            named_[{name, columns[j].beam, o}] = int(j);
        }
        for (int q = 0; q < int(360 / kRingStepDeg); ++q)
            ring_.push_back(model::directionFromAzEl(q * kRingStepDeg - 180.0, 0));
        for (const Vec3& d : grid_)
        {
            double y[16];
            shSN3D(3, d, y);
            ambix_.insert(ambix_.end(), y, y + 16);
        }
    }

    // The returned Sample has onGrid false; writeReport restores the flag.
    Sample measure(double f) const
    {
        Sample s;
        s.f = f;
        s.metrics.resize(designer_.columns().size());
        const model::SphereField field(f, model::kReferenceSpeedOfSound);
        for (int o = 0; o < 2; ++o)
            measureOrientation(f, field, o, s);
        return s;
    }

    int column(const std::string& set, int beam, int o) const
    {
        const auto it = named_.find({set, beam, o});
        // Every special figure below needs its named beam, so a catalogue without one of them
        // makes the whole report throw.
        if (it == named_.end()) throw std::runtime_error("no beam " + set);
        return it->second;
    }

private:
    using Key = std::tuple<std::string, int, int>;

    // Capsule pressures of world directions in one orientation: directions x capsules.
    static Eigen::MatrixXcd pressures(const model::SphereField& field, const model::Mat3& rot,
                                      const std::vector<Vec3>& world)
    {
        // Row d holds the capsule pressures of a plane wave from world direction d, after rotating
        // the direction into the array frame.
        Eigen::MatrixXcd P(Eigen::Index(world.size()), model::kCapsules);
        std::vector<cd> p(model::kCapsules);
        for (std::size_t d = 0; d < world.size(); ++d)
        {
            field.capsulePressures(model::worldToArray(rot, world[d]), p.data());
            for (int c = 0; c < model::kCapsules; ++c)
                P(Eigen::Index(d), c) = p[c];
        }
        return P;
    }

    void measureOrientation(double f, const model::SphereField& field, int o, Sample& s) const
    {
        const auto& columns = designer_.columns();
        const std::vector<int>& cols = byOrientation_[o];
        const int C = model::kCapsules, n = int(cols.size()), D = int(grid_.size());
        const model::Mat3 rot = model::orientationRotation(o == 0 ? model::Orientation::Vertical
                                                                  : model::Orientation::SideAddress);
        const double kWave = 2.0 * std::numbers::pi * f / model::kReferenceSpeedOfSound;
        // Capsules × columns of this orientation, holding each column's rendered response at f.
        Eigen::MatrixXcd H(C, n);
        {
            std::vector<cd> h(C);
            for (int i = 0; i < n; ++i)
            {
                renderedResponses(designer_, filters_, cols[i], f, h.data());
                for (int c = 0; c < C; ++c)
                    H(c, i) = h[c];
            }
        }
        // A beam's output for a plane wave is the sum over capsules of pressure times filter
        // response. The product therefore gives every column at every grid direction in one step.
        const Eigen::MatrixXcd V = pressures(field, rot, grid_) * H; // grid x columns
        // The nearest designer bin to f, capped at the Nyquist bin, is where the dummy head's
        // target is read.
        const int bin =
            std::min(int(std::lround(f * Designer::kFftSize / model::kFilterRate)), Designer::kFftSize / 2);
        std::vector<cd> ear(D);
        std::vector<cd> p(C);
        // Evaluates one column at a direction off the grid. It reuses the shared buffer p, so
        // calls must not overlap.
        const auto respond = [&](int i, const Vec3& world)
        {
            field.capsulePressures(model::worldToArray(rot, world), p.data());
            cd v = 0;
            for (int c = 0; c < C; ++c)
                v += H(c, i) * p[c];
            return v;
        };
        // Maps a global column number to its position in H and V.
        std::map<int, int> local; // column -> index in cols
        for (int i = 0; i < n; ++i)
            local[cols[i]] = i;

        for (int i = 0; i < n; ++i)
        {
            const Column& col = columns[cols[i]];
            const BeamRecipe& beam = sets_[col.set].beams[col.beam];
            const Vec3 look = model::directionFromAzEl(beam.azimuth, beam.elevation);
            Metrics m;
            const cd onAxis = respond(i, look);
            double mean = 0, noise = 0, err = 0, ideal = 0, real = 0, count = 0;
            cd cross = 0;
            if (beam.family == Family::Binaural) head_.target(headLookup_, beam.ear, bin, ear.data());
            for (int d = 0; d < D; ++d)
            {
                const cd v = V(d, i);
                mean += std::norm(v);
                cd t;
                if (beam.family == Family::Binaural)
                {
                    // Ears: magnitudes only (the phase is free above 2 kHz).
                    ideal += std::norm(ear[d]);
                    real += std::norm(v);
                    cross += std::abs(v) * std::abs(ear[d]);
                    // Magnitude error is averaged only where the target exceeds 0.03, about -30
                    // dB, so deep notches of the head do not dominate it.
                    if (std::abs(ear[d]) > 0.03)
                    {
                        err += std::abs(db(std::norm(v) / std::norm(ear[d])));
                        ++count;
                    }
                }
                else if (idealPattern(beam, grid_[d], kWave, t))
                {
                    err += std::norm(v - t);
                    ideal += std::norm(t);
                    real += std::norm(v);
                    // cross accumulates v·conj(t), so |cross|/sqrt(ideal·real) is a correlation in
                    // [0, 1] by the Cauchy-Schwarz inequality.
                    cross += v * std::conj(t);
                }
            }
            // mean is the grid-average output power, so di is the on-axis power over the power
            // averaged over all directions.
            mean /= D;
            // noise = Σ|H_c|² is the output power for uncorrelated unit noise at each capsule,
            // which makes wng the on-axis power over that.
            for (int c = 0; c < C; ++c)
                noise += std::norm(H(c, i));
            m.level = db(std::norm(onAxis));
            m.di = db(std::norm(onAxis) / mean);
            m.wng = db(std::norm(onAxis) / noise);
            m.gain = db(noise);
            m.frontBack = db(std::norm(onAxis) / std::norm(respond(i, {-look.x, -look.y, -look.z})));
            if (ideal > 0)
            {
                // For the ears the error is the mean absolute dB difference; for the others it is
                // the error energy relative to the ideal energy, in dB.
                m.error = beam.family == Family::Binaural ? err / std::max(count, 1.0) : db(err / ideal);
                m.correlation = std::abs(cross) / std::sqrt(ideal * real);
                m.relLevel = db(real / ideal);
            }
            s.metrics[cols[i]] = m;
        }

        Special& sp = s.special[o];
        // World axes as used here: x points to the front, y to the left and z up.
        const Vec3 front{1, 0, 0}, back{-1, 0, 0}, left{0, 1, 0};
        {
            const int i = local.at(column("OMNI", 0, o));
            sp.omniAxis = db(std::norm(respond(i, front)));
            double spread = 0;
            for (int d = 0; d < D; ++d)
                spread = std::max(spread, std::abs(db(std::norm(V(d, i)))));
            sp.omniSpread = spread;
        }
        {
            const int i = local.at(column("CARDIOID", 0, o));
            sp.cardioidAxis = db(std::norm(respond(i, front)));
            sp.cardioidFB = sp.cardioidAxis - db(std::norm(respond(i, back)));
            const int h = local.at(column("HYPERCARDIOID", 0, o));
            sp.hyperFB = db(std::norm(respond(h, front)) / std::norm(respond(h, back)));
        }
        {
            const double r = std::sqrt(0.5);
            // Five directions per figure-eight where its ideal pattern is zero: the y–z plane for
            // FIG8-0, which looks to the front, and the x–z plane for FIG8-90, which looks to the
            // left. Depth is the smallest gap between the on-axis level and any of them.
            const std::vector<Vec3> nulls[2] = {{{0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, r, r}},
                                                {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}, {r, 0, -r}}};
            const Vec3 looks[2] = {{1, 0, 0}, {0, 1, 0}};
            const char* names[2] = {"FIG8-0", "FIG8-90"};
            for (int k = 0; k < 2; ++k)
            {
                const int i = local.at(column(names[k], 0, o));
                const double axis = db(std::norm(respond(i, looks[k])));
                double depth = 1e9;
                for (const Vec3& z : nulls[k])
                    depth = std::min(depth, axis - db(std::norm(respond(i, z))));
                sp.fig8Depth[k] = depth;
            }
        }
        // ACN channels n² to (n + 1)² - 1 belong to order n. The per-order figures start as NaN,
        // so the first channel initialises them and the rest take the minimum or maximum.
        for (int order = 0; order <= 3; ++order)
            for (int acn = order * order; acn < (order + 1) * (order + 1); ++acn)
            {
                const int i = local.at(column("TOA", acn, o));
                double real = 0, ideal = 0;
                cd cross = 0;
                for (int d = 0; d < D; ++d)
                {
                    const double y = ambix_[std::size_t(d) * 16 + acn];
                    real += std::norm(V(d, i));
                    ideal += y * y;
                    // The SN3D value is real, so no conjugate is needed for the cross term.
                    cross += V(d, i) * y;
                }
                const double c = std::abs(cross) / std::sqrt(real * ideal), level = db(real / ideal);
                sp.toaCorrelation[order] =
                    std::isnan(sp.toaCorrelation[order]) ? c : std::min(sp.toaCorrelation[order], c);
                sp.toaLow[order] = std::isnan(sp.toaLow[order]) ? level : std::min(sp.toaLow[order], level);
                sp.toaHigh[order] =
                    std::isnan(sp.toaHigh[order]) ? level : std::max(sp.toaHigh[order], level);
            }
        {
            const int l = local.at(column("HRTF", 0, o)), r = local.at(column("HRTF", 1, o));
            const cd vl = respond(l, left), vr = respond(r, left);
            sp.earDifference = db(std::norm(vl) / std::norm(vr));
            // A positive value means the left-ear beam leads. The phase wraps, so the delay is
            // unambiguous only within half a period, e.g. ±1 ms at 500 Hz.
            sp.earLead = std::arg(vl / vr) / (2 * std::numbers::pi * f) * 1e3;
        }
        {
            // The spaced pair along the horizontal plane: each beam's peak, and
            // the time difference for frontal sources against a real pair.
            const int l = local.at(column("ORTF", 0, o)), r = local.at(column("ORTF", 1, o));
            const Eigen::MatrixXcd ring =
                pressures(field, rot, ring_) * H(Eigen::all, std::vector<int>{l, r});
            const int count = int(ring_.size());
            int peakL = 0, peakR = 0;
            for (int q = 1; q < count; ++q)
            {
                // The first maximum wins ties, so a flat response reports the lowest azimuth.
                if (std::abs(ring(q, 0)) > std::abs(ring(peakL, 0))) peakL = q;
                if (std::abs(ring(q, 1)) > std::abs(ring(peakR, 1))) peakR = q;
            }
            const BeamRecipe& bl = sets_[columns[cols[l]].set].beams[columns[cols[l]].beam];
            const auto azimuth = [&](int q) { return q * kRingStepDeg - 180.0; };
            // The left beam is expected at +azimuth and the right one at -azimuth. remainder wraps
            // each gap into ±180. Example: recipe 55, peaks at 57 and -53 give max(2, 2) = 2
            // degrees.
            sp.ortfAxis = std::max(std::abs(std::remainder(azimuth(peakL) - bl.azimuth, 360.0)),
                                   std::abs(std::remainder(azimuth(peakR) + bl.azimuth, 360.0)));
            // The recipe's offset is taken as half the spacing.
            const double spacing = 2.0 * std::abs(bl.offset);
            const auto at = [&](double az, int beam)
            { return ring(int(std::lround((az + 180.0) / kRingStepDeg)), beam); };
            double worst = 0, worstAz = 0;
            for (int a = -90; a <= 90; ++a)
            {
                const double wanted =
                    spacing * std::sin(a * std::numbers::pi / 180) / model::kReferenceSpeedOfSound;
                const double w = 2 * std::numbers::pi * f;
                // Measured phase difference minus the real pair's phase for this source, wrapped
                // to ±π and converted to ms. The largest |e| over the front half-plane is kept
                // together with its azimuth.
                const double e =
                    std::remainder(std::arg(at(a, 0) / at(a, 1)) - w * wanted, 2 * std::numbers::pi) / w *
                    1e3;
                if (std::abs(e) > std::abs(worst))
                {
                    worst = e;
                    worstAz = a;
                }
            }
            sp.ortfTime = worst;
            sp.ortfTimeAzimuth = worstAz;
            const double leadAt[3] = {30, 55, 90};
            for (int k = 0; k < 3; ++k)
                sp.ortfLead[k] =
                    std::arg(at(leadAt[k], 0) / at(leadAt[k], 1)) / (2 * std::numbers::pi * f) * 1e3;
        }
        // Measured in the vertical orientation only; in the other orientation voiceWidth stays
        // NaN.
        if (o == 0)
        {
            // The solo beam's -6 dB half-angle in the horizontal plane.
            const int i = local.at(column("VOICE0", 0, o));
            const double axis = db(std::norm(respond(i, front)));
            double a = 0;
            // Steps in 0.5 degree increments until the level is 6.02 dB (half amplitude) below the
            // front, stopping at 180.
            while (a < 180 && db(std::norm(respond(i, model::directionFromAzEl(a, 0)))) > axis - 6.02)
                a += 0.5;
            sp.voiceWidth = a;
        }
    }

    // All of these are references: the caller's sets, designer, filters and head must outlive the
    // Measurer.
    const std::vector<SetRecipe>& sets_;
    const Designer& designer_;
    const std::vector<std::vector<float>>& filters_;
    const DummyHead& head_;
    std::vector<Vec3> grid_; // world frame
    DummyHead::Lookup headLookup_;
    std::vector<Vec3> ring_;
    std::vector<double> ambix_; // grid x 16
    std::vector<int> byOrientation_[2];
    std::map<Key, int> named_;
};

// The figures that the proof tests check, worst over both orientations and
// over every point of the dense grid in the band, and a few more per family.
void writeFigures(std::ostream& out, const std::vector<SetRecipe>& sets, const Designer& designer,
                  const std::vector<Sample>& samples)
{
    // The 1e-6 Hz tolerance makes a band end equal to a sample's frequency count as inside.
    const auto in = [](const Sample& s, double lo, double hi)
    { return s.f >= lo - 1e-6 && s.f <= hi + 1e-6; };
    // Feeds the figure of each orientation to use, so every Worst covers both orientations.
    const auto both = [](const Sample& s, const std::function<double(const Special&)>& get,
                         const std::function<void(double)>& use)
    {
        for (const Special& sp : s.special)
            use(get(sp));
    };
    out << "\n## Figures per beam family (worst of both orientations, on a 1/24-octave grid)\n\n"
           "| beam | figure | reached (worst point) | floor |\n|---|---|---|---|\n";
    {
        Worst axis, spread;
        for (const Sample& s : samples)
        {
            if (in(s, 50, 10000))
                both(
                    s, [](const Special& p) { return std::abs(p.omniAxis); },
                    [&](double v) { axis.high(v, s.f); });
            if (in(s, 50, 8000))
                both(
                    s, [](const Special& p) { return p.omniSpread; }, [&](double v) { spread.high(v, s.f); });
        }
        // The floor column is printed for reading only; nothing here checks against it.
        out << "| OMNI | on-axis deviation 50 Hz-10 kHz (dB) | " << axis.str(2) << " | 1 |\n"
            << "| OMNI | deviation in all directions 50 Hz-8 kHz (dB) | " << spread.str(2) << " | 1 |\n";
    }
    {
        Worst fbHigh, fbLow, lo, hi, hyper;
        for (const Sample& s : samples)
        {
            if (in(s, 300, 8000))
                both(
                    s, [](const Special& p) { return p.cardioidFB; }, [&](double v) { fbHigh.low(v, s.f); });
            if (in(s, 150, 300))
                both(
                    s, [](const Special& p) { return p.cardioidFB; }, [&](double v) { fbLow.low(v, s.f); });
            if (in(s, 150, 10000))
                both(
                    s, [](const Special& p) { return p.cardioidAxis; },
                    [&](double v)
                    {
                        lo.low(v, s.f);
                        hi.high(v, s.f);
                    });
            if (in(s, 300, 8000))
                both(
                    s, [](const Special& p) { return p.hyperFB; }, [&](double v) { hyper.low(v, s.f); });
        }
        out << "| CARDIOID | front-to-back 300 Hz-8 kHz (dB) | " << fbHigh.str() << " | 20 |\n"
            << "| CARDIOID | front-to-back 150-300 Hz (dB) | " << fbLow.str() << " | 10 |\n"
            << "| CARDIOID | on-axis 150 Hz-10 kHz (dB) | " << lo.str(2) << " .. " << hi.str(2)
            << " | +-2 |\n"
            << "| HYPERCARDIOID | front-to-back 300 Hz-8 kHz (dB; ideal 6.0) | " << hyper.str() << " | - |\n";
    }
    for (int k = 0; k < 2; ++k)
    {
        Worst depth;
        for (const Sample& s : samples)
            if (in(s, 200, 8000))
                both(
                    s, [k](const Special& p) { return p.fig8Depth[k]; },
                    [&](double v) { depth.low(v, s.f); });
        out << "| " << (k == 0 ? "FIG8-0" : "FIG8-90") << " | null depth 200 Hz-8 kHz (dB) | " << depth.str()
            << " | 20 |\n";
    }
    for (int order = 0; order <= 3; ++order)
    {
        // Orders 0 and 1 are judged from 300 Hz, order 2 from 1 kHz and order 3 from 2.5 kHz, both
        // here and in the "from" table below.
        const double from = order <= 1 ? 300 : order == 2 ? 1000 : 2500;
        Worst corr, lo, hi;
        for (const Sample& s : samples)
            if (in(s, from, 8000))
                for (const Special& p : s.special)
                {
                    corr.low(p.toaCorrelation[order], s.f);
                    lo.low(p.toaLow[order], s.f);
                    hi.high(p.toaHigh[order], s.f);
                }
        out << "| TOA order " << order << " | correlation " << fmt(from, 0) << " Hz-8 kHz | " << corr.str(3)
            << " | 0.9 |\n| TOA order " << order << " | level against AmbiX " << fmt(from, 0)
            << " Hz-8 kHz (dB) | " << lo.str(2) << " .. " << hi.str(2) << " | +-3 |\n";
    }
    // All columns, in both orientations, of the named set and beam.
    const auto find = [&](const std::string& set, int beam)
    {
        std::vector<int> out;
        const auto& columns = designer.columns();
        for (std::size_t j = 0; j < columns.size(); ++j)
            if (sets[columns[j].set].name == set && columns[j].beam == beam) out.push_back(int(j));
        return out;
    };
    {
        Worst di, wng;
        for (const Sample& s : samples)
        {
            if (in(s, 4000, 8000))
                for (int j : find("HIDIR", 0))
                    di.low(s.metrics[j].di, s.f);
            if (in(s, 1000, 8000))
                for (int j : find("LOWNOISE", 0))
                    wng.low(s.metrics[j].wng, s.f);
        }
        out << "| HIDIR | directivity index 4-8 kHz (dB) | " << di.str() << " | 15 |\n"
            << "| LOWNOISE | white-noise gain 1-8 kHz (dB) | " << wng.str() << " | 18 |\n";
    }
    {
        // How far each floor extends: the lowest grid frequency from which (or
        // the highest up to which) it holds at every grid point, both orientations.
        const auto lowestFrom = [&](double hi, const std::function<bool(const Sample&)>& holds)
        {
            double from = NAN;
            for (auto it = samples.rbegin(); it != samples.rend(); ++it)
            {
                if (!it->onGrid || it->f > hi) continue;
                if (!holds(*it)) break;
                from = it->f;
            }
            return from;
        };
        const auto every = [](const Sample& s, const std::function<bool(const Special&)>& ok)
        { return ok(s.special[0]) && ok(s.special[1]); };
        for (int order = 0; order <= 3; ++order)
        {
            const double f = lowestFrom(8000,
                                        [&](const Sample& s)
                                        {
                                            return every(s,
                                                         [&](const Special& p)
                                                         {
                                                             return p.toaCorrelation[order] >= 0.9 &&
                                                                    std::abs(p.toaLow[order]) <= 3.0 &&
                                                                    std::abs(p.toaHigh[order]) <= 3.0;
                                                         });
                                        });
            out << "| TOA order " << order << " | correlation >= 0.9 and level within +-3 dB from (Hz) | "
                << fmt(f, 0) << " | "
                << (order <= 1   ? 300
                    : order == 2 ? 1000
                                 : 2500)
                << " |\n";
        }
        for (double floor : {20.0, 10.0})
        {
            const double f =
                lowestFrom(8000, [&](const Sample& s)
                           { return every(s, [&](const Special& p) { return p.cardioidFB >= floor; }); });
            out << "| CARDIOID | front-to-back >= " << fmt(floor, 0) << " dB from (Hz) | " << fmt(f, 0)
                << " | " << (floor > 15 ? 300 : 150) << " |\n";
        }
        const double di = lowestFrom(8000,
                                     [&](const Sample& s)
                                     {
                                         for (int j : find("HIDIR", 0))
                                             if (s.metrics[j].di < 15.0) return false;
                                         return true;
                                     });
        out << "| HIDIR | directivity index >= 15 dB from (Hz) | " << fmt(di, 0) << " | 4000 |\n";
        // Mirror of lowestFrom: walks up from 50 Hz and stops at the first grid point whose spread
        // exceeds 1 dB in either orientation.
        double omniTop = NAN;
        for (const Sample& s : samples)
        {
            if (!s.onGrid || s.f < 50) continue;
            if (!every(s, [](const Special& p) { return p.omniSpread <= 1.0; })) break;
            omniTop = s.f;
        }
        out << "| OMNI | within +-1 dB in all directions from 50 Hz up to (Hz) | " << fmt(omniTop, 0)
            << " | 8000 |\n";
    }
    {
        std::string widths;
        for (double f : {150.0, 300.0, 1000.0, 3000.0, 8000.0})
        {
            const Sample* best = nullptr;
            for (const Sample& s : samples)
                if (!best || std::abs(std::log(s.f / f)) < std::abs(std::log(best->f / f))) best = &s;
            widths += hz(best->f) + " " + fmt(best->special[0].voiceWidth, 1) + " deg; ";
        }
        out << "| VOICE | -6 dB half-angle, vertical (design 75 deg) | " << widths << " | - |\n";
    }
    {
        Worst ild, leadLo, leadHi;
        for (const Sample& s : samples)
        {
            if (in(s, 2000, 8000))
                both(
                    s, [](const Special& p) { return p.earDifference; }, [&](double v) { ild.low(v, s.f); });
            // 500 Hz is exactly the grid point 1000·2^(-24/24), so this keeps a single frequency.
            if (std::abs(s.f - 500) < 1)
                both(
                    s, [](const Special& p) { return p.earLead; },
                    [&](double v)
                    {
                        leadLo.low(v, s.f);
                        leadHi.high(v, s.f);
                    });
        }
        out << "| HRTF | level difference of the ears for a source at the left, 2-8 kHz (dB) | " << ild.str()
            << " | - |\n| HRTF | interaural delay at 500 Hz, source at the left (ms) | "
            << fmt(leadLo.value, 2) << " .. " << fmt(leadHi.value, 2) << " | - |\n";
    }
    for (int s = 0; s < int(sets.size()); ++s)
    {
        const SpacedPair* pair = designer.spacedPair(s, 0);
        if (!pair) continue;
        const std::string& name = sets[s].name;
        Worst axis, time, lo, hi;
        // Like lowestFrom, but the limit is the pair's hold frequency and both orientations must
        // stay within 0.05 ms.
        double heldFrom = NAN; // the time difference within 0.05 ms from here up to the hold frequency
        for (auto it = samples.rbegin(); it != samples.rend(); ++it)
        {
            if (!it->onGrid || it->f > pair->holdFrequency()) continue;
            if (std::abs(it->special[0].ortfTime) > 0.05 || std::abs(it->special[1].ortfTime) > 0.05) break;
            heldFrom = it->f;
        }
        for (const Sample& x : samples)
        {
            if (in(x, 200, 10000))
            {
                both(
                    x, [](const Special& p) { return p.ortfAxis; }, [&](double v) { axis.high(v, x.f); });
                for (int beam = 0; beam < 2; ++beam)
                    for (int j : find(name, beam))
                    {
                        lo.low(x.metrics[j].level, x.f);
                        hi.high(x.metrics[j].level, x.f);
                    }
            }
            // Keeps the largest |time difference| with its sign and notes the source azimuth where
            // it occurs.
            if (in(x, 200, pair->holdFrequency()))
                for (const Special& p : x.special)
                    if (std::isnan(time.value) || std::abs(p.ortfTime) > std::abs(time.value))
                        time = {p.ortfTime, x.f, "source at " + fmt(p.ortfTimeAzimuth, 0) + " deg"};
        }
        std::string leads;
        for (const Sample& x : samples)
            if (std::abs(x.f - 400) < 0.5 * 400 / kStepsPerOctave && leads.empty())
            {
                const double az[3] = {30, 55, 90};
                for (int k = 0; k < 3; ++k)
                    leads += fmt(az[k], 0) + " deg " + fmt(x.special[0].ortfLead[k], 2) + " ms (pair " +
                             fmt(0.17 * std::sin(az[k] * std::numbers::pi / 180) /
                                     model::kReferenceSpeedOfSound * 1e3,
                                 2) +
                             "); ";
                leads = hz(x.f) + ": " + leads;
            }
        out << "| " << name
            << " | spacing 17 cm kept up to (Hz); the array holds it up to; coincident from | "
            << fmt(pair->holdFrequency(), 0) << "; " << fmt(pair->limitFrequency(), 0) << "; "
            << fmt(pair->fadeEndFrequency(), 0) << " | - |\n"
            << "| " << name << " | peak of each beam from +-55 deg, 200 Hz-10 kHz (deg) | " << axis.str(2)
            << " | 5 |\n"
            << "| " << name << " | on-axis level 200 Hz-10 kHz (dB) | " << lo.str(2) << " .. " << hi.str(2)
            << " | - |\n"
            << "| " << name << " | time difference against the real pair, front half-plane, 200 Hz-"
            << fmt(pair->holdFrequency(), 0) << " Hz (ms) | " << time.str(3) << " | 0.05 |\n"
            << "| " << name << " | time difference within 0.05 ms of the real pair from (Hz) up to "
            << fmt(pair->holdFrequency(), 0) << " Hz | " << fmt(heldFrom, 0) << " | 200 |\n"
            << "| " << name << " | left channel's lead, vertical | " << leads << " | - |\n";
    }
}
} // namespace

void writeReport(const std::string& folder, const std::vector<SetRecipe>& sets, const Designer& designer,
                 const std::vector<std::vector<float>>& filters, const DummyHead& head, int threads)
{
    namespace fs = std::filesystem;
    fs::create_directories(folder + "/polar");
    const auto& columns = designer.columns();
    const int C = model::kCapsules;

    // The frequencies: grid points (k steps of 1/24 octave from 1 kHz) and band ends.
    std::vector<Sample> samples;
    // k runs from ceil(24·log2(0.025)) = -127 to 103, i.e. 231 grid points from about 25.5 Hz to
    // 19.6 kHz. With the ten band ends this makes 241 samples, and 1, 2, 4 and 8 kHz appear twice,
    // once on the grid and once as band ends.
    for (int k = int(std::ceil(kStepsPerOctave * std::log2(kLowestHz / 1000.0)));
         1000.0 * std::pow(2.0, double(k) / kStepsPerOctave) <= kHighestHz; ++k)
    {
        samples.emplace_back();
        samples.back().f = 1000.0 * std::pow(2.0, double(k) / kStepsPerOctave);
        samples.back().onGrid = true;
    }
    for (double f : kBandEnds)
    {
        samples.emplace_back();
        samples.back().f = f;
    }
    // Sorting by frequency is what lets the upward and downward band-edge searches in writeFigures
    // stop at the first failing point.
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.f < b.f; });
    const Measurer measurer(sets, designer, filters, head);
    // measure replaces the whole sample, so the onGrid flag is saved first and restored
    // afterwards.
    parallelFor(samples.size(), threads,
                [&](std::size_t i)
                {
                    const bool onGrid = samples[i].onGrid;
                    samples[i] = measurer.measure(samples[i].f);
                    samples[i].onGrid = onGrid;
                });

    // Energy beyond taps -90..+90 and the largest gain, sum over capsules of
    // |H_c|^2 on a 2048-point grid (19.6 Hz steps).
    std::vector<double> outside(columns.size()), maxGain(columns.size());
    parallelFor(columns.size(), threads,
                [&](std::size_t j)
                {
                    double eAll = 0, eOut = 0;
                    for (int t = 0; t < model::kFilterTaps; ++t)
                    {
                        // Time is counted from the centre tap, so |time| > 90 is the energy
                        // outside taps -90..+90, reported relative to the total energy.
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
                        // Each capsule's taps are zero-padded into the 2048-point buffer. Bins
                        // 0..1024 cover 0 Hz up to Nyquist, and the powers are summed over
                        // capsules before the maximum is taken.
                        for (int t = 0; t < model::kFilterTaps; ++t)
                            x[t] = filters[j][std::size_t(t) * C + c];
                        fft(x, false);
                        for (int k = 0; k <= 1024; ++k)
                            power[k] += std::norm(x[k]);
                    }
                    maxGain[j] = db(*std::max_element(power.begin(), power.end()));
                });

    std::ofstream table(folder + "/beams.md");
    table << "# Realised beams, as the engine renders them, measured through the array model\n\n"
             "At third-octave centres; the extremes in summary.md are taken on a 1/24-octave grid.\n"
             "A compacted beam is rendered as the taps the engine's compaction makes of its file,\n"
             "followed by the de-emphasis shelf (the output's low cut left out); the energy beyond\n"
             "taps +-90 and the largest gain are those of the file's taps.\n"
             "level: on-axis level (dB); DI: directivity index (dB); WNG: white-noise gain (dB);\n"
             "gain: white-noise amplification sum |H_c|^2 (dB); FB: front-to-back ratio (dB);\n"
             "err, corr, rel: error (dB), correlation and level (dB) against the ideal pattern (for the "
             "spaced\n"
             "pair the real pair, 17 cm apart at every frequency); for the ears err is the mean magnitude\n"
             "error (dB) against the dummy head, corr the correlation of magnitudes.\n";
    for (std::size_t j = 0; j < columns.size(); ++j)
    {
        const Column& col = columns[j];
        const BeamRecipe& recipe = sets[col.set].beams[col.beam];
        table << "\n## " << sets[col.set].name << " " << model::orientationName(col.orientation) << " beam "
              << col.beam << (recipe.label.empty() ? "" : " (" + recipe.label + ")")
              << (designer.compacted(int(j)) ? ", compacted" : "") << "\n\n"
              << "Energy beyond taps +-90: " << fmt(outside[j]) << " dB; largest gain: " << fmt(maxGain[j])
              << " dB\n\n| f (Hz) | level | DI | WNG | gain | FB | err | corr | rel |\n"
              << "|---|---|---|---|---|---|---|---|---|\n";
        for (const Sample& s : samples)
        {
            // A third-octave centre is a grid point where 3·log2(f/1000) is an integer, i.e. k is
            // a multiple of 8. The 49 and 16500 Hz limits keep the rows from about 49.6 Hz up to
            // 16 kHz.
            const double third = 3.0 * std::log2(s.f / 1000.0);
            if (!s.onGrid || std::abs(third - std::round(third)) > 1e-6 || s.f < 49 || s.f > 16500) continue;
            const Metrics& m = s.metrics[j];
            table << "| " << fmt(s.f, 0) << " | " << fmt(m.level, 2) << " | " << fmt(m.di) << " | "
                  << fmt(m.wng) << " | " << fmt(m.gain) << " | " << fmt(m.frontBack) << " | " << fmt(m.error)
                  << " | " << fmt(m.correlation, 3) << " | " << fmt(m.relLevel, 2) << " |\n";
        }
    }

    std::ofstream summary(folder + "/summary.md");
    summary
        << "# Summary of the realised beams\n\nEvery figure is measured from the written taps, as the engine "
           "renders them (a compacted beam through the de-emphasis shelf, the output's low cut left out), "
           "through the array model, on a 1/24-octave grid through 1 kHz (25 Hz-20 kHz) plus the ends of "
           "each band, in both orientations; the frequency of the worst point is given with it.\n";
    writeFigures(summary, sets, designer, samples);
    // Per beam: the extremes over the bands the tests look at, with where they occur.
    summary
        << "\n## Every beam\n\n"
           "| set | orientation | beam | level 50 Hz-10 kHz (dB) | DI 1k/4k/8k (dB) | WNG min 1-8 kHz (dB) | "
           "FB min 300 Hz-8 kHz (dB) | corr min 300 Hz-8 kHz | energy out (dB) | max gain (dB) |\n"
           "|---|---|---|---|---|---|---|---|---|---|\n";
    for (std::size_t j = 0; j < columns.size(); ++j)
    {
        const Column& col = columns[j];
        Worst lmin, lmax, wmin, fbmin, cmin;
        double di1 = NAN, di4 = NAN, di8 = NAN;
        for (const Sample& s : samples)
        {
            const Metrics& m = s.metrics[j];
            if (s.f >= 50 - 1e-6 && s.f <= 10000 + 1e-6)
            {
                lmin.low(m.level, s.f);
                lmax.high(m.level, s.f);
            }
            if (s.f >= 1000 - 1e-6 && s.f <= 8000 + 1e-6) wmin.low(m.wng, s.f);
            if (s.f >= 300 - 1e-6 && s.f <= 8000 + 1e-6)
            {
                fbmin.low(m.frontBack, s.f);
                cmin.low(m.correlation, s.f);
            }
            // Matches the 1, 4 and 8 kHz samples within 1e-6 Hz.
            if (std::abs(s.f - 1000) < 1e-6) di1 = m.di;
            if (std::abs(s.f - 4000) < 1e-6) di4 = m.di;
            if (std::abs(s.f - 8000) < 1e-6) di8 = m.di;
        }
        summary << "| " << sets[col.set].name << " | " << model::orientationName(col.orientation) << " | "
                << col.beam << " | " << lmin.str() << " .. " << lmax.str() << " | " << fmt(di1) << " / "
                << fmt(di4) << " / " << fmt(di8) << " | " << wmin.str() << " | " << fbmin.str() << " | "
                << cmin.str(3) << " | " << fmt(outside[j]) << " | " << fmt(maxGain[j]) << " |\n";
    }

    // Polar plots: horizontal cut and the vertical cut through the look azimuth.
    const double plotFreqs[3] = {500.0, 2000.0, 8000.0};
    const char* colours[3] = {"#1f77b4", "#2ca02c", "#d62728"};
    // Groups consecutive columns by set and orientation in the same way main does for the filter
    // files, giving one SVG per group.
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
            const BeamRecipe& recipe = sets[col.set].beams[col.beam];
            const model::Mat3 rot = model::orientationRotation(col.orientation);
            for (int cut = 0; cut < 2; ++cut)
            {
                // Each beam takes one row of two panels. R is the 0 dB radius, and the four rings
                // drawn are 0, -10, -20 and -30 dB, the last at the centre.
                const double cx = 10 + panel * cut + panel / 2.0, cy = 30 + panel * b + panel / 2.0, R = 95;
                for (int ring = 0; ring <= 3; ++ring)
                    svg << "<circle cx=\"" << cx << "\" cy=\"" << cy << "\" r=\"" << R * (1 - ring / 3.0)
                        << "\" fill=\"none\" stroke=\"#ccc\"/>\n";
                svg << "<text x=\"" << cx - R << "\" y=\"" << cy - R + 4 << "\">" << col.beam << " "
                    << recipe.label << (cut ? " (vertical)" : "") << "</text>\n";
                for (int fi = 0; fi < 3; ++fi)
                {
                    std::vector<cd> H(C), p(C);
                    renderedResponses(designer, filters, int(first + b), plotFreqs[fi], H.data());
                    const model::SphereField field(plotFreqs[fi], model::kReferenceSpeedOfSound);
                    svg << "<polyline fill=\"none\" stroke=\"" << colours[fi] << "\" points=\"";
                    // Samples every 3 degrees, 121 points with 360 repeating 0, so each curve
                    // closes.
                    for (int a = 0; a <= 360; a += 3)
                    {
                        const double ang = a * std::numbers::pi / 180.0;
                        Vec3 w;
                        if (cut == 0)
                            w = {std::cos(ang), std::sin(ang), 0};
                        else
                        {
                            const double az = recipe.azimuth * std::numbers::pi / 180.0;
                            // The vertical cut is the great circle through the look azimuth and
                            // the zenith, with ang as the elevation.
                            w = {std::cos(ang) * std::cos(az), std::cos(ang) * std::sin(az), std::sin(ang)};
                        }
                        field.capsulePressures(model::worldToArray(rot, w), p.data());
                        cd s = 0;
                        for (int c = 0; c < C; ++c)
                            s += H[c] * p[c];
                        // Clamped to -30..+6 dB, with the radius linear in dB: -30 dB lands at the
                        // centre, 0 dB at R and +6 dB at 1.2·R.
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
