// The dummy head: the MIT KEMAR (normal pinna) head-related impulse responses
// that Debian's libmysofa ships as a SOFA file, turned into target patterns.
//
// Preparation: the common delay (the mean onset over all directions and both
// ears) is removed, so the head's centre is at time 0; the set is diffuse-field
// equalised with a smoothed minimum-phase filter (which also removes the
// measurement loudspeaker's response), so that the power average over all
// directions and both ears is 1 at every frequency; directions between the
// measured ones are interpolated from the three nearest, with each response's
// own onset delay removed before and restored after the interpolation. Below
// the lowest measured elevation (-40 degrees) the nearest measurements stand in.
// Below 150 Hz, where the loudspeaker of the measurement fades and the head is
// all but transparent, the target is unit magnitude with the ear's delay; the
// measurement takes over between 150 and 300 Hz.
#pragma once

#include "arraymodel/arraymodel.h"
#include "dsp.h"

#include <string>
#include <vector>

namespace tervik::beamdesign
{
class DummyHead
{
public:
    // Loads the SOFA file and prepares the responses at the bins of a size-fftSize
    // transform at the filter rate. Throws std::runtime_error on failure.
    DummyHead(const std::string& sofaPath, int fftSize);

    // Interpolation weights for a list of world directions (unit vectors).
    struct Lookup
    {
        std::vector<int> index;       // 3 measurements per direction
        std::vector<double> weight;   // 3 weights per direction, summing to 1
        std::vector<double> delay[2]; // interpolated onset per ear, seconds
    };
    Lookup lookup(const std::vector<model::Vec3>& worldDirections) const;

    // Target of one ear at bin k for every direction of a lookup.
    void target(const Lookup& l, int ear, int bin, cd* out) const;

    int measurements() const { return count_; }

private:
    int count_ = 0;
    int bins_ = 0;
    int fftSize_ = 0;
    std::vector<model::Vec3> dirs_;
    std::vector<double> onset_[2]; // seconds, relative to the common delay
    // Spectra with their own onset removed and the diffuse-field equalisation
    // applied: measurement-major, then ear, then bin.
    std::vector<cd> aligned_;
};
} // namespace tervik::beamdesign
