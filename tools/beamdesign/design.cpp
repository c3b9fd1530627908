#include "design.h"

#include "sphharm.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace tervik::beamdesign
{
namespace
{
using model::Vec3;
constexpr int kShOrder = RollOffs::kMaxOrder;
constexpr int kShCount = (kShOrder + 1) * (kShOrder + 1);
constexpr double kTikhonov = 1e-5;
constexpr int kHalfTaps = model::kFilterTaps / 2; // 99
constexpr int kCoreTaps = 90;
} // namespace

Designer::Designer(const std::vector<SetSpec>& sets, const DummyHead& head)
    : sets_(sets), head_(head), rollOffs_(kFftSize), grid_(spiralGrid(kGridSize))
{
    const model::Orientation orientations[2] = {model::Orientation::Vertical,
                                                model::Orientation::SideAddress};
    for (int o = 0; o < 2; ++o)
    {
        const model::Mat3 rot = model::orientationRotation(orientations[o]);
        std::vector<Vec3> world(grid_.size());
        for (std::size_t i = 0; i < grid_.size(); ++i)
            world[i] = model::arrayToWorld(rot, grid_[i]);
        headLookup_[o] = head_.lookup(world);
        sh_[o].resize(grid_.size() * kShCount);
        for (std::size_t i = 0; i < grid_.size(); ++i)
            shOrthonormal(kShOrder, world[i], &sh_[o][i * kShCount]);

        for (int s = 0; s < int(sets.size()); ++s)
            for (int b = 0; b < int(sets[s].beams.size()); ++b)
            {
                const BeamSpec& spec = sets[s].beams[b];
                columns_.push_back({s, b, orientations[o]});
                Prepared p;
                p.family = spec.family;
                p.orientationIndex = o;
                const Vec3 look = model::directionFromAzEl(spec.azimuth, spec.elevation);
                p.lookArray = model::worldToArray(rot, look);
                // Orders present in the target and the weight of each on the grid.
                std::vector<double> orderScale;
                switch (spec.family)
                {
                case Family::Fixed:
                case Family::Spaced:
                    orderScale = spec.coefficients;
                    break;
                case Family::Progressive:
                case Family::HighDirectivity:
                    orderScale.assign(spec.patterns.size(), 1.0);
                    break;
                default:
                    break;
                }
                if (spec.family == Family::Ambisonic)
                {
                    const int n = int(std::floor(std::sqrt(double(spec.acn))));
                    Part part{n, std::vector<double>(grid_.size())};
                    std::vector<double> y((n + 1) * (n + 1));
                    for (std::size_t i = 0; i < grid_.size(); ++i)
                    {
                        shSN3D(n, world[i], y.data());
                        part.values[i] = y[spec.acn];
                    }
                    p.parts.push_back(std::move(part));
                }
                std::vector<double> pl(orderScale.size());
                for (int n = 0; n < int(orderScale.size()); ++n)
                    p.parts.push_back({n, std::vector<double>(grid_.size())});
                for (std::size_t i = 0; i < grid_.size() && !orderScale.empty(); ++i)
                {
                    legendre(model::dot(world[i], look), int(orderScale.size()), pl.data());
                    for (int n = 0; n < int(orderScale.size()); ++n)
                        p.parts[n].values[i] = orderScale[n] * pl[n];
                }
                if (spec.family == Family::Spaced)
                {
                    p.offset = spec.offset;
                    p.offsetPhase.resize(grid_.size());
                    for (std::size_t i = 0; i < grid_.size(); ++i)
                        p.offsetPhase[i] = world[i].y;
                }
                prepared_.push_back(std::move(p));
            }
    }
}

void Designer::designBin(int k, std::vector<std::complex<float>>& weights) const
{
    const int C = model::kCapsules, D = int(grid_.size()), bins = kFftSize / 2 + 1;
    const double f = k * double(model::kFilterRate) / kFftSize;
    const model::SphereField field(f, model::kReferenceSpeedOfSound);
    const auto& caps = model::capsuleDirections();

    // Capsule pressures for every grid direction (array frame).
    Eigen::MatrixXcd P(D, C);
    std::vector<double> pl(field.terms());
    for (int d = 0; d < D; ++d)
        for (int c = 0; c < C; ++c)
        {
            legendre(std::clamp(model::dot(grid_[d], caps[c]), -1.0, 1.0), field.terms(), pl.data());
            cd p = 0.0;
            for (int n = 0; n < field.terms(); ++n)
                p += field.weight(n) * pl[n];
            P(d, c) = p;
        }

    const int cols = int(columns_.size());
    std::vector<cd> r(RollOffs::kMaxOrder + 1);
    for (int n = 0; n <= RollOffs::kMaxOrder; ++n)
        r[n] = rollOffs_.at(n, k);

    // Target patterns of every column fitted by least squares.
    Eigen::MatrixXcd T = Eigen::MatrixXcd::Zero(D, cols);
    std::vector<cd> head(D);
    const double kWave = 2.0 * M_PI * f / model::kReferenceSpeedOfSound;
    for (int j = 0; j < cols; ++j)
    {
        const Prepared& p = prepared_[j];
        const BeamSpec& spec = sets_[columns_[j].set].beams[columns_[j].beam];
        std::vector<cd> coef(p.parts.size());
        switch (p.family)
        {
        case Family::Fixed:
        case Family::Spaced:
        case Family::Ambisonic:
            for (std::size_t i = 0; i < p.parts.size(); ++i)
                coef[i] = r[p.parts[i].order];
            break;
        case Family::Progressive:
        case Family::HighDirectivity:
        {
            // Pattern of order N weighted by how much more of order N than of
            // order N+1 the array delivers here; the weights sum to r_0.
            const int top = int(spec.patterns.size()) - 1;
            const auto rho = [&](int N) { return N > top ? cd(0.0) : r[N]; };
            for (int n = 0; n <= top; ++n)
                for (int N = n; N <= top; ++N)
                    coef[n] += (rho(N) - rho(N + 1)) * spec.patterns[N][n];
            break;
        }
        case Family::Binaural:
        {
            const int o = p.orientationIndex;
            head_.target(headLookup_[o], spec.ear, k, head.data());
            // Project on the orders 0..8 and roll each order off.
            std::vector<cd> a(kShCount, 0.0);
            for (int d = 0; d < D; ++d)
                for (int i = 0; i < kShCount; ++i)
                    a[i] += head[d] * sh_[o][std::size_t(d) * kShCount + i];
            for (int n = 0; n <= kShOrder; ++n)
                for (int i = n * n; i < (n + 1) * (n + 1); ++i)
                    a[i] *= r[n] * (4.0 * M_PI / D);
            for (int d = 0; d < D; ++d)
            {
                cd v = 0.0;
                for (int i = 0; i < kShCount; ++i)
                    v += a[i] * sh_[o][std::size_t(d) * kShCount + i];
                T(d, j) = v;
            }
            continue;
        }
        case Family::LowNoise:
            continue;
        }
        for (std::size_t i = 0; i < p.parts.size(); ++i)
            for (int d = 0; d < D; ++d)
                T(d, j) += coef[i] * p.parts[i].values[d];
        if (p.family == Family::Spaced)
            for (int d = 0; d < D; ++d)
                T(d, j) *= std::polar(1.0, kWave * p.offset * p.offsetPhase[d]);
    }

    Eigen::MatrixXcd G = P.adjoint() * P / double(D);
    const double load = kTikhonov * G.diagonal().real().mean();
    G.diagonal().array() += load;
    const Eigen::MatrixXcd X = G.llt().solve(P.adjoint() * T / double(D));

    for (int j = 0; j < cols; ++j)
    {
        std::complex<float>* w = &weights[(std::size_t(j) * bins + k) * C];
        if (prepared_[j].family == Family::LowNoise)
        {
            // Maximum white-noise gain: the matched filter of the look direction.
            std::vector<cd> p(C);
            field.capsulePressures(prepared_[j].lookArray, p.data());
            double norm = 0.0;
            for (const cd& v : p)
                norm += std::norm(v);
            for (int c = 0; c < C; ++c)
                w[c] = std::complex<float>(std::conj(p[c]) / norm * topRollOff(f));
            continue;
        }
        for (int c = 0; c < C; ++c)
            w[c] = std::complex<float>(X(c, j));
    }
}

std::vector<std::vector<float>> Designer::run(int threads)
{
    const int C = model::kCapsules, bins = kFftSize / 2 + 1, cols = int(columns_.size());
    std::vector<std::complex<float>> weights(std::size_t(cols) * bins * C);
    std::atomic<int> next{0};
    auto worker = [&]
    {
        for (int k; (k = next++) < bins;)
            designBin(k, weights);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::max(1, threads); ++t)
        pool.emplace_back(worker);
    worker();
    for (auto& t : pool)
        t.join();

    // Impulse responses: inverse transform, taps -99..99, outer taps tapered.
    std::vector<std::vector<float>> out(cols, std::vector<float>(std::size_t(model::kFilterTaps) * C));
    std::vector<cd> x(kFftSize);
    for (int j = 0; j < cols; ++j)
        for (int c = 0; c < C; ++c)
        {
            for (int k = 0; k < bins; ++k)
            {
                const cd v(weights[(std::size_t(j) * bins + k) * C + c]);
                x[k] = k == 0 || k == kFftSize / 2 ? cd(v.real(), 0.0) : v;
                if (k > 0 && k < kFftSize / 2) x[kFftSize - k] = std::conj(v);
            }
            fft(x, true);
            for (int t = -kHalfTaps; t <= kHalfTaps; ++t)
            {
                const int a = std::abs(t);
                const double taper =
                    a <= kCoreTaps
                        ? 1.0
                        : 0.5 + 0.5 * std::cos(M_PI * (a - kCoreTaps) / (kHalfTaps + 1 - kCoreTaps));
                const double h = x[(t + kFftSize) % kFftSize].real() / kFftSize * taper;
                const int tap = t >= 0 ? t : model::kFilterTaps + t;
                out[j][std::size_t(tap) * C + c] = float(h);
            }
        }
    return out;
}
} // namespace tervik::beamdesign
