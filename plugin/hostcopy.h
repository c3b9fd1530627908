// The last step of the plug-in's block: the rendered channels into the host's
// buffer, with the gain ramp: the engine's (dsp/gainramp.h), which the
// application's callback uses too. Plain code, no allocation, no lock; the
// host's audio thread.
#pragma once

namespace tervik::plugin
{
// tervik::GainRamp::copy from `previousGain` to `target`: a block of N frames of
// C rendered channels (interleaved) into the H host channels host[0..H-1] by the
// channel rule (mono on a stereo bus plays on both sides; every other host
// channel without a rendered one is cleared), the gain ramping across the
// block; a previousGain that is NaN (the first block after a preparation)
// starts at the target. previousGain becomes the target. C = 0 (nothing
// rendered) clears every host channel and leaves previousGain.
// The N frames go to frames offset .. offset + N - 1 of the host's channels (a
// piece of a longer host block).
void copyToHost(const float* rendered, int C, int N, float* const* host, int H, float& previousGain,
                float target, int offset = 0) noexcept;
} // namespace tervik::plugin
