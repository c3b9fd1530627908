#include "dsp/convolution.h"

#include "fft/zdotpr.h"
#include "formats/configfile.h"
#include "formats/metadata.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <system_error>

namespace tervik
{
namespace
{
using cf = std::complex<float>;

// Frame count of a row, from its header; a damaged header reads as 0 .. n.
inline int rowFrames(const cf* row, int n) noexcept
{
    const float a = row[0].real();
    if (!(a > 0.0f)) return 0;
    return a >= static_cast<float>(n) ? n : static_cast<int>(a);
}
} // namespace

int padLanes(int channels) noexcept
{
    if (channels <= 1) return std::max(channels, 0);
    if (channels <= 4) return 4;
    return (channels + 7) / 8 * 8;
}

// ---------------------------------------------------------------------------
// Input half

namespace
{
int checkedSize(int channels, int block, int taps)
{
    if (channels < 0 || block < 1 || taps < 1 || block > INT_MAX / 2 - taps)
        throw std::invalid_argument("convolution sizes");
    return FFT::roundup(block + taps - 1);
}
} // namespace

ConvMtxIn::ConvMtxIn(int nChannels, int block, int taps, int rows)
    : channels(nChannels), Cpad(padLanes(nChannels)), B(block), T(taps),
      L(checkedSize(nChannels, block, taps)), n(L - taps + 1),
      fft(static_cast<std::size_t>(L), static_cast<std::size_t>(std::max(padLanes(nChannels), 1)))
{
    ring.setAlignment(32);
    ring.setRowWidth(static_cast<std::uint64_t>(L / 2 + 1) * Cpad + headerEntries);
    ring.resize(static_cast<std::uint64_t>(std::max(rows, 1)));
}

void ConvMtxIn::proc(const float* in, int frames, ParallelPool& pool)
{
    while (frames > 0)
    {
        const int a = std::min(n, frames);
        ring.processInsert(1,
                           [&](int count, cf* row)
                           {
                               if (!row || count != 1) return;
                               row[0] = cf(static_cast<float>(a), 0.0f);
                               if (Cpad == 0) return;
                               // Right-aligned in the first n frames; frames n .. L-1
                               // and lanes C .. Cpad-1 are zero.
                               fft.fftBlock(in, channels, n - a, a,
                                            reinterpret_cast<float*>(row + headerEntries), pool);
                           });
        if (in) in += static_cast<std::size_t>(a) * channels;
        frames -= a;
    }
}

std::complex<float> ConvMtxIn::bin(const std::complex<float>* row, int k, int c) const noexcept
{
    const float* h = reinterpret_cast<const float*>(row + headerEntries);
    const auto at = [&](int e) { return h[FFT::halfComplexIndex(L, Cpad, e, c)]; };
    if (k == 0) return {at(0), 0.0f};
    if (2 * k == L) return {at(L - 1), 0.0f};
    return {at(2 * k - 1), at(2 * k)};
}

MicFilterIn::MicFilterIn(float rate, int taps, int nChannels, int block, int rows)
    : T(taps), fs(rate), channels(nChannels), conv(std::make_shared<ConvMtxIn>(nChannels, block, taps, rows))
{
}

int MetaFilterIn::kernelLength(int filterFrames, float k, float fs)
{
    // The filter set's rate at its nominal speed of sound (25 degrees C).
    const float fsN = static_cast<float>(static_cast<double>(k * 346.12921f) / (2.0 * std::numbers::pi));
    const float T = std::ceil(static_cast<float>(filterFrames) * (fs / fsN));
    if (filterFrames <= 0 || !(T >= 1.0f) || !(T < 1.0e7f)) throw "beamDims";
    return static_cast<int>(T);
}

namespace
{
int kernelLengthFromConfig(const ConfigFile& config, float fs)
{
    std::size_t count = 0;
    try
    {
        count = config.getNbeamformers();
    }
    catch (const std::error_code&)
    {
        throw "beamDims";
    }
    for (std::size_t bf = 0; bf < count && bf <= static_cast<std::size_t>(INT_MAX); ++bf)
    {
        int frames = 0;
        float k = 0.0f;
        try
        {
            config.getBeamDims(static_cast<int>(bf), 0, &frames, nullptr, nullptr, &k);
        }
        catch (const std::error_code&)
        {
            continue; // no readable filter set here
        }
        if (frames != 0) return MetaFilterIn::kernelLength(frames, k, fs);
    }
    throw "beamDims";
}
} // namespace

MetaFilterIn::MetaFilterIn(float fs, int B, int rows, Metadata& md, const ConfigFile& cfg, int room)
    : MetaFilterIn(fs, B, rows, md, KernelLength{kernelLengthFromConfig(cfg, fs)}, &cfg, room)
{
}

MetaFilterIn::MetaFilterIn(float fs, int B, int rows, Metadata& md, int filterFrames, float k)
    : MetaFilterIn(fs, B, rows, md, KernelLength{kernelLength(filterFrames, k, fs)}, nullptr, 0)
{
}

MetaFilterIn::MetaFilterIn(float fs, int B, int rows, Metadata& md, KernelLength T, const ConfigFile* cfg,
                           int extra)
    : MicFilterIn(fs, T.T + std::clamp(extra, 0, INT_MAX / 2 - T.T), md.channels, B, rows), config(cfg),
      metadata(&md), room(std::clamp(extra, 0, INT_MAX / 2 - T.T))
{
}

// ---------------------------------------------------------------------------
// Output half

ConvMtxOut::ConvMtxOut()
    : productJob(
          [this](int j, int)
          {
              const int first = j * kBinsPerJob;
              productBins(first, std::min(first + kBinsPerJob, kmaxRow + 1));
          })
{
}

ConvMtxOut::~ConvMtxOut() = default;

void ConvMtxOut::configure(std::shared_ptr<ConvMtxIn> in, int nOut, bool diag, int U)
{
    if (!in || nOut < 0 || U < 1 || (diag && nOut > in->channels))
        throw std::invalid_argument("convolution output");
    const int L = in->L, half = L / 2;
    if (U > INT_MAX / 2 / std::max(L, 1)) throw std::invalid_argument("convolution output");
    const int cout = padLanes(nOut);
    const std::size_t UL = static_cast<std::size_t>(U) * L;

    // Everything is built aside first, so a failure leaves the half as it was.
    AlignedArray<cf> newSpectrum((UL / 2 + 1) * cout);
    AlignedArray<float> newKernels(diag ? static_cast<std::size_t>(half + 1) * in->Cpad * 2
                                        : static_cast<std::size_t>(half + 1) * nOut * 2 * in->channels);
    AlignedArray<float> newSplit(static_cast<std::size_t>(2) * std::max(in->Cpad, 1));
    AlignedArray<float> a(UL * cout), b(UL * cout);
    auto newOutFft = cout > 0 ? std::make_unique<FFT>(UL, static_cast<std::size_t>(cout)) : nullptr;
    auto newEngineFft = std::make_unique<FFT>(static_cast<std::size_t>(L), 1);
    std::vector<cf> bins(static_cast<std::size_t>(half + 1));
    std::vector<float> taps(static_cast<std::size_t>(L));

    spectrum = std::move(newSpectrum);
    kernels = std::move(newKernels);
    split = std::move(newSplit);
    bufferA = std::move(a);
    bufferB = std::move(b);
    current = bufferA.data();
    previous = bufferB.data();
    outFft = std::move(newOutFft);
    engineFft = std::move(newEngineFft);
    kernelBins = std::move(bins);
    kernelTaps = std::move(taps);
    outChannels = nOut;
    diagonal = diag;
    oversample = U;
    bandwidth = 0.0f;
    cutTaps = 0;
    band.clear();
    bandTop = 0;
    Cout = cout;
    Cpad = in->Cpad;
    input = std::move(in);
    reader.setWriter(&input->ring);
    reader.storeReadPosition(input->ring.loadWriteCount());
}

void ConvMtxOut::setBandLimit(int taps, std::vector<cf> response)
{
    if (!input || taps < 1 || taps > input->T) return;
    if (!response.empty() && response.size() != static_cast<std::size_t>(input->L / 2 + 1)) return;
    cutTaps = taps;
    band = std::move(response);
    bandTop = 0;
    for (int k = static_cast<int>(band.size()) - 1; k > 0; --k)
        if (band[static_cast<std::size_t>(k)] != cf(0.0f))
        {
            bandTop = k;
            break;
        }
}

void ConvMtxOut::setKernel(int in, int out, int N, const cf* H)
{
    if (!input || N < 1 || !H || out < 0 || out >= outChannels) return;
    if (!diagonal && (in < 0 || in >= input->channels)) return;
    const int L = input->L, T = keptTaps(), half = L / 2;

    int e = -1;
    for (int k = N / 2; k >= 0; --k)
        if (H[k] != cf(0.0f))
        {
            e = k;
            break;
        }
    if (e == 0) return;
    bandwidth = std::max(bandwidth, static_cast<float>(e) / static_cast<float>(N));

    prepareKernel(N);

    std::copy(H, H + N / 2 + 1, kernelSpectrum.begin());
    kernelFft->ifft(kernelSpectrum.data(), kernelTaps.data(), ParallelPool::single);
    // Cut to T taps; a kernel shorter than L leaves no stale taps either.
    std::fill(kernelTaps.begin() + std::min(N, T), kernelTaps.begin() + L, 0.0f);
    engineFft->fft(kernelTaps.data(), kernelBins.data(), ParallelPool::single);
    if (!band.empty())
        for (int k = 0; k <= half; ++k)
            kernelBins[static_cast<std::size_t>(k)] *= band[static_cast<std::size_t>(k)];

    if (diagonal)
    {
        cf* store = reinterpret_cast<cf*>(kernels.data()) + static_cast<std::size_t>(out) * (half + 1);
        std::copy(kernelBins.begin(), kernelBins.end(), store);
    }
    else
    {
        const int C = input->channels;
        const std::size_t binStride = static_cast<std::size_t>(outChannels) * 2 * C;
        float* store = kernels.data() + static_cast<std::size_t>(out) * 2 * C;
        for (int k = 0; k <= half; ++k, store += binStride)
        {
            store[in] = kernelBins[k].real();
            store[C + in] = kernelBins[k].imag();
        }
    }
}

void ConvMtxOut::prepareKernel(int N)
{
    const int L = input->L;
    if (!kernelFft)
        kernelFft = std::make_unique<FFT>(static_cast<std::size_t>(N), 1);
    else if (kernelFft->size() != N)
        kernelFft->setSize(static_cast<std::size_t>(N));
    if (kernelTaps.size() < static_cast<std::size_t>(std::max(N, L)))
        kernelTaps.resize(static_cast<std::size_t>(std::max(N, L)));
    if (kernelSpectrum.size() != static_cast<std::size_t>(N / 2 + 1))
        kernelSpectrum.resize(static_cast<std::size_t>(N / 2 + 1));
}

void ConvMtxOut::setKernels(int out, int N, const cf* H)
{
    if (!input || N < 1 || !H || out < 0 || out >= outChannels || diagonal) return;
    const int L = input->L, T = keptTaps(), half = L / 2;
    const int C = input->channels;
    const std::size_t nC = static_cast<std::size_t>(C);
    if (C == 0) return;
    // What a later setKernel of this size needs, so that it allocates nothing.
    prepareKernel(N);

    // Per capsule, setKernel's rule: the highest non-zero bin e; e = 0 is not
    // stored, e = -1 (all zero) is stored as zeros.
    std::vector<int> top(nC, -1);
    for (std::size_t c = 0; c < nC; ++c)
        for (int k = N / 2; k >= 0; --k)
            if (H[static_cast<std::size_t>(k) * nC + c] != cf(0.0f))
            {
                top[c] = k;
                break;
            }

    if (!kernelFftEach || kernelFftEach->size() != N || kernelFftEach->channels() != C)
        kernelFftEach = std::make_unique<FFT>(static_cast<std::size_t>(N), nC);
    if (!engineFftEach || engineFftEach->size() != L || engineFftEach->channels() != C)
        engineFftEach = std::make_unique<FFT>(static_cast<std::size_t>(L), nC);
    tapsEach.resize(static_cast<std::size_t>(std::max(N, L)) * nC);
    binsEach.resize(static_cast<std::size_t>(half + 1) * nC);

    // The transforms never write their input.
    kernelFftEach->ifft(const_cast<cf*>(H), tapsEach.data(), ParallelPool::single);
    std::fill(tapsEach.begin() + static_cast<std::ptrdiff_t>(std::min(N, T) * nC),
              tapsEach.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(L) * nC), 0.0f);
    engineFftEach->fft(tapsEach.data(), binsEach.data(), ParallelPool::single);
    if (!band.empty())
        for (std::size_t k = 0; k <= static_cast<std::size_t>(half); ++k)
            for (std::size_t c = 0; c < nC; ++c)
                binsEach[k * nC + c] *= band[k];

    const std::size_t binStride = static_cast<std::size_t>(outChannels) * 2 * nC;
    float* store = kernels.data() + static_cast<std::size_t>(out) * 2 * nC;
    const cf* bins = binsEach.data();
    for (int k = 0; k <= half; ++k, store += binStride, bins += nC)
        for (std::size_t c = 0; c < nC; ++c)
            if (top[c] != 0)
            {
                store[c] = bins[c].real();
                store[nC + c] = bins[c].imag();
            }
    for (std::size_t c = 0; c < nC; ++c)
        if (top[c] > 0) bandwidth = std::max(bandwidth, static_cast<float>(top[c]) / static_cast<float>(N));
}

int ConvMtxOut::getKmax() const noexcept
{
    if (!input) return 0;
    const int half = input->L / 2;
    const float k = std::ceil(static_cast<float>(input->L) * bandwidth);
    const int kmax = k >= static_cast<float>(half) ? half : std::max(static_cast<int>(k), 0);
    // The band limit leaves every bin above its top at zero in every kernel.
    return band.empty() ? kmax : std::min(kmax, bandTop);
}

int ConvMtxOut::getNframes() const noexcept
{
    if (!input) return 0;
    const CyclicalBufferWriter<cf>& ring = input->ring;
    const std::int64_t w = ring.loadWriteCount();
    const std::int64_t cap = static_cast<std::int64_t>(ring.getCapacity());
    std::int64_t pos = std::max({reader.loadReadPosition(), w - cap, std::int64_t{0}});
    if (pos >= w) return 0;
    const std::size_t width = ring.getRowWidth();
    const int n = input->n;
    std::int64_t sum = 0;
    ring.extractProcess(
        static_cast<int>(w - pos),
        [&](int count, cf* rows)
        {
            if (rows)
                for (int r = 0; r < count; ++r)
                    sum += rowFrames(rows + r * width, n);
        },
        pos);
    return static_cast<int>(std::min<std::int64_t>(sum, INT_MAX));
}

int ConvMtxOut::proc(float* out, int frames, ParallelPool& pool)
{
    int rendered = 0;
    float* o = out;
    if (input)
    {
        const CyclicalBufferWriter<cf>& ring = input->ring;
        const std::int64_t cap = static_cast<std::int64_t>(ring.getCapacity());
        const int kmax = getKmax();
        int remaining = frames;
        while (remaining > 0)
        {
            std::int64_t pos = reader.loadReadPosition();
            if (pos >= ring.loadWriteCount()) break;
            const std::int64_t index = pos;
            int a = -1; // -1: the row is gone
            ring.extractProcess(
                1,
                [&](int count, cf* row)
                {
                    if (!row || count != 1) return;
                    a = rowFrames(row, input->n);
                    if (a > 0 && o)
                        product(reinterpret_cast<const float*>(row + ConvMtxIn::headerEntries), kmax, pool);
                },
                pos);
            // The writer may have come round to the row while it was copied.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (ring.loadWriteCount() - index > cap) a = -1;
            reader.storeReadPosition(pos);
            if (a < 0) continue;
            const int c = std::min(remaining, a);
            remaining -= c;
            if (c == 0 || !o) continue;
            proc1(c, o, pool);
            o += static_cast<std::size_t>(oversample) * c * outChannels;
            rendered += c;
        }
    }
    if (o && frames > rendered)
        std::memset(o, 0,
                    sizeof(float) * static_cast<std::size_t>(frames - rendered) * oversample * outChannels);
    return rendered;
}

void ConvMtxOut::product(const float* rows, int kmax, ParallelPool& pool) noexcept
{
    const std::size_t UL = static_cast<std::size_t>(oversample) * input->L;
    kmaxRow = std::min(kmax, input->L / 2);
    // Bins above kmax stay zero: they skip the product, and at U > 1 they make
    // the longer inverse transform a band-limited interpolation.
    std::fill(spectrum.data() + static_cast<std::size_t>(kmaxRow + 1) * Cout,
              spectrum.data() + (UL / 2 + 1) * Cout, cf(0.0f));
    jobRows = rows;
    pool.run(productJob, (kmaxRow + kBinsPerJob) / kBinsPerJob);
}

void ConvMtxOut::productBins(int first, int last) noexcept
{
    const int L = input->L, half = L / 2;
    const float* rows = jobRows;
    const cf* row = reinterpret_cast<const cf*>(rows) - ConvMtxIn::headerEntries;
    if (diagonal)
    {
        // Output b from capsule b alone: one complex product per bin.
        const cf* kern = reinterpret_cast<const cf*>(kernels.data());
        for (int b = 0; b < outChannels; ++b)
        {
            const cf* kb = kern + static_cast<std::size_t>(b) * (half + 1);
            for (int k = first; k < last; ++k)
                spectrum[static_cast<std::size_t>(k) * Cout + b] = input->bin(row, k, b) * kb[k];
        }
        return;
    }
    const int C = input->channels;
    const std::size_t binStride = static_cast<std::size_t>(outChannels) * 2 * C;
    float* s = split.data();
    for (int k = first; k < last; ++k)
    {
        // The input's bin in split form (C real parts, C imaginary parts), then
        // against every output's kernel at this bin. The groups of eight lanes
        // lie 8 L floats apart in the row, a multiple of 4 KiB at the engine's
        // sizes: read straight from there inside the product, their loads
        // would keep meeting in the same cache sets; copied once per bin they
        // stay in L1 for every output.
        if (Cpad % 8 == 0)
        {
            // Per group the bin's real and imaginary parts are eight consecutive
            // floats each; bins 0 and L/2 have no imaginary row. The last group
            // first: its real parts past C run into the imaginary parts' place,
            // which the first group's, stored last, overwrite.
            const bool edge = k == 0 || 2 * k == L;
            const std::size_t re = k == 0 ? 0 : 2 * k == L ? L - 1 : 2 * k - 1;
            for (int c = Cpad - 8; c >= 0; c -= 8)
            {
                const float* g = rows + static_cast<std::size_t>(c) * L;
                std::memcpy(s + c, g + 8 * re, 8 * sizeof(float));
                if (edge)
                    std::memset(s + C + c, 0, 8 * sizeof(float));
                else
                    std::memcpy(s + C + c, g + 8 * (re + 1), 8 * sizeof(float));
            }
        }
        else
            for (int c = 0; c < C; ++c)
            {
                const cf v = input->bin(row, k, c);
                s[c] = v.real();
                s[C + c] = v.imag();
            }
        zdotprMany(s, kernels.data() + static_cast<std::size_t>(k) * binStride, C, outChannels,
                   spectrum.data() + static_cast<std::size_t>(k) * Cout);
    }
}

void ConvMtxOut::proc1(int c, float* out, ParallelPool& pool)
{
    if (!input || c <= 0 || !out || outChannels == 0) return;
    const int U = oversample, L = input->L, n = input->n, T = input->T;
    const int half = L / 2;
    const int kmax = std::min(kmaxRow, half);

    {
        cf* outSpectrum = spectrum.data();
        // At U > 1 bin L/2 is no longer the Nyquist bin of the longer transform,
        // where the real inverse counts it twice (once for its mirror): halve it
        // so the samples at the input's instants keep their values.
        if (U > 1 && L % 2 == 0 && kmax == half)
            for (int b = 0; b < outChannels; ++b)
                outSpectrum[static_cast<std::size_t>(half) * Cout + b] *= 0.5f;
        outFft->ifft(outSpectrum, current, pool);
    }

    // The previous block's tail starts where its valid frames ended, at U*n; it
    // lands where this block's valid frames begin. The valid frames go out with
    // it added; its frames past them (a block shorter than the tail) are added
    // in place and carry on to the next block.
    const std::size_t tail = static_cast<std::size_t>(U) * (T - 1);
    const std::size_t begin = static_cast<std::size_t>(U) * (n - c);
    const std::size_t frames = static_cast<std::size_t>(U) * c;
    const float* carried = previous + static_cast<std::size_t>(U) * n * Cout;
    const std::size_t overlap = std::min(tail, frames);
    for (std::size_t i = 0; i < overlap; ++i)
    {
        const float* src = current + (begin + i) * Cout;
        const float* add = carried + i * Cout;
        float* dst = out + i * outChannels;
        for (int b = 0; b < outChannels; ++b)
            dst[b] = src[b] + add[b];
    }
    for (std::size_t i = overlap; i < frames; ++i)
    {
        const float* src = current + (begin + i) * Cout;
        float* dst = out + i * outChannels;
        for (int b = 0; b < outChannels; ++b)
            dst[b] = src[b];
    }
    for (std::size_t i = frames; i < tail; ++i)
    {
        float* dst = current + (begin + i) * Cout;
        const float* add = carried + i * Cout;
        for (int b = 0; b < outChannels; ++b)
            dst[b] += add[b];
    }
    std::swap(current, previous);
}
} // namespace tervik
