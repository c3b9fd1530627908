/*
 * Tests the per-input graph state: an output's beamformer and orientation setters, and the input's
 * output slots and copy constructor. The first test carries an orientation across beamformers by
 * name, then checks that rejected names or indices throw coded errors and leave the output as it
 * was. The second grows the outputs through makeOutput, copies the state, and checks that outputs
 * and clocks are duplicated as new objects while empty slots stay empty.
 */
#include "graph/inputstate.h"

#include "core/errorcodes.h"
#include "formats/configfile.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <system_error>

namespace
{
using helpers::thrown;

// Builds a code in the project's error category, so it compares equal to the std::error_code that
// thrown() returns.
std::error_code code(int v)
{
    return std::error_code(v, VelmoraErrorCategory::instance);
}

TEST(OutputState, BeamformerAndOrientationBySettersKeepTheOrientationName)
{
    const tervik::ConfigFile& config = *tervik::getConfigFile();
    tervik::InputState state;
    auto out = state.makeOutput(0);
    EXPECT_EQ(out->owner, &state);

    out->setBeamformer("Cardioid");
    EXPECT_EQ(config.getBeamformerName(out->beamformer), "Cardioid");
    out->setOrientation("side-address");
    EXPECT_EQ(out->orientation, 1);
    // Same orientation name in the new beamformer.
    out->setBeamformer("Omnidirectional");
    EXPECT_EQ(config.getBeamformerName(out->beamformer), "Omnidirectional");
    EXPECT_EQ(out->orientation, 1);
    // Only "undefined": orientation 0, no error; and back again: "undefined" is
    // not among the new orientations either.
    out->setBeamformer("Raw array input");
    EXPECT_EQ(out->orientation, 0);
    out->setBeamformer("Cardioid");
    EXPECT_EQ(out->orientation, 0);

    // Snapshot taken before the failing calls; unchanged() checks after each group that no
    // rejected call altered the output.
    const auto keep = *out;
    const auto unchanged = [&]
    {
        EXPECT_EQ(out->beamformer, keep.beamformer);
        EXPECT_EQ(out->orientation, keep.orientation);
    };
    EXPECT_EQ(thrown([&] { out->setBeamformer("No such thing"); }), code(5));
    unchanged();
    EXPECT_EQ(thrown([&] { out->setBeamformer(-1); }), code(5));
    // Index -1 and index getNbeamformers() lie just outside the valid range, and both are rejected
    // with code 5.
    EXPECT_EQ(thrown([&] { out->setBeamformer(int(config.getNbeamformers())); }), code(5));
    unchanged();
    EXPECT_EQ(thrown([&] { out->setOrientation("undefined"); }), code(6));
    EXPECT_EQ(thrown([&] { out->setOrientation(2); }), code(6));
    EXPECT_EQ(thrown([&] { out->setOrientation(-1); }), code(6));
    unchanged();
    out->setOrientation(1);
    EXPECT_EQ(out->orientation, 1);
}

TEST(InputState, SlotsAndCopies)
{
    tervik::InputState state;
    state.eraseOutput(5); // beyond the end: nothing
    EXPECT_TRUE(state.outputs.empty());
    // makeOutput(2) on an empty vector grows it to three entries, leaving slots 0 and 1 null.
    auto two = state.makeOutput(2);
    two->LF = 0;
    two->bufferSize = 9600;
    ASSERT_EQ(state.outputs.size(), 3u);
    EXPECT_FALSE(state.outputs[0]);
    EXPECT_FALSE(state.outputs[1]);
    state.clocks.push_back(std::make_shared<tervik::ClockState>());
    state.clocks.push_back(nullptr);
    state.serialNumber = "0A1B";
    state.procInterval = 0.01;

    const tervik::InputState copy(state);
    ASSERT_EQ(copy.outputs.size(), 3u);
    EXPECT_FALSE(copy.outputs[1]);
    ASSERT_TRUE(copy.outputs[2]);
    EXPECT_NE(copy.outputs[2], state.outputs[2]);
    EXPECT_EQ(copy.outputs[2]->LF, 0.0f);
    EXPECT_EQ(copy.outputs[2]->bufferSize, 9600);
    EXPECT_EQ(copy.outputs[2]->owner, &state); // a copy keeps the owner
    ASSERT_EQ(copy.clocks.size(), 2u);
    EXPECT_NE(copy.clocks[0], state.clocks[0]);
    EXPECT_FALSE(copy.clocks[1]);
    EXPECT_EQ(copy.serialNumber, "0A1B");
    EXPECT_EQ(copy.procInterval, 0.01);

    // makeOutput on an occupied slot gives a new object with the default LF of 80, not the edited
    // one; eraseOutput then nulls the slot without shrinking the vector.
    auto again = state.makeOutput(2);
    EXPECT_NE(again, two);
    EXPECT_EQ(again->LF, 80.0f);
    state.eraseOutput(2);
    EXPECT_EQ(state.outputs.size(), 3u);
    EXPECT_FALSE(state.outputs[2]);
}
} // namespace
