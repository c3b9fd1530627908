// The filter-set design: per frequency, a least-squares fit of every beam's
// target pattern over a dense grid of directions, then 199 taps per filter.
//
// For every bin of a 1024-point transform at the filter rate (40202 Hz at the
// reference speed of sound) the capsule pressures of 1200 near-uniform plane
// wave directions come from the rigid-sphere model; the weights of each beam
// minimise the mean squared difference to its target pattern plus a small
// Tikhonov term (1e-5 of the mean capsule power) that only bounds what the
// targets leave undetermined. The regularisation that matters is in the
// targets: every spherical-harmonic order of a target is scaled by that
// order's roll-off (radial.h), so each order fades in above its own crossover,
// stays within the gain limit, and its filters stay short. The weights are
// transformed to impulse responses, limited to times -99..99 with the outer
// nine on each side tapered, and written causally (time 0 at the middle tap,
// 99); everything measured afterwards is measured from
// those taps.
#pragma once

#include "arraymodel/arraymodel.h"
#include "catalogue.h"
#include "dummyhead.h"
#include "radial.h"
#include "spaced.h"

#include <Eigen/Dense>

#include <memory>
#include <vector>

namespace tervik::beamdesign
{
struct Column
{
    int set = 0;
    int beam = 0;
    model::Orientation orientation = model::Orientation::Vertical;
};

class Designer
{
public:
    static constexpr int kFftSize = 1024;
    static constexpr int kGridSize = 1200;

    Designer(const std::vector<SetRecipe>& sets, const DummyHead& head);

    // Runs the design on the given number of threads. Returns per column the
    // filters as in the file: 199 frames of 84 capsules (tap t of capsule c at
    // t * 84 + c), tap t at time t - 99.
    std::vector<std::vector<float>> run(int threads);

    const std::vector<Column>& columns() const { return columns_; }
    const RollOffs& rollOffs() const { return rollOffs_; }
    // The design of a Spaced beam and its partner (the same for both
    // orientations); null for other beams. Complete once run() has returned.
    const SpacedPair* spacedPair(int set, int beam) const;
    const SpacedPair* spacedPair(const BeamRecipe& beam) const;

private:
    struct Part
    {
        int order;
        std::vector<double> values; // over the grid
    };
    struct Prepared
    {
        Family family;
        std::vector<Part> parts;
        const SpacedPair* spaced = nullptr;
        model::Vec3 lookArray{1, 0, 0};
        int orientationIndex = 0;
    };

    // Weight of the magnitude fit of the ears at a frequency (0 below 1.5 kHz, 1 above 2.5 kHz).
    static double magnitudeBlend(double frequencyHz);
    // Capsule pressures of the grid directions at a bin: directions x capsules.
    Eigen::MatrixXcd pressures(int bin) const;
    // Fits the direction-by-direction target of column j (an ear). With
    // magnitude set (and above 1.5 kHz) the target takes its phase from *phase;
    // when phase is given it receives the phase of the realised pattern.
    Eigen::VectorXcd fitOnGrid(int j, int bin, const Eigen::MatrixXcd& P,
                               const Eigen::LLT<Eigen::MatrixXcd>& llt, bool magnitude,
                               std::vector<cd>* phase) const;
    // Every column at one bin (the ears above 1.5 kHz excepted); keeps the
    // factorisation of the normal equations when keep is given.
    void designBin(int bin, std::vector<std::complex<float>>& weights,
                   Eigen::LLT<Eigen::MatrixXcd>* keep) const;

    const std::vector<SetRecipe>& sets_;
    const DummyHead& head_;
    RollOffs rollOffs_;
    std::vector<model::Vec3> grid_; // array frame
    std::vector<Column> columns_;
    std::vector<Prepared> prepared_;
    // One design per spaced pair of the catalogue.
    std::vector<std::unique_ptr<SpacedPair>> spaced_;
    // Per orientation: the world directions' dummy-head lookup and orthonormal
    // spherical harmonics up to order 8 (grid-major, 81 per direction).
    DummyHead::Lookup headLookup_[2];
    std::vector<double> sh_[2];
};
} // namespace tervik::beamdesign
