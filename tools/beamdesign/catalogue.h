// The 32 filter sets: their names, beams and what each beam should be.
#pragma once

#include "arraymodel/arraymodel.h"

#include <string>
#include <vector>

namespace tervik::beamdesign
{
enum class Family
{
    Fixed,           // a fixed axisymmetric pattern (coefficients), each order rolled off below its crossover
    Ambisonic,       // one AmbiX channel (ACN index, SN3D), rolled off by its order
    LowNoise,        // maximum white-noise gain
    Progressive,     // patterns of rising order blended in as the array allows (constant on axis)
    HighDirectivity, // Progressive with maximum-directivity patterns
    Spaced,          // a fixed pattern with the phase of a capsule displaced from the centre
    Binaural         // one ear of the dummy head
};

struct BeamRecipe
{
    std::string label; // for reports only
    Family family = Family::Fixed;
    double azimuth = 0; // look direction, world frame, degrees (AmbiX)
    double elevation = 0;
    // Fixed and Spaced: Legendre coefficients of the pattern around the look direction.
    std::vector<double> coefficients;
    // Progressive: one pattern per order N = 0..size-1 (Legendre coefficients,
    // each of order N, 1 on axis); order N is blended in as it becomes available.
    std::vector<std::vector<double>> patterns;
    int acn = 0;       // Ambisonic
    double offset = 0; // Spaced: displacement towards the world's left (+y), m
    int ear = 0;       // Binaural: 0 left, 1 right
};

struct SetRecipe
{
    std::string name; // file name stem, e.g. "CARDIOID"
    std::vector<BeamRecipe> beams;
    std::string description; // for the documentation and reports
};

// All 32 sets in file-name order.
const std::vector<SetRecipe>& catalogue();

// A loudspeaker layout: labelled directions (degrees) and the highest pattern order.
struct Speaker
{
    const char* label;
    double azimuth, elevation;
};
} // namespace tervik::beamdesign
