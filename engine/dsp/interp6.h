// The six-tap quintic interpolator shared by the frequency-response resampler
// and the ring resampler: one set of weights, one rounding behaviour.
#pragma once

namespace tervik
{
// Weights of taps 0..5 for an interpolation point between taps 2 and 3 at
// offset P in [0, 1], given Q = P - 0.5. Single precision, powers formed by
// repeated multiplication (Q2 = Q*Q, Q3 = Q*Q2, ...) so every user rounds alike.
// At P = 0 the weights are (0,0,1,0,0,0) and at P = 1 (0,0,0,1,0,0) to within
// 2e-6; the set is mirror-symmetric, w[5-i](Q) = w[i](-Q). No allocation.
inline void interp6Weights(float Q, float w[6]) noexcept
{
    const float q2 = Q * Q, q3 = Q * q2, q4 = Q * q3, q5 = Q * q4;
    static constexpr float c[6][6] = {
        {0.0178437f, -0.00669942f, -0.0804145f, 0.0301361f, 0.0361588f, -0.0133538f},
        {-0.113151f, 0.0738406f, 0.477899f, -0.311221f, -0.101181f, 0.0634336f},
        {0.595473f, -1.18823f, -0.398251f, 0.783921f, 0.0654441f, -0.124037f},
        {0.595473f, 1.18823f, -0.398251f, -0.783921f, 0.0654441f, 0.124037f},
        {-0.113151f, -0.0738406f, 0.477899f, 0.311221f, -0.101181f, -0.0634336f},
        {0.0178437f, 0.00669942f, -0.0804145f, -0.0301361f, 0.0361588f, 0.0133538f},
    };
    for (int i = 0; i < 6; ++i)
        w[i] = c[i][0] + c[i][1] * Q + c[i][2] * q2 + c[i][3] * q3 + c[i][4] * q4 + c[i][5] * q5;
}
} // namespace tervik
