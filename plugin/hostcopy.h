// The last step of the plug-in's block: the rendered channels into the host's
// buffer, with the gain ramp. Plain code, no allocation, no lock; the host's
// audio thread.
#pragma once

namespace tervik::plugin
{
// Copies a block of N frames of C rendered channels (interleaved: sample c of
// frame j at rendered[j * C + c]) into the H host channels host[0..H-1], each
// multiplied by the gain:
// - host channel c < min(C, H) receives rendered channel c; with C = 1 and H = 2
//   host channel 1 receives channel 0 as well (mono on a stereo bus); every other
//   host channel is cleared; rendered channels beyond H are dropped;
// - the gain ramps from previousGain to target: frame j is multiplied by
//   previousGain + j * d, d = (target - previousGain) / N (single precision), so
//   the last frame is one step short of the target; equal gains multiply by the
//   target throughout; a previousGain that is NaN (the first block after a
//   preparation) starts at the target, without a ramp. previousGain becomes the
//   target.
// C = 0 (nothing rendered) clears every host channel and leaves previousGain.
// The N frames go to frames offset .. offset + N - 1 of the host's channels (a
// piece of a longer host block).
void copyToHost(const float* rendered, int C, int N, float* const* host, int H, float& previousGain,
                float target, int offset = 0) noexcept;
} // namespace tervik::plugin
