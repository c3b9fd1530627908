#include "spaced.h"

#include "sphharm.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace tervik::beamdesign
{
namespace
{
using model::Vec3;
constexpr int kMaxOrder = RollOffs::kMaxOrder;
constexpr int kGridSize = 2000;
constexpr int kPasses = 4;    // the first about the target, then Gauss-Newton
constexpr int kBinStride = 3; // the coefficient filters are short: every third bin fixes them

// Basis of the coefficient filters: single taps at -16..16, then low-pass
// pulses (a Hann-windowed sinc 8 taps wide) every 8 taps out to 160 taps for
// orders 0..2, which need slow changes over frequency at the low end, and to
// 64 taps for the others.
constexpr int kShortTaps = 16;
constexpr int kPulseStride = 8;
constexpr int kReachLow = 160, kReachHigh = 64;

// Tolerances the errors are weighed against (see the header).
constexpr double kTimeTolerance = 7e-6;  // s: phase error 2 pi f times this
constexpr double kLevelTolerance = 0.2;  // relative, front
constexpr double kRearTolerance = 0.1;   // absolute, behind
constexpr double kRelativeFloor = 0.05;  // M below this counts as this
constexpr double kElevationPower = 16.0; // phase weight cos^16(elevation)
constexpr double kLobeWeight = 10.0;     // magnitude weight 1 + 10 cos^4 near the look direction
constexpr double kLobePower = 4.0;
constexpr double kShapeWeight = 0.8;     // relative to the root of all other weights
constexpr double kAxisLevelWeight = 0.5; // the on-axis level, relative as the shape
constexpr double kShapeStepDeg = 5.0;
constexpr double kShapeMaxDeg = 40.0;
// Gain penalty per unit of (capsule filter gain / gain limit)^2: relative to
// the bin's weights, and a part that holds however little a bin weighs (where
// an order's mode strength is too small for the capsule fit to deliver it, its
// filter must stay small, or the fit would leave a hole in it).
constexpr double kNoisePenalty = 0.3;
constexpr double kAbsolutePenalty = 0.01;
constexpr double kRidge = 1e-7;
constexpr double kPhaseFloor = 0.3; // Gauss-Newton: beams below 0.3 max(M, floor) count as that
// Bins below the band of the figures weigh less and less: (f / 190 Hz)^4.
constexpr double kBandFromHz = 190.0;
// Figures the full spacing must keep (the final design keeps the full
// spacing only up to half an octave below the first frequency that misses them).
constexpr double kAxisMarginDeg = 5.0;
constexpr double kTimeMarginMs = 0.05;
constexpr double kLimitFromHz = 1000.0;

template <typename Job> void parallelFor(int count, int threads, const Job& job)
{
    std::atomic<int> next{0};
    auto worker = [&]
    {
        for (int i; (i = next++) < count;)
            job(i);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::min(threads, count); ++t)
        pool.emplace_back(worker);
    worker();
    for (auto& t : pool)
        t.join();
}

double patternAt(const std::vector<double>& coefficients, double cosAngle)
{
    std::vector<double> p(coefficients.size());
    legendre(cosAngle, int(coefficients.size()), p.data());
    double v = 0;
    for (std::size_t n = 0; n < coefficients.size(); ++n)
        v += coefficients[n] * p[n];
    return v;
}

double windowTaper(int tap)
{
    const int half = model::kFilterTaps / 2, a = std::abs(tap);
    return a <= 90 ? 1.0 : 0.5 + 0.5 * std::cos(std::numbers::pi * (a - 90) / (half + 1 - 90));
}
} // namespace

SpacedPair::SpacedPair(const BeamRecipe& beam, const RollOffs& rollOffs, int fftSize)
    : beam_(beam), rollOffs_(rollOffs), fftSize_(fftSize), bins_(fftSize / 2 + 1)
{
    if (beam.elevation != 0.0) throw std::invalid_argument("a spaced pair lies in the horizontal plane");
    if (beam.offset < 0)
    {
        beam_.azimuth = -beam.azimuth;
        beam_.offset = -beam.offset;
    }
    // Harmonics even in z: P_n^m(z) has the parity of n - m.
    for (int n = 0; n <= kMaxOrder; ++n)
        for (int m = -n; m <= n; ++m)
            if ((n - std::abs(m)) % 2 == 0)
            {
                harmonic_.push_back(n * n + n + m);
                order_.push_back(n);
            }
    const int U = int(harmonic_.size());
    std::vector<double> y(kShCount);
    const auto harmonicsOf = [&](const Vec3& d, std::vector<double>& out)
    {
        shOrthonormal(kMaxOrder, d, y.data());
        for (int i = 0; i < U; ++i)
            out.push_back(y[harmonic_[i]]);
    };

    for (const Vec3& d : spiralGrid(kGridSize))
        if (d.y >= 0 && d.z >= 0) grid_.push_back(d);
    const int half = int(grid_.size());
    for (int i = 0; i < half; ++i)
        grid_.push_back({grid_[i].x, -grid_[i].y, grid_[i].z});
    const Vec3 look = model::directionFromAzEl(beam_.azimuth, 0);
    for (const Vec3& d : grid_)
    {
        harmonicsOf(d, sh_);
        target_.push_back(patternAt(beam_.coefficients, model::dot(d, look)));
    }
    for (int q = -720; q < 720; ++q)
        harmonicsOf(model::directionFromAzEl(q * 0.25, 0), shHorizontal_);
    shapeAngle_.push_back(0.0);
    for (double a = kShapeStepDeg; a <= kShapeMaxDeg + 1e-9; a += kShapeStepDeg)
    {
        shapeAngle_.push_back(a);
        shapeAngle_.push_back(-a);
    }
    for (double a : shapeAngle_)
        harmonicsOf(model::directionFromAzEl(beam_.azimuth + a, 0), shShape_);
    pattern_.assign(std::size_t(bins_) * kShCount, cd(0.0));
    mirror_ = pattern_;

    // The basis functions and their realised responses.
    const int taps = model::kFilterTaps / 2;
    std::vector<cd> modes(std::size_t(bins_) * (kMaxOrder + 1));
    for (int k = 0; k < bins_; ++k)
    {
        const model::SphereField field(k * double(model::kFilterRate) / fftSize_,
                                       model::kReferenceSpeedOfSound);
        for (int n = 0; n <= kMaxOrder; ++n)
            modes[std::size_t(k) * (kMaxOrder + 1) + n] = n < field.terms() ? field.weight(n) : cd(0.0);
    }
    const int reachMax = std::max(kReachLow, kReachHigh) + 2 * kPulseStride;
    basis_.resize(kMaxOrder + 1);
    functions_.assign(kMaxOrder + 1, 0);
    std::vector<cd> x(fftSize_);
    for (int n = 0; n <= kMaxOrder; ++n)
    {
        // Functions as taps at -reachMax..reachMax.
        std::vector<std::vector<double>> phi;
        for (int t = -kShortTaps; t <= kShortTaps; ++t)
        {
            phi.emplace_back(2 * reachMax + 1, 0.0);
            phi.back()[t + reachMax] = 1.0;
        }
        const int reach = n <= 2 ? kReachLow : kReachHigh;
        for (int t0 = -reach; t0 <= reach; t0 += kPulseStride)
        {
            if (std::abs(t0) <= kShortTaps) continue;
            phi.emplace_back(2 * reachMax + 1, 0.0);
            for (int t = t0 - 2 * kPulseStride; t <= t0 + 2 * kPulseStride; ++t)
            {
                const double u = double(t - t0) / kPulseStride;
                const double sinc = u == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
                phi.back()[t + reachMax] = sinc * (0.5 + 0.5 * std::cos(std::numbers::pi * u / 2));
            }
        }
        const int M = int(phi.size());
        functions_[n] = M;
        const std::vector<double>& h = rollOffs_.filter(n);
        basis_[n].assign(std::size_t(bins_) * M, cd(0.0));
        for (int j = 0; j < M; ++j)
        {
            // The roll-off filter convolved with the function, cut to the window.
            std::fill(x.begin(), x.end(), cd(0.0));
            for (int tau = -taps; tau <= taps; ++tau)
            {
                double v = 0;
                for (int src = -taps; src <= taps; ++src)
                {
                    const int t = tau - src;
                    if (t >= -reachMax && t <= reachMax) v += h[src + taps] * phi[j][t + reachMax];
                }
                x[(tau + fftSize_) % fftSize_] = windowTaper(tau) * v;
            }
            fft(x, false);
            for (int k = 0; k < bins_; ++k)
                basis_[n][std::size_t(k) * M + j] = modes[std::size_t(k) * (kMaxOrder + 1) + n] * x[k];
        }
    }
    offset_.assign(harmonic_.size() + 1, 0);
    for (std::size_t i = 0; i < harmonic_.size(); ++i)
        offset_[i + 1] = offset_[i] + functions_[order_[i]];
}

bool SpacedPair::holds(const BeamRecipe& beam) const
{
    const double sign = beam.offset < 0 ? -1.0 : 1.0;
    return beam.family == Family::Spaced && beam.elevation == 0.0 &&
           beam.coefficients == beam_.coefficients && sign * beam.azimuth == beam_.azimuth &&
           sign * beam.offset == beam_.offset;
}

double SpacedPair::spacingShare(double f) const
{
    if (f <= hold_) return 1.0;
    if (f >= fadeEnd_) return 0.0;
    return 0.5 + 0.5 * std::cos(std::numbers::pi * std::log(f / hold_) / std::log(fadeEnd_ / hold_));
}

cd SpacedPair::coincident(int k, int i) const
{
    // sum_n a_n P_n(d . l) = sum_nm a_n 4 pi / (2n + 1) Y_nm(l) Y_nm(d), orthonormal.
    const int n = order_[i];
    if (n >= int(beam_.coefficients.size())) return 0.0;
    std::vector<double> y(kShCount);
    shOrthonormal(kMaxOrder, model::directionFromAzEl(beam_.azimuth, 0), y.data());
    return rollOffs_.at(n, k) *
           (beam_.coefficients[n] * 4.0 * std::numbers::pi / (2 * n + 1) * y[harmonic_[i]]);
}

void SpacedPair::run(int threads)
{
    const double binHz = double(model::kFilterRate) / fftSize_;
    // Full spacing everywhere: how far does the array hold it?
    hold_ = fadeEnd_ = model::kFilterRate;
    solve([](double) { return 1.0; }, threads);
    limit_ = model::kFilterRate / 2.0;
    for (int k = int(std::ceil(kLimitFromHz / binHz)); k < bins_; ++k)
    {
        const Figures g = measure(k, 1.0);
        if (std::abs(g.axisDeg) > kAxisMarginDeg || std::abs(g.timeErrorMs) > kTimeMarginMs)
        {
            limit_ = k * binHz;
            break;
        }
    }
    hold_ = limit_ * std::pow(2.0, -0.5);
    fadeEnd_ = hold_ * std::pow(2.0, 0.75);
    solve([this](double f) { return spacingShare(f); }, threads);
}

void SpacedPair::solve(const std::function<double(double)>& share, int threads)
{
    const int U = int(harmonic_.size()), V = 2 * U, Z = offset_[U];
    const double binHz = double(model::kFilterRate) / fftSize_;
    std::vector<int> fitted;
    for (int k = 0; k < bins_; k += kBinStride)
        fitted.push_back(k);
    if (fitted.back() != bins_ - 1) fitted.push_back(bins_ - 1);
    const int F = int(fitted.size());
    realised_.assign(std::size_t(bins_) * U, cd(0.0));
    std::vector<double> gram(std::size_t(F) * V * V), rhs(std::size_t(F) * V);
    for (int pass = 0; pass < kPasses; ++pass)
    {
        parallelFor(F, threads,
                    [&](int b)
                    {
                        const int k = fitted[b];
                        normalEquations(k, share(k * binHz), pass > 0, &gram[std::size_t(b) * V * V],
                                        &rhs[std::size_t(b) * V]);
                    });
        // Normal equations in the basis coefficients g: b_i(k) = sum_j g_ij E_j(k).
        // Each task owns the block row of one harmonic (its lower part) and sums
        // the bins in order, so the result does not depend on the threads.
        Eigen::MatrixXd J = Eigen::MatrixXd::Zero(Z, Z);
        Eigen::VectorXd h = Eigen::VectorXd::Zero(Z);
        parallelFor(U, threads,
                    [&](int i)
                    {
                        const int Mi = functions_[order_[i]], width = offset_[i + 1];
                        Eigen::RowVectorXd rowRe(width), rowIm(width);
                        Eigen::VectorXd reI(Mi), imI(Mi);
                        for (int b = 0; b < F; ++b)
                        {
                            const int k = fitted[b];
                            const Eigen::Map<const Eigen::MatrixXd> G(&gram[std::size_t(b) * V * V], V, V);
                            const Eigen::Map<const Eigen::VectorXd> r(&rhs[std::size_t(b) * V], V);
                            for (int j = 0; j <= i; ++j)
                            {
                                const int Mj = functions_[order_[j]];
                                const cd* e = &basis_[order_[j]][std::size_t(k) * Mj];
                                for (int t = 0; t < Mj; ++t)
                                {
                                    rowRe(offset_[j] + t) = G(i, j) * e[t].real() + G(i, U + j) * e[t].imag();
                                    rowIm(offset_[j] + t) =
                                        G(U + i, j) * e[t].real() + G(U + i, U + j) * e[t].imag();
                                }
                            }
                            const cd* e = &basis_[order_[i]][std::size_t(k) * Mi];
                            for (int t = 0; t < Mi; ++t)
                            {
                                reI(t) = e[t].real();
                                imI(t) = e[t].imag();
                            }
                            J.block(offset_[i], 0, Mi, width).noalias() += reI * rowRe + imI * rowIm;
                            h.segment(offset_[i], Mi) += r(i) * reI + r(U + i) * imI;
                        }
                    });
        J.diagonal().array() += 1e-9 * J.diagonal().mean();
        const Eigen::VectorXd g = J.selfadjointView<Eigen::Lower>().llt().solve(h);
        parallelFor(bins_, threads,
                    [&](int k)
                    {
                        for (int i = 0; i < U; ++i)
                        {
                            const int M = functions_[order_[i]];
                            const cd* e = &basis_[order_[i]][std::size_t(k) * M];
                            cd v = 0;
                            for (int j = 0; j < M; ++j)
                                v += g(offset_[i] + j) * e[j];
                            realised_[std::size_t(k) * U + i] = v;
                        }
                    });
    }
    // The fit is given the realised coefficients: their filters lie within the
    // filter-set window already, so the window leaves them as they are. Where
    // the pair is coincident, its pattern exactly.
    for (int k = 0; k < bins_; ++k)
    {
        cd* out = &pattern_[std::size_t(k) * kShCount];
        cd* partner = &mirror_[std::size_t(k) * kShCount];
        const bool coincidentHere = share(k * binHz) <= 0.0;
        for (int i = 0; i < U; ++i)
        {
            // Mirroring across the x-z plane negates the harmonics of negative m (sin m phi).
            const int acn = harmonic_[i], n = order_[i], m = acn - n * n - n;
            const cd v = coincidentHere ? coincident(k, i) : realised_[std::size_t(k) * U + i];
            out[acn] = v;
            partner[acn] = m < 0 ? -v : v;
        }
    }
}

void SpacedPair::normalEquations(int k, double share, bool aboutBeam, double* gram, double* rhs) const
{
    const int U = int(harmonic_.size()), D = int(grid_.size()), S = int(shapeAngle_.size());
    Eigen::Map<Eigen::MatrixXd> G(gram, 2 * U, 2 * U);
    Eigen::Map<Eigen::VectorXd> h(rhs, 2 * U);
    if (share <= 0.0)
    {
        // The coincident pair: the beam's pattern itself, each order rolled off.
        G.setIdentity();
        for (int i = 0; i < U; ++i)
        {
            const cd v = coincident(k, i);
            h(i) = v.real();
            h(U + i) = v.imag();
        }
        return;
    }
    const double f = std::max(k * double(model::kFilterRate) / fftSize_, 1.0);
    const double kWave = 2.0 * std::numbers::pi * f / model::kReferenceSpeedOfSound;
    const double displacement = share * beam_.offset;
    const double phaseTolerance = 2.0 * std::numbers::pi * f * kTimeTolerance;
    const Vec3 look = model::directionFromAzEl(beam_.azimuth, 0);
    const cd* c = &realised_[std::size_t(k) * U];
    const auto beamAt = [&](const double* y)
    {
        cd v = 0;
        for (int i = 0; i < U; ++i)
            v += c[i] * y[i];
        return v;
    };
    const auto phaseAt = [&](const Vec3& d) { return std::polar(1.0, kWave * displacement * d.y); };

    // Weights of the magnitude (radial) and phase (tangential) errors.
    std::vector<double> wr(D), wt(D);
    double total = 0;
    for (int d = 0; d < D; ++d)
    {
        const Vec3& g = grid_[d];
        const double M = target_[d];
        const double relative = 1.0 / std::max(M * M, kRelativeFloor * kRelativeFloor);
        const double cosLook = model::dot(g, look);
        const double lobe = cosLook > 0 ? kLobeWeight * std::pow(cosLook, kLobePower) : 0.0;
        const bool front = g.x >= 0;
        const double elevation = std::pow(std::max(0.0, 1.0 - g.z * g.z), kElevationPower / 2);
        const double rear = 1.0 / (kRearTolerance * kRearTolerance);
        wr[d] = (front ? relative / (kLevelTolerance * kLevelTolerance) : rear) * (1.0 + lobe) *
                (4.0 * std::numbers::pi / D);
        wt[d] = (front ? elevation * relative / (phaseTolerance * phaseTolerance) : rear) *
                (4.0 * std::numbers::pi / D);
        total += wr[d] + wt[d];
    }

    Eigen::MatrixXd A(2 * D + S, 2 * U);
    Eigen::VectorXd b(2 * D + S);
    // Rows of the grid: the magnitude along the phase (of the target, or of the
    // current beam), and the phase across it. About the beam the phase row is
    // in radians (divided by the beam's magnitude), so shrinking the beam does
    // not pay.
    for (int d = 0; d < D; ++d)
    {
        const double* y = &sh_[std::size_t(d) * U];
        const double M = target_[d];
        const cd target = phaseAt(grid_[d]);
        cd u = std::conj(target);
        const double sr = std::sqrt(wr[d]);
        double st = std::sqrt(wt[d]), phaseScale = 1.0, phaseRhs = 0.0;
        if (aboutBeam)
        {
            const cd l0 = beamAt(y);
            if (std::abs(l0) > 0) u = std::conj(l0) / std::abs(l0);
            phaseScale = 1.0 / std::max(std::abs(l0), kPhaseFloor * std::max(M, kRelativeFloor));
            phaseRhs = std::remainder(std::arg(target) - std::arg(l0), 2.0 * std::numbers::pi);
            st *= std::max(M, kRelativeFloor); // wt holds 1 / M^2 for the error in magnitude units
        }
        for (int i = 0; i < U; ++i)
        {
            const cd e = u * y[i];
            A(2 * d, i) = sr * e.real();
            A(2 * d, U + i) = -sr * e.imag();
            A(2 * d + 1, i) = st * phaseScale * e.imag();
            A(2 * d + 1, U + i) = st * phaseScale * e.real();
        }
        b(2 * d) = sr * M;
        b(2 * d + 1) = st * phaseRhs;
    }
    // Rows of the main lobe: the magnitude at each neighbour of the look
    // direction, divided by the pattern there, equals the magnitude on axis.
    const double shapeScale = kShapeWeight * std::sqrt(total);
    const auto radial = [&](int s)
    {
        const double* y = &shShape_[std::size_t(s) * U];
        cd u = phaseAt(model::directionFromAzEl(beam_.azimuth + shapeAngle_[s], 0));
        if (aboutBeam)
        {
            const cd v = beamAt(y);
            if (std::abs(v) > 0) u = v / std::abs(v);
        }
        Eigen::VectorXd row(2 * U);
        for (int i = 0; i < U; ++i)
        {
            const cd e = std::conj(u) * y[i];
            row(i) = e.real();
            row(U + i) = -e.imag();
        }
        return row;
    };
    const Eigen::VectorXd axisRow = radial(0);
    for (int s = 1; s < S; ++s)
    {
        const double m = patternAt(beam_.coefficients, std::cos(shapeAngle_[s] * std::numbers::pi / 180));
        A.row(2 * D + s - 1) = shapeScale * (radial(s) / m - axisRow).transpose();
        b(2 * D + s - 1) = 0.0;
    }
    // The level on axis: the pattern's own.
    const double levelScale = kAxisLevelWeight * std::sqrt(total);
    A.row(2 * D + S - 1) = levelScale * axisRow.transpose();
    b(2 * D + S - 1) = levelScale * patternAt(beam_.coefficients, 1.0);

    // Every bin counts alike: its equations are divided by its total weight;
    // below the band of the figures, where the array cannot form the pattern
    // anyway, less and less.
    if (f < kBandFromHz) total /= std::pow(f / kBandFromHz, 4.0);
    G.noalias() = A.transpose() * A / total;
    h.noalias() = A.transpose() * b / total;
    const model::SphereField field(f, model::kReferenceSpeedOfSound);
    const double limit = std::pow(10.0, RollOffs::kGainLimitDb / 20.0);
    const double ridge = kRidge * G.diagonal().mean();
    for (int i = 0; i < U; ++i)
    {
        const int n = order_[i];
        const double w = n < field.terms() ? std::abs(field.weight(n)) : 0.0;
        const double gain = kNoisePenalty * 4.0 * std::numbers::pi / (std::max(w * w, 1e-12) * limit * limit);
        const double p = gain * (kAbsolutePenalty + 1.0 / total) + ridge;
        G(i, i) += p;
        G(U + i, U + i) += p;
    }
}

SpacedPair::Figures SpacedPair::measure(int k, double share) const
{
    const int U = int(harmonic_.size()), count = int(shHorizontal_.size()) / U;
    const cd* b = &realised_[std::size_t(k) * U];
    std::vector<cd> L(count);
    for (int q = 0; q < count; ++q)
    {
        cd v = 0;
        const double* y = &shHorizontal_[std::size_t(q) * U];
        for (int i = 0; i < U; ++i)
            v += b[i] * y[i];
        L[q] = v;
    }
    const auto at = [&](int az) { return L[std::size_t(az * 4 + count / 2)]; };
    Figures g;
    int peak = 0;
    for (int q = 1; q < count; ++q)
        if (std::abs(L[q]) > std::abs(L[peak])) peak = q;
    g.axisDeg = std::remainder((peak - count / 2) * 0.25 - beam_.azimuth, 360.0);
    const double w = 2.0 * std::numbers::pi * std::max(k * double(model::kFilterRate) / fftSize_, 1.0);
    for (int a = -90; a <= 90; ++a)
    {
        const double real =
            2.0 * share * beam_.offset * std::sin(a * std::numbers::pi / 180) / model::kReferenceSpeedOfSound;
        const double error =
            std::remainder(std::arg(at(a) / at(-a)) - w * real, 2.0 * std::numbers::pi) / w * 1e3;
        if (std::abs(error) > std::abs(g.timeErrorMs))
        {
            g.timeErrorMs = error;
            g.timeErrorAzimuth = a;
        }
    }
    return g;
}
} // namespace tervik::beamdesign
