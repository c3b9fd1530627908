#include "report.h"

#include "sphharm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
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
} // namespace

void writeReport(const std::string& folder, const std::vector<SetSpec>& sets, const Designer& designer,
                 const std::vector<std::vector<float>>& filters, int threads)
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
    std::atomic<std::size_t> next{0};
    auto worker = [&]
    {
        std::vector<cd> H(C), p(C), o(grid.size());
        for (std::size_t j; (j = next++) < columns.size();)
        {
            const Column& col = columns[j];
            const BeamSpec& spec = sets[col.set].beams[col.beam];
            const model::Mat3 rot = model::orientationRotation(col.orientation);
            const Vec3 lookWorld = model::directionFromAzEl(spec.azimuth, spec.elevation);
            const Vec3 look = model::worldToArray(rot, lookWorld);
            const Vec3 back{-look.x, -look.y, -look.z};
            // Energy beyond taps -90..+90 and the largest gain on a fine grid.
            double eAll = 0, eOut = 0;
            for (int t = 0; t < model::kFilterTaps; ++t)
            {
                const int time = t <= 99 ? t : t - model::kFilterTaps;
                for (int c = 0; c < C; ++c)
                {
                    const double v = filters[j][std::size_t(t) * C + c];
                    eAll += v * v;
                    if (std::abs(time) > 90) eOut += v * v;
                }
            }
            outside[j] = db(eOut / std::max(eAll, 1e-30));
            // sum over capsules of |H_c|^2 on a 2048-point grid (19.6 Hz steps)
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
            const double gmax = *std::max_element(power.begin(), power.end());
            maxGain[j] = db(gmax);

            for (std::size_t fi = 0; fi < freqs.size(); ++fi)
            {
                const double f = freqs[fi];
                const double kWave = 2.0 * M_PI * f / model::kReferenceSpeedOfSound;
                model::filterResponses(filters[j].data(), C, f, model::kFilterRate, H.data());
                const model::SphereField field(f, model::kReferenceSpeedOfSound);
                auto beam = [&](const Vec3& u)
                {
                    field.capsulePressures(u, p.data());
                    cd s = 0;
                    for (int c = 0; c < C; ++c)
                        s += H[c] * p[c];
                    return s;
                };
                Metrics m;
                const cd onAxis = beam(look);
                double mean = 0, noise = 0, err = 0, ideal = 0, real = 0;
                cd cross = 0;
                bool hasIdeal = true;
                for (std::size_t d = 0; d < grid.size(); ++d)
                {
                    o[d] = beam(grid[d]);
                    mean += std::norm(o[d]);
                    cd t;
                    hasIdeal = idealPattern(spec, model::arrayToWorld(rot, grid[d]), kWave, t) && hasIdeal;
                    if (hasIdeal)
                    {
                        err += std::norm(o[d] - t);
                        ideal += std::norm(t);
                        real += std::norm(o[d]);
                        cross += o[d] * std::conj(t);
                    }
                }
                mean /= double(grid.size());
                for (const cd& h : H)
                    noise += std::norm(h);
                m.level = db(std::norm(onAxis));
                m.di = db(std::norm(onAxis) / mean);
                m.wng = db(std::norm(onAxis) / noise);
                m.gain = db(noise);
                m.frontBack = db(std::norm(onAxis) / std::norm(beam(back)));
                if (hasIdeal && ideal > 0)
                {
                    m.error = db(err / ideal);
                    m.correlation = std::abs(cross) / std::sqrt(ideal * real);
                    m.relLevel = db(real / ideal);
                }
                metrics[j][fi] = m;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t)
        pool.emplace_back(worker);
    worker();
    for (auto& t : pool)
        t.join();

    std::ofstream table(folder + "/beams.md");
    table << "# Realised beams, measured from the taps through the array model\n\n"
             "level: on-axis level (dB); DI: directivity index (dB); WNG: white-noise gain (dB);\n"
             "gain: white-noise amplification sum |H_c|^2 (dB); FB: front-to-back ratio (dB);\n"
             "err, corr, rel: error, correlation and level (dB) against the ideal pattern.\n";
    for (std::size_t j = 0; j < columns.size(); ++j)
    {
        const Column& col = columns[j];
        const BeamSpec& spec = sets[col.set].beams[col.beam];
        table << "\n## " << sets[col.set].name << " " << model::orientationName(col.orientation) << " beam "
              << col.beam << (spec.label.empty() ? "" : " (" + spec.label + ")") << "\n\n"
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

    // Summary: per beam the extremes over the bands the tests look at.
    std::ofstream summary(folder + "/summary.md");
    summary << "# Summary of the realised beams\n\n"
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
            const BeamSpec& spec = sets[col.set].beams[col.beam];
            const model::Mat3 rot = model::orientationRotation(col.orientation);
            for (int cut = 0; cut < 2; ++cut)
            {
                const double cx = 10 + panel * cut + panel / 2.0, cy = 30 + panel * b + panel / 2.0, R = 95;
                for (int ring = 0; ring <= 3; ++ring)
                    svg << "<circle cx=\"" << cx << "\" cy=\"" << cy << "\" r=\"" << R * (1 - ring / 3.0)
                        << "\" fill=\"none\" stroke=\"#ccc\"/>\n";
                svg << "<text x=\"" << cx - R << "\" y=\"" << cy - R + 4 << "\">" << col.beam << " "
                    << spec.label << (cut ? " (vertical)" : "") << "</text>\n";
                for (int fi = 0; fi < 3; ++fi)
                {
                    std::vector<cd> H(C), p(C);
                    model::filterResponses(filters[first + b].data(), C, plotFreqs[fi], model::kFilterRate,
                                           H.data());
                    const model::SphereField field(plotFreqs[fi], model::kReferenceSpeedOfSound);
                    svg << "<polyline fill=\"none\" stroke=\"" << colours[fi] << "\" points=\"";
                    for (int a = 0; a <= 360; a += 3)
                    {
                        const double ang = a * M_PI / 180.0;
                        Vec3 w;
                        if (cut == 0)
                            w = {std::cos(ang), std::sin(ang), 0};
                        else
                        {
                            const double az = spec.azimuth * M_PI / 180.0;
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
