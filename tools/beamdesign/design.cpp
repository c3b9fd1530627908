/*
 * Designs every column's capsule filters, a column being one beam of one set in one mounting
 * orientation. The constructor precomputes, per column, the target's parts on a direction grid,
 * the orthonormal harmonics per orientation, the distinct beam axes and one SpacedPair per spaced
 * pair. run() then designs the spaced pairs, fits every bin on worker threads by regularised least
 * squares with one Cholesky factorisation per bin shared by all columns, and fits the ears above
 * 1.5 kHz bin by bin upwards. It then turns the weights into tapered impulse responses,
 * integrating the compacted ones, and checks them through the engine's compaction code.
 * compacted() and renderedTaps() read state that only run() fills.
 */
#include "design.h"

#include "sphharm.h"

#include "dsp/compaction.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>

namespace tervik::beamdesign
{
namespace
{
using model::Vec3;
// The harmonics go up to the roll-offs' highest order, and an order N brings 2N+1 of them, so
// (N+1)^2 in all: 81 at order 8.
constexpr int kShOrder = RollOffs::kMaxOrder;
constexpr int kShCount = (kShOrder + 1) * (kShOrder + 1);
// Relative to the mean diagonal of the normal matrix, so the regularisation scales with capsule
// power at each bin.
constexpr double kTikhonov = 1e-5;
// Integer division of the odd tap count gives the times -99..99 around the centre tap.
constexpr int kHalfTaps = model::kFilterTaps / 2; // 99
// Taps up to |t| = 90 pass unchanged; 91..99 on each side are tapered, nine per side.
constexpr int kCoreTaps = 90;
// Each iteration refits with the phase the previous one realised, so the magnitude target settles
// over the passes.
constexpr int kMagnitudeIterations = 3;

// Frame-major filters (tap t of capsule c at t * 84 + c) as capsule-major rows.
void toRows(const std::vector<float>& frames, std::vector<float>& rows)
{
    // rows must already hold n * C values; it is overwritten with capsule c's taps at c * n.
    const int C = model::kCapsules, n = model::kFilterTaps;
    for (int t = 0; t < n; ++t)
        for (int c = 0; c < C; ++c)
            rows[std::size_t(c) * n + t] = frames[std::size_t(t) * C + c];
}
} // namespace

// Builds the kernel as the inverse DFT of a Hermitian spectrum, so it comes out real: kernel[t] =
// (1 + 2 Re sum_k D5[k] e^{2 pi i k t / n}) / n. With n = 199 odd, n / 2 = 99 and there is no
// Nyquist bin to treat apart.
Designer::Integrator::Integrator() : kernel(model::kFilterTaps)
{
    // The kernel's spectrum: 1 at bin 0, D5 at the circle's bins.
    const int n = model::kFilterTaps;
    std::vector<cd> D5(n / 2 + 1);
    for (int k = 1; k <= n / 2; ++k)
        D5[k] = deemphasisShelf(k * double(model::kFilterRate) / n, model::kFilterRate);
    for (int t = 0; t < n; ++t)
    {
        // The 1 is bin 0, which passes unchanged.
        double sum = 1.0;
        for (int k = 1; k <= n / 2; ++k)
            sum += 2.0 * (D5[k] * std::polar(1.0, 2.0 * std::numbers::pi * double(k) * t / n)).real();
        kernel[t] = sum / n;
    }
}

// Circular convolution of each capsule's 199 taps with the kernel, O(C n^2). The result keeps y's
// frame-major layout.
std::vector<float> Designer::Integrator::filters(const std::vector<float>& y) const
{
    const int C = model::kCapsules, n = model::kFilterTaps;
    std::vector<float> h(y.size());
    for (int c = 0; c < C; ++c)
        for (int t = 0; t < n; ++t)
        {
            double sum = 0;
            for (int s = 0; s < n; ++s)
                sum += kernel[(t - s + n) % n] * y[std::size_t(s) * C + c];
            h[std::size_t(t) * C + c] = float(sum);
        }
    return h;
}

// shelf_[0] keeps its zero value; impulseResponses divides only bins 1 and up and fills bin 0
// otherwise.
Designer::Designer(const std::vector<SetRecipe>& sets, const DummyHead& head)
    : sets_(sets), head_(head), rollOffs_(kFftSize), grid_(spiralGrid(kGridSize)), shelf_(kFftSize / 2 + 1)
{
    for (int k = 1; k <= kFftSize / 2; ++k)
        shelf_[k] = deemphasisShelf(k * double(model::kFilterRate) / kFftSize, model::kFilterRate);
    // A beam that an existing pair already holds gets no new SpacedPair, so the partner shares one
    // design.
    for (const SetRecipe& set : sets)
        for (const BeamRecipe& beam : set.beams)
            if (beam.family == Family::Spaced && !spacedPair(beam))
                spaced_.push_back(std::make_unique<SpacedPair>(beam, rollOffs_, kFftSize));
    const model::Orientation orientations[2] = {model::Orientation::Vertical,
                                                model::Orientation::SideAddress};
    // Columns run orientation-major: every beam of every set for the vertical mount, then all of
    // them again for side address. prepared_ is pushed in the same order, so index j means the
    // same column in both.
    for (int o = 0; o < 2; ++o)
    {
        const model::Mat3 rot = model::orientationRotation(orientations[o]);
        std::vector<Vec3> world(grid_.size());
        // The grid lies in the array frame while targets are defined in the world frame, so each
        // direction is rotated once and the world copy is used for targets, head lookup and
        // harmonics.
        for (std::size_t i = 0; i < grid_.size(); ++i)
            world[i] = model::arrayToWorld(rot, grid_[i]);
        headLookup_[o] = head_.lookup(world);
        sh_[o].resize(grid_.size() * kShCount);
        for (std::size_t i = 0; i < grid_.size(); ++i)
            shOrthonormal(kShOrder, world[i], &sh_[o][i * kShCount]);

        for (int s = 0; s < int(sets.size()); ++s)
            for (int b = 0; b < int(sets[s].beams.size()); ++b)
            {
                const BeamRecipe& recipe = sets[s].beams[b];
                columns_.push_back({s, b, orientations[o]});
                Prepared p;
                p.family = recipe.family;
                p.orientationIndex = o;
                const Vec3 look = model::directionFromAzEl(recipe.azimuth, recipe.elevation);
                p.lookArray = model::worldToArray(rot, look);
                // Orders present in the target and the weight of each on the grid.
                std::vector<double> orderScale;
                // Fixed uses its Legendre coefficients as part weights. Progressive and
                // HighDirectivity get one part per order with weight 1, their per-bin blending
                // coming in designBin. The other families get no Legendre parts.
                switch (recipe.family)
                {
                case Family::Fixed:
                    orderScale = recipe.coefficients;
                    break;
                case Family::Progressive:
                case Family::HighDirectivity:
                    orderScale.assign(recipe.patterns.size(), 1.0);
                    break;
                default:
                    break;
                }
                if (recipe.family == Family::Ambisonic)
                {
                    // The order of an ACN index is floor(sqrt(acn)): ACN 5 lies between 4 and 9,
                    // so n = 2.
                    const int n = int(std::floor(std::sqrt(double(recipe.acn))));
                    Part part{n, std::vector<double>(grid_.size())};
                    std::vector<double> y((n + 1) * (n + 1));
                    for (std::size_t i = 0; i < grid_.size(); ++i)
                    {
                        shSN3D(n, world[i], y.data());
                        part.values[i] = y[recipe.acn];
                    }
                    // The axes of orders 0 and 1: front, left, up, front.
                    if (recipe.acn <= 3)
                    {
                        const Vec3 axes[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
                        p.axis = axisIndex(model::worldToArray(rot, axes[recipe.acn]));
                        part.onAxis = 1.0;
                    }
                    p.parts.push_back(std::move(part));
                }
                // Part n holds orderScale[n] * P_n(cos angle to look) on the grid, and since
                // P_n(1) = 1 its onAxis is orderScale[n]. For coefficients {0.5, 0.5} the parts
                // are 0.5 and 0.5 cos(angle), and the on-axis sum is 1. Indexing parts by n holds
                // because these families start with no parts.
                std::vector<double> pl(orderScale.size());
                for (int n = 0; n < int(orderScale.size()); ++n)
                    p.parts.push_back({n, std::vector<double>(grid_.size()), orderScale[n]});
                if (!orderScale.empty()) p.axis = axisIndex(p.lookArray);
                for (std::size_t i = 0; i < grid_.size() && !orderScale.empty(); ++i)
                {
                    legendre(model::dot(world[i], look), int(orderScale.size()), pl.data());
                    for (int n = 0; n < int(orderScale.size()); ++n)
                        p.parts[n].values[i] = orderScale[n] * pl[n];
                }
                if (recipe.family == Family::Spaced) p.spaced = spacedPair(recipe);
                // firstOrder needs an order-1 part that is non-zero somewhere. A Fixed pattern
                // with a zero first coefficient has one that is all zeros and stays uncompacted.
                for (const Part& part : p.parts)
                    if (part.order == 1 && std::any_of(part.values.begin(), part.values.end(),
                                                       [](double v) { return v != 0.0; }))
                        p.firstOrder = true;
                prepared_.push_back(std::move(p));
            }
    }
}

// Exact comparison: axes built by the same calls from the same angles collapse to one entry. This
// is called only from the constructor, which is what fills axes_.
int Designer::axisIndex(const Vec3& axis)
{
    for (std::size_t i = 0; i < axes_.size(); ++i)
        if (axes_[i].x == axis.x && axes_[i].y == axis.y && axes_[i].z == axis.z) return int(i);
    axes_.push_back(axis);
    return int(axes_.size()) - 1;
}

const SpacedPair* Designer::spacedPair(const BeamRecipe& beam) const
{
    for (const auto& pair : spaced_)
        if (pair->holds(beam)) return pair.get();
    return nullptr;
}

const SpacedPair* Designer::spacedPair(int set, int beam) const
{
    return spacedPair(sets_[set].beams[beam]);
}

// Raised cosine between 1.5 and 2.5 kHz: at 2 kHz, 0.5 - 0.5 cos(pi / 2) = 0.5.
double Designer::magnitudeBlend(double f)
{
    return f <= 1500.0   ? 0.0
           : f >= 2500.0 ? 1.0
                         : 0.5 - 0.5 * std::cos(std::numbers::pi * (f - 1500.0) / 1000.0);
}

// Each entry is the rigid-sphere Legendre series over the angle between grid direction d and
// capsule c, both in the array frame. The clamp keeps rounding from pushing the cosine outside
// [-1, 1].
Eigen::MatrixXcd Designer::pressures(int k) const
{
    const int C = model::kCapsules, D = int(grid_.size());
    const model::SphereField field(k * double(model::kFilterRate) / kFftSize, model::kReferenceSpeedOfSound);
    const auto& caps = model::capsuleDirections();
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
    return P;
}

// Projects the head's target onto the orthonormal harmonics by quadrature over the grid, scales
// each order by its roll-off, resynthesises it on the grid and solves with the given
// factorisation. Each column's world-frame target is thus fitted in its own orientation.
Eigen::VectorXcd Designer::fitOnGrid(int j, int k, const Eigen::MatrixXcd& P,
                                     const Eigen::LLT<Eigen::MatrixXcd>& llt, bool magnitude,
                                     std::vector<cd>* phase) const
{
    const int D = int(grid_.size());
    const double f = k * double(model::kFilterRate) / kFftSize;
    const double blend = magnitudeBlend(f);
    const Prepared& p = prepared_[j];
    const int o = p.orientationIndex;
    const BeamRecipe& recipe = sets_[columns_[j].set].beams[columns_[j].beam];

    std::vector<cd> full(D), a(kShCount);
    head_.target(headLookup_[o], recipe.ear, k, full.data());
    // Without a phase vector, or below 1.5 kHz, one plain complex fit is made.
    const bool byMagnitude = magnitude && phase && blend > 0.0;

    Eigen::VectorXcd t(D), x;
    for (int iteration = 0; iteration < (byMagnitude ? kMagnitudeIterations : 1); ++iteration)
    {
        std::fill(a.begin(), a.end(), cd(0.0));
        for (int d = 0; d < D; ++d)
        {
            // At 2 kHz (blend 0.5) the target is half the complex value and half its magnitude
            // carrying the phase realised last.
            const cd v =
                byMagnitude ? (1.0 - blend) * full[d] + blend * std::abs(full[d]) * (*phase)[d] : full[d];
            const double* y = &sh_[o][std::size_t(d) * kShCount];
            for (int i = 0; i < kShCount; ++i)
                a[i] += v * y[i];
        }
        for (int n = 0; n <= kShOrder; ++n)
            for (int i = n * n; i < (n + 1) * (n + 1); ++i)
                a[i] *= rollOffs_.at(n, k) * (4.0 * std::numbers::pi / D);
        for (int d = 0; d < D; ++d)
        {
            const double* y = &sh_[o][std::size_t(d) * kShCount];
            cd v = 0.0;
            for (int i = 0; i < kShCount; ++i)
                v += a[i] * y[i];
            t(d) = v;
        }
        // Normal equations of the mean squared error over the grid, G x = P^H t / D, with G as
        // factorised in designBin.
        x = llt.solve(P.adjoint() * t / double(D));
        if (phase)
        {
            // The unit phasor of the realised pattern feeds the next iteration and, from run(),
            // the next bin; a zero response takes phase 1.
            const Eigen::VectorXcd realised = P * x;
            for (int d = 0; d < D; ++d)
                (*phase)[d] = std::abs(realised(d)) > 0.0 ? realised(d) / std::abs(realised(d)) : cd(1.0);
        }
    }
    return x;
}

// Each call writes only bin k's slots of weights, so bins can run on separate threads. keep
// receives a copy of the factorisation.
void Designer::designBin(int k, std::vector<std::complex<float>>& weights,
                         Eigen::LLT<Eigen::MatrixXcd>* keep) const
{
    const int C = model::kCapsules, D = int(grid_.size()), bins = kFftSize / 2 + 1;
    const double f = k * double(model::kFilterRate) / kFftSize;
    const Eigen::MatrixXcd P = pressures(k);
    Eigen::MatrixXcd G = P.adjoint() * P / double(D);
    // P^H P / D is Hermitian and positive semidefinite; the added diagonal makes it positive
    // definite, so the Cholesky factorisation exists.
    G.diagonal().array() += kTikhonov * G.diagonal().real().mean();
    const Eigen::LLT<Eigen::MatrixXcd> llt(G);

    std::vector<cd> r(RollOffs::kMaxOrder + 1);
    for (int n = 0; n <= RollOffs::kMaxOrder; ++n)
        r[n] = rollOffs_.at(n, k);
    const auto store = [&](int j, const Eigen::VectorXcd& x)
    {
        // weights is column, then bin, then capsule: (j * bins + k) * C + c.
        std::complex<float>* w = &weights[(std::size_t(j) * bins + k) * C];
        for (int c = 0; c < C; ++c)
            w[c] = std::complex<float>(x(c));
    };

    // Targets that are sums of orders with frequency-dependent coefficients,
    // and the spaced pair's designed patterns: fitted together.
    const int cols = int(columns_.size());
    // All these columns share P and G, so they are solved in one call, one right-hand side each.
    std::vector<int> batch;
    for (int j = 0; j < cols; ++j)
        if (prepared_[j].family != Family::LowNoise && prepared_[j].family != Family::Binaural)
            batch.push_back(j);
    Eigen::MatrixXcd T = Eigen::MatrixXcd::Zero(D, Eigen::Index(batch.size()));
    std::vector<std::vector<cd>> axisCoef(batch.size());
    for (std::size_t bj = 0; bj < batch.size(); ++bj)
    {
        const Prepared& p = prepared_[batch[bj]];
        // The pair supplies harmonic coefficients at this bin; they are synthesised on the grid in
        // the column's orientation. Spaced columns keep no axis coefficients and are skipped by
        // the axis correction.
        if (p.spaced)
        {
            const cd* a =
                p.spaced->pattern(sets_[columns_[batch[bj]].set].beams[columns_[batch[bj]].beam], k);
            for (int d = 0; d < D; ++d)
            {
                const double* y = &sh_[p.orientationIndex][std::size_t(d) * kShCount];
                cd v = 0.0;
                for (int i = 0; i < kShCount; ++i)
                    v += a[i] * y[i];
                T(d, Eigen::Index(bj)) = v;
            }
            continue;
        }
        const BeamRecipe& recipe = sets_[columns_[batch[bj]].set].beams[columns_[batch[bj]].beam];
        std::vector<cd> coef(p.parts.size());
        // A first-order part goes through the de-emphasis (its beam is compacted).
        const auto rn = [&](int n) { return n == 1 && p.firstOrder ? rollOffs_.compactedFirstAt(k) : r[n]; };
        if (p.family == Family::Fixed || p.family == Family::Ambisonic)
            for (std::size_t i = 0; i < p.parts.size(); ++i)
                coef[i] = rn(p.parts[i].order);
        else
        {
            // Pattern of order N weighted by how much more of order N than of
            // order N+1 the array delivers here; the weights sum to r_0.
            const int top = int(recipe.patterns.size()) - 1;
            const auto rho = [&](int N) { return N > top ? cd(0.0) : rn(N); };
            for (int n = 0; n <= top; ++n)
                for (int N = n; N <= top; ++N)
                    coef[n] += (rho(N) - rho(N + 1)) * recipe.patterns[N][n];
        }
        for (std::size_t i = 0; i < p.parts.size(); ++i)
            for (int d = 0; d < D; ++d)
                T(d, Eigen::Index(bj)) += coef[i] * p.parts[i].values[d];
        // Kept so that the on-axis target, the sum of coef times onAxis, can be formed for the
        // correction below.
        axisCoef[bj] = coef;
    }
    Eigen::MatrixXcd X = llt.solve(P.adjoint() * T / double(D));
    // A beam with an axis holds its level there exactly: the least-squares
    // solution moved onto a . x = target(axis), a the capsule pressures of a
    // wave from the axis, along G^-1 conj(a), which changes the fit's error
    // least. Below some 10 kHz the fit holds the axis anyway; above, aliasing
    // would otherwise move the level on axis by up to 3 dB (omni at 16 kHz).
    if (k > 0)
    {
        // a: the capsule pressures of a wave from each axis; Z = G^-1 conj(a).
        const model::SphereField field(f, model::kReferenceSpeedOfSound);
        Eigen::MatrixXcd A(C, Eigen::Index(axes_.size()));
        std::vector<cd> pa(C);
        for (std::size_t i = 0; i < axes_.size(); ++i)
        {
            field.capsulePressures(axes_[i], pa.data());
            for (int c = 0; c < C; ++c)
                A(c, Eigen::Index(i)) = pa[c];
        }
        // z = G^-1 conj(a), so a^T z = conj(a)^H G^-1 conj(a) is real and positive for a non-zero
        // a, and the division below is defined.
        const Eigen::MatrixXcd Z = llt.solve(A.conjugate());
        for (std::size_t bj = 0; bj < batch.size(); ++bj)
        {
            const Prepared& p = prepared_[batch[bj]];
            if (p.axis < 0 || p.spaced) continue;
            const auto a = A.col(p.axis);
            const auto z = Z.col(p.axis);
            cd target = 0.0;
            for (std::size_t i = 0; i < p.parts.size(); ++i)
                target += axisCoef[bj][i] * p.parts[i].onAxis;
            // a^T x is the realised response to a wave from the axis; adding z * miss / (a^T z)
            // raises it by exactly miss, to the target.
            const cd miss = target - (a.transpose() * X.col(Eigen::Index(bj))).value();
            X.col(Eigen::Index(bj)) += z * (miss / (a.transpose() * z).value());
        }
    }
    for (std::size_t bj = 0; bj < batch.size(); ++bj)
        store(batch[bj], X.col(Eigen::Index(bj)));

    for (int j = 0; j < cols; ++j)
    {
        const Prepared& p = prepared_[j];
        // x = conj(p) / |p|^2 gives p^T x = 1 from the look direction, scaled here by
        // topRollOff(f).
        if (p.family == Family::LowNoise)
        {
            // Maximum white-noise gain: the matched filter of the look direction.
            const model::SphereField field(f, model::kReferenceSpeedOfSound);
            std::vector<cd> pr(C);
            field.capsulePressures(p.lookArray, pr.data());
            double norm = 0.0;
            for (const cd& v : pr)
                norm += std::norm(v);
            Eigen::VectorXcd x(C);
            for (int c = 0; c < C; ++c)
                x(c) = std::conj(pr[c]) / norm * topRollOff(f);
            store(j, x);
        }
        // The ears' magnitude fit is left to the pass that runs up in frequency.
        else if (p.family == Family::Binaural && magnitudeBlend(f) == 0.0)
            store(j, fitOnGrid(j, k, P, llt, false, nullptr));
    }
    // run() uses the copy for the ears' serial pass, so the factorisation is not computed twice.
    if (keep) *keep = llt;
}

// The steps run in a set order: spaced pairs, all bins in parallel, the ears upwards in series,
// impulse responses in parallel, then the check.
std::vector<std::vector<float>> Designer::run(int threads)
{
    const int C = model::kCapsules, bins = kFftSize / 2 + 1, cols = int(columns_.size());
    std::vector<std::complex<float>> weights(std::size_t(cols) * bins * C);
    // The spaced pair's patterns first: the fit below takes them as targets.
    for (auto& pair : spaced_)
        pair->run(threads);
    // Bins where the ears are fitted by magnitude keep their factorisation.
    int firstMagnitudeBin = 0;
    // magnitudeBlend is 0 up to and including 1.5 kHz, so this stops at the first bin strictly
    // above it.
    while (magnitudeBlend(firstMagnitudeBin * double(model::kFilterRate) / kFftSize) == 0.0)
        ++firstMagnitudeBin;
    // kept is indexed from firstMagnitudeBin, matching the pointer passed to designBin.
    std::vector<Eigen::LLT<Eigen::MatrixXcd>> kept(bins - firstMagnitudeBin);
    std::atomic<int> next{0};
    auto worker = [&]
    {
        // The atomic counter hands each bin to one thread only. Their writes go to disjoint slots
        // of weights and kept, so no lock is taken. The calling thread works too, so threads <= 1
        // runs everything serially.
        for (int k; (k = next++) < bins;)
            designBin(k, weights, k >= firstMagnitudeBin ? &kept[k - firstMagnitudeBin] : nullptr);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::max(1, threads); ++t)
        pool.emplace_back(worker);
    worker();
    for (auto& t : pool)
        t.join();

    // The ears above 1.5 kHz, by magnitude: bin after bin upwards, each starting
    // from the phase that the previous bin realised, so that the phase stays
    // continuous over frequency (and the filters short). The first such bin
    // starts from its complex fit, which keeps the part of the interaural delay
    // that the orders can carry.
    std::vector<int> ears;
    for (int j = 0; j < cols; ++j)
        if (prepared_[j].family == Family::Binaural) ears.push_back(j);
    std::vector<std::vector<cd>> phase(ears.size(), std::vector<cd>(grid_.size()));
    // Runs in series: each bin starts from the phase that the previous bin realised, held per ear
    // in phase across iterations.
    for (int k = firstMagnitudeBin; k < bins; ++k)
    {
        const Eigen::MatrixXcd P = pressures(k);
        for (std::size_t e = 0; e < ears.size(); ++e)
        {
            const auto& llt = kept[k - firstMagnitudeBin];
            // The result of this fit is discarded; only the phase it leaves is used.
            if (k == firstMagnitudeBin)
                fitOnGrid(ears[e], k, P, llt, false, &phase[e]); // the complex fit sets the starting phase
            const Eigen::VectorXcd x = fitOnGrid(ears[e], k, P, llt, true, &phase[e]);
            std::complex<float>* w = &weights[(std::size_t(ears[e]) * bins + k) * C];
            for (int c = 0; c < C; ++c)
                w[c] = std::complex<float>(x(c));
        }
    }

    // Impulse responses. A column whose filters the engine compacts holds
    // y = X / D5 (its cascade multiplies by D5 again), written as the filter
    // whose division by D5 on the 199-point circle gives y back.
    std::vector<std::vector<float>> out(cols);
    // Each column is written by exactly one writer, since nextColumn hands out every index once.
    rendered_.assign(cols, {});
    compacted_.assign(cols, false);
    const Integrator integrator;
    std::atomic<int> nextColumn{0};
    auto writer = [&]
    {
        std::vector<cd> x(kFftSize);
        std::vector<float> rows(std::size_t(model::kFilterTaps) * C);
        for (int j; (j = nextColumn++) < cols;)
        {
            // Compacted: a first-order part, or plain filters that the engine
            // would compact (the third order's tails carry a slope too).
            const std::complex<float>* X = &weights[std::size_t(j) * bins * C];
            // A column with no first-order part is first rendered plainly. If the engine's
            // low-slope test would flag it, it falls through and is redone as compacted, and
            // out[j] is overwritten.
            if (!prepared_[j].firstOrder)
            {
                out[j] = impulseResponses(X, false, x);
                toRows(out[j], rows);
                if (!carriesLowSlope(rows.data(), C, model::kFilterTaps)) continue;
            }
            compacted_[j] = 1;
            rendered_[j] = impulseResponses(X, true, x);
            // out holds filters whose division by D5 in the engine gives rendered_ back.
            out[j] = integrator.filters(rendered_[j]);
        }
    };
    pool.clear();
    for (int t = 1; t < std::max(1, threads); ++t)
        pool.emplace_back(writer);
    writer();
    for (auto& t : pool)
        t.join();
    // Throws if any file would be rendered otherwise than designed, so nothing is returned then.
    checkCompaction(out);
    return out;
}

std::vector<float> Designer::impulseResponses(const std::complex<float>* X, bool compacted,
                                              std::vector<cd>& x) const
{
    const int C = model::kCapsules, bins = kFftSize / 2 + 1;
    std::vector<float> taps(std::size_t(model::kFilterTaps) * C);
    std::vector<cd> v(bins);
    for (int c = 0; c < C; ++c)
    {
        for (int k = 0; k < bins; ++k)
            v[k] = cd(X[std::size_t(k) * C + c]);
        if (compacted)
        {
            for (int k = 1; k < bins; ++k)
                v[k] /= shelf_[k];
            // 0 Hz, the shelf's pole: y goes on smoothly (quadratic through bins 1 to 3).
            v[0] = 3.0 * v[1] - 3.0 * v[2] + v[3];
        }
        for (int k = 0; k < bins; ++k)
        {
            // The Hermitian spectrum makes the transform real; bin 0 and bin kFftSize / 2 keep
            // only their real parts.
            x[k] = k == 0 || k == kFftSize / 2 ? cd(v[k].real(), 0.0) : v[k];
            if (k > 0 && k < kFftSize / 2) x[kFftSize - k] = std::conj(v[k]);
        }
        // The output is divided by kFftSize below.
        fft(x, true);
        for (int t = -kHalfTaps; t <= kHalfTaps; ++t)
        {
            const int a = std::abs(t);
            // At a = 91 the taper is 0.5 + 0.5 cos(pi / 10), about 0.976; at a = 99 it is 0.5 +
            // 0.5 cos(0.9 pi), about 0.024.
            const double taper =
                a <= kCoreTaps
                    ? 1.0
                    : 0.5 + 0.5 * std::cos(std::numbers::pi * (a - kCoreTaps) / (kHalfTaps + 1 - kCoreTaps));
            // Negative times wrap to the end of the circular buffer; adding the centre tap makes
            // the taps causal.
            const double h = x[(t + kFftSize) % kFftSize].real() / kFftSize * taper;
            const int tap = t + model::kFilterCentreTap;
            taps[std::size_t(tap) * C + c] = float(h);
        }
    }
    return taps;
}

void Designer::checkCompaction(const std::vector<std::vector<float>>& files) const
{
    // Through the engine's own code: its compaction test must pick exactly
    // the columns written for it, and its division must give their y back.
    const int C = model::kCapsules, n = model::kFilterTaps;
    // The engine's own de-emphasis object, so the test runs through the code that renders the
    // files.
    Deemphasiser deemphasiser(n, C, float(model::kFilterRate));
    std::vector<float> rows(std::size_t(n) * C), y(rows.size());
    for (std::size_t j = 0; j < files.size(); ++j)
    {
        toRows(files[j], rows);
        const Column& col = columns_[j];
        // Set, orientation and beam name the column in the error message.
        const std::string name = sets_[col.set].name + " " + model::orientationName(col.orientation) +
                                 " beam " + std::to_string(col.beam);
        if (carriesLowSlope(rows.data(), C, n) != (compacted_[j] != 0))
            throw std::runtime_error(
                name + (compacted_[j] ? ": written for compaction, which the engine would not apply"
                                      : ": the engine would compact it"));
        if (!compacted_[j]) continue;
        deemphasiser.apply(rows.data(), y.data());
        double peak = 0, miss = 0;
        for (std::size_t i = 0; i < y.size(); ++i)
        {
            peak = std::max(peak, double(std::abs(rendered_[j][i])));
            miss = std::max(miss, double(std::abs(y[i] - rendered_[j][i])));
        }
        // Relative tolerance: with a peak tap of 0.5, any tap may differ by at most 5e-5.
        if (miss > 1e-4 * peak)
            throw std::runtime_error(name + ": the engine's compaction does not give the designed taps back");
    }
}
} // namespace tervik::beamdesign
