#include "radial.h"

#include "arraymodel/arraymodel.h"

#include <Eigen/Dense>

#include <cmath>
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
} // namespace

RollOffs::RollOffs(int fftSize)
    : bins_(fftSize / 2 + 1), r_(std::size_t(kMaxOrder + 1) * bins_), crossover_(kMaxOrder + 1),
      taps_(kMaxOrder + 1)
{
    const double fs = model::kFilterRate;
    const double gain = std::pow(10.0, kGainLimitDb / 20.0);
    const int T = 2 * kHalf + 1;
    for (int n = 0; n <= kMaxOrder; ++n)
    {
        crossover_[n] = findCrossover(n);
        // Weighted least squares over the taps: pattern error |H w - R|^2 and a
        // small gain penalty |H|^2, both weighted towards low frequencies (about
        // equal weight per octave above 30 Hz), and a penalty on taps beyond +-90.
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(4 * (kDesignPoints + 1) + T, T);
        Eigen::VectorXd y = Eigen::VectorXd::Zero(A.rows());
        int row = 0;
        for (int j = 0; j <= kDesignPoints; ++j)
        {
            const double f = j * fs / 2.0 / kDesignPoints;
            const cd w = orderWeight(n, f);
            const double hp = n == 0     ? 1.0
                              : f <= 0.0 ? 0.0
                                         : 1.0 / std::sqrt(1.0 + std::pow(crossover_[n] / f, 2.0 * (n + 1)));
            const double target = hp * topRollOff(f) * softLimit(gain * std::abs(w));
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
            y(row) = weight * target;
            row += 4;
        }
        for (int t = -kHalf; t <= kHalf; ++t, ++row)
            if (std::abs(t) > kCore) A(row, t + kHalf) = 0.1 * (std::abs(t) - kCore);
        const Eigen::VectorXd h = (A.transpose() * A).ldlt().solve(A.transpose() * y);
        taps_[n].assign(h.data(), h.data() + T);

        for (int k = 0; k < bins_; ++k)
        {
            const double f = k * fs / fftSize;
            cd H = 0.0;
            for (int t = -kHalf; t <= kHalf; ++t)
                H += h(t + kHalf) * std::polar(1.0, -2.0 * std::numbers::pi * f * t / fs);
            r_[std::size_t(n) * bins_ + k] = H * orderWeight(n, f);
        }
    }
}
} // namespace tervik::beamdesign
