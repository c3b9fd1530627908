// Beamformer kernel set-up: from a beamformer's filter sets in the product
// configuration to the convolution kernels and IIR cascades of one output.
//
// Every kernel (beam b, capsule c) is the product of three per-bin stages on a
// transform of size N: 0, a circular advance by the truncation shift with the
// gain of the transform pair removed; 1, the presence peak; 2, the measured
// filter resampled to the temperature's effective filter rate. docs/output.md
// explains the steps.
#pragma once

#include "dsp/bandlimit.h"
#include "dsp/convolution.h"
#include "dsp/filterdesign.h"
#include "dsp/resample_irf.h"
#include "fft/fft.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace tervik
{
struct ConfigFile;

// The product of per-bin stage spectra, kept with its prefix products so that
// replacing the last stage costs one product per bin.
//
// stageSpectra and prefix: `stages` rows of size/2 + 1 bins each, row-major
// (bin k of row s at s * (size/2 + 1) + k). prefix row s = stage 0 x ... x
// stage s, bin by bin; the composed spectrum is prefix row `top`.
class ComposeIR
{
public:
    int size = 0;   // N, the transform size of the spectra
    int stages = 0; // number of stages (3 in the output filter)
    int top = 0;    // highest stage whose prefix row is current
    std::vector<std::complex<float>> stageSpectra;
    std::vector<std::complex<float>> prefix;

    // top = 0; with size and stages non-zero, sizes both vectors to
    // stages * (size/2 + 1) and sets every entry to 1. Set-up; allocates.
    void reset();

    // Copies size/2 + 1 bins from X into stage s and brings the prefix rows up to
    // date (rows above the previous top first take the previous top's row). An s
    // outside 0 .. stages-1 changes nothing. The output's render thread (kernel
    // refresh) or set-up: no allocation.
    void setH(int s, const std::complex<float>* X) noexcept;

    // The composed spectrum, size/2 + 1 bins (prefix row top).
    std::complex<float>* composed() noexcept { return prefix.data() + std::size_t(top) * bins(); }
    const std::complex<float>* composed() const noexcept { return prefix.data() + std::size_t(top) * bins(); }
    std::size_t bins() const noexcept { return std::size_t(size / 2 + 1); }
};

// Scratch of the truncation search: the energy profile over the N taps of all
// composed kernels, and the shift that keeps the T taps holding most of it.
class Trunc
{
public:
    // N >= 1. Set-up; allocates (one size-N transform, two vectors of N floats).
    explicit Trunc(int N);

    FFT fft;                   // size N, one channel
    std::vector<float> energy; // N: sum over kernels of tap^2, tap index 0 .. N-1
    std::vector<float> buffer; // N: taps of the kernel last added

    // Adds the squared taps of one spectrum (N/2 + 1 bins, read only) to
    // `energy`. Returns false, adding nothing, when a bin's real part is NaN.
    bool add(std::complex<float>* H);
    // add() of C spectra in turn, from one C-channel transform: H holds N/2 + 1
    // bins of each, channel-interleaved (bin k of spectrum c at H[k * C + c]).
    // The energy is the same, bit for bit. Returns false, adding nothing, when
    // a bin's real part is NaN. Set-up; allocates (the transform for C channels).
    bool addEach(const std::complex<float>* H, int C);

    // Circular centroid of `energy`, in taps: N * atan2(sum e sin, sum e cos) / 2 pi,
    // in (-N/2, N/2].
    float getCentroid() const;

    // First tap of the T-tap window: the whole circle cut opposite the centroid,
    // then narrowed by dropping the end with less energy (the left one on a tie)
    // until T taps remain. T >= N keeps the whole circle.
    int window(int T) const;

private:
    std::unique_ptr<FFT> fftEach; // size N, the channels of addEach
    std::vector<float> tapsEach;  // N x C taps of addEach
};

// The taps of one beamformer orientation, read from its filter sets.
struct BeamTaps
{
    int taps = 0;          // taps per filter: frames of the filter-set files; 0 for none
    int nchin = 0;         // capsules per beam (the configuration's "nchin")
    int beams = 0;         // output channels (nchin for the raw array)
    float k = 0.0f;        // the filter sets' k (rad/m), see ConfigFile::getBeamDims
    bool raw = false;      // the raw array: no filters, capsule i to output i
    std::vector<bool> lfe; // per beam, the beam's "LFE" flag
    // taps x beams x nchin floats, frame-major: tap t of beam b, capsule c at
    // (t * beams + b) * nchin + c.
    std::vector<float> data;
};

// Reads the taps of beamformer bf, orientation orient from the configuration
// and its filter sets. Consecutive beams naming the same file read it once.
// Every fault of the configuration or a file is error 9 ("Config file error"):
// "beams" missing or false, "nchin" missing, 0 or other than `channels`, a file
// that is missing or not WAVE, one whose frame count differs from the first
// beam's file or is 0, whose channel count is not a multiple of "nchin", whose
// data holds fewer than frames x channels samples, or a "channel" outside the
// file's beams. An orientation without beams gives beams = 0 and no taps,
// except for the raw array ("Raw array input"), which gives beams = nchin.
// Set-up thread; allocates.
BeamTaps loadBeamTaps(const ConfigFile& config, int bf, int orient, int channels);

// The channels that beamformer bf, orientation orient renders, as
// loadBeamTaps counts them (the raw array: "nchin"; otherwise the listed
// beams), without reading a filter set; 0 for what the configuration lacks
// or cannot say. Any thread; allocates (look-ups).
int renderedChannels(const ConfigFile& config, int bf, int orient) noexcept;

// One output's filter: the kernels of every (beam, capsule) pair with the
// stages they are composed of, the convolution output half that applies them,
// and one IIR cascade per beam. Built and configured on the set-up thread
// before the output is shared; afterwards only the output's render thread
// touches it (Output::proc).
class MicFilterOut
{
public:
    explicit MicFilterOut(std::shared_ptr<MetaFilterIn> input);
    virtual ~MicFilterOut();
    MicFilterOut(const MicFilterOut&) = delete;
    MicFilterOut& operator=(const MicFilterOut&) = delete;

    // Stage 2 of kernel i (beam i / C, capsule i % C) at the filter rate fsEff
    // into X (N/2 + 1 bins): the filter's response resampled to the kernel's
    // grid, bin 0 its sum of taps (the response at 0 Hz, which a compacted
    // filter's shelf integrates: anything else there would ripple between the
    // bins once the shelf lifts the low end). Set-up and refresh use this one
    // rule, so a refresh at an unchanged temperature reproduces the kernel.
    // No allocation.
    void temperatureStage(int i, float fsEff, std::complex<float>* X) noexcept;

    // Recomposes refreshBudget kernels in turn at fsEff and stores them in the
    // convolution (a whole pass takes beams x C calls). Nothing for the raw
    // array or a filter without taps. Render thread; no allocation.
    void refresh(float fsEff) noexcept;

    // The IIR cascade over one rendered block: frames frames of `beams`
    // channels, interleaved, in place; F input frames went into it. Muted
    // (zeroed) until more than T input frames have passed, then primed to the
    // block's mean and run from then on. Render thread; no allocation.
    void cascade(float* block, int frames, int F, ParallelPool& pool) noexcept;

    std::shared_ptr<MetaFilterIn> input; // the input's filter front
    float LF = 0.0f;                     // low cut, Hz
    float presence_f = 0.0f;             // presence peak centre, Hz; 0 = none
    float presence_boost = 0.0f;         // dB
    float presence_Q = 0.0f;
    int kernelSize = 0;               // N, transform size of the composed spectra
    int beams = 0;                    // output channels
    std::vector<Resample_IRF> irfs;   // per kernel b * C + c: the measured response
    int taps = 0;                     // taps per filter; 0 for the raw array
    float fsEff = 0.0f;               // filter rate of the last set-up or refresh, Hz
    ConvMtxOut conv;                  // the convolution output half
    std::vector<ComposeIR> composers; // per kernel (raw array: per capsule)
    std::vector<SOSFilter> sos;       // per beam
    int refreshBudget = 1;            // kernels refreshed per render call
    int refreshIndex = 0;             // next kernel to refresh
    int shift = 0;                    // D: first tap of the kept window
    int muteCounter = 0;              // input frames rendered while muted; -1 = running
    float LFE_f = 0.0f;               // crossover in effect, Hz; 0 = no LFE beam
    int LFE_n = 0;                    // crossover order
    int oversample = 1;               // U
    std::vector<bool> lfe;            // per beam, its LFE flag
    // N/2 + 1 bins: the spectrum of the kernel being refreshed. Sized at set-up
    // so that the render thread never allocates.
    std::vector<std::complex<float>> refreshSpectrum;

private:
    void prime(int b) noexcept;

    // The block the priming jobs read (set by cascade() before the jobs run).
    float* jobBlock = nullptr;
    int jobFrames = 0;
    ParallelPool::Job primeJob; // built once: one job per beam, no allocation per block
};

// The output filter of an input with in-band metadata: the kernels follow the
// temperature the input reports.
class MetaFilterOut : public MicFilterOut
{
public:
    // On `input`'s filter front, with the filter sets of `config` (null: the
    // input's configuration, else the process-wide one). The input's metadata
    // must outlive the object. Set-up thread; allocates.
    explicit MetaFilterOut(std::shared_ptr<MetaFilterIn> input, const ConfigFile* config = nullptr);

    // Builds every kernel and cascade of beamformer bf in orientation orient
    // (see docs/output.md): LF, LFE_f in Hz, LFE_n the crossover order,
    // presence_f in Hz (0 = none), presence_boost in dB, presence_Q, oversample
    // U >= 1, readerRate the rate in Hz its consumer reads it at (0: not said),
    // which sets the band limit (dsp/bandlimit.h) when the input half has room
    // for it. Runs once, on a fresh object, on the set-up thread;
    // allocates. Throws error 9 for a faulty configuration or filter set
    // (loadBeamTaps, or a composed kernel that is not a number) and
    // std::invalid_argument for U < 1.
    void setBeamformer(int bf, int orient, float LF, float LFE_f, int LFE_n, float presence_f,
                       float presence_boost, float presence_Q, int oversample, float readerRate = 0.0f);

    const std::atomic<float>* temperature; // the input's temperature, degrees C
    const ConfigFile* config;
    float k = 0.0f;    // the filter sets' k, rad/m
    BandLimit band;    // the kernels' band limit (empty: none)
    int bandDelay = 0; // taps every kernel is delayed by for the band limit's room

private:
    // The steps of setBeamformer, in order (docs/output.md). Set-up thread; allocate.
    void adoptSettings(const BeamTaps& set, float LF, float LFE_f, int LFE_n, float presence_f,
                       float presence_boost, float presence_Q);
    void buildBeamFilters(const BeamTaps& set, int oversample); // compaction, cascades, responses
    void composeStages(std::vector<std::complex<float>>& X);    // stages 1 and 2 of every kernel
    int truncationShift();                                      // D
    void adoptBandLimit(float readerRate, bool raw);            // into the convolution
    void storeKernels(std::vector<std::complex<float>>& X);     // stage 0, into the convolution
};
} // namespace tervik
