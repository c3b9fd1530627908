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
// stays within the gain limit, and its filters stay short. A beam with an axis
// then holds its level there exactly (the fit moved onto it along the
// direction that costs the fit least): aliasing would otherwise move it by up
// to 3 dB above 12 kHz. The weights are transformed to impulse responses, limited
// to times -99..99 with the outer nine on each side tapered, and written
// causally (time 0 at the middle tap, 99).
//
// A beam that the engine compacts (engine/dsp/compaction.h: every beam with a
// first-order part, whose filters integrate below 1 kHz, and the third order's
// Ambisonic channels) is rendered as the taps its compaction makes, followed
// by the de-emphasis shelf D5. For such a beam the taps hold y = X / D5 and
// the file the filters whose compaction gives y back; it renders X at every
// frequency, not only at the 199-point circle's. The engine's own code checks
// every file before the tool returns. Everything measured afterwards is
// measured from what the engine renders.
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
    // t * 84 + c), tap t at time t - 99. Throws std::runtime_error when the
    // engine's compaction would not render a column as designed.
    std::vector<std::vector<float>> run(int threads);

    // Whether the engine compacts column j (engine/dsp/compaction.h): it then
    // renders renderedTaps(j) followed by the de-emphasis shelf D5, the file's
    // taps otherwise. Complete once run() has returned.
    bool compacted(int column) const { return compacted_[column] != 0; }
    // The taps y the engine's compaction makes of column j's file (same layout
    // as the file); empty for a column it does not compact.
    const std::vector<float>& renderedTaps(int column) const { return rendered_[column]; }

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
        double onAxis = 0;          // at the beam's axis
    };
    struct Prepared
    {
        Family family;
        std::vector<Part> parts;
        const SpacedPair* spaced = nullptr;
        model::Vec3 lookArray{1, 0, 0};
        int orientationIndex = 0;
        bool firstOrder = false; // has a first-order part: compacted, through the de-emphasis
        int axis = -1;           // index into axes_ of the axis its level is held on; -1: none
    };

    // Index of an axis (array frame) in axes_, added when new.
    int axisIndex(const model::Vec3& axis);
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
    // The 84 filters of one column from its weights X (bins x 84, bin-major):
    // inverse transform, taps -99..99, the outer nine on each side tapered.
    // compacted: of X / D5 instead, continued smoothly to 0 Hz. x: scratch of
    // kFftSize.
    std::vector<float> impulseResponses(const std::complex<float>* X, bool compacted,
                                        std::vector<cd>& x) const;
    // Throws unless the engine's compaction test picks exactly the compacted
    // columns and its division gives their rendered taps back.
    void checkCompaction(const std::vector<std::vector<float>>& files) const;

    // Multiplication by D5 on the 199-point circle, bin 0 passing: the inverse
    // of the engine's division.
    struct Integrator
    {
        Integrator();
        // y: 199 frames of 84 capsules; returns the filters in the same layout.
        std::vector<float> filters(const std::vector<float>& y) const;
        std::vector<double> kernel; // 199 taps, circular
    };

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
    std::vector<cd> shelf_;         // D5 at the bins (bin 0 unused)
    std::vector<model::Vec3> axes_; // the distinct axes of the beams, array frame
    std::vector<char> compacted_;   // per column (written by the design's threads, so not vector<bool>)
    std::vector<std::vector<float>> rendered_;
};
} // namespace tervik::beamdesign
