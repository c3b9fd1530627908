/*
 * Renders mono sources as plane waves arriving at a spherical array, producing interleaved signals
 * for C capsules. Impl::design turns each source direction into one FIR spectrum per capsule. It
 * sums a Legendre series in the cosine between source and capsule directions, weighted per
 * frequency bin by what setSpeed stored. block() applies those spectra by zero-padded FFT and
 * overlap-add. process feeds B-frame input blocks and hands out the previous block's result, so
 * output lags input by one block. setTemperature fills the weights before redesigning, and design
 * reads only those stored weights and term counts.
 */
#include "planewave.h"

#include <algorithm>
#include <cmath>

namespace tervik::model
{
namespace
{
using cf = std::complex<float>;

// In-place radix-2 complex FFT of a fixed power-of-two size, single precision.
// Forward: X[k] = sum x[n] exp(-2 pi i k n / N); inverse without the 1/N.
class Fft
{
public:
    // Bit reversal uses the smallest bit count covering n: with n = 8, index 1 (001) maps to 4
    // (100) and 3 (011) maps to 6 (110). Twiddles are computed in double and then rounded to
    // float.
    explicit Fft(int n) : n_(n), twiddle_(n / 2), reversed_(n)
    {
        int bits = 0;
        while ((1 << bits) < n)
            ++bits;
        for (int i = 0; i < n; ++i)
        {
            int r = 0;
            for (int b = 0; b < bits; ++b)
                r |= ((i >> b) & 1) << (bits - 1 - b);
            reversed_[i] = r;
        }
        for (int k = 0; k < n / 2; ++k)
        {
            const double a = -2.0 * M_PI * k / n;
            twiddle_[k] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
    }

    // Reorders by bit reversal first, swapping each pair once because only the lower index of a
    // pair swaps. It then runs butterfly stages of length 2, 4, ..., n, where the twiddle index
    // steps by n/len. Conjugated twiddles give the inverse, which is still scaled by n, so callers
    // divide by N themselves.
    void run(cf* x, bool inverse) const noexcept
    {
        for (int i = 0; i < n_; ++i)
            if (reversed_[i] > i) std::swap(x[i], x[reversed_[i]]);
        for (int len = 2; len <= n_; len <<= 1)
        {
            const int half = len / 2, stride = n_ / len;
            for (int start = 0; start < n_; start += len)
                for (int j = 0; j < half; ++j)
                {
                    cf w = twiddle_[j * stride];
                    if (inverse) w = std::conj(w);
                    const cf a = x[start + j], b = x[start + j + half] * w;
                    x[start + j] = a + b;
                    x[start + j + half] = a - b;
                }
        }
    }

private:
    int n_;
    std::vector<cf> twiddle_;
    std::vector<int> reversed_;
};
} // namespace

struct PlaneWaveRenderer::Impl
{
    static constexpr int N = kFftSize, B = kBlock, C = kCapsules;
    // Real FIRs have conjugate-symmetric spectra, so only bins 0..N/2 are designed and the rest
    // are mirrored.
    static constexpr int kBins = N / 2 + 1;

    double rate;
    int sources;
    Fft fft{N};
    // Series weights (2n+1) i^n b_n per bin, bin-major, SphereField::kMaxTerms each.
    std::vector<std::complex<double>> weights;
    std::vector<int> terms; // per bin
    std::vector<Vec3> direction;
    // Full N-bin spectra of the capsule FIRs: source-major, then capsule, then bin.
    std::vector<cf> response;
    // Input FIFO: B frames per source; inFill frames filled.
    std::vector<float> input;
    int inFill = 0;
    // Output FIFO: B frames x 84 ready to hand out, outRead already handed out.
    std::vector<float> output;
    int outRead = 0;
    std::vector<float> overlap; // B frames x 84, tail of the previous block
    std::vector<cf> sourceSpectra, sum, scratch;
    std::vector<cf> firScratch;
    std::vector<char> live; // per source: the input block holds signal

    Impl(double sampleRate, int maxSources)
        : rate(sampleRate), sources(maxSources), weights(std::size_t(kBins) * SphereField::kMaxTerms),
          terms(kBins), direction(maxSources, Vec3{1, 0, 0}), response(std::size_t(maxSources) * C * N),
          input(std::size_t(maxSources) * B), output(std::size_t(B) * C), overlap(std::size_t(B) * C),
          sourceSpectra(std::size_t(maxSources) * N), sum(std::size_t(C) * N), scratch(N), firScratch(N),
          live(maxSources, 0)
    {
    }

    void setSpeed(double c)
    {
        for (int k = 0; k < kBins; ++k)
        {
            // Bin k sits at k * rate / N Hz; each bin keeps its own term count next to its
            // weights.
            const SphereField field(k * rate / N, c);
            terms[k] = field.terms();
            for (int n = 0; n < field.terms(); ++n)
                weights[std::size_t(k) * SphereField::kMaxTerms + n] = field.weight(n);
        }
    }

    // Builds the C capsule spectra of source s. t, the cosine between capsule and source
    // direction, is clamped to [-1, 1] because direction is used here without normalising. P_n(t)
    // comes from the three-term recurrence, so the first step yields P2 = (3t^2 - 1)/2.
    void design(int s)
    {
        const auto& caps = capsuleDirections();
        const Vec3 u = direction[s];
        for (int c = 0; c < C; ++c)
        {
            const double t = std::clamp(dot(caps[c], u), -1.0, 1.0);
            for (int k = 0; k < kBins; ++k)
            {
                const std::complex<double>* w = &weights[std::size_t(k) * SphereField::kMaxTerms];
                double p0 = 1.0, p1 = t;
                std::complex<double> p = w[0] + (terms[k] > 1 ? w[1] * t : 0.0);
                for (int n = 1; n + 1 < terms[k]; ++n)
                {
                    const double p2 = ((2 * n + 1) * t * p1 - n * p0) / (n + 1);
                    p += w[n + 1] * p2;
                    p0 = p1;
                    p1 = p2;
                }
                // Delay and band-edge taper.
                const double x = double(k) / (N / 2);
                // Raised-cosine roll-off over the top fifth of the band: the taper is 1 up to 0.8
                // of Nyquist, 0.5 at 0.9, and 0 at Nyquist.
                const double taper = x <= 0.8 ? 1.0 : 0.5 + 0.5 * std::cos(M_PI * (x - 0.8) / 0.2);
                // The linear phase delays the impulse by kFirDelay samples. Without it, any
                // response before time zero would wrap to the end of the buffer and be cut off by
                // the truncation below.
                p *= taper * std::polar(1.0, -2.0 * M_PI * k * kFirDelay / N);
                firScratch[k] = cf(p);
                // Upper bins take the conjugate of their mirror bins so that the inverse transform
                // is real.
                if (k > 0 && k < N / 2) firScratch[N - k] = std::conj(firScratch[k]);
            }
            firScratch[N / 2] = cf(firScratch[N / 2].real(), 0.0f);
            // Impulse response, limited to kFirLength taps, back to the spectrum.
            fft.run(firScratch.data(), true);
            for (int i = 0; i < N; ++i)
                firScratch[i] = i < kFirLength ? cf(firScratch[i].real() / N, 0.0f) : cf(0.0f);
            fft.run(firScratch.data(), false);
            std::copy(firScratch.begin(), firScratch.end(), response.begin() + (std::size_t(s) * C + c) * N);
        }
    }

    // Sources with no signal since the last block are skipped, and each flag is cleared for the
    // next block. Sources are summed per capsule in the frequency domain, so each capsule pair
    // needs only one inverse transform.
    void block()
    {
        std::fill(sum.begin(), sum.end(), cf(0.0f));
        for (int s = 0; s < sources; ++s)
        {
            if (!live[s]) continue;
            live[s] = 0;
            cf* X = &sourceSpectra[std::size_t(s) * N];
            for (int i = 0; i < N; ++i)
                X[i] = i < B ? cf(input[std::size_t(s) * B + i], 0.0f) : cf(0.0f);
            fft.run(X, false);
            for (int c = 0; c < C; ++c)
            {
                const cf* H = &response[(std::size_t(s) * C + c) * N];
                cf* Y = &sum[std::size_t(c) * N];
                for (int i = 0; i < N; ++i)
                    Y[i] += X[i] * H[i];
            }
        }
        // Two real capsule signals per complex inverse transform.
        const float scale = 1.0f / N;
        // Because both capsule signals are real, the inverse of Y0 + iY1 is y0 + i y1: the real
        // part is capsule c and the imaginary part is capsule c + 1. Stepping in pairs requires C
        // to be even.
        for (int c = 0; c < C; c += 2)
        {
            const cf* Y0 = &sum[std::size_t(c) * N];
            const cf* Y1 = &sum[std::size_t(c + 1) * N];
            for (int i = 0; i < N; ++i)
                scratch[i] = Y0[i] + cf(0.0f, 1.0f) * Y1[i];
            fft.run(scratch.data(), true);
            // Samples 0..B-1 plus the saved tail form the output; samples B..2B-1 become the next
            // tail, so N must be at least 2B.
            for (int i = 0; i < B; ++i)
            {
                output[std::size_t(i) * C + c] = scratch[i].real() * scale + overlap[std::size_t(i) * C + c];
                output[std::size_t(i) * C + c + 1] =
                    scratch[i].imag() * scale + overlap[std::size_t(i) * C + c + 1];
                overlap[std::size_t(i) * C + c] = scratch[i + B].real() * scale;
                overlap[std::size_t(i) * C + c + 1] = scratch[i + B].imag() * scale;
            }
        }
        outRead = 0;
    }
};

// Filters are designed for the default direction {1, 0, 0} before reset clears the FIFOs. A
// maxSources below 1 is raised to 1.
PlaneWaveRenderer::PlaneWaveRenderer(double sampleRate, int maxSources, double temperatureC)
    : impl_(std::make_unique<Impl>(sampleRate, std::max(1, maxSources)))
{
    setTemperature(temperatureC);
    reset();
}

PlaneWaveRenderer::~PlaneWaveRenderer() = default;

void PlaneWaveRenderer::setDirection(int source, const Vec3& u) noexcept
{
    // Out-of-range source indices are ignored; a valid one redesigns all C filters of that source.
    if (source < 0 || source >= impl_->sources) return;
    impl_->direction[source] = u;
    impl_->design(source);
}

void PlaneWaveRenderer::setTemperature(double temperatureC) noexcept
{
    impl_->setSpeed(speedOfSound(temperatureC));
    for (int s = 0; s < impl_->sources; ++s)
        impl_->design(s);
}

void PlaneWaveRenderer::reset() noexcept
{
    Impl& m = *impl_;
    std::fill(m.input.begin(), m.input.end(), 0.0f);
    std::fill(m.output.begin(), m.output.end(), 0.0f);
    std::fill(m.overlap.begin(), m.overlap.end(), 0.0f);
    std::fill(m.live.begin(), m.live.end(), 0);
    m.inFill = 0;
    m.outRead = 0; // the first block handed out is silence: the buffering delay
}

// sources holds one pointer per source, and a null pointer feeds silence without setting that
// source's live flag. Each pass stops at the block end: with inFill = B - 56 and frames = 100, it
// takes 56 frames, runs block(), then takes the remaining 44.
void PlaneWaveRenderer::process(const float* const* sources, int frames, float* out) noexcept
{
    Impl& m = *impl_;
    constexpr int B = Impl::B, C = Impl::C;
    int done = 0;
    while (done < frames)
    {
        const int n = std::min(frames - done, B - m.inFill);
        for (int s = 0; s < m.sources; ++s)
        {
            float* dst = &m.input[std::size_t(s) * B + m.inFill];
            if (sources[s])
            {
                m.live[s] = 1;
                std::copy(sources[s] + done, sources[s] + done + n, dst);
            }
            else
                std::fill(dst, dst + n, 0.0f);
        }
        // The output FIFO is always exactly as far ahead as the input FIFO is full.
        std::copy(m.output.data() + std::size_t(m.outRead) * C,
                  m.output.data() + std::size_t(m.outRead + n) * C, out + std::size_t(done) * C);
        m.outRead += n;
        m.inFill += n;
        done += n;
        if (m.inFill == B)
        {
            m.block();
            m.inFill = 0;
        }
    }
}

// Pads the signal with latency() zero frames so the delayed tail is rendered, then drops the first
// latency() output frames. This leaves frames rows of kCapsules samples aligned with the input;
// frames <= 0 returns an empty vector.
std::vector<float> renderPlaneWave(const float* signal, int frames, const Vec3& u, double sampleRate,
                                   double temperatureC)
{
    if (frames <= 0) return {};
    PlaneWaveRenderer r(sampleRate, 1, temperatureC);
    r.setDirection(0, u);
    const int lat = r.latency();
    std::vector<float> padded(std::size_t(frames) + lat, 0.0f);
    std::copy(signal, signal + frames, padded.begin());
    std::vector<float> all(padded.size() * kCapsules);
    const float* src[1] = {padded.data()};
    r.process(src, static_cast<int>(padded.size()), all.data());
    return std::vector<float>(all.begin() + std::size_t(lat) * kCapsules, all.end());
}
} // namespace tervik::model
