#include "arraymodel/planewave.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik::model
{
namespace
{
using cf = std::complex<float>;

// Complex product without the library's infinity and NaN recovery, which makes
// std::complex multiplication an out-of-line call.
inline cf mul(cf a, cf b) noexcept
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Radix-2 complex FFT of a fixed power-of-two size, single precision, used for
// one signal (a source block, a response being designed) or, in run(), for
// many signals side by side. Forward X[k] = sum x[n] exp(-2 pi i k n / N); the
// inverse is unscaled.
class Fft
{
public:
    explicit Fft(int n) : n_(n), forward_(n / 2), inverse_(n / 2), reversed_(n)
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
            const double a = -2.0 * std::numbers::pi * k / n;
            forward_[k] = cf(float(std::cos(a)), float(std::sin(a)));
            inverse_[k] = std::conj(forward_[k]);
        }
    }

    // One signal of n complex values, in place.
    void run(cf* x, bool inverse) const noexcept
    {
        const std::vector<cf>& tw = inverse ? inverse_ : forward_;
        for (int i = 0; i < n_; ++i)
            if (reversed_[i] > i) std::swap(x[i], x[reversed_[i]]);
        for (int len = 2; len <= n_; len <<= 1)
        {
            const int half = len / 2, stride = n_ / len;
            for (int start = 0; start < n_; start += len)
                for (int j = 0; j < half; ++j)
                {
                    const cf a = x[start + j], b = mul(x[start + j + half], tw[j * stride]);
                    x[start + j] = a + b;
                    x[start + j + half] = a - b;
                }
        }
    }

    // Inverse transform of `lanes` signals side by side, in place: element k of
    // lane l at re[k * lanes + l], im[k * lanes + l]. The inner loops run over
    // the lanes, so they vectorise.
    void inverseLanes(float* re, float* im, int lanes) const noexcept
    {
        for (int i = 0; i < n_; ++i)
            if (reversed_[i] > i)
            {
                std::swap_ranges(re + std::size_t(i) * lanes, re + std::size_t(i + 1) * lanes,
                                 re + std::size_t(reversed_[i]) * lanes);
                std::swap_ranges(im + std::size_t(i) * lanes, im + std::size_t(i + 1) * lanes,
                                 im + std::size_t(reversed_[i]) * lanes);
            }
        for (int len = 2; len <= n_; len <<= 1)
        {
            const int half = len / 2, stride = n_ / len;
            for (int start = 0; start < n_; start += len)
                for (int j = 0; j < half; ++j)
                {
                    const float wr = inverse_[j * stride].real(), wi = inverse_[j * stride].imag();
                    float* __restrict ar = re + std::size_t(start + j) * lanes;
                    float* __restrict ai = im + std::size_t(start + j) * lanes;
                    float* __restrict br = re + std::size_t(start + j + half) * lanes;
                    float* __restrict bi = im + std::size_t(start + j + half) * lanes;
                    for (int l = 0; l < lanes; ++l)
                    {
                        const float tr = br[l] * wr - bi[l] * wi, ti = br[l] * wi + bi[l] * wr;
                        br[l] = ar[l] - tr;
                        bi[l] = ai[l] - ti;
                        ar[l] += tr;
                        ai[l] += ti;
                    }
                }
        }
    }

private:
    int n_;
    std::vector<cf> forward_, inverse_;
    std::vector<int> reversed_;
};
} // namespace

struct PlaneWaveRenderer::Impl
{
    static constexpr int N = kFftSize, B = kBlock, C = kCapsules, L = kCapsules / 2;
    static constexpr int kBins = N / 2 + 1;

    double rate;
    int sources;
    Fft fft{N};
    // Series weights (2n+1) i^n b_n per bin, bin-major, SphereField::kMaxTerms each.
    std::vector<std::complex<double>> weights;
    std::vector<int> terms; // per bin
    std::vector<Vec3> direction;
    // Spectra of the capsule FIRs, bins 0..N/2: source-major, then bin, then
    // capsule; real and imaginary parts apart.
    std::vector<float> responseRe, responseIm;
    // Input FIFO: B frames per source; inFill frames filled.
    std::vector<float> input;
    int inFill = 0;
    // Output FIFO: B frames x 84 ready to hand out, outRead already handed out.
    std::vector<float> output;
    int outRead = 0;
    std::vector<float> overlap;      // B frames x 84, tail of the previous block
    std::vector<cf> sourceSpectrum;  // N bins of the current source block
    std::vector<float> sumRe, sumIm; // bins 0..N/2 x 84: the capsule spectra
    // N bins x 42 lanes: capsules c and c + 42 packed as one complex signal.
    std::vector<float> packedRe, packedIm;
    std::vector<cf> firScratch;
    std::vector<char> live; // per source: the input block holds signal

    Impl(double sampleRate, int maxSources)
        : rate(sampleRate), sources(maxSources), weights(std::size_t(kBins) * SphereField::kMaxTerms),
          terms(kBins), direction(maxSources, Vec3{1, 0, 0}), responseRe(std::size_t(maxSources) * kBins * C),
          responseIm(responseRe.size()), input(std::size_t(maxSources) * B), output(std::size_t(B) * C),
          overlap(std::size_t(B) * C), sourceSpectrum(N), sumRe(std::size_t(kBins) * C), sumIm(sumRe.size()),
          packedRe(std::size_t(N) * L), packedIm(packedRe.size()), firScratch(N), live(maxSources, 0)
    {
    }

    void setSpeed(double c)
    {
        for (int k = 0; k < kBins; ++k)
        {
            const SphereField field(k * rate / N, c);
            terms[k] = field.terms();
            for (int n = 0; n < field.terms(); ++n)
                weights[std::size_t(k) * SphereField::kMaxTerms + n] = field.weight(n);
        }
    }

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
                const double taper =
                    x <= 0.8 ? 1.0 : 0.5 + 0.5 * std::cos(std::numbers::pi * (x - 0.8) / 0.2);
                p *= taper * std::polar(1.0, -2.0 * std::numbers::pi * k * kFirDelay / N);
                firScratch[k] = cf(p);
                if (k > 0 && k < N / 2) firScratch[N - k] = std::conj(firScratch[k]);
            }
            firScratch[N / 2] = cf(firScratch[N / 2].real(), 0.0f);
            // Impulse response, limited to kFirLength taps, back to the spectrum.
            fft.run(firScratch.data(), true);
            for (int i = 0; i < N; ++i)
                firScratch[i] = i < kFirLength ? cf(firScratch[i].real() / N, 0.0f) : cf(0.0f);
            fft.run(firScratch.data(), false);
            for (int k = 0; k < kBins; ++k)
            {
                responseRe[(std::size_t(s) * kBins + k) * C + c] = firScratch[k].real();
                responseIm[(std::size_t(s) * kBins + k) * C + c] = firScratch[k].imag();
            }
        }
    }

    void block()
    {
        std::fill(sumRe.begin(), sumRe.end(), 0.0f);
        std::fill(sumIm.begin(), sumIm.end(), 0.0f);
        for (int s = 0; s < sources; ++s)
        {
            if (!live[s]) continue;
            live[s] = 0;
            for (int i = 0; i < N; ++i)
                sourceSpectrum[i] = i < B ? cf(input[std::size_t(s) * B + i], 0.0f) : cf(0.0f);
            fft.run(sourceSpectrum.data(), false);
            for (int k = 0; k < kBins; ++k)
            {
                const float xr = sourceSpectrum[k].real(), xi = sourceSpectrum[k].imag();
                const float* __restrict hr = &responseRe[(std::size_t(s) * kBins + k) * C];
                const float* __restrict hi = &responseIm[(std::size_t(s) * kBins + k) * C];
                float* __restrict yr = &sumRe[std::size_t(k) * C];
                float* __restrict yi = &sumIm[std::size_t(k) * C];
                for (int c = 0; c < C; ++c)
                {
                    yr[c] += xr * hr[c] - xi * hi[c];
                    yi[c] += xr * hi[c] + xi * hr[c];
                }
            }
        }
        // Capsules c and c + 42 as one complex signal Z = Y_c + i Y_(c+42);
        // the upper bins follow from the capsules' real time signals.
        for (int k = 0; k < N; ++k)
        {
            const bool upper = k > N / 2;
            const int src = upper ? N - k : k;
            const float* ar = &sumRe[std::size_t(src) * C];
            const float* ai = &sumIm[std::size_t(src) * C];
            float* zr = &packedRe[std::size_t(k) * L];
            float* zi = &packedIm[std::size_t(k) * L];
            for (int l = 0; l < L; ++l)
            {
                // Lower bins: Ya + i Yb; upper bins: conj(Ya) + i conj(Yb).
                zr[l] = upper ? ar[l] + ai[l + L] : ar[l] - ai[l + L];
                zi[l] = upper ? ar[l + L] - ai[l] : ai[l] + ar[l + L];
            }
        }
        fft.inverseLanes(packedRe.data(), packedIm.data(), L);
        const float scale = 1.0f / N;
        for (int i = 0; i < B; ++i)
        {
            float* out = &output[std::size_t(i) * C];
            float* lap = &overlap[std::size_t(i) * C];
            const float* zr = &packedRe[std::size_t(i) * L];
            const float* zi = &packedIm[std::size_t(i) * L];
            const float* tr = &packedRe[std::size_t(i + B) * L];
            const float* ti = &packedIm[std::size_t(i + B) * L];
            for (int l = 0; l < L; ++l)
            {
                out[l] = zr[l] * scale + lap[l];
                out[l + L] = zi[l] * scale + lap[l + L];
                lap[l] = tr[l] * scale;
                lap[l + L] = ti[l] * scale;
            }
        }
        outRead = 0;
    }
};

PlaneWaveRenderer::PlaneWaveRenderer(double sampleRate, int maxSources, double temperatureC)
    : impl_(std::make_unique<Impl>(sampleRate, std::max(1, maxSources)))
{
    setTemperature(temperatureC);
    reset();
}

PlaneWaveRenderer::~PlaneWaveRenderer() = default;

void PlaneWaveRenderer::setDirection(int source, const Vec3& u) noexcept
{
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
