// Uniformly partitioned convolution in the frequency domain, in two halves.
//
// The input half (ConvMtxIn, owned by an input's MicFilterIn / MetaFilterIn) cuts
// the input's interleaved frames into blocks, zero-pads each block and
// transforms it once into a row of a lock-free ring of block spectra. Each
// output half (ConvMtxOut) reads that ring at its own position, multiplies every
// row with its kernel matrix (output channel = sum over the capsules) or kernel
// diagonal (output i from capsule i), transforms back at U times the input rate
// and overlap-adds the tail of the previous block. One forward transform per
// input block thus serves any number of outputs on any threads.
//
// Sizes: C input channels; Cpad = padLanes(C) lanes (zeros past C); T kernel
// taps; B nominal block; L = FFT::roundup(B + T - 1) transform size; n = L - T + 1
// frames per block at most; U oversampling factor of an output; Cout =
// padLanes(output channels).
//
// Gain: the transforms are unnormalised; kernel spectra handed to setKernel carry
// the factor 1 / (N * L) (N their own transform size), so a kernel spectrum of
// 1 / (N * L) at every bin is the identity.
#pragma once

#include "core/alignedarray.h"
#include "core/cyclicalbuffer.h"
#include "core/parallel.h"
#include "fft/fft.h"

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tervik
{
struct ConfigFile;
struct Metadata;

// Lanes a buffer of `channels` channels is padded to for the vector transforms:
// 0 -> 0, 1 -> 1, 2..4 -> 4, more -> the next multiple of 8 (84 -> 88).
int padLanes(int channels) noexcept;

// The ring of block spectra of one input.
//
// Row layout (std::complex<float>, rowWidth() = (L/2 + 1) * Cpad + 8 entries,
// 32-byte aligned rows): entry 0 = (a, 0) with a the block's frame count
// (1 .. n); entries 1..7 unused; from entry 8 on, L * Cpad floats: the block's
// spectrum, unnormalised, as the lane groups' half-complex rows that
// FFT::fftBlock writes (per group of 8 lanes, L rows of 8 floats: Re X_0, then
// Re X_k and Im X_k for k = 1 .. , Re X_{L/2} last; bin() reads one bin); the
// last 2 * Cpad floats of the row are unused. The block of a frames sits
// right-aligned in frames n - a .. n - 1 of the transform, followed by T - 1
// zero frames; lanes C .. Cpad-1 are zero.
class ConvMtxIn
{
public:
    static constexpr int headerEntries = 8;

    // channels >= 0, block >= 1, taps >= 1; rows < 1 counts as 1. Throws
    // std::invalid_argument on other sizes, std::bad_alloc. Set-up thread.
    ConvMtxIn(int channels, int block, int taps, int rows);

    // Appends ceil(frames / n) rows, one per block of up to n frames. in holds
    // frames * C floats, interleaved (frame-major); null means silence. frames <= 0
    // writes no row. Each row is published by one atomic exchange after it is
    // complete. The one writer thread (audio callback, file playback, export);
    // no allocation, no lock.
    void proc(const float* in, int frames, ParallelPool& pool);

    int rowWidth() const noexcept { return static_cast<int>(ring.getRowWidth()); }

    // Bin k (0 .. L/2) of lane c (0 .. Cpad-1) of a row's spectrum (row: the
    // row's first entry). Any thread; no allocation.
    std::complex<float> bin(const std::complex<float>* row, int k, int c) const noexcept;

    const int channels; // C
    const int Cpad;     // lanes per bin in the rows
    const int B;        // nominal block
    const int T;        // kernel length, frames
    const int L;        // transform size
    const int n;        // frames per block at most, L - T + 1
    // Capacity = the rows given at construction. One writer (proc), any number of
    // readers (ConvMtxOut), each with its own position.
    CyclicalBufferWriter<std::complex<float>> ring;

private:
    FFT fft; // size L, Cpad channels
};

// The input half's owner: kernel length and rate with the ring of block spectra.
class MicFilterIn
{
public:
    // fs in Hz; T, C, B and rows as for ConvMtxIn. Set-up thread; allocates.
    MicFilterIn(float fs, int T, int channels, int B, int rows);
    virtual ~MicFilterIn() = default;
    MicFilterIn(const MicFilterIn&) = delete;
    MicFilterIn& operator=(const MicFilterIn&) = delete;

    // ConvMtxIn::proc of conv: appends one row per block of frames. Same thread
    // and allocation rules.
    void proc(const float* in, int frames, ParallelPool& pool) { conv->proc(in, frames, pool); }

    const int T;        // kernel length in input frames
    const float fs;     // input sample rate, Hz
    const int channels; // C
    const std::shared_ptr<ConvMtxIn> conv;
};

// The input half of an input with in-band metadata: the kernel length follows
// from the configuration's filter sets, and the outputs read the temperature.
class MetaFilterIn : public MicFilterIn
{
public:
    // Kernel length T for a filter set of `filterFrames` taps whose dimension k
    // (rad/m) gives its nominal rate fsN = k * 346.12921 / (2 pi): ceil(frames *
    // fs / fsN) in single precision (199 taps at 40202 Hz give 476 at 96000 Hz).
    // Throws the text "beamDims" when frames <= 0 or k, fs give no finite
    // positive length.
    static int kernelLength(int filterFrames, float k, float fs);

    // The input half for an input at fs Hz, nominal block B, `rows` ring rows and
    // C = metadata.channels, whose kernel length comes from the filter set of the
    // first beamformer (orientation 0) that has one with a non-zero frame count;
    // beamformers whose filter set cannot be read are passed over, plus `room`
    // taps (>= 0) for the outputs' band limits (dsp/bandlimit.h; the graph gives
    // bandLimitRoom(fs), without it outputs render without a band limit). Throws
    // the text "beamDims" when there is none. The metadata and the configuration
    // must outlive the object. Set-up thread (graph rebuild); allocates.
    MetaFilterIn(float fs, int B, int rows, Metadata& metadata, const ConfigFile& config, int room = 0);

    // The same with the filter set given by its frame count and k. Throws like
    // kernelLength and ConvMtxIn.
    MetaFilterIn(float fs, int B, int rows, Metadata& metadata, int filterFrames, float k);

    const ConfigFile* const config; // non-owning; null when built from dimensions
    Metadata* const metadata;       // non-owning; its temperature drives the kernels
    // Taps of T held for the outputs' band limits: the filters' own kernel length
    // is T - room.
    const int room;

private:
    struct KernelLength
    {
        int T;
    };
    MetaFilterIn(float fs, int B, int rows, Metadata& metadata, KernelLength T, const ConfigFile* config,
                 int room);
};

// One output's half: its reader of the input's ring, its kernels and the
// overlap state.
//
// Kernel store (32-byte aligned floats):
//   matrix: (L/2 + 1) * outChannels blocks of 2 * C floats, bin-major; the
//     block of bin k, output b holds C real parts then C imaginary parts,
//     capsule c at float 2 * (k * outChannels + b) * C + c (+ C for the
//     imaginary part). A bin's kernels for all outputs lie together, so the
//     product reads the input's bin once into L1 and streams the store once,
//     without the rows' padding lanes (the store is the memory the product
//     waits for);
//   diagonal: (L/2 + 1) * Cpad complex values; bin k of channel b at complex index
//     b * (L/2 + 1) + k.
class ConvMtxOut
{
public:
    ConvMtxOut();
    ~ConvMtxOut();
    ConvMtxOut(const ConvMtxOut&) = delete;
    ConvMtxOut& operator=(const ConvMtxOut&) = delete;

    // Binds the half to an input's ring for `outChannels` channels (0 allowed:
    // rows are then consumed and nothing is rendered), diagonal or matrix form
    // (diagonal needs outChannels <= the input's channels), oversampling U >= 1.
    // All buffers and kernels become zero, bandwidth 0, the overlap state empty,
    // and the reader starts at the ring's write count. Throws std::invalid_argument
    // on a null input or bad counts, std::bad_alloc. Set-up thread, before the half
    // is shared.
    void configure(std::shared_ptr<ConvMtxIn> input, int outChannels, bool diagonal, int oversample);

    // Stores one kernel given as the N/2 + 1 bins of its spectrum at size N
    // (carrying 1 / (N * L)): capsule `in`, output `out` (diagonal form: channel
    // `out`, `in` unused). A spectrum that is zero above bin 0 is not stored (the
    // slot keeps its kernel); an all-zero one is stored as zeros. The kernel is cut
    // to its first T taps. Raises bandwidth to the highest non-zero bin / N.
    // Indices out of range, N < 1, a null H or an unconfigured half store nothing.
    // The output's render thread or set-up: allocates only when N differs from the
    // previous call's (first call at set-up), otherwise no allocation, no lock.
    void setKernel(int in, int out, int N, const std::complex<float>* H);

    // setKernel(c, out, N, column c of H) for every capsule c = 0 .. C-1 in
    // turn (matrix form), from one C-channel inverse and one C-channel forward
    // transform instead of C single ones: the same kernels, bit for bit. H holds
    // N/2 + 1 bins of every capsule, channel-interleaved (bin k of capsule c at
    // H[k * C + c]). Set-up thread; allocates (the transforms and their buffers,
    // kept for the next call, and setKernel's for size N, so that a later
    // setKernel of that size allocates nothing).
    void setKernels(int out, int N, const std::complex<float>* H);

    // Kernels stored from now on are cut to their first `taps` taps (1 <= taps
    // <= T) instead of T, and their bins are multiplied by `response` (L/2 + 1
    // values, zero above some bin: a band limit, dsp/bandlimit.h), whose last
    // non-zero bin then bounds the product: the bins above it are neither stored
    // nor multiplied. Other sizes change nothing; configure() removes it. Set-up
    // thread, after configure and before the kernels; allocates.
    void setBandLimit(int taps, std::vector<std::complex<float>> response);

    // Sum of the frame counts of the rows between the reader and the ring's
    // writer; rows already overwritten count 0. Does not move the reader.
    // The render thread; no allocation, no lock.
    int getNframes() const noexcept;

    // Renders up to `frames` input frames from the waiting rows into out: U *
    // frames frames of outChannels floats each, interleaved (frame-major), at U
    // times the input rate. Rows are consumed one at a time (the reader's position
    // is published after each); a row overwritten before or while it was read
    // renders nothing and costs nothing of `frames`. Frames of out past those
    // rendered are set to zero; a null out consumes rows and renders nothing.
    // Returns the input frames rendered. The render thread (audio, message or
    // export thread; one at a time); no allocation, no lock.
    int proc(float* out, int frames, ParallelPool& pool);

    // The per-row step after product(): inverse transform of the product's
    // spectrum, overlap-add of the previous tail, then U * c frames copied to out
    // (outChannels floats each); c is the number of valid frames, the last c of
    // the block. Render thread.
    void proc1(int c, float* out, ParallelPool& pool);

    int getCout() const noexcept { return Cout; }
    int getKmax() const noexcept; // highest bin the product computes: the kernels' and the band limit's

    int outChannels = 0;
    bool diagonal = false;
    // Next row to render. Callers re-synchronise it to the ring's write count
    // (one atomic store) when the output starts or after an overrun.
    CyclicalBufferReader<std::complex<float>> reader;
    std::shared_ptr<ConvMtxIn> input;
    int oversample = 1; // U
    // Highest used bin of all stored kernels as a fraction of their size (0 .. 0.5).
    float bandwidth = 0.0f;

private:
    // The kernel product of one row of block spectra (its half-complex rows,
    // past the header) into `spectrum`, bins 0 .. kmax, as pool jobs of
    // kBinsPerJob bins.
    void product(const float* rows, int kmax, ParallelPool& pool) noexcept;
    // Bins first .. last - 1 of the product (the bin range is the caller's).
    void productBins(int first, int last) noexcept;
    // The transform and buffers of setKernel for kernels of size N. Set-up or
    // the first setKernel of a size; allocates.
    void prepareKernel(int N);
    // Taps a stored kernel keeps (the band limit's, else the input's T).
    int keptTaps() const noexcept { return cutTaps > 0 ? cutTaps : input->T; }
    static constexpr int kBinsPerJob = 64;

    int Cout = 0;
    int Cpad = 0; // the input's lanes
    int kmaxRow = 0;
    AlignedArray<std::complex<float>> spectrum;      // (U*L/2 + 1) bins * Cout, bin-major
    AlignedArray<float> kernels;                     // see the class comment
    AlignedArray<float> split;                       // one bin: C re then C im (2 * Cpad floats)
    const float* jobRows = nullptr;                  // the row the product jobs read
    AlignedArray<float> bufferA, bufferB;            // U*L frames * Cout, frame-major
    float* current = nullptr;                        // inverse transform of this block
    float* previous = nullptr;                       // ... of the previous one (its tail pending)
    std::unique_ptr<FFT> outFft;                     // size U*L, Cout channels
    std::unique_ptr<FFT> kernelFft;                  // size N, 1 channel
    std::unique_ptr<FFT> engineFft;                  // size L, 1 channel
    std::vector<std::complex<float>> kernelBins;     // L/2 + 1
    std::vector<std::complex<float>> kernelSpectrum; // N/2 + 1, the caller's H
    std::vector<float> kernelTaps;                   // max(N, L)
    std::unique_ptr<FFT> kernelFftEach;              // size N, C channels (setKernels)
    std::unique_ptr<FFT> engineFftEach;              // size L, C channels
    std::vector<float> tapsEach;                     // max(N, L) x C
    std::vector<std::complex<float>> binsEach;       // (L/2 + 1) x C
    ParallelPool::Job productJob;                    // built once: runs productBins of job j
    int cutTaps = 0;                                 // setBandLimit's taps; 0 = T
    std::vector<std::complex<float>> band;           // setBandLimit's response, L/2 + 1; empty = none
    int bandTop = 0;                                 // its last non-zero bin
};
} // namespace tervik
