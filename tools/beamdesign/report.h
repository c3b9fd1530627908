// Measures every designed beam from its windowed taps through the array model
// and writes the results: a table per beam at third-octave frequencies
// (beams.md), a summary of the figures that the tests check, each the worst
// over a 1/24-octave grid with the frequency where it occurs (summary.md), and
// polar plots at 500 Hz, 2 kHz and 8 kHz (polar/<set>-<orientation>.svg).
#pragma once

#include "catalogue.h"
#include "design.h"
#include "dummyhead.h"

#include <string>
#include <vector>

namespace tervik::beamdesign
{
void writeReport(const std::string& folder, const std::vector<SetRecipe>& sets, const Designer& designer,
                 const std::vector<std::vector<float>>& filters, const DummyHead& head, int threads);
} // namespace tervik::beamdesign
