#include "dsp/interp6.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(Interp6, IntegerPositionsReproduceTaps)
{
    float w[6];
    tervik::interp6Weights(-0.5f, w);
    const float atP0[6] = {0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(w[i], atP0[i], 2e-6f) << i;
    tervik::interp6Weights(0.5f, w);
    const float atP1[6] = {0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(w[i], atP1[i], 2e-6f) << i;
}

TEST(Interp6, MirrorSymmetricAndPreservesConstantsAndLines)
{
    for (float Q = -0.5f; Q <= 0.5f; Q += 0.0625f)
    {
        float w[6], m[6];
        tervik::interp6Weights(Q, w);
        tervik::interp6Weights(-Q, m);
        float sum = 0, first = 0;
        for (int i = 0; i < 6; ++i)
        {
            EXPECT_FLOAT_EQ(w[5 - i], m[i]);
            sum += w[i];
            first += w[i] * static_cast<float>(i - 2);
        }
        // The weights are an optimised design, not Lagrange: DC gain within 0.005 dB
        // and a ramp read at its fractional position P to a small fraction of a tap.
        EXPECT_NEAR(sum, 1.0f, 6e-4f) << Q;
        EXPECT_NEAR(first, Q + 0.5f, 2e-4f) << Q;
    }
}
