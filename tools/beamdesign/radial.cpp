#include "radial.h"

#include "arraymodel/arraymodel.h"
#include "dsp/compaction.h"

#include <Eigen/Dense>

#include <cmath>
#include <functional>
#include <numbers>

namespace tervik::beamdesign
{
namespace
{
using model::SphereField;

cd orderWeight(int n, double f)
{
    const SphereField field(f, model::kReferenceSpeedOfSound);
    return n < field.terms() ? field.weight(n) : cd(0.0);
}

// Lowest frequency at which |(2n+1) b_n| reaches the crossover level.
double findCrossover(int n)
{
    if (n == 0) return 0.0;
    const double level = std::pow(10.0, RollOffs::kCrossoverLevelDb / 20.0);
    double f = 10.0;
    while (std::abs(orderWeight(n, f)) < level && f < 20000.0)
        f *= 1.002;
    return f;
}

constexpr int kHalf = 99;           // taps -99..99
constexpr int kCore = 90;           // energy beyond +-90 is penalised
constexpr int kDesignPoints = 1024; // frequency samples 0..Nyquist
constexpr int kTaps = 2 * kHalf + 1;

cd responseAt(const Eigen::VectorXd& h, double f)
{
    cd H = 0.0;
    for (int t = -kHalf; t <= kHalf; ++t)
        H += h(t + kHalf) * std::polar(1.0, -2.0 * std::numbers::pi * f * t / model::kFilterRate);
    return H;
}

// Weighted least squares over the taps: the error |H m - target|^2 of the
// filter H times a known response m, and a small gain penalty |H|^2, both
// weighted towards low frequencies (about equal weight per octave above
// 30 Hz), and a penalty on taps beyond +-90. Points where m is not finite
// (the shelf's pole at 0 Hz) are left out.
Eigen::VectorXd fitTaps(const std::function<cd(double)>& m, const std::function<double(double)>& target)
{
    const double fs = model::kFilterRate;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(4 * (kDesignPoints + 1) + kTaps, kTaps);
    Eigen::VectorXd y = Eigen::VectorXd::Zero(A.rows());
    int row = 0;
    for (int j = 0; j <= kDesignPoints; ++j)
    {
        const double f = j * fs / 2.0 / kDesignPoints;
        const cd w = m(f);
        if (!std::isfinite(std::abs(w))) continue;
        const double weight = std::sqrt(100.0 / std::max(f, 30.0));
        const double penalty = 1e-2 * weight;
        for (int t = -kHalf; t <= kHalf; ++t)
        {
            const cd e = std::polar(1.0, -2.0 * std::numbers::pi * f * t / fs);
            const cd we = w * e;
            A(row, t + kHalf) = weight * we.real();
            A(row + 1, t + kHalf) = weight * we.imag();
            A(row + 2, t + kHalf) = penalty * e.real();
            A(row + 3, t + kHalf) = penalty * e.imag();
        }
        y(row) = weight * target(f);
        row += 4;
    }
    for (int t = -kHalf; t <= kHalf; ++t, ++row)
        if (std::abs(t) > kCore) A(row, t + kHalf) = 0.1 * (std::abs(t) - kCore);
    return (A.transpose() * A).ldlt().solve(A.transpose() * y);
}
} // namespace

RollOffs::RollOffs(int fftSize)
    : bins_(fftSize / 2 + 1), r_(std::size_t(kMaxOrder + 1) * bins_), crossover_(kMaxOrder + 1),
      taps_(kMaxOrder + 1), compacted_(bins_)
{
    const double fs = model::kFilterRate;
    for (int n = 0; n <= kMaxOrder; ++n)
    {
        crossover_[n] = findCrossover(n);
        const double gain = std::pow(10.0, (n == 0 ? kOrderZeroGainLimitDb : kGainLimitDb) / 20.0);
        const auto target = [&](double f)
        {
            const double hp = n == 0     ? 1.0
                              : f <= 0.0 ? 0.0
                                         : 1.0 / std::sqrt(1.0 + std::pow(crossover_[n] / f, 2.0 * (n + 1)));
            return hp * topRollOff(f) * softLimit(gain * std::abs(orderWeight(n, f)));
        };
        const Eigen::VectorXd h = fitTaps([n](double f) { return orderWeight(n, f); }, target);
        taps_[n].assign(h.data(), h.data() + kTaps);
        for (int k = 0; k < bins_; ++k)
        {
            const double f = k * fs / fftSize;
            r_[std::size_t(n) * bins_ + k] = responseAt(h, f) * orderWeight(n, f);
        }
    }

    // The compacted first order: Y_1 D5 (3 i b_1) follows the roll-off towards
    // 20 kHz and is flat below it; 3 i b_1 rises like f and D5 falls like 1/f
    // below 1 kHz, so Y_1 is nearly constant there.
    const auto through = [](double f) { return orderWeight(1, f) * deemphasisShelf(f, model::kFilterRate); };
    const Eigen::VectorXd y = fitTaps(through, topRollOff);
    for (int k = 1; k < bins_; ++k)
    {
        const double f = k * fs / fftSize;
        compacted_[std::size_t(k)] = responseAt(y, f) * through(f);
    }
    // At 0 Hz the product's limit: both factors of the pole go like f there.
    const double tiny = 1e-3 * fs / fftSize;
    compacted_[0] = responseAt(y, tiny) * through(tiny);
}
} // namespace tervik::beamdesign
