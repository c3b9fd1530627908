#include "fft/fft_rader.h"

#include "fft/fft.h"
#include "fft/fft_lanes.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace tervik
{
namespace
{
using namespace fftlanes;
using cd = std::complex<double>;

bool isPrime(int n) noexcept
{
    if (n < 2) return false;
    for (int d = 2; static_cast<long long>(d) * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

int powMod(long long b, int e, int p) noexcept
{
    long long r = 1;
    b %= p;
    for (; e > 0; e >>= 1, b = b * b % p)
        if (e & 1) r = r * b % p;
    return static_cast<int>(r);
}

// The smallest primitive root of the prime p: g^((p-1)/f) != 1 for every prime
// factor f of p - 1.
int primitiveRoot(int p) noexcept
{
    std::vector<int> factors;
    int m = p - 1;
    for (int f = 2; static_cast<long long>(f) * f <= m; ++f)
        if (m % f == 0)
        {
            factors.push_back(f);
            while (m % f == 0)
                m /= f;
        }
    if (m > 1) factors.push_back(m);
    for (int g = 2;; ++g)
    {
        bool root = true;
        for (int f : factors)
            root = root && powMod(g, (p - 1) / f, p) != 1;
        if (root) return g;
    }
}

// Spectra (bins 0 .. M/2, divided by M) of the real and the imaginary part of a
// complex sequence of length M, by a direct transform in double precision,
// rounded once: re and im receive M/2 + 1 complex values each.
void partSpectra(const std::vector<cd>& x, int M, float* re, float* im)
{
    std::vector<cd> w(static_cast<std::size_t>(M));
    for (int j = 0; j < M; ++j)
        w[static_cast<std::size_t>(j)] = std::polar(1.0, -2.0 * std::numbers::pi * j / M);
    for (int k = 0; k <= M / 2; ++k)
    {
        cd a = 0.0, b = 0.0; // transforms of Re x and Im x at bin k
        for (int j = 0; j < M; ++j)
        {
            const cd wk = w[static_cast<std::size_t>(static_cast<long long>(j) * k % M)];
            a += x[static_cast<std::size_t>(j)].real() * wk;
            b += x[static_cast<std::size_t>(j)].imag() * wk;
        }
        re[2 * k] = static_cast<float>(a.real() / M);
        re[2 * k + 1] = static_cast<float>(a.imag() / M);
        im[2 * k] = static_cast<float>(b.real() / M);
        im[2 * k + 1] = static_cast<float>(b.imag() / M);
    }
}
} // namespace

bool RaderPlan::applies(int n) noexcept
{
    return n >= kMinPrime && isPrime(n);
}

RaderPlan::RaderPlan(int prime, int channels) : p(prime), C(channels)
{
    const int N1 = p - 1;
    M = FFT::roundup(2 * N1 - 1);
    const int g = primitiveRoot(p);
    const int gInv = powMod(g, p - 2, p);
    power.resize(static_cast<std::size_t>(N1));
    inverse.resize(static_cast<std::size_t>(N1));
    for (int q = 0, a = 1, b = 1; q < N1; ++q, a = static_cast<int>(static_cast<long long>(a) * g % p),
             b = static_cast<int>(static_cast<long long>(b) * gInv % p))
    {
        power[static_cast<std::size_t>(q)] = a;
        inverse[static_cast<std::size_t>(q)] = b;
    }

    // Forward: entry m of the convolution, bin g^-m, takes sample g^q with
    // exp(-2 pi i g^(q-m) / p) = c[m - q], c[r] = exp(-2 pi i g^-r / p).
    // Backward: sample g^q takes bin g^-m with exp(2 pi i g^(q-m) / p) = e[q - m],
    // e[r] = exp(2 pi i g^r / p). Each is laid out for a cyclic convolution of
    // size M: index r at r, index -r at M - r.
    const std::size_t half = static_cast<std::size_t>(M / 2 + 1);
    kernel.assign(8 * half, 0.0f);
    std::vector<cd> c(static_cast<std::size_t>(M), 0.0), e(static_cast<std::size_t>(M), 0.0);
    for (int r = 0; r < N1; ++r)
    {
        const cd cr = std::polar(1.0, -2.0 * std::numbers::pi * inverse[static_cast<std::size_t>(r)] / p);
        const cd er = std::polar(1.0, 2.0 * std::numbers::pi * power[static_cast<std::size_t>(r)] / p);
        c[static_cast<std::size_t>(r)] = cr;
        e[static_cast<std::size_t>(r)] = er;
        if (r > 0)
        {
            c[static_cast<std::size_t>(M - N1 + r)] = cr; // index r - N1 = -(N1 - r)
            e[static_cast<std::size_t>(M - N1 + r)] = er;
        }
    }
    partSpectra(c, M, kernel.data(), kernel.data() + 2 * half);
    partSpectra(e, M, kernel.data() + 4 * half, kernel.data() + 6 * half);

    fftC = std::make_unique<FFT>(static_cast<std::size_t>(M), static_cast<std::size_t>(C));
    fft2C = std::make_unique<FFT>(static_cast<std::size_t>(M), static_cast<std::size_t>(2 * C));
    const std::size_t rows = static_cast<std::size_t>(M);
    timeC.assign(rows * C, 0.0f);
    time2C.assign(rows * 2 * C, 0.0f);
    outC.assign(rows * C, 0.0f);
    out2C.assign(rows * 2 * C, 0.0f);
    spectrumC.assign(half * C, 0.0f);
    spectrum2C.assign(half * 2 * C, 0.0f);
}

RaderPlan::~RaderPlan() = default;

void RaderPlan::forward(const float* in, std::complex<float>* out) noexcept
{
    const int N1 = p - 1, h = p / 2;
    const std::size_t nC = static_cast<std::size_t>(C), half = static_cast<std::size_t>(M / 2 + 1);
    for (int q = 0; q < N1; ++q)
        std::memcpy(timeC.data() + static_cast<std::size_t>(q) * nC,
                    in + static_cast<std::size_t>(power[static_cast<std::size_t>(q)]) * nC,
                    sizeof(float) * nC);
    fftC->fft(timeC.data(), spectrumC.data(), ParallelPool::single);

    // The two real convolutions (with the kernel's real and imaginary parts)
    // side by side as 2C channels: Re part in lanes 0 .. C-1, Im part in C .. 2C-1.
    const float* kr = kernel.data();
    const float* ki = kernel.data() + 2 * half;
    const float* A = reinterpret_cast<const float*>(spectrumC.data());
    float* P = reinterpret_cast<float*>(spectrum2C.data());
    for (std::size_t k = 0; k < half; ++k)
    {
        const float rr = kr[2 * k], ri = kr[2 * k + 1], ir = ki[2 * k], ii = ki[2 * k + 1];
        const float* a = A + 2 * k * nC;
        float* pr = P + 4 * k * nC;
        float* pi = pr + 2 * nC;
        forLaneGroups<0>(C,
                         [&]<class V>(int l)
                         {
                             V ar, ai;
                             loadComplex<V>(a + 2 * l, ar, ai);
                             storeComplex<V>(pr + 2 * l, ar * rr - ai * ri, ar * ri + ai * rr);
                             storeComplex<V>(pi + 2 * l, ar * ir - ai * ii, ar * ii + ai * ir);
                         });
    }
    fft2C->ifft(spectrum2C.data(), out2C.data(), ParallelPool::single);

    // Bin 0 is the sum of the samples (in double, rounded once); bin g^-m is
    // sample 0 plus the convolution's entry m, kept for the bins 1 .. p/2.
    float* o = reinterpret_cast<float*>(out);
    for (std::size_t c = 0; c < nC; ++c)
    {
        double sum = 0.0;
        for (int t = 0; t < p; ++t)
            sum += in[static_cast<std::size_t>(t) * nC + c];
        o[2 * c] = static_cast<float>(sum);
        o[2 * c + 1] = 0.0f;
    }
    for (int m = 0; m < N1; ++m)
    {
        const int k = inverse[static_cast<std::size_t>(m)];
        if (k > h) continue;
        const float* y = out2C.data() + static_cast<std::size_t>(m) * 2 * nC;
        float* bin = o + 2 * static_cast<std::size_t>(k) * nC;
        for (std::size_t c = 0; c < nC; ++c)
        {
            bin[2 * c] = in[c] + y[c];
            bin[2 * c + 1] = y[nC + c];
        }
    }
}

void RaderPlan::backward(const std::complex<float>* in, float* out) noexcept
{
    const int N1 = p - 1, h = p / 2;
    const std::size_t nC = static_cast<std::size_t>(C), half = static_cast<std::size_t>(M / 2 + 1);
    const float* X = reinterpret_cast<const float*>(in); // bin k of channel c at X + 2 (k C + c)

    // Entry m: bin g^-m, from its mirror (conjugated) above p/2; real parts in
    // lanes 0 .. C-1, imaginary parts in C .. 2C-1.
    for (int m = 0; m < N1; ++m)
    {
        const int k = inverse[static_cast<std::size_t>(m)];
        float* row = time2C.data() + static_cast<std::size_t>(m) * 2 * nC;
        const float* bin = X + 2 * static_cast<std::size_t>(k <= h ? k : p - k) * nC;
        const float sign = k <= h ? 1.0f : -1.0f;
        for (std::size_t c = 0; c < nC; ++c)
        {
            row[c] = bin[2 * c];
            row[nC + c] = sign * bin[2 * c + 1];
        }
    }
    fft2C->fft(time2C.data(), spectrum2C.data(), ParallelPool::single);

    // Re(b conv e) = Re b conv Re e - Im b conv Im e.
    const float* er = kernel.data() + 4 * half;
    const float* ei = kernel.data() + 6 * half;
    const float* B = reinterpret_cast<const float*>(spectrum2C.data());
    float* P = reinterpret_cast<float*>(spectrumC.data());
    for (std::size_t k = 0; k < half; ++k)
    {
        const float rr = er[2 * k], ri = er[2 * k + 1], ir = ei[2 * k], ii = ei[2 * k + 1];
        const float* br = B + 4 * k * nC;
        const float* bi = br + 2 * nC;
        float* pk = P + 2 * k * nC;
        forLaneGroups<0>(C,
                         [&]<class V>(int l)
                         {
                             V rr_, ri_, ir_, ii_;
                             loadComplex<V>(br + 2 * l, rr_, ri_);
                             loadComplex<V>(bi + 2 * l, ir_, ii_);
                             storeComplex<V>(pk + 2 * l, (rr_ * rr - ri_ * ri) - (ir_ * ir - ii_ * ii),
                                             (rr_ * ri + ri_ * rr) - (ir_ * ii + ii_ * ir));
                         });
    }
    fftC->ifft(spectrumC.data(), outC.data(), ParallelPool::single);

    // Sample 0 is bin 0 plus twice the real parts of bins 1 .. p/2 (in double,
    // rounded once); sample g^q is bin 0 plus the convolution's entry q.
    for (std::size_t c = 0; c < nC; ++c)
    {
        double sum = 0.0;
        for (int k = 1; k <= h; ++k)
            sum += X[2 * (static_cast<std::size_t>(k) * nC + c)];
        out[c] = static_cast<float>(static_cast<double>(X[2 * c]) + 2.0 * sum);
    }
    for (int q = 0; q < N1; ++q)
    {
        const float* z = outC.data() + static_cast<std::size_t>(q) * nC;
        float* x = out + static_cast<std::size_t>(power[static_cast<std::size_t>(q)]) * nC;
        for (std::size_t c = 0; c < nC; ++c)
            x[c] = X[2 * c] + z[c];
    }
}
} // namespace tervik
