// Multichannel real FFT: FFTPACK's single-precision real transform run across
// channel-interleaved data, every channel one vector lane, unnormalised.
#pragma once

#include "core/parallel.h"

#include <complex>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace tervik
{
// The plan of one real FFT size over channel-interleaved arrays, and its
// butterfly passes. N is the number of adjacent channels (lanes) one pass call
// transforms: 1, 4 or 8, or 0 for "every channel of the row" (chan lanes, fixed
// at run time). Only float is instantiated.
//
// Array layout of every buffer a pass reads or writes: element e (one sample
// position of FFTPACK's single-channel array) of lane l at float index
// e * chan + l from the pointer passed in. A pass touches lanes 0 .. N-1 of
// each element and nothing else, so plans of different lane groups may work on
// the same arrays at once. Every lane gets the same scalar arithmetic in the
// same order (no fused multiply-add), so a channel's result is bit-identical
// whichever member transforms it and wherever its lane lies.
//
// Threads: a plan is used by one thread at a time; setSize() must not run while
// a pass uses the plan. Planning allocates; the passes allocate nothing, take no
// lock and may run on an audio thread.
template <int N, typename T = float> class FFTN;
class RaderPlan;

template <int N> class FFTN<N, float>
{
    static_assert(N == 0 || N == 1 || N == 4 || N == 8, "lane count must be 0, 1, 4 or 8");

public:
    // Plans size n for channel stride c (see setSize). Allocates; throws
    // std::bad_alloc or std::length_error like setSize, leaving nothing behind.
    FFTN(std::size_t n, std::size_t c);
    // A fresh plan of the same size and stride; no buffer content is copied.
    FFTN(const FFTN& other);
    FFTN& operator=(const FFTN&) = delete;
    ~FFTN() = default;

    // Re-plans for size n and channel stride c (c = 0 keeps the stride). An
    // unchanged pair does nothing; any change rebuilds every array. Set-up
    // threads only (allocates). Throws std::length_error when n, c or n * c do
    // not fit a 32-bit int (the plan is then unchanged) and std::bad_alloc when
    // an allocation fails (the plan is then empty: size 0, no arrays).
    void setSize(std::size_t n, std::size_t c);

    int size() const noexcept { return n; }
    int stride() const noexcept { return chan; }
    int factorCount() const noexcept { return nf; }
    // Factor list, factorCount() entries, in FFTPACK's order (one leading 2 when
    // the exponent of 2 is odd, then the 4s, then the odd primes ascending).
    const int* factors() const noexcept { return ifac.get(); }
    // Twiddle table, size() + 32 floats; null while size() is 0. Each factor
    // but the last owns (ip - 1) rows of ido floats holding (cos, sin) pairs.
    const float* twiddles() const noexcept { return wa.get(); }

    // Forward passes (radix 2, 3, 4, 5, generic): one stage of the real forward
    // transform on lanes 0 .. N-1 at stride chan. cc has the shape
    // (ido, l1, ip) and ch (ido, ip, l1), first index fastest. The fixed radices
    // read cc and write all of ch. dradfg gets cc = c1 = c2 on one buffer and
    // ch = ch2 on the other: with ido > 1 its input and result are in cc, with
    // ido = 1 its input is in ch and its result in cc; it overwrites both.
    // wa1 .. wa4 are consecutive twiddle rows of ido floats.
    void dradf2(int ido, int l1, float* cc, float* ch, float* wa1);
    void dradf3(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2);
    void dradf4(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2, float* wa3);
    void dradf5(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2, float* wa3, float* wa4);
    void dradfg(int ido, int ip, int l1, int idl1, float* cc, float* c1, float* c2, float* ch, float* ch2,
                float* wa);

    // Backward passes: one stage of the real backward (synthesis) transform;
    // cc has the shape (ido, ip, l1), ch (ido, l1, ip). dradbg gets cc = c1 =
    // c2 on the buffer holding its input and ch = ch2 on the other; its result
    // is in ch when ido = 1 and in cc when ido > 1; it overwrites both.
    void dradb2(int ido, int l1, float* cc, float* ch, float* wa1);
    void dradb3(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2);
    void dradb4(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2, float* wa3);
    void dradb5(int ido, int l1, float* cc, float* ch, float* wa1, float* wa2, float* wa3, float* wa4);
    void dradbg(int ido, int ip, int l1, int idl1, float* cc, float* c1, float* c2, float* ch, float* ch2,
                float* wa);

private:
    friend class FFT; // the drivers run the passes over the plan's arrays

    // Work buffers come from the 32-byte aligned operator new[]; this deleter is
    // its one matching delete.
    struct AlignedDeleter
    {
        void operator()(float* p) const noexcept { ::operator delete[](p, std::align_val_t{32}); }
    };
    using AlignedFloats = std::unique_ptr<float[], AlignedDeleter>;

    void release() noexcept;
    // One fixed-radix stage (ip = 2 .. 5) whose input and output rows have
    // their own strides, so the drivers can read and write the caller's arrays
    // while the plan's work buffers stay compact.
    void forwardStage(int ip, int ido, int l1, const float* cc, int sIn, float* ch, int sOut,
                      const float* wa1);
    void backwardStage(int ip, int ido, int l1, const float* cc, int sIn, float* ch, int sOut,
                       const float* wa1);
    // The first forward stage (ido = 1, ip = 2 .. 5) of an input whose rows lo ..
    // hi - 1 hold data, row lo at cc and rows s floats apart, the others zero;
    // output rows at the plan's compact stride.
    void forwardFirstWindowed(int ip, int l1, const float* cc, int s, int lo, int hi, float* ch,
                              const float* wa1);
    // The first backward stage (l1 = 1, ip = 2 or 4, even ido) reading the
    // caller's complex bins directly (bin b of the lane group at bins + b * bs
    // floats) instead of unpacked half-complex rows.
    void backwardFirstFromBins(int ip, int ido, const float* bins, int bs, float* ch, int sOut,
                               const float* wa1);

    int chan = 0;                // channel stride: floats per row of every array
    int n = 0;                   // real samples per channel; 0 = empty plan
    std::unique_ptr<float[]> wa; // twiddles, n + 32 floats
    // Plans of stride 1 only: the same twiddles per row as the cosines, then the
    // sines, for the single channel's stages in the split layout; else null.
    std::unique_ptr<float[]> ws;
    // Work buffers: n rows of chan floats each, 32-byte aligned, both in one
    // block (work) with work2 half a page away from work1 modulo 4 KiB: a pass
    // reads one while writing the other at nearby offsets, and equal page
    // offsets would stall loads behind unrelated stores (4K aliasing). A
    // transform overwrites them; they carry nothing from one to the next.
    AlignedFloats work;
    float* work1 = nullptr;
    float* work2 = nullptr;
    std::unique_ptr<int[]> ifac;
    int nf = 0;
};

// The multichannel real FFT: C channels of n real samples each into n/2 + 1
// complex bins per channel, and back. Neither direction scales: ifft(fft(x)) is
// n * x. Any n >= 1 works, primes included; the engine's sizes come from
// roundup().
//
// Time domain (fft input, ifft output): float[n * C], sample t of channel c at
// index t * C + c. Frequency domain (fft output, ifft input):
// std::complex<float>[(n/2 + 1) * C], bin k of channel c at index k * C + c,
// X_k = sum_t x_t exp(-2 pi i k t / n). fft writes 0 to the imaginary parts of
// bin 0 and (even n) bin n/2; ifft ignores them. The arrays must not overlap
// and need no particular alignment; fft and ifft never write their input.
//
// Threads: one object is used by one thread at a time (the plans hold the work
// buffers); every user keeps its own object. Construction, setSize and setChan
// allocate and belong to set-up. fft and ifft allocate nothing, take no lock and
// may run on an audio thread; their jobs go to ParallelPool::single whatever
// pool is passed (one worker: the jobs run in order on the calling thread).
class FFT
{
public:
    // Plans size n for C channels; n = 0 leaves the plans empty until setSize.
    // Throws like setSize.
    FFT(std::size_t n, std::size_t C);
    ~FFT();
    FFT(const FFT&) = delete;
    FFT& operator=(const FFT&) = delete;

    // Re-plan for another size (the channel count stays; the second argument is
    // ignored) or another channel count (0 keeps it). Set-up threads only;
    // allocates. Throws std::length_error when n * C does not fit a 32-bit int
    // (the object is then unchanged) and std::bad_alloc when memory runs out
    // (the object is then empty, size 0, and transforms nothing until re-planned).
    void setSize(std::size_t n, std::size_t = 0);
    void setChan(std::size_t C);

    int size() const noexcept { return fftn0->size(); }
    int channels() const noexcept { return fftn0->stride(); }
    // The plan that transforms fewer than two channels; its size() and stride()
    // are the object's size and channel count.
    const FFTN<0, float>& plan() const noexcept { return *fftn0; }

    // Forward transform of all channels, in -> out (layouts above). Allocates
    // nothing (except once after ParallelPool::single gained workers, which no
    // pool of the system does). A size-0 object writes nothing.
    void fft(float* in, std::complex<float>* out, ParallelPool& pool);
    // Inverse transform of all channels, in -> out. Allocates nothing.
    void ifft(std::complex<float>* in, float* out, ParallelPool& pool);

    // Forward transform of a zero-padded block of frames into the lane groups'
    // half-complex rows (the convolution's input half, which thus needs neither
    // a padded copy of its block nor a repacking of the bins).
    // Input: `frames` frames of `inChannels` floats, interleaved (channel c of
    // frame i at in[i * inChannels + c]; null = silence), as rows first ..
    // first + frames - 1 of each channel; the other rows, and channels
    // inChannels .. C-1, are zero. Rows outside 0 .. n-1 are dropped.
    // Output, n * C floats: per lane group (the batches the transform runs in:
    // groups of 8 lanes, then at most one of 4, then single lanes; one group of
    // one lane when C = 1), n rows of the group's width w, group by group: lane l
    // of the group starting at lane c0, element e, at out[c0 * n + e * w + l]
    // (halfComplexIndex). Element e is FFTPACK's half-complex order: e = 0 is
    // Re X_0, e = 2k - 1 and 2k are Re X_k and Im X_k, and for even n e = n - 1
    // is Re X_{n/2}.
    // The same bits as fft() of the padded block, except for the sizes fft()
    // transforms by Rader's algorithm, which go through the generic pass here.
    // Allocates nothing; same threads as fft(). out must not overlap in.
    void fftBlock(const float* in, int inChannels, int first, int frames, float* out, ParallelPool& pool);

    // Index into fftBlock's output of element e of channel c, for size n and C
    // channels. Any thread.
    static std::size_t halfComplexIndex(int n, int C, int e, int c) noexcept;
    // The width of the lane group holding channel c of C (8, 4 or 1), and its
    // first channel in c0.
    static int laneGroup(int C, int c, int& c0) noexcept;

    // The smallest m >= n of the form 2^a * 3^b; n itself for n <= 1. Any
    // thread; allocates nothing. Throws std::overflow_error when n is above
    // 2^4 * 3^17 = 2066242608, the largest such number that fits an int.
    static int roundup(int n);

private:
    enum class Direction
    {
        forward,
        backward
    };
    template <Direction dir, typename In, typename Out> void fn(In* in, Out* out);
    // Runs group(plan, c0) for every lane group: inline for fewer than two
    // channels, else as pool jobs on the job's worker's plans.
    template <class Group> void forGroups(Group&& group);
    template <int N>
    static void forwardGroup(FFTN<N, float>& p, float* in, std::complex<float>* out, int c0, int C);
    template <int N>
    static void backwardGroup(FFTN<N, float>& p, std::complex<float>* in, float* out, int c0, int C);
    template <int N>
    static void blockGroup(FFTN<N, float>& p, const float* in, int inChannels, int first, int frames,
                           float* out, int c0);
    // Every forward stage of p on the rows x (stride S); returns where the
    // half-complex result lies: in dst (the plan's stride) when given and the
    // last stage could write it there, else in a work buffer. With hi >= 0 only
    // rows lo .. hi - 1 hold data (row lo at x), the others are zero; the first
    // stage must then have a fixed radix and the plan compact rows.
    // With split not null, a single channel may leave the result in the split
    // layout instead (fft_lanes.h), and says so in *split.
    template <int N>
    static const float* forwardStages(FFTN<N, float>& p, const float* x, std::ptrdiff_t S, float* dst,
                                      std::ptrdiff_t lo = 0, std::ptrdiff_t hi = -1, bool* split = nullptr);
    void growPerWorker();
    void replanAll(std::size_t n, std::size_t C);

    // Fewer than two channels run inline on fftn0 (stride C). More run as pool
    // jobs in batches of 8 adjacent channels, then at most one of 4, then single
    // channels, on the plans of the job's worker. The batch plans' stride is
    // their own lane count: their work rows are compact (8 lanes = 32 bytes per
    // row), and only the first forward and the last backward stage touch the
    // caller's rows of C values.
    std::unique_ptr<FFTN<0, float>> fftn0;
    std::vector<FFTN<1, float>> fftn1; // one per pool worker
    std::vector<FFTN<4, float>> fftn4;
    std::vector<FFTN<8, float>> fftn8;
    // Prime sizes from RaderPlan::kMinPrime go through Rader's algorithm (over
    // the fast sizes) instead of the generic radix pass; null otherwise.
    std::unique_ptr<RaderPlan> rader;
};
} // namespace tervik
