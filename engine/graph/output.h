// One rendered output of the live graph, and the tone canceller of the live
// microphone's outputs.
#pragma once

#include "core/cyclicalbuffer.h"
#include "core/parallel.h"
#include "dsp/composeir.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace tervik
{
class InputBase;
struct OutputState;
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
    // nothing when N1 is 0. With AVX2 eight channels at a time, bit for bit as
    // procScalar. The output's render thread; no allocation, no lock.
    void proc(float* data, int frames) noexcept;
    // The plain form: channel after channel within each frame.
    void procScalar(float* data, int frames) noexcept;
    // Frames that went by unrendered (negative: rendered again): the tone's
    // phase moves on with them, what was learned stays. Render thread.
    void skip(std::int64_t frames) noexcept;
    // The long-term accumulator has not yet seen a second of frames: the
    // canceller still takes part of the signal itself for the tone. Render thread.
    bool learning() const noexcept { return countA < N1; }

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

private:
    // proc's working copies of A and Bacc, real and imaginary parts apart, and
    // the per-channel |A|^2, |Bacc|^2 of a frame; channels rounded up to 8
    // (the padding stays 0).
    std::vector<float> aRe, aIm, bRe, bIm, normA, normB;
};

// One rendered output slot of the live graph: the beamformer's channels at the
// input rate times `oversample`, in a ring that consumers read at their own
// rate and position. Held by std::shared_ptr in its input's output list.
class Output
{
public:
    // Builds the output for `settings` on `input` (whose filterIn must exist):
    // the filter for the beamformer, orientation and filter settings, the ring
    // (width = beams, capacity = settings.bufferSize rows, zeroed), the block
    // scratch, and with toneCanceller (the live microphone) a Notch. The input
    // must outlive the output. Set-up thread (graph rebuild); allocates. Throws
    // error 9 for a faulty filter set.
    Output(InputBase& input, const OutputState& settings, bool toneCanceller,
           const ConfigFile* config = nullptr);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Renders every row waiting in the input's ring of block spectra: refreshes
    // refreshBudget kernels at the input's present temperature, convolves, runs
    // the IIR cascade (muted at first, then primed) and the tone canceller, and
    // appends U x F frames to `ring` (F the input frames waiting). The thread
    // that owns the output (audio thread for the monitor, message thread for the
    // view and record outputs, export thread); no allocation, no lock. Several
    // outputs of one input may render at once on different threads.
    void proc(ParallelPool& pool);

    // Rendered frames, `beams` floats per row, interleaved, at the input rate
    // times oversample. One writer (proc); consumers read with their own readers.
    CyclicalBufferWriter<float> ring;
    // The settings it was built from; the rebuild compares them.
    std::int32_t beamformer = 0;
    std::int32_t orientation = 0;
    float LF = 0.0f;
    float LFE_f = 0.0f;
    std::int32_t LFE_n = 0;
    float presence_f = 0.0f;
    float presence_boost = 0.0f;
    float presence_Q = 0.0f;
    std::int32_t oversample = 1;
    float readerRate = 0.0f;
    InputBase* input; // the input that renders it; non-owning
    std::unique_ptr<MetaFilterOut> filter;
    std::unique_ptr<Notch> notch; // the live microphone's tone canceller, else null
    // One rendered block before it enters the ring: frames x beams floats,
    // interleaved. Sized at construction for the most the input's ring can hold
    // (n x rows input frames, times U), so proc never grows it.
    std::vector<float> scratch;
    // True until the first proc: the audio callbacks realign the output's
    // positions while it is set. Written by the render thread, read by the audio
    // callback's realignment pass, which also visits outputs that a timer renders.
    std::atomic<bool> fresh{true};
};

// quickResampleRing on an Output's ring at its input's rate (without the
// oversampling factor): n frames of the Output's channel count into dst. The
// trailing integer has no effect. Any consumer thread (meters, sound-field
// view); lock-free, no allocation.
void quickResample(Output& output, float rate, int n, float* dst, int) noexcept;
} // namespace tervik
