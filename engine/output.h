// One rendered output of the live graph, and the tone canceller of the live
// microphone's outputs.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace tervik
{
// Adaptive canceller of a steady tone at 136/1625 of the output rate (8034.46 Hz
// at 96000 Hz without oversampling). Per channel it keeps the tone's complex
// amplitude as two leaky accumulators of the signal times the tone's phasor: a
// long-term one over about one second, which is subtracted, and a short-term one
// over 0.1 s, which only watches for a sudden rise at the tone's frequency (a
// real sound rather than the steady interference) and then freezes the
// long-term estimate for 0.1 s.
class Notch
{
public:
    // channels >= 0, fs the input rate in Hz, oversample U >= 1: the output runs
    // at fs * U. Set-up thread; allocates.
    Notch(int channels, float fs, int oversample);

    // Cancels the tone in place: frames x channels floats, frame-major. Does
    // nothing when N1 is 0. The output's render thread; no allocation, no lock.
    void proc(float* data, int frames) noexcept;

    std::int32_t phase = 0;                 // table entry of the next frame
    std::vector<std::complex<float>> table; // tableSize unit phasors of the tone
    std::vector<std::complex<float>> A;     // per channel: long-term accumulator
    std::vector<std::complex<float>> Bacc;  // per channel: short-term accumulator
    std::int32_t tableSize = 1625;
    std::int32_t turns = 136; // tone cycles per table period
    std::int32_t channels = 0;
    std::int32_t countA = 0; // frames accumulated, saturating at N1
    std::int32_t countB = 0; // saturating at N2
    std::int32_t N1 = 0;     // one second of output frames
    std::int32_t N2 = 0;     // N1 / 10
    std::int32_t freeze = 0; // frames left during which A does not learn
};
} // namespace tervik
